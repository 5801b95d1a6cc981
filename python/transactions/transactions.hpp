#pragma once
// The Transaction (a group of store transactions, one per container) and its Participants
// (one container's slice of it), and the two entries that open a group.
//
// Lock order: the group lock, then the store locks of one container (or, in a group commit
// and in a cut of the snapshots, of every container concerned in ascending ordinal), then a
// snapshot clock, then a ledger's guard.
// The group lock is only ever taken exclusively and always awaited detached (a free one may be
// taken attached, which is no wait).

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brivantile/basic_vector.hpp"
#include "brivantile/spin_shared_mutex.hpp"
#include "brivantile/status.hpp"
#include "module/state.hpp"
#include "stores/store_ops.hpp"
#include "values/elements.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile::py {

enum group_state_t : std::uint8_t {
    open_k = 0,
    staged_k = 1,
    finished_k = 2,
};

// One container's store transaction inside a group; owns the box. Move-only.
struct participant_t {
    participant_t(store_ops_t const* table_, void* transaction_, key_ops_t const* ops_, releases_t* releases_,
                  value_mode_t mode_) noexcept
        : table(table_), transaction(transaction_), ops(ops_), releases(releases_), mode(mode_) {}
    participant_t(participant_t&& other) noexcept
        : table(other.table), transaction(other.transaction), ops(other.ops), releases(other.releases),
          mode(other.mode) {
        other.transaction = nullptr;
    }
    participant_t(participant_t const&) = delete;
    participant_t& operator=(participant_t const&) = delete;
    participant_t& operator=(participant_t&&) = delete;
    // Call attached, with no group lock held.
    ~participant_t() { destroy(); }

    // Destroys the store transaction once; the field is null before the box goes, so a
    // collector pass started by a finaliser meanwhile never walks a dying box.
    void destroy() noexcept {
        if (void* box = std::exchange(transaction, nullptr)) table->transaction_destroy(*releases, box);
    }

    store_ops_t const* table;
    void* transaction;
    key_ops_t const* ops;
    releases_t* releases;
    value_mode_t mode;
};

struct transaction_object_t {
    PyObject ob_base;
    // The module's state, kept so that a call finds it without a lookup by type; the
    // containers hold the module alive as long as this object.
    module_state_t* module;
    PyObject* containers;  // tuple, argument order
    PyObject* views;       // tuple of Participants, argument order; null until made, once finished and after
                           // clear. Under the lock once made.
    spin_shared_mutex_t lock;
    basic_vector<participant_t> parts;  // canonical order: ascending container ordinal
    // Written under the lock; read without it by begin().
    std::atomic<std::uint8_t> state;
    // A rollback that failed (a write may be lost from its buffer): stage and commit refuse
    // with it until reset. Under the lock.
    status_t damage;
};

struct view_object_t {
    PyObject ob_base;
    PyObject* owner;    // the Transaction; null once the collector cleared this view
    std::size_t index;  // position in the owner's parts (canonical order)
};

// A new Transaction over the tuple `containers` (one or more objects, argument order).
PyObject* make_transaction(module_state_t* state, PyObject* containers) noexcept;

// transaction(*stores) and container.transaction().
PyObject* module_transaction(PyObject* module, PyObject* const* args, Py_ssize_t count) noexcept;
PyObject* container_transaction(PyObject* self, PyObject* unused) noexcept;
extern PyMethodDef transaction_definition;
extern char const doc_transaction[];

// Participant methods (participants.cpp), gathered by view_spec.
extern PyType_Slot view_slots[];

extern PyType_Spec transaction_spec;
extern PyType_Spec view_spec;

} // namespace tolvenmark::brivantile::py

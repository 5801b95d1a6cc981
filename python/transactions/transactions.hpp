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
#include <new>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/cas_lock.hpp"
#include "brivantile/fork_generation.hpp"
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

// A group's participants in canonical order. The first few live inline in the group, so that
// opening a group over one or two containers allocates nothing for them; more go to the heap
// (reserved once, before the first is added). Never moved: the group object holds it in place.
class participants_t {
  public:
    participants_t() noexcept {}
    participants_t(participants_t const&) = delete;
    participants_t& operator=(participants_t const&) = delete;
    // Call attached, with no group lock held (participant_t's destructor).
    ~participants_t() {
        for (std::size_t i = 0; i != few_count_; ++i) few_[i].~participant_t();
    }

    // Room for `count` participants, before any is added.
    status_t reserve(std::size_t count) noexcept {
        if (count <= few_k) return success_k;
        on_heap_ = true;
        return many_.reserve(count);
    }
    // Within the room reserved.
    void push_back(participant_t&& part) noexcept {
        if (on_heap_)
            many_.push_back(assume_reserved_t{}, std::move(part));
        else
            ::new (&few_[few_count_++]) participant_t(std::move(part));
    }

    participant_t* begin() noexcept { return on_heap_ ? many_.data() : few_; }
    participant_t* end() noexcept { return begin() + size(); }
    participant_t const* begin() const noexcept { return on_heap_ ? many_.data() : few_; }
    participant_t const* end() const noexcept { return begin() + size(); }
    std::size_t size() const noexcept { return on_heap_ ? static_cast<std::size_t>(many_.size()) : few_count_; }
    participant_t& operator[](std::size_t i) noexcept { return begin()[i]; }

  private:
    static constexpr std::size_t few_k = 2;
    union {
        participant_t few_[few_k];
    };
    std::size_t few_count_ = 0;
    bool on_heap_ = false;
    basic_vector<participant_t> many_;
};

struct transaction_object_t {
    PyObject ob_base;
    // The module's state, kept so that a call finds it without a lookup by type; the
    // containers hold the module alive as long as this object.
    module_state_t* module;
    PyObject* containers;  // holds the containers: the one container itself, or a tuple of them (argument order)
    PyObject* views;       // tuple of Participants, argument order; null until made, once finished and after
                           // clear. Under the lock once made.
    // Held for one call of the group's at a time; nobody sleeps on it (cas_lock.hpp), and it
    // is awaited detached (run_briefly_over_values).
    cas_lock_t lock;
    participants_t parts;  // canonical order: ascending container ordinal
    // Written under the lock; read without it by begin().
    std::atomic<std::uint8_t> state;
    // A rollback that failed (a write may be lost from its buffer): stage and commit refuse
    // with it until reset. Under the lock.
    status_t damage;
    // Whether a forked child may use the group: not when another thread held its lock at the
    // fork, or one of its containers was in use then.
    fork_check_t fork_check;
};

// Forked children (transactions.cpp): one load and compare but once per fork. A group that
// fails it refuses every call, and its end leaves its store transactions where they lie.
bool settle_after_fork(transaction_object_t* group) noexcept;
inline bool usable_after_fork(transaction_object_t* group) noexcept {
    return group->fork_check.current() || settle_after_fork(group);
}
inline constexpr char group_used_at_fork_k[] = "transaction or one of its containers";

struct view_object_t {
    PyObject ob_base;
    PyObject* owner;    // the Transaction; null once the collector cleared this view
    std::size_t index;  // position in the owner's parts (canonical order)
};

// raise_for without a call on the common path: success raises nothing.
inline int raise_failure(module_state_t const* state, status_t status, PyObject* key) noexcept {
    return succeeded(status) ? 0 : raise_for(state, status, key);
}

// A new Transaction over the `count` objects at `items` (one or more, argument order); the
// group keeps a reference to `holder`, which holds them all (a tuple of them, or the one
// container itself).
PyObject* make_transaction(module_state_t* state, PyObject* const* items, std::size_t count, PyObject* holder) noexcept;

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

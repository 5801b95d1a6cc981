#pragma once
// The Python object of HashMap, HashSet, SortedMap and SortedSet, and the functions the four
// types share: the check every entry point makes first, construction from keywords and
// lifetime under the collector.

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "brivantile/fork_generation.hpp"
#include "brivantile/partition_locks.hpp"
#include "module/heap_types.hpp"
#include "module/state.hpp"
#include "stores/store_header.hpp"
#include "stores/store_ops.hpp"
#include "values/conversion.hpp"
#include "values/elements.hpp"
#include "values/interpreter.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile::py {

// Allocated and zeroed by the interpreter. `releases` is constructed in place by
// container_of, which sets `ops` at the same time: the deallocator destroys the ledger only
// when `ops` is set. `store` is null until made (and stays null in an instance that Python
// code made without the constructor, through a replaced __new__).
struct container_object_t {
    PyObject ob_base;
    // Every thread that takes a new reference writes the shared reference count in ob_base (a
    // loop reading a closure's container does so on every call); the padding keeps the fields
    // below, which every call reads, off that line. Objects are only 16-byte aligned, so a
    // whole line of padding is what guarantees it.
    std::byte count_separation[cache_line_k];
    key_ops_t const* ops;          // the key type's table
    store_ops_t const* store_ops;  // the store configuration's table
    void* store;                   // the composed store, owned
    std::uint64_t ordinal;         // creation number; orders a transaction's participants
    value_mode_t mode;             // always scalars_k for sets
    // Writers of an object container write the head of the ledger (its records and room);
    // the padding keeps those writes off the cache line of the fields above, which every
    // call of every thread reads.
    std::byte separation[cache_line_k];
    releases_t releases;           // deferred releases of the references its values hold
};

// The container behind `self`, or null with TypeError when its store was never made, or with
// StateError in a forked child when another thread was using it at the fork. Every entry
// point of the container types goes through it before touching the store; the store's slots
// check again (inside_slots.hpp), for a fork in the caller's code after this.
container_object_t* built_container(PyObject* self) noexcept;

// Forked children (forked_use.cpp). Whether this process may use the store of a built
// container: false, for good, in a child that finds another thread was using it at the fork.
// One load and compare but once per fork. The check lives in the store's header
// (store_header.hpp), where the store's slots read it.
bool settle_after_fork(container_object_t* container) noexcept;
inline bool usable_after_fork(container_object_t* container) noexcept {
    return store_usable_here(container->store) || settle_after_fork(container);
}
// StateError naming the fork, for a container or for an object over containers ("this
// transaction"); always null.
std::nullptr_t raise_used_at_fork(module_state_t const* state, char const* what) noexcept;

// Construction.
PyObject* container_new(PyTypeObject* type, PyObject* args, PyObject* keywords, core_t core,
                        bool associative) noexcept;
PyObject* HashMap_new(PyTypeObject* type, PyObject* args, PyObject* keywords) noexcept;
PyObject* HashSet_new(PyTypeObject* type, PyObject* args, PyObject* keywords) noexcept;
PyObject* SortedMap_new(PyTypeObject* type, PyObject* args, PyObject* keywords) noexcept;
PyObject* SortedSet_new(PyTypeObject* type, PyObject* args, PyObject* keywords) noexcept;
key_ops_t const* key_ops_from_python(PyObject* choice) noexcept;
bool value_mode_from_python(PyObject* choice, value_mode_t& mode) noexcept;
bool isolation_from_python(PyObject* choice, isolation_choice_t& isolation) noexcept;
bool sharing_from_python(PyObject* choice, sharing_choice_t& sharing) noexcept;
PyObject* container_of(module_state_t* state, PyTypeObject* type, key_ops_t const* ops,
                       store_ops_t const* store_ops, value_mode_t mode) noexcept;

// Lifetime.
void container_dealloc(PyObject* self) noexcept;
int container_traverse(PyObject* self, visitproc visit, void* arg) noexcept;
int container_gc_clear(PyObject* self) noexcept;

} // namespace tolvenmark::brivantile::py

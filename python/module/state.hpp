#pragma once
// The module's per-interpreter state and the one mapping from outcome codes to exceptions.
//
// Every interpreter that imports the module gets its own state: its own types, exceptions
// and ordinal counter. Nothing process-wide is mutable. Every function of the module's
// types finds the state through the type of the object it was called on, at each call.

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "brivantile/status.hpp"

namespace tolvenmark::brivantile::py {

// Allocated and zeroed by the interpreter (the module definition's state size). The counter
// is constructed in place by module_exec; the object fields are strong references, null
// until module_exec has filled them and again after module_clear.
struct module_state_t {
    std::atomic<std::uint64_t> next_ordinal;
    PyTypeObject* sorted_map_type;
    PyTypeObject* sorted_set_type;
    PyTypeObject* hash_map_type;
    PyTypeObject* hash_set_type;
    PyTypeObject* transaction_type;
    PyTypeObject* view_type;
    PyTypeObject* cursor_type;
    PyTypeObject* keys_view_type;
    PyTypeObject* values_view_type;
    PyTypeObject* items_view_type;
    PyObject* error;
    PyObject* conflict_error;
    PyObject* write_conflict_error;
    PyObject* read_conflict_error;
    PyObject* phantom_conflict_error;
    PyObject* duplicate_key_error;
    PyObject* state_error;
};

// The module's definition, made by its start-up (startup.cpp); state_of_heap_type finds the
// module of a type through it.
extern PyModuleDef brivantile_module;

module_state_t* state_of(PyObject* module) noexcept;

// The state of the module that defined `type`; null with the interpreter's TypeError when
// the type is not one of this module's.
module_state_t* state_of_heap_type(PyTypeObject* type) noexcept;

// The state through the object's type.
module_state_t* state_of_type(PyObject* object) noexcept;

// Exactly one of the state's four container types (no subclass can exist); false while the
// state is being torn down.
bool is_container(module_state_t const* state, PyObject* object) noexcept;
// Whether `type` is one of the four container types of this state (false for a null state).
bool is_container_type(module_state_t const* state, PyTypeObject const* type) noexcept;

// 0 for success_k, untouched error indicator. Otherwise sets the exception for `status` and
// answers -1; `key` is the caller's key object when the failure concerns that one key.
int raise_for(module_state_t const* state, status_t status, PyObject* key) noexcept;

} // namespace tolvenmark::brivantile::py

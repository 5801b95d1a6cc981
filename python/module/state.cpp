// The module's per-interpreter state as every type finds it, and raise_for.

#include "module/state.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// The exception class of a state field; while the state is torn down a field may already
// be null, and the host's SystemError carries the intended text instead.
PyObject* exception_or_fallback(module_state_t const* state, PyObject* module_state_t::*field) noexcept {
    // The state itself may be null too, as when Set_remove calls raise_for without one. The class
    // returned is a borrowed reference.
    PyObject* exception = state ? state->*field : nullptr;
    return exception ? exception : PyExc_SystemError;
}

// The key object itself becomes the exception's single argument, whatever its type (set as
// a one-element argument tuple, so a tuple key is not taken for the arguments).
void raise_with_key(PyObject* exception, PyObject* key) noexcept {
    // For the key (1, 2) this builds ((1, 2),), so the exception's args[0] is the whole key;
    // passing the key directly would make args (1, 2).
    PyObject* arguments = PyTuple_Pack(1, key);
    // The MemoryError from the failed allocation stays pending in place of the intended exception,
    // so raise_for can still answer -1.
    if (!arguments) return;
    PyErr_SetObject(exception, arguments);
    Py_DECREF(arguments);
}

} // namespace

module_state_t* state_of(PyObject* module) noexcept { return static_cast<module_state_t*>(PyModule_GetState(module)); }

// The module comes back borrowed, so nothing is released here. On null an exception is already
// pending, which is why callers such as Set_add return at once without raising their own.
module_state_t* state_of_heap_type(PyTypeObject* type) noexcept {
    PyObject* module = PyType_GetModuleByDef(type, &brivantile_module);
    return module ? state_of(module) : nullptr;
}

module_state_t* state_of_type(PyObject* object) noexcept { return state_of_heap_type(Py_TYPE(object)); }

// The null check on type matters: once teardown has cleared the fields, a null type would
// otherwise compare equal to them.
bool is_container_type(module_state_t const* state, PyTypeObject const* type) noexcept {
    return state != nullptr && type != nullptr &&
           (type == state->sorted_map_type || type == state->sorted_set_type || type == state->hash_map_type ||
            type == state->hash_set_type);
}

bool is_container(module_state_t const* state, PyObject* object) noexcept {
    return is_container_type(state, Py_TYPE(object));
}

// Every status but success_k leaves the switch with an exception set and reaches the final return,
// so callers can return the result directly, as container_delete_slice does. Only key_not_found_k
// and key_already_exists_k look at key; batch callers pass null because no single key is to blame.
int raise_for(module_state_t const* state, status_t status, PyObject* key) noexcept {
    // Taking the field as a member pointer, not its value, lets a null state reach the fallback
    // without being dereferenced.
    auto raise_text = [state](PyObject* module_state_t::*field, char const* text) noexcept {
        PyErr_SetString(exception_or_fallback(state, field), text);
    };
    switch (status) {
    case success_k: return 0;
    case phantom_conflict_k:
        raise_text(&module_state_t::phantom_conflict_error, "a window this transaction read gained or lost a member");
        break;
    case read_conflict_k:
        raise_text(&module_state_t::read_conflict_error, "a key this transaction read was published over");
        break;
    case write_conflict_k:
        raise_text(&module_state_t::write_conflict_error, "a key this transaction wrote was published over");
        break;
    case consistency_k:
        raise_text(&module_state_t::conflict_error, "a watched key changed since this transaction began");
        break;
    case used_at_fork_k:
        raise_text(&module_state_t::state_error,
                   "this container was in use by another thread when the process forked; it cannot be used in "
                   "the child");
        break;
    case operation_not_permitted_k:
        raise_text(&module_state_t::state_error, "operation not permitted in this transaction state");
        break;
    case key_not_found_k:
        if (key)
            raise_with_key(PyExc_KeyError, key);
        else
            PyErr_SetString(PyExc_KeyError, "key not found");
        break;
    case operation_would_block_k: raise_text(&module_state_t::error, "the operation gave up rather than block"); break;
    // MemoryError comes from the interpreter and needs no state field, so convert_batch can report
    // a failed reservation whatever the state holds.
    case out_of_memory_heap_k: PyErr_NoMemory(); break;
    case key_already_exists_k:
        if (key)
            raise_with_key(exception_or_fallback(state, &module_state_t::duplicate_key_error), key);
        else
            raise_text(&module_state_t::duplicate_key_error, "key already exists");
        break;
    case invalid_argument_k: PyErr_SetString(PyExc_ValueError, "invalid argument"); break;
    case capacity_exhausted_k:
        raise_text(&module_state_t::error, "the table's probe sequence is full and it could not grow");
        break;
    // Without this case a status not listed above would return -1 with no exception set, which the
    // interpreter reports as a SystemError of its own.
    default:
        PyErr_Format(exception_or_fallback(state, &module_state_t::error), "operation failed with status %s",
                     status == unknown_k ? "unknown_k" : "unrecognized");
        break;
    }
    return -1;
}

} // namespace tolvenmark::brivantile::py

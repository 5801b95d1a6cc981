// _testing_raise_for(status, key=None), _testing_ordinal(container) and
// _testing_failed_make(type).

#include "testing_hooks.hpp"

#include "containers/container.hpp"
#include "module/state.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// Raises what raise_for makes of `status` (None for success_k).
PyObject* testing_raise_for(PyObject* module, PyObject* const* args, Py_ssize_t count) noexcept {
    if (count < 1 || count > 2) {
        PyErr_SetString(PyExc_TypeError, "_testing_raise_for(status, key=None)");
        return nullptr;
    }
    int overflow = 0;
    long status = PyLong_AsLongAndOverflow(args[0], &overflow);
    if (status == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0 || status < INT32_MIN || status > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "a status is a 32-bit integer");
        return nullptr;
    }
    PyObject* key = count == 2 && args[1] != Py_None ? args[1] : nullptr;
    if (raise_for(state_of(module), static_cast<status_t>(status), key) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* testing_ordinal(PyObject*, PyObject* object) noexcept {
    module_state_t* state = state_of_type(object);
    if (!state) return nullptr;
    if (!is_container(state, object)) {
        PyErr_SetString(PyExc_TypeError, "_testing_ordinal() takes a container");
        return nullptr;
    }
    container_object_t* container = built_container(object);
    return container ? PyLong_FromUnsignedLongLong(container->ordinal) : nullptr;
}

// Builds a container of `type` through a table whose make fails for want of memory: the
// half-built object must be deallocated cleanly and no ordinal drawn. Only the four container
// types have the container record that this writes into.
PyObject* testing_failed_make(PyObject*, PyObject* object) noexcept {
    auto refuse = [] {
        PyErr_SetString(PyExc_TypeError, "_testing_failed_make() takes a container type");
        return nullptr;
    };
    if (!PyType_Check(object)) return refuse();
    auto* type = reinterpret_cast<PyTypeObject*>(object);
    module_state_t* state = state_of_heap_type(type);
    if (!state) return nullptr;
    if (!is_container_type(state, type)) return refuse();
    static store_ops_t const failing = [] {
        store_ops_t ops = *store_ops_for(core_t::hashed_k, isolation_choice_t::monotonic_k,
                                         sharing_choice_t::locked_k, true);
        ops.make = [](key_ops_t const*) noexcept -> expected<void*> { return out_of_memory_heap_k; };
        return ops;
    }();
    return container_of(state, type, &key_ops_i64, &failing, objects_k);
}

} // namespace

PyMethodDef testing_functions[] = {
    {"_testing_raise_for", method(&testing_raise_for), METH_FASTCALL, nullptr},
    {"_testing_ordinal", method(&testing_ordinal), METH_O, nullptr},
    {"_testing_failed_make", method(&testing_failed_make), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace tolvenmark::brivantile::py

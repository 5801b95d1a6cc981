// The repr of SortedSet and SortedMap: the short type name, the key type and the first 64
// elements in key order, then how many were left out. The size is read once before the walk
// and each element at its own step, so under concurrent writes the count left out is the
// size read minus 64, whatever the walk found. No lock is held while an element's repr runs.

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "ordered/cursors.hpp"
#include "ordered/ordered_methods.hpp"

namespace tolvenmark::brivantile::py {
namespace {

constexpr Py_ssize_t shown_k = 64;

PyObject* rendered(cursor_yields_t yields, PyObject* element) noexcept {
    if (yields == keys_k) return PyUnicode_FromFormat("%R", element);
    return PyUnicode_FromFormat("%R: %R", PyTuple_GET_ITEM(element, 0), PyTuple_GET_ITEM(element, 1));
}

// The rendered elements joined with ", ", or null with an exception.
PyObject* joined_elements(module_state_t* state, PyObject* self, cursor_yields_t yields) noexcept {
    PyObject* parts = PyList_New(0);
    if (!parts) return nullptr;
    PyObject* cursor = cursor_new(state, self, yields, nullptr, nullptr, shown_k);
    if (!cursor) {
        Py_DECREF(parts);
        return nullptr;
    }
    bool failed_part = false;
    while (PyObject* element = PyIter_Next(cursor)) {
        PyObject* part = rendered(yields, element);
        Py_DECREF(element);
        failed_part = !part || PyList_Append(parts, part) < 0;
        Py_XDECREF(part);
        if (failed_part) break;
    }
    Py_DECREF(cursor);
    if (failed_part || PyErr_Occurred()) {
        Py_DECREF(parts);
        return nullptr;
    }
    PyObject* separator = PyUnicode_FromString(", ");
    PyObject* joined = separator ? PyUnicode_Join(separator, parts) : nullptr;
    Py_XDECREF(separator);
    Py_DECREF(parts);
    return joined;
}

PyObject* container_text(PyObject* self, cursor_yields_t yields) noexcept {
    Py_ssize_t const total = container_length(self);
    if (total < 0) return nullptr;
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    PyObject* joined = joined_elements(state, self, yields);
    if (!joined) return nullptr;
    char const* key_name = reinterpret_cast<container_object_t*>(self)->ops->name;
    PyObject* text = nullptr;
    if (total <= shown_k)
        text = PyUnicode_FromFormat("%s(key='%s', {%U})", class_name_of(self), key_name, joined);
    else if (PyUnicode_GET_LENGTH(joined) == 0)  // writers emptied it since the size was read
        text = PyUnicode_FromFormat("%s(key='%s', {... +%zd more})", class_name_of(self), key_name, total - shown_k);
    else
        text = PyUnicode_FromFormat("%s(key='%s', {%U, ... +%zd more})", class_name_of(self), key_name, joined,
                                    total - shown_k);
    Py_DECREF(joined);
    return text;
}

// A map that holds itself, directly or through other objects, shows "..." where it recurs,
// as dict does, instead of recursing until the stack runs out.
PyObject* container_repr(PyObject* self, cursor_yields_t yields) noexcept {
    int const entered = Py_ReprEnter(self);
    if (entered != 0) return entered > 0 ? PyUnicode_FromString("...") : nullptr;
    PyObject* text = container_text(self, yields);
    Py_ReprLeave(self);
    return text;
}

} // namespace

PyObject* Set_repr(PyObject* self) noexcept { return container_repr(self, keys_k); }
PyObject* Map_repr(PyObject* self) noexcept { return container_repr(self, items_k); }

} // namespace tolvenmark::brivantile::py

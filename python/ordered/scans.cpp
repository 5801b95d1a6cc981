// scan(start=None, stop=None, *, limit=None) of the sorted containers: the window [start, stop)
// as a list, gathered step by step through a cursor. No lock or snapshot spans the list, so
// under concurrent writes it is not an atomic read of the window.

#include "containers/container.hpp"
#include "containers/windows.hpp"
#include "ordered/cursors.hpp"
#include "ordered/ordered_methods.hpp"

namespace tolvenmark::brivantile::py {

namespace {

PyObject* container_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                         cursor_yields_t yields) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    PyObject* start = nullptr;
    PyObject* stop = nullptr;
    Py_ssize_t limit = -1;
    if (!window_from_python("scan", args, count, keywords, start, stop, limit)) return nullptr;
    window_bounds_t bounds;
    if (!bounds.convert(start, stop, container->ops)) return nullptr;
    // Nothing to hand out: a partitioned walk would read all 16 partitions just to open.
    if (limit == 0) return PyList_New(0);
    PyObject* cursor = cursor_new(state, self, yields, bounds.lower_or_null(), bounds.upper_or_null(), limit);
    if (!cursor) return nullptr;
    PyObject* window = PySequence_List(cursor);
    Py_DECREF(cursor);
    return window;
}

} // namespace

PyObject* Set_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept {
    return container_scan(self, args, PyVectorcall_NARGS(count), keywords, keys_k);
}

PyObject* Map_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept {
    return container_scan(self, args, PyVectorcall_NARGS(count), keywords, items_k);
}

} // namespace tolvenmark::brivantile::py

// scan(start=None, stop=None, *, limit=None) of the sorted containers: the window [start, stop)
// as a list, gathered step by step through a cursor. No lock or snapshot spans the list, so
// under concurrent writes it is not an atomic read of the window.

#include "scan_windows.hpp"

#include "container.hpp"
#include "cursors.hpp"
#include "ordered_methods.hpp"
#include "shared.hpp"

namespace tolvenmark::brivantile::py {

// Turns the arguments of a scan, or a slice, into key bounds and drains a cursor over them into a
// list. Both scan methods pass through container_scan, which parses the arguments, converts the
// bounds with the container's own key operations and then opens the cursor; they differ only in
// whether it yields keys or items. Each stage reports failure by false or null, which passes
// straight up, so a later stage runs only on values the earlier ones accepted.
bool window_from_python(char const* called, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                        PyObject*& start, PyObject*& stop, Py_ssize_t& limit) noexcept {
    if (count > 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most two positional arguments", called);
        return false;
    }
    start = count > 0 ? args[0] : nullptr;
    stop = count > 1 ? args[1] : nullptr;
    limit = -1;
    Py_ssize_t const named = keywords ? PyTuple_GET_SIZE(keywords) : 0;
    for (Py_ssize_t i = 0; i < named; ++i) {
        PyObject* name = PyTuple_GET_ITEM(keywords, i);
        // Keyword values follow the positional ones in args, in the order of their names: scan(5,
        // limit=3) has count 1, so the value of limit is args[1].
        PyObject* value = args[count + i];
        if (PyUnicode_EqualToUTF8(name, "start")) {
            // Null alone means not given, so a positional None counts as given and scan(None,
            // start=5) is refused.
            if (start) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for 'start'", called);
                return false;
            }
            start = value;
        } else if (PyUnicode_EqualToUTF8(name, "stop")) {
            if (stop) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for 'stop'", called);
                return false;
            }
            stop = value;
        } else if (PyUnicode_EqualToUTF8(name, "limit")) {
            if (value == Py_None) continue;
            Py_ssize_t const given = PyNumber_AsSsize_t(value, PyExc_OverflowError);
            // -1 is both a possible value and the error mark, so only a pending exception tells
            // them apart; a real -1 goes on to the ValueError below.
            if (given == -1 && PyErr_Occurred()) return false;
            if (given < 0) {
                PyErr_SetString(PyExc_ValueError, "limit cannot be negative");
                return false;
            }
            limit = given;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", called, name);
            return false;
        }
    }
    return true;
}

// Null and None both leave an end open. Each flag is set before its key is converted, so the flags
// and keys can be relied on only after a true return.
bool window_bounds_t::convert(PyObject* start, PyObject* stop, key_ops_t const* ops) noexcept {
    has_lower = start && start != Py_None;
    if (has_lower && !key_from_python(start, ops, lower)) return false;
    has_upper = stop && stop != Py_None;
    return !has_upper || key_from_python(stop, ops, upper);
}

bool window_bounds_t::convert_slice(PyObject* slice, key_ops_t const* ops) noexcept {
    auto const* window = reinterpret_cast<PySliceObject const*>(slice);
    // Any step but None is refused, even 1.
    if (window->step != Py_None) {
        PyErr_SetString(PyExc_ValueError, "a step has no meaning over a range of keys");
        return false;
    }
    return convert(window->start, window->stop, ops);
}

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
    // Converting before the limit is looked at means an unusable bound fails the call even with
    // limit=0.
    if (!bounds.convert(start, stop, container->ops)) return nullptr;
    // Nothing to hand out: a partitioned walk would read all 16 partitions just to open.
    if (limit == 0) return PyList_New(0);
    PyObject* cursor = cursor_new(state, self, yields, bounds.lower_or_null(), bounds.upper_or_null(), limit);
    if (!cursor) return nullptr;
    // Runs the cursor to its end; a failure on the way gives null, returned once the cursor's
    // reference is dropped.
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

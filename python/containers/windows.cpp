// The arguments of scan(start=None, stop=None, *, limit=None) and the bounds of a slice,
// read into keys of the container's key type.

#include "containers/windows.hpp"

#include "values/conversion.hpp"

namespace tolvenmark::brivantile::py {

// Python arguments become a window of keys in two stages. This function only sorts fast-call
// arguments into start, stop and limit, leaving the first two as unconverted objects.
// window_bounds_t then converts those to the container's key type and records which ends are
// closed. A slice skips the first stage, since convert_slice hands its two fields straight to
// convert.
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
        // Keyword values follow the positional ones in args: for scan(5, limit=3), count is 1 and
        // the value of limit is args[1].
        PyObject* value = args[count + i];
        if (PyUnicode_EqualToUTF8(name, "start")) {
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
            // -1 is also a valid conversion result, so only a pending exception marks failure; a
            // real -1 is refused below and cannot pass for "no limit".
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

// After a failure has_lower or has_upper may be true over an unconverted key, so the bounds must
// not be used.
bool window_bounds_t::convert(PyObject* start, PyObject* stop, key_ops_t const* ops) noexcept {
    has_lower = start && start != Py_None;
    if (has_lower && !key_from_python(start, ops, lower)) return false;
    has_upper = stop && stop != Py_None;
    return !has_upper || key_from_python(stop, ops, upper);
}

bool window_bounds_t::convert_slice(PyObject* slice, key_ops_t const* ops) noexcept {
    auto const* window = reinterpret_cast<PySliceObject const*>(slice);
    // Even an explicit step of 1 is refused; only an omitted or None step passes.
    if (window->step != Py_None) {
        PyErr_SetString(PyExc_ValueError, "a step has no meaning over a range of keys");
        return false;
    }
    return convert(window->start, window->stop, ops);
}

} // namespace tolvenmark::brivantile::py

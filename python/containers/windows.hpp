#pragma once
// The arguments of scan(start=None, stop=None, *, limit=None) and the bounds of a slice that
// erases a window, shared by the containers and a transaction participant.

#include <Python.h>

#include "values/elements.hpp"

namespace tolvenmark::brivantile::py {

// Parses fast-call arguments: `start` and `stop` receive borrowed references or null (not
// given); `limit` receives -1 for no limit. `called` names the method in the messages. False
// with TypeError, ValueError or OverflowError on the first bad argument.
bool window_from_python(char const* called, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                        PyObject*& start, PyObject*& stop, Py_ssize_t& limit) noexcept;

// The bounds of a window as keys: an absent or None end stays open (null).
struct window_bounds_t {
    key_variant_t lower;
    key_variant_t upper;
    bool has_lower = false;
    bool has_upper = false;

    // Converts start, then stop; false with the conversion's exception.
    bool convert(PyObject* start, PyObject* stop, key_ops_t const* ops) noexcept;
    // The bounds of a slice; false with ValueError for a step, or a conversion's exception.
    bool convert_slice(PyObject* slice, key_ops_t const* ops) noexcept;
    key_variant_t const* lower_or_null() const noexcept { return has_lower ? &lower : nullptr; }
    key_variant_t const* upper_or_null() const noexcept { return has_upper ? &upper : nullptr; }
};

} // namespace tolvenmark::brivantile::py

#pragma once
// The ordered methods of SortedSet and SortedMap beyond iteration and the views (cursors.hpp)
// and the set comparisons and algebra (set_operands.hpp): scan windows, popmin, the sorted
// repr and the comparison of sorted maps, with the docstrings of the methods.
//
// Each converts its arguments first (attached), reads the store through the cursor or
// pop_smallest slots, and makes Python objects only after every lock is released.

#include <Python.h>

namespace tolvenmark::brivantile::py {

// scan(start=None, stop=None, *, limit=None) (scans.cpp); fast call with keywords.
PyObject* Set_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept;
PyObject* Map_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept;

// popmin() (popmin.cpp).
PyObject* Set_popmin(PyObject* self, PyObject* unused) noexcept;
PyObject* Map_popmin(PyObject* self, PyObject* unused) noexcept;

// The repr: the short type name, the key type and the first 64 elements (sorted_repr.cpp).
PyObject* Set_repr(PyObject* self) noexcept;
PyObject* Map_repr(PyObject* self) noexcept;

// SortedMap == and != (map_comparison.cpp).
PyObject* Map_richcompare(PyObject* self, PyObject* other, int operation) noexcept;

inline constexpr char doc_set_scan[] =
    "scan(start=None, stop=None, *, limit=None)\n\nList of members in order, over the half-open window [start, "
    "stop).\n\nBounds need not be present members. Materialized rather than lazy: iterate\nthe set itself when the "
    "whole range does not need to exist at once.\n\nRaises:\n  TypeError: If a bound is not of this set's key "
    "type.\n  ValueError: If limit is negative.\n";
inline constexpr char doc_map_scan[] =
    "scan(start=None, stop=None, *, limit=None)\n\nList of (key, value) pairs in key order, over the half-open "
    "window [start, stop).\n\nBounds need not be present keys. Materialized rather than lazy: iterate the\ncontainer "
    "itself when the whole range does not need to exist at once.\n\nRaises:\n  TypeError: If a bound is not of this "
    "store's key type.\n  ValueError: If limit is negative.\n";
inline constexpr char doc_set_popmin[] =
    "popmin()\n\nRemove and return the smallest member.\n\nUnlike set, which pops an arbitrary member, this pops "
    "the\nsmallest, which the ordered store reaches in one lookup.\n\nRaises:\n  KeyError: If the set is empty.\n";
inline constexpr char doc_map_popmin[] =
    "popmin()\n\nRemove and return the smallest (key, value) pair.\n\nNamed for what it does rather than borrowing "
    "dict's popitem, which removes\nthe most recently inserted pair. The store steps forward only, so the\nlargest "
    "key would cost a full walk while the smallest costs one lookup.\n\nRaises:\n  KeyError: If the store is "
    "empty.\n";

} // namespace tolvenmark::brivantile::py

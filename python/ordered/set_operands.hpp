#pragma once
// What the comparisons and the set operations of SortedSet share: the test that sends two
// sorted sets of one configuration to their store-to-store road, and a member-by-member
// visit of any operand for the road through the interpreter's protocols.

#include <Python.h>

#include "containers/container.hpp"
#include "ordered/ordered_walk.hpp"
#include "values/conversion.hpp"

namespace tolvenmark::brivantile::py {

// Two built sorted sets (or one, twice) whose stores have one type: the same container type,
// key table and store table, both usable in this process: one that a forked child cannot use
// sends the call the road through the protocols, whose first call on it raises.
inline bool same_layout_set(PyObject* self, PyObject* other) noexcept {
    if (Py_TYPE(other) != Py_TYPE(self)) return false;
    auto* mine = reinterpret_cast<container_object_t*>(self);
    auto* theirs = reinterpret_cast<container_object_t*>(other);
    return mine->store && theirs->store && mine->ops == theirs->ops && mine->store_ops == theirs->store_ops &&
           usable_after_fork(mine) && usable_after_fork(theirs);
}

// Whether the second operand's locks come first: its container is the older one.
inline bool second_locks_first(PyObject* first, PyObject* second) noexcept {
    return reinterpret_cast<container_object_t const*>(second)->ordinal <
           reinterpret_cast<container_object_t const*>(first)->ordinal;
}

// Calls `visit(member)` (a borrowed reference, valid for the call) for each member of
// `operand` while it answers 1; 0 stops the visit, -1 fails it. A sorted set of this module
// is walked in key order through its own cursor, any other object through the iteration
// protocol. Answers 0, or -1 with an exception (from the visitor or from the iteration).
template <typename visitor_type_>
int for_each_member(module_state_t const* state, PyObject* operand, visitor_type_&& visit) noexcept {
    if (Py_TYPE(operand) == state->sorted_set_type) {
        container_object_t* container = built_container(operand);
        if (!container) return -1;
        int verdict = 1;
        Py_INCREF(operand);  // the cursor needs the store until the walk is over
        bool const walked = for_each_in_order(operand, container, [&](key_variant_t const& key,
                                                                      value_variant_t const&) noexcept {
            PyObject* member = key_to_python(key);
            if (!member) {
                verdict = -1;
                return false;
            }
            verdict = visit(member);
            Py_DECREF(member);
            return verdict > 0;
        });
        Py_DECREF(operand);
        return walked && verdict >= 0 ? 0 : -1;
    }
    PyObject* iterator = PyObject_GetIter(operand);
    if (!iterator) return -1;
    int verdict = 1;
    while (verdict > 0) {
        PyObject* member = PyIter_Next(iterator);
        if (!member) break;
        verdict = visit(member);
        Py_DECREF(member);
    }
    Py_DECREF(iterator);
    if (verdict < 0 || (verdict > 0 && PyErr_Occurred())) return -1;
    return 0;
}

// Python-side functions of SortedSet (set_comparison.cpp, set_algebra.cpp).
PyObject* Set_richcompare(PyObject* self, PyObject* other, int operation) noexcept;
PyObject* Set_isdisjoint(PyObject* self, PyObject* other) noexcept;
PyObject* Set_union(PyObject* self, PyObject* other) noexcept;
PyObject* Set_intersection(PyObject* self, PyObject* other) noexcept;
PyObject* Set_difference(PyObject* self, PyObject* other) noexcept;
PyObject* Set_symmetric_difference(PyObject* self, PyObject* other) noexcept;

} // namespace tolvenmark::brivantile::py

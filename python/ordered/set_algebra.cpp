// union, intersection, difference and symmetric_difference of SortedSet: each makes a new set
// of this set's configuration and fills it, leaving both operands as they were.
//
// The result is made before any operand lock is taken (making a container may run the
// collector). A sorted set of this very configuration is combined store to store in one slot
// call, under both operands' shared locks; any other operand that answers `in` goes through
// the interpreter's protocols and the result's own add().

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "ordered/set_operands.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// Membership in `container` for the generic road: a TypeError counts as absent. 1 or 0, or
// -1 with another exception.
int present_in(PyObject* container, PyObject* member) noexcept {
    int const found = PySequence_Contains(container, member);
    if (found >= 0) return found;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
    PyErr_Clear();
    return 0;
}

// Adds `member` to the result when `keep` holds: 1, or -1 with the add's exception.
int add_when(bool keep, PyObject* result, PyObject* member) noexcept {
    if (!keep) return 1;
    PyObject* added = Set_add(result, member);
    if (!added) return -1;
    Py_DECREF(added);
    return 1;
}

// The generic road: phase 1 walks this set in key order probing `other`; union and symmetric
// difference then walk `other` probing this set. 0, or -1 with an exception.
int combine_generic(module_state_t const* state, PyObject* self, PyObject* other, PyObject* result,
                    algebra_t algebra) noexcept {
    int const first = for_each_member(state, self, [&](PyObject* member) noexcept {
        int const found = present_in(other, member);
        if (found < 0) return -1;
        bool const keep = algebra == union_k || (algebra == intersection_k) == (found == 1);
        return add_when(keep, result, member);
    });
    if (first < 0) return -1;
    if (algebra != union_k && algebra != symmetric_difference_k) return 0;
    return for_each_member(state, other, [&](PyObject* member) noexcept {
        int const found = present_in(self, member);
        if (found < 0) return -1;
        return add_when(algebra == union_k || found == 0, result, member);
    });
}

PyObject* set_algebra(PyObject* self, PyObject* other, algebra_t algebra, char const* name) noexcept {
    int const answers_in = PyObject_HasAttrStringWithError(other, "__contains__");
    if (answers_in < 0) return nullptr;
    if (answers_in == 0) {
        PyErr_Format(PyExc_TypeError, "%s() needs an operand that answers membership tests, not '%.200s'", name,
                     Py_TYPE(other)->tp_name);
        return nullptr;
    }
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    PyObject* result = container_of(state, Py_TYPE(self), container->ops, container->store_ops, container->mode);
    if (!result) return nullptr;
    if (same_layout_set(self, other)) {
        auto* made = reinterpret_cast<container_object_t*>(result);
        auto* theirs = reinterpret_cast<container_object_t*>(other);
        status_t const status = container->store_ops->set_algebra(container->releases, container->store, theirs->store,
                                                                  made->store, algebra, second_locks_first(self, other));
        if (raise_for(state, status, nullptr) < 0) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
    if (combine_generic(state, self, other, result, algebra) < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

} // namespace

PyObject* Set_union(PyObject* self, PyObject* other) noexcept {
    return set_algebra(self, other, union_k, "union");
}
PyObject* Set_intersection(PyObject* self, PyObject* other) noexcept {
    return set_algebra(self, other, intersection_k, "intersection");
}
PyObject* Set_difference(PyObject* self, PyObject* other) noexcept {
    return set_algebra(self, other, difference_k, "difference");
}
PyObject* Set_symmetric_difference(PyObject* self, PyObject* other) noexcept {
    return set_algebra(self, other, symmetric_difference_k, "symmetric_difference");
}

} // namespace tolvenmark::brivantile::py

// SortedSet against Python sets and other sorted sets: the six rich comparisons, all built on
// one subset test, and isdisjoint.
//
// Two sorted sets of one configuration are compared store to store: one slot call holds both
// operands' shared locks while it counts both, walks one and probes the other, so the answer,
// sizes included, is decided at one moment of both. Any other operand is visited member by
// member through the interpreter's protocols, with no store lock held between steps.

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "module/arguments.hpp"
#include "ordered/set_operands.hpp"
#include "values/interpreter.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// Whether every member of `self` is a member of `other`, at least one of them a Python set:
// each member visited through the interpreter's protocols. 0 with `answer` written, or -1 with
// an exception and `answer` untouched.
int generic_is_subset(module_state_t const* state, PyObject* self, PyObject* other, bool& answer) noexcept {
    bool contained = true;
    int const visited = for_each_member(state, self, [&](PyObject* member) noexcept {
        int const found = PySequence_Contains(other, member);
        if (found < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
            PyErr_Clear();
        }
        contained = found > 0;
        return contained ? 1 : 0;
    });
    if (visited < 0) return -1;
    answer = contained;
    return 0;
}

// The answer of a comparison of a set with itself, whatever other threads write meanwhile.
bool compared_with_itself(int operation) noexcept {
    return operation == Py_EQ || operation == Py_LE || operation == Py_GE;
}

// Two sorted sets of one configuration: the subset answer and both sizes come from one slot
// call holding both operands' locks, so every comparison is decided at one moment of both.
PyObject* store_to_store_compare(module_state_t const* state, PyObject* self, PyObject* other,
                                 int operation) noexcept {
    bool const reversed = operation == Py_GE || operation == Py_GT;
    PyObject* const within = reversed ? other : self;
    PyObject* const around = reversed ? self : other;
    auto* first = reinterpret_cast<container_object_t*>(within);
    auto* second = reinterpret_cast<container_object_t*>(around);
    expected<subset_relation_t> related =
        first->store_ops->is_subset(first->store, second->store, second_locks_first(within, around),
                                    operation == Py_EQ || operation == Py_NE);
    if (!related) {
        (void)raise_for(state, related.status(), nullptr);
        return nullptr;
    }
    subset_relation_t const& relation = *related;
    bool const proper = relation.first_size < relation.second_size;
    bool const equal = relation.first_within_second && relation.first_size == relation.second_size;
    switch (operation) {
    case Py_LE:
    case Py_GE: return PyBool_FromLong(relation.first_within_second);
    case Py_LT:
    case Py_GT: return PyBool_FromLong(relation.first_within_second && proper);
    case Py_EQ: return PyBool_FromLong(equal);
    default: return PyBool_FromLong(!equal);
    }
}

} // namespace

PyObject* Set_richcompare(PyObject* self, PyObject* other, int operation) noexcept {
    if (Py_TYPE(other) != Py_TYPE(self) && !PyAnySet_Check(other)) Py_RETURN_NOTIMPLEMENTED;
    if (operation < Py_LT || operation > Py_GE) Py_RETURN_NOTIMPLEMENTED;
    if (other == self) return PyBool_FromLong(compared_with_itself(operation));
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    if (same_layout_set(self, other)) return store_to_store_compare(state, self, other, operation);
    Py_ssize_t const mine = container_length(self);
    if (mine < 0) return nullptr;
    Py_ssize_t const theirs = PyObject_Size(other);
    if (theirs < 0) return nullptr;
    bool answer = false;
    switch (operation) {
    case Py_LE:
    case Py_LT:
        if (generic_is_subset(state, self, other, answer) < 0) return nullptr;
        return PyBool_FromLong(answer && (operation == Py_LE || mine < theirs));
    case Py_GE:
    case Py_GT:
        if (generic_is_subset(state, other, self, answer) < 0) return nullptr;
        return PyBool_FromLong(answer && (operation == Py_GE || theirs < mine));
    default:
        // Equal sizes, then every member of the other side looked up in this set by key, as
        // `in` and `>=` do, so `s == {1.0}` agrees with `s >= {1.0}` and with `{1.0} == s`.
        if (mine == theirs && generic_is_subset(state, other, self, answer) < 0) return nullptr;
        return PyBool_FromLong((operation == Py_EQ) == answer);
    }
}

PyObject* Set_isdisjoint(PyObject* self, PyObject* other) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    if (same_layout_set(self, other)) {
        // The smaller store is walked and the larger probed; the sizes only choose the side,
        // the answer comes from under the locks. A size refused in a forked child chooses
        // nothing: is_disjoint names both stores and refuses too.
        auto* theirs = reinterpret_cast<container_object_t*>(other);
        expected<std::size_t> const their_size = theirs->store_ops->size(theirs->store);
        expected<std::size_t> const my_size = container->store_ops->size(container->store);
        bool const theirs_smaller = their_size && my_size && *their_size < *my_size;
        PyObject* smaller = theirs_smaller ? other : self;
        PyObject* larger = theirs_smaller ? self : other;
        auto* walked = reinterpret_cast<container_object_t*>(smaller);
        auto* probed = reinterpret_cast<container_object_t*>(larger);
        expected<bool> disjoint =
            container->store_ops->is_disjoint(walked->store, probed->store, second_locks_first(smaller, larger));
        if (!disjoint) {
            (void)raise_for(state, disjoint.status(), nullptr);
            return nullptr;
        }
        return PyBool_FromLong(*disjoint);
    }
    bool disjoint = true;
    int const visited = for_each_member(state, other, [&](PyObject* member) noexcept {
        key_variant_t key;
        if (!key_from_python(member, container->ops, key)) {
            if (!cannot_be_a_key()) return -1;
            PyErr_Clear();  // a value that cannot be a key of this set is not in it
            return 1;
        }
        expected<bool> present = run_over_values(container->mode, [&]() noexcept {
            return container->store_ops->contains(container->store, key);
        });
        if (!present) return raise_for(state, present.status(), nullptr);
        disjoint = !*present;
        return disjoint ? 1 : 0;
    });
    if (visited < 0) return nullptr;
    return PyBool_FromLong(disjoint);
}

} // namespace tolvenmark::brivantile::py

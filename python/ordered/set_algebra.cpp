// union, intersection, difference and symmetric_difference of SortedSet: each makes a new set
// of this set's configuration and fills it, leaving both operands as they were.
//
// The result is made before any operand lock is taken (making a container may run the
// collector). A sorted set of this very configuration is combined store to store in one slot
// call, under both operands' shared locks. A Python set or frozenset whose members are all
// exactly this key type's Python type is converted to keys first and combined in one slot
// call too, under this set's locks alone. Any other operand that answers `in` goes through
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

// The key that stands exactly for a member of a Python set: a member of the key type's own
// Python type (no subclass), whose equality with this set's members is the keys' own, and
// that fits the key type. False, with no exception set, for any other member.
bool exact_key_of(PyObject* member, key_ops_t const* ops, key_variant_t& key) noexcept {
    bool converted = false;
    switch (ops->type) {
    case i64_k:
        if (PyLong_CheckExact(member)) {
            // Most integers are compact: their value is read in place, with nothing to check.
            auto const* number = reinterpret_cast<PyLongObject const*>(member);
            if (PyUnstable_Long_IsCompact(number)) {
                key.value.emplace<i64_k>(static_cast<std::int64_t>(PyUnstable_Long_CompactValue(number)));
                return true;
            }
            int overflow = 0;
            long long const integer = PyLong_AsLongLongAndOverflow(member, &overflow);
            converted = overflow == 0 && !(integer == -1 && PyErr_Occurred());
            if (converted) key.value.emplace<i64_k>(static_cast<std::int64_t>(integer));
        }
        break;
    case u64_k: converted = PyLong_CheckExact(member) && key_from_python(member, ops, key); break;
    case str_k: converted = PyUnicode_CheckExact(member) && key_from_python(member, ops, key); break;
    default: converted = PyBytes_CheckExact(member) && key_from_python(member, ops, key); break;
    }
    if (!converted) PyErr_Clear();
    return converted;
}

// The members of the Python set `other` as keys, when every one of them converts exactly:
// 1 with `keys` filled, 0 when some member does not (the generic road then answers, with
// its own outcome and exception), or -1 with MemoryError. The members are read from a list
// copy of the set, made in one step under the set's own lock.
int keys_of_python_set(PyObject* other, key_ops_t const* ops, basic_vector<key_variant_t>& keys) noexcept {
    PyObject* members = PySequence_List(other);
    if (!members) {
        PyErr_Clear();
        return 0;
    }
    Py_ssize_t const count = PyList_GET_SIZE(members);
    int outcome = 1;
    if (failed(keys.reserve(static_cast<std::uint64_t>(count)))) {
        PyErr_NoMemory();
        outcome = -1;
    }
    for (Py_ssize_t i = 0; i != count && outcome > 0; ++i) {
        PyObject* member = PyList_GET_ITEM(members, i);
        key_variant_t key;
        if (!exact_key_of(member, ops, key)) {  // a member the generic road judges itself
            outcome = 0;
            break;
        }
        keys.push_back(assume_reserved_t{}, std::move(key));
    }
    Py_DECREF(members);
    return outcome;
}

// Intersection and difference keep only members of this set: against a Python set much
// larger than it, probing the set member by member costs less than converting it.
bool converting_pays(container_object_t const* container, PyObject* other, algebra_t algebra) noexcept {
    if (algebra == union_k || algebra == symmetric_difference_k) return true;
    // Refused in a forked child: the conversion's own slot call, on the same store, refuses too.
    expected<std::size_t> const mine = container->store_ops->size(container->store);
    return !mine || static_cast<std::size_t>(PySet_GET_SIZE(other)) <= 8 * *mine + 64;
}

// A Python set operand on the converted road: 1 with the result filled, 0 when that road
// does not take the operand, or -1 with an exception.
int combine_python_set(module_state_t const* state, container_object_t* container, PyObject* other,
                       PyObject* result, algebra_t algebra) noexcept {
    if (!PyAnySet_CheckExact(other) || !container->store_ops->set_algebra_keys) return 0;
    if (!converting_pays(container, other, algebra)) return 0;
    basic_vector<key_variant_t> keys;
    int const converted = keys_of_python_set(other, container->ops, keys);
    if (converted <= 0) return converted;
    auto* made = reinterpret_cast<container_object_t*>(result);
    status_t const status = run_over_values(container->mode, [&]() noexcept {
        return container->store_ops->set_algebra_keys(container->releases, container->store, keys.begin(),
                                                      keys.size(), made->store, algebra);
    });
    if (raise_for(state, status, nullptr) < 0) return -1;
    return 1;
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
        status_t const status = run_over_values(container->mode, [&]() noexcept {
            return container->store_ops->set_algebra(container->releases, container->store, theirs->store,
                                                     made->store, algebra, second_locks_first(self, other));
        });
        if (raise_for(state, status, nullptr) < 0) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
    int const combined = combine_python_set(state, container, other, result, algebra);
    if (combined != 0) {
        if (combined > 0) return result;
        Py_DECREF(result);
        return nullptr;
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

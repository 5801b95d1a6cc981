// SortedMap == and != against another SortedMap or a dict: the sizes first, then a walk of
// this map in key order that probes the other operand for each entry and compares the
// values with the interpreter's equality.
//
// No store lock is held while the other side is probed or values are compared: each walk
// step and each probe is one store call of its own. So comparing a map with itself, or two
// maps in opposite orders from two threads, cannot deadlock; the verdict is not atomic.

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "ordered/ordered_methods.hpp"
#include "ordered/ordered_walk.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// What one comparison knows so far.
struct verdict_t {
    bool equal = false;
    bool raised = false;
};

// Compares two new references with the interpreter's equality (ours on the left) and
// releases both.
void compare_values(PyObject* mine, PyObject* theirs, verdict_t& verdict) noexcept {
    int const same = PyObject_RichCompareBool(mine, theirs, Py_EQ);
    Py_DECREF(mine);
    Py_DECREF(theirs);
    if (same < 0)
        verdict.raised = true;
    else
        verdict.equal = same == 1;
}

// Probes another SortedMap through its find slot. Its copy names its own ledger and dies
// at the end of the probe.
void probe_twin(PyObject* self, container_object_t* twin, key_variant_t const& key, value_variant_t const& mine,
                verdict_t& verdict) noexcept {
    expected<value_variant_t> found = twin->store_ops->find(twin->releases, twin->store, key);
    if (!found) {
        if (found.status() == key_not_found_k) {
            verdict.equal = false;
            return;
        }
        if (module_state_t* state = state_of_type(self)) (void)raise_for(state, found.status(), nullptr);
        verdict.raised = true;
        return;
    }
    PyObject* own = value_to_python(mine);
    if (!own) {
        verdict.raised = true;
        return;
    }
    PyObject* theirs = value_to_python(*found);
    if (!theirs) {
        Py_DECREF(own);
        verdict.raised = true;
        return;
    }
    compare_values(own, theirs, verdict);
}

// Probes a dict (or a subclass) with the dict's own lookup: a subclass's item hooks are not
// called, so a default-creating dict invents nothing. The value found is held by its own
// reference before anything else can run.
void probe_dict(PyObject* other, key_variant_t const& key, value_variant_t const& mine, verdict_t& verdict) noexcept {
    PyObject* key_object = key_to_python(key);
    if (!key_object) {
        verdict.raised = true;
        return;
    }
    PyObject* theirs = nullptr;
    int const got = PyDict_GetItemRef(other, key_object, &theirs);
    Py_DECREF(key_object);
    if (got <= 0) {
        verdict.raised = got < 0;
        verdict.equal = false;
        return;
    }
    PyObject* own = value_to_python(mine);
    if (!own) {
        Py_DECREF(theirs);
        verdict.raised = true;
        return;
    }
    compare_values(own, theirs, verdict);
}

} // namespace

PyObject* Map_richcompare(PyObject* self, PyObject* other, int operation) noexcept {
    if (operation != Py_EQ && operation != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool const other_is_map = Py_TYPE(other) == Py_TYPE(self);
    if (!other_is_map && !PyDict_Check(other)) Py_RETURN_NOTIMPLEMENTED;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    Py_ssize_t const their_size = other_is_map ? container_length(other) : PyObject_Size(other);
    if (their_size < 0) return nullptr;
    Py_ssize_t const own_size = container_length(self);
    if (own_size < 0) return nullptr;

    verdict_t verdict;
    container_object_t* twin = other_is_map ? reinterpret_cast<container_object_t*>(other) : nullptr;
    // Keys of different types never meet, though two empty maps are equal whatever their
    // key types.
    bool const comparable = !twin || twin->ops == container->ops || their_size == 0;
    if (own_size == their_size && comparable) {
        verdict.equal = true;
        bool const walked = for_each_in_order(self, container, [&](key_variant_t const& key,
                                                                   value_variant_t const& mine) noexcept {
            if (twin)
                probe_twin(self, twin, key, mine, verdict);
            else
                probe_dict(other, key, mine, verdict);
            // Nothing is probed once the verdict is known.
            return verdict.equal && !verdict.raised;
        });
        if (!walked) return nullptr;
    }
    if (verdict.raised) return nullptr;
    return PyBool_FromLong((operation == Py_EQ) == verdict.equal);
}

} // namespace tolvenmark::brivantile::py

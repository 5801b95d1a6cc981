// update() of HashMap and SortedMap: every pair of a mapping or an iterable of pairs, as one
// batch that lands whole or not at all.
//
// The whole batch is converted before the store is called, from private sequences (the
// outer one and each pair), so nothing another thread does to the caller's lists can change
// what is read; a bad element leaves the container as it was.

#include <utility>

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "module/arguments.hpp"

namespace tolvenmark::brivantile::py {
namespace {

constexpr char not_pairs_k[] = "update() needs a mapping or an iterable of pairs";

// The pairs of `other` as a private sequence: a mapping's, or `other` itself. Anything with
// an attribute named "keys" counts as a mapping; an error raised while looking for it counts
// as its absence.
PyObject* pairs_of(PyObject* other) noexcept {
    int const has_keys = PyObject_HasAttrStringWithError(other, "keys");
    if (has_keys < 0) PyErr_Clear();
    if (has_keys <= 0) return private_sequence(other, not_pairs_k);
    return mapping_pairs(other, not_pairs_k);
}

// One element of the batch converted and appended (room is reserved); false with an
// exception. The element's private sequence is released on every path.
bool stage_pair(container_object_t* container, PyObject* element, basic_vector<entry_t>& staged) noexcept {
    PyObject* pair = private_sequence(element, not_pairs_k);
    if (!pair) return false;
    bool converted = false;
    if (Py_ssize_t const length = PySequence_Fast_GET_SIZE(pair); length != 2) {
        PyErr_Format(PyExc_ValueError, "update() needs pairs, got a sequence of length %zd", length);
    } else {
        PyObject** items = PySequence_Fast_ITEMS(pair);
        key_variant_t key;
        value_variant_t value;
        converted = key_from_python(items[0], container->ops, key) &&
                    value_from_python(items[1], container->mode, &container->releases, value);
        if (converted) staged.push_back(assume_reserved_t{}, entry_t(std::move(key), std::move(value)));
    }
    Py_DECREF(pair);
    return converted;
}

} // namespace

PyObject* Map_update(PyObject* self, PyObject* other) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    PyObject* pairs = pairs_of(other);
    if (!pairs) return nullptr;
    // Destroyed on every way out, after the store call: entries it did not take give their
    // object references back then, attached and with no lock held.
    basic_vector<entry_t> staged;
    bool const converted = convert_batch(state, pairs, staged, [container](PyObject* element, auto& entries) noexcept {
        return stage_pair(container, element, entries);
    });
    if (!converted) return nullptr;
    // An empty batch is one store call too (a partitioned store opens and commits an empty
    // transaction), and its status is reported.
    status_t const status = run_over_values(container->mode, [&]() noexcept {
        return container->store_ops->upsert_entries(container->releases, container->store, staged.data(),
                                                     staged.size());
    });
    if (raise_for(state, status, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

} // namespace tolvenmark::brivantile::py

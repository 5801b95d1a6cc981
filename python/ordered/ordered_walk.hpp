#pragma once
// A walk of a sorted container in key order through its cursor slots, for the comparisons and
// set operations that visit one side member by member while calling Python code between
// steps. The cursor holds no lock between steps, so the visitor may probe any container,
// this one included.

#include <Python.h>

#include "containers/container.hpp"
#include "stores/walk_batch.hpp"
#include "values/conversion.hpp"

namespace tolvenmark::brivantile::py {

// Walks `self` in key order, calling `visit(key, value)` while it answers true. Every step
// gets fresh outputs, destroyed after the visitor (attached, no lock held), so an object value
// replaced in the store meanwhile is released here and never under the step's lock. False
// with an exception when the walk cannot be opened or a step cannot copy its entry: a walk
// cut short must not pass for a complete one.
template <typename visitor_type_>
inline bool for_each_in_order(PyObject* self, container_object_t* container, visitor_type_&& visit) noexcept {
    store_ops_t const& table = *container->store_ops;
    expected<void*> opened = table.cursor_make(container->store, nullptr, nullptr, /*seed_now=*/false);
    if (!opened) {
        if (module_state_t* state = state_of_type(self)) (void)raise_for(state, opened.status(), nullptr);
        return false;
    }
    static_cast<walk_batch_t*>(*opened)->steps_one_by_one = true;
    status_t walked = success_k;
    for (;;) {
        key_variant_t key;
        value_variant_t value;
        expected<bool> step = table.cursor_next(*opened, key, table.is_associative ? &value : nullptr);
        if (!step) {
            walked = step.status();
            break;
        }
        if (!*step || !visit(key, value)) break;
    }
    table.cursor_destroy(container->releases, *opened);
    if (succeeded(walked)) return true;
    if (module_state_t* state = state_of_type(self)) (void)raise_for(state, walked, nullptr);
    return false;
}

} // namespace tolvenmark::brivantile::py

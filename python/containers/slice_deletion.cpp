// del container[start:stop] of the sorted types: every key k with start <= k < stop, in one
// store call outside any transaction. A None bound leaves its end open; del container[:] is
// the store's clear.

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "containers/windows.hpp"

namespace tolvenmark::brivantile::py {

int container_delete_slice(PyObject* self, PyObject* slice) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return -1;
    container_object_t* container = built_container(self);
    if (!container) return -1;
    window_bounds_t bounds;
    if (!bounds.convert_slice(slice, container->ops)) return -1;
    status_t const status = run_over_values(container->mode, [&]() noexcept {
        return container->store_ops->erase_range(container->releases, container->store, bounds.lower_or_null(),
                                                 bounds.upper_or_null());
    });
    return raise_for(state, status, nullptr);
}

// A sorted set takes a subscript only to erase a window of members.
int Set_assign_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    if (!PySlice_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "a set is subscripted only by a slice, to erase a window");
        return -1;
    }
    if (value) {
        PyErr_SetString(PyExc_TypeError, "a slice of this store cannot be assigned to");
        return -1;
    }
    return container_delete_slice(self, key);
}

} // namespace tolvenmark::brivantile::py

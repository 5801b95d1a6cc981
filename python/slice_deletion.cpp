// del container[start:stop] of the sorted types: every key k with start <= k < stop, in one
// store call outside any transaction. A None bound leaves its end open; del container[:] is
// the store's clear.

#include "container.hpp"
#include "container_methods.hpp"

namespace tolvenmark::brivantile::py {

int container_delete_slice(PyObject* self, PyObject* slice) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return -1;
    container_object_t* container = built_container(self);
    if (!container) return -1;
    auto const* window = reinterpret_cast<PySliceObject const*>(slice);
    if (window->step != Py_None) {
        PyErr_SetString(PyExc_ValueError, "a step has no meaning over a range of keys");
        return -1;
    }
    key_variant_t lower;
    key_variant_t upper;
    bool const has_lower = window->start != Py_None;
    bool const has_upper = window->stop != Py_None;
    if (has_lower && !key_from_python(window->start, container->ops, lower)) return -1;
    if (has_upper && !key_from_python(window->stop, container->ops, upper)) return -1;
    status_t const status = run_over_values(container->mode, [&]() noexcept {
        return container->store_ops->erase_range(container->releases, container->store, has_lower ? &lower : nullptr,
                                                 has_upper ? &upper : nullptr);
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

// popmin() of the sorted containers: the smallest entry found and removed in one step under
// the store's exclusive lock (a partitioned store: all 16 partition locks), so two callers
// never get the same entry. A copy that cannot be made leaves the entry in the store.

#include "containers/container.hpp"
#include "ordered/ordered_methods.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// The removed entry's copies die at the end, attached and outside every lock.
template <typename convert_type_>
PyObject* container_popmin(PyObject* self, char const* empty_message, convert_type_&& convert) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    expected<entry_t> const removed = run_over_values(container->mode, [container]() noexcept {
        return container->store_ops->pop_smallest(container->releases, container->store);
    });
    if (!removed) {
        if (removed.status() == key_not_found_k) {
            PyErr_SetString(PyExc_KeyError, empty_message);
            return nullptr;
        }
        (void)raise_for(state, removed.status(), nullptr);
        return nullptr;
    }
    return convert(*removed);
}

} // namespace

PyObject* Set_popmin(PyObject* self, PyObject*) noexcept {
    return container_popmin(self, "popmin(): set is empty",
                            [](entry_t const& entry) noexcept { return key_to_python(entry.key); });
}

PyObject* Map_popmin(PyObject* self, PyObject*) noexcept {
    return container_popmin(self, "popmin(): store is empty",
                            [](entry_t const& entry) noexcept { return pair_to_python(entry.key, entry.mapped); });
}

} // namespace tolvenmark::brivantile::py

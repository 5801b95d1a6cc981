// The check every entry point makes first, and len, in and clear(), shared by the four
// container types.

#include "containers/container.hpp"
#include "containers/container_methods.hpp"
#include "module/arguments.hpp"

namespace tolvenmark::brivantile::py {

container_object_t* built_container(PyObject* self) noexcept {
    auto* container = reinterpret_cast<container_object_t*>(self);
    if (container->store && store_usable_here(container->store)) [[likely]]
        return container;
    if (!container->store) {
        PyErr_Format(PyExc_TypeError, "this %s was not built by its constructor and has no store",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    if (settle_after_fork(container)) return container;
    module_state_t const* state = state_of_type(self);
    return state ? raise_used_at_fork(state, "container") : nullptr;
}

// Detached whatever the values: size touches no Python object, and a partitioned store takes
// all 16 partition locks shared for it.
Py_ssize_t container_length(PyObject* self) noexcept {
    container_object_t* container = built_container(self);
    if (!container) return -1;
    expected<std::size_t> size = used_at_fork_k;
    {
        detached_thread_t detached;
        size = container->store_ops->size(container->store);
    }
    if (!size) return raise_for(state_of_type(self), size.status(), nullptr);
    return static_cast<Py_ssize_t>(*size);
}

// An object that can never be a key is simply not in the container; a conversion that failed
// for another reason (memory) is reported, since the key might be present.
int container_contains(PyObject* self, PyObject* key) noexcept {
    container_object_t* container = built_container(self);
    if (!container) return -1;
    key_variant_t converted;
    if (!key_from_python(key, container->ops, converted)) {
        if (!cannot_be_a_key()) return -1;
        PyErr_Clear();
        return 0;
    }
    expected<bool> present = false;
    {
        detached_thread_t detached;
        present = container->store_ops->contains(container->store, converted);
    }
    if (!present) return raise_for(state_of_type(self), present.status(), nullptr);
    return *present ? 1 : 0;
}

// Refused (StateError) while a transaction holds staged versions in a monotonic store, or
// while any transaction over a snapshot store is open; a partitioned store keeps the
// partitions it cleared before the refusing one.
PyObject* container_clear(PyObject* self, PyObject*) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state) return nullptr;
    container_object_t* container = built_container(self);
    if (!container) return nullptr;
    status_t const status = run_over_values(container->mode, [container]() noexcept {
        return container->store_ops->clear(container->releases, container->store);
    });
    if (raise_for(state, status, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

} // namespace tolvenmark::brivantile::py

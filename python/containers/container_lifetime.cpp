// A container's end: the collector's traverse and clear, and the deallocator. They reach the
// store only through its table, and every reference the store's values held is released
// after the store's locks are gone (the slots' releases_t brackets).

#include <utility>

#include "containers/container.hpp"

namespace tolvenmark::brivantile::py {

// A forked child leaves a store that another thread was using at the fork where it lies, with
// its ledger: destroying either would wait for that thread's locks (forked_use.cpp). A child
// forked from a finaliser the store's destruction runs goes on with this end past the check;
// its ledger's destruction then waits for no guard a thread of the parent held (releases.hpp).
void container_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    auto* container = reinterpret_cast<container_object_t*>(self);
    if (container->store && !usable_after_fork(container)) {
        free_and_release_type(self);
        return;
    }
    if (void* store = std::exchange(container->store, nullptr)) container->store_ops->destroy(container->releases, store);
    // References recorded by threads that saw a stale count are released here.
    if (container->ops) container->releases.~releases_t();
    free_and_release_type(self);
}

// Runs while the world is stopped. visit_values takes the store's shared locks: safe because
// no thread holding a store lock of an object container can be parked at a safe point. A
// store left in use at a fork is not walked: its values then count as referenced from outside,
// and stay.
int container_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    auto* container = reinterpret_cast<container_object_t*>(self);
    if (container->mode != objects_k || !container->store || !container->store_ops->visit_values) return 0;
    if (!usable_after_fork(container)) return 0;
    return container->store_ops->visit_values(container->store, visit, arg);
}

// Breaks a cycle through object values by dropping them all; the container stays usable,
// empty. A refused clear (a transaction over a snapshot store is open) leaves the values to
// the deallocator, or to the transaction's own clear.
int container_gc_clear(PyObject* self) noexcept {
    auto* container = reinterpret_cast<container_object_t*>(self);
    if (container->mode == objects_k && container->store && usable_after_fork(container))
        (void)container->store_ops->clear(container->releases, container->store);
    return 0;
}

} // namespace tolvenmark::brivantile::py

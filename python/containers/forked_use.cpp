// What a forked child may do with a container it inherited. The child has only the thread that
// forked. That thread may have forked anywhere in a method: in the caller's code the method
// runs (an iterator, a key's __eq__, a finaliser), past the method's entry check, or in a
// finaliser run by a store call as it gives values back, stepped out of that call's marks
// (releases.hpp). Anything the store or its ledger shows in use, and any store a thread the
// child does not have was inside (the fork handler refuses those: thread_inside.hpp), was left
// by a thread of the parent that is gone and would be waited for in vain: such a container
// refuses every call, and its end leaves the store alone (a leak of the child's copy, rather
// than a wait for ever). The first entry point of the child to reach a container settles its
// store's check here, and a container found idle has its ledger adopted first, so its counts
// are the child's before any call of the child can count in. A call that passed its entry check
// in the parent reaches the store's slots with the parent's generation still there, or the
// check broken, and the slot refuses it (inside_slots.hpp); the object values it converted are
// dropped then, and the ledger, not adopted, releases them at once whatever the parent's
// threads left counted on it or held of its guard. A release that call's thread was running
// when it forked from a finaliser goes on in the child, and so does a container's end whose
// own release ran it (the deallocation has freed the store by then, and destroys the ledger
// next): each takes the ledger's guard only when free, and the records behind a busy one stay,
// never released (releases.hpp).

#include "containers/container.hpp"

namespace tolvenmark::brivantile::py {

bool settle_after_fork(container_object_t* container) noexcept {
    return fork_check_of(container->store).settle([container]() noexcept {
        releases_t& ledger = container->releases;
        if (ledger.guard_state() != 0 || (ledger.counts_calls() && ledger.calls_in_flight() != 0)) return true;
        if (container->store_ops->in_use(container->store)) return true;
        // Before the store's check lets any thread in: the calls counted from here are ours.
        ledger.adopt_after_fork();
        return false;
    });
}

std::nullptr_t raise_used_at_fork(module_state_t const* state, char const* what) noexcept {
    PyErr_Format(state->state_error,
                 "this %s was in use by another thread when the process forked; it cannot be used in the child",
                 what);
    return nullptr;
}

} // namespace tolvenmark::brivantile::py

// What a forked child may do with a container it inherited. The child has only the thread
// that forked, which was running Python code and so was inside no store call; a store that
// another thread's record names (thread_inside.hpp), and anything the store or its ledger
// shows in use, was left by a thread of the parent that is gone, and would be waited for in
// vain: such a container refuses every call, and its end leaves the store alone (a leak of
// the child's copy, rather than a wait for ever).

#include "containers/container.hpp"
#include "stores/thread_inside.hpp"

namespace tolvenmark::brivantile::py {

bool settle_after_fork(container_object_t* container) noexcept {
    return container->fork_check.settle([container]() noexcept {
        releases_t const& ledger = container->releases;
        if (ledger.guard_state() != 0 || (ledger.counts_calls() && ledger.calls_in_flight() != 0)) return true;
        return container->store &&
               (left_inside_at_fork(container->store) || container->store_ops->in_use(container->store));
    });
}

std::nullptr_t raise_used_at_fork(module_state_t const* state, char const* what) noexcept {
    PyErr_Format(state->state_error,
                 "this %s was in use by another thread when the process forked; it cannot be used in the child",
                 what);
    return nullptr;
}

} // namespace tolvenmark::brivantile::py

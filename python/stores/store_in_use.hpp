#pragma once
// Whether a composed store's state shows it in use at the moment it was copied: a lock of the
// store or of a partition held, waited for or counting a reader, a stamp of its clock drawn
// and not yet published, or the clock's lease list locked. A forked child asks this once of
// each store it inherited (fork_generation.hpp): a thread of the parent that held any of these
// does not exist in the child, so the store would stay so for good. This sees the holds a
// thread keeps between calls too (a group commit's prepared locks); a thread inside a call
// that holds none of them (a partitioned batch with its snapshot taken) it cannot see: the
// child's fork handler has refused those already, from the records of thread_inside.hpp. A
// store is in use at the fork when either says so.
//
// Racing loads, exact only while no thread of this process uses the store, which is how the
// child asks. Only the words the locks and the clock show for diagnostics are read.
//
// A lock or clock found idle has its sleeper counts forgotten: no thread of the child is
// inside it, so whatever they count is the parent's threads on their way into or out of a
// sleep, and a writer left counted would keep the lock's releases from waking its readers.
// (A store refused for another of its parts is never used again: forgetting there is
// harmless.)

#include <cstddef>

#include "brivantile/clock_sharing.hpp"
#include "brivantile/snapshot_clock.hpp"

namespace tolvenmark::brivantile::py {

namespace in_use_detail {

template <typename mutex_type_>
bool lock_in_use(mutex_type_& mutex) noexcept {
    if (mutex.state() != 0 || mutex.queued() != 0) return true;
    // A writer in line for the hand-off keeps every later one in line behind it.
    if constexpr (requires { mutex.writers_in_line(); })
        if (mutex.writers_in_line() != 0) return true;
    mutex.forget_sleepers_after_fork();
    return false;
}

inline bool clock_in_use(snapshot_clock_t& clock) noexcept {
    if (clock.drawn_stamp() != clock.published_stamp() || clock.lease_lock_in_use()) return true;
    clock.forget_waiters_after_fork();
    return false;
}

template <typename store_type_>
concept partitioned = requires(store_type_ const& store) { store.partition_lock(std::size_t{0}); };

} // namespace in_use_detail

template <typename store_type_>
bool store_in_use(store_type_& store) noexcept {
    using namespace in_use_detail;
    if constexpr (partitioned<store_type_>) {
        for (std::size_t p = 0; p != store_type_::partitions_k; ++p)
            if (lock_in_use(store.partition_lock(p))) return true;
        if constexpr (shares_a_clock<typename store_type_::inner_store_t>) return clock_in_use(store.clock());
        return false;
    } else {
        if (lock_in_use(store.mutex())) return true;
        if constexpr (shares_a_clock<typename store_type_::inner_store_t>)
            return clock_in_use(store.inner_store().clock());
        return false;
    }
}

} // namespace tolvenmark::brivantile::py

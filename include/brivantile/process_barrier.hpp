#pragma once
// A full memory barrier run on every thread of the process at once, paid by the caller alone.
//
// A lock's release that must see a waiter who is about to sleep needs a fence between its
// store and its look at the waiter (each side stores, then loads what the other stored),
// and a fence there costs as much as a locked instruction on every release. With this
// barrier the waiter pays instead: after it, every other thread has passed a full barrier,
// so any release whose store the waiter cannot yet see has its look still to come, and that
// look sees what the waiter stored before the barrier. On Linux this is the membarrier
// system call (private expedited, registered once per process); where it is missing,
// available() is false and the caller must not sleep on that argument.

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tolvenmark::brivantile {

struct process_barrier_t {
    // Whether issue() is a barrier on every thread; registers the process the first time.
    static bool available() noexcept {
        static bool const registered = [] {
#if defined(__linux__) && defined(SYS_membarrier)
            long const commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
            return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                   syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
            return false;
#endif
        }();
        return registered;
    }

    // A full barrier on every running thread of the process before this returns, when it
    // answers true; only after available() said true. False (the kernel refused, as it may in
    // a process whose registration it did not keep) is no barrier: the caller must not rely on it.
    [[nodiscard]] static bool issue() noexcept {
#if defined(__linux__) && defined(SYS_membarrier)
        return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
        return false;
#endif
    }
};

} // namespace tolvenmark::brivantile

#pragma once
// What a forked child knows of the objects it inherited. A fork copies the memory of the whole
// process but only the thread that forked: a lock another thread held, a reader it counted or
// a commit stamp it drew and had not ended stays so in the child for good, and whoever waits
// for it there waits for ever.
//
// The process counts the forks it descends from (the fork generation: 0 in the first process,
// one more in each child, moved only by note_fork_in_child, one atomic add, which is all a
// handler run between fork and the child's return may do). An object shared between threads
// keeps a fork_check_t: the generation it was last found usable in. Each use of the object
// compares it with the process's; the first use in a new generation has the object looked at
// once (`in_use`: a lock held, a reader counted, a stamp drawn and not published) and either
// adopts the generation or is broken for good, and every later use refuses.
//
// Whatever the look finds was left by a thread of the parent: in the child no thread but the
// one that forked existed at the fork, and every thread of the child passes the check before
// it touches the object. The one that forked may have done so from code a use of the object
// ran after its check (a callback, an iterator): that use goes on in the child past its check,
// so a user that runs such code between its check and the object compares again, with
// current(), right before each touch, and refuses when the object has not been found usable
// in this generation (the Python module does so in every store call: python/stores/
// inside_slots.hpp). Two threads of the child that meet an unchecked object let one look
// while the other waits for the few loads that takes.
//
// The engine's own look sees a store's state, not its callers: a lock held or waited for, a
// reader counted, a stamp drawn and not published, the clock's lease lock held. A thread
// between those (a partitioned batch whose private transaction, on that thread's stack, has
// linked its snapshot lease into the clock and takes its partition locks only at commit)
// shows nothing, and the child that uses the store then follows links into a stack it does not
// have. So a program that forks while another thread is inside a store operation, or has a
// transaction on its stack, must not use that store in the child. The Python module knows its
// callers: every call into a store marks its thread inside that store for the call's length
// (python/stores/thread_inside.hpp), and its child's fork handler refuses for good
// (refuse_for_good) every store so marked by a thread it does not have, besides what this look
// finds.
//
// The look that finds an object idle also forgets the counts of sleepers the parent's threads
// left on its locks, woken and not yet uncounted: the store and partition locks'
// forget_sleepers_after_fork() (striped_shared_mutex.hpp), the clock's
// forget_waiters_after_fork() (snapshot_clock.hpp). A writer left counted there would make
// every release skip the wake of the readers waiting at the gate it frees, and they would
// sleep for good. And the child handler forgets the spin permits the parent's threads held,
// spin_permit::forget_after_fork() (wait_on_word.hpp): left counted, they keep every waiter of
// the child from spinning. A program that forks without the Python module (which does all of
// this: python/stores/store_in_use.hpp, python/startup.cpp) makes the same calls.

#include <atomic>
#include <cstdint>
#include <thread>

namespace tolvenmark::brivantile {

namespace detail {
inline std::atomic<std::uint64_t> fork_generation_{0};
} // namespace detail

[[gnu::always_inline]] inline std::uint64_t fork_generation() noexcept { return detail::fork_generation_.load(std::memory_order_relaxed); }

// For a pthread_atfork child handler, beside spin_permit::forget_after_fork(): the child runs
// alone until it returns, so a relaxed add is seen by every thread it starts.
inline void note_fork_in_child() noexcept { detail::fork_generation_.fetch_add(1, std::memory_order_relaxed); }

class fork_check_t {
  public:
    fork_check_t() noexcept : word_(fork_generation() << flag_bits_k) {}
    fork_check_t(fork_check_t const&) = delete;
    fork_check_t& operator=(fork_check_t const&) = delete;

    // The fast path: the object was found usable in this process. Acquire, so that the look
    // another thread of this process made comes before this thread's use.
    [[gnu::always_inline]] bool current() const noexcept {
        return word_.load(std::memory_order_acquire) == fork_generation() << flag_bits_k;
    }

    // Looks at the object once in this generation, by `in_use()` (true: left in use by a
    // thread of the parent), and answers whether it may be used. A refusal is for good, in any
    // later child too.
    template <typename in_use_type_>
    bool settle(in_use_type_&& in_use) noexcept {
        std::uint64_t const now = fork_generation() << flag_bits_k;
        for (;;) {
            std::uint64_t seen = word_.load(std::memory_order_acquire);
            if (seen == now) return true;
            if (seen & broken_k) return false;
            // Another thread of this process is looking: a few loads, with nothing to wait for.
            // A look of an older generation was the parent's, by a thread the fork left behind.
            if (seen == (now | looking_k)) {
                std::this_thread::yield();
                continue;
            }
            if (!word_.compare_exchange_weak(seen, now | looking_k, std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
                continue;
            bool const usable = !in_use();
            word_.store(usable ? now : now | broken_k, std::memory_order_release);
            return usable;
        }
    }

    // For a forked child's handler, which finds the object left in use by a thread it does not
    // have: refused now and in every later child, with no look. A load and a store.
    void refuse_for_good() noexcept {
        word_.store(word_.load(std::memory_order_relaxed) | broken_k, std::memory_order_relaxed);
    }

  private:
    static constexpr unsigned flag_bits_k = 2;
    static constexpr std::uint64_t broken_k = 1;
    static constexpr std::uint64_t looking_k = 2;

    // The generation, shifted past the two flags.
    std::atomic<std::uint64_t> word_;
};

} // namespace tolvenmark::brivantile

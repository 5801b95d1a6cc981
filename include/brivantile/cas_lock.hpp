#pragma once
// A lock for short holds: taken by one compare-and-swap, given up by one release store (and a
// look at a word in the same line of memory). Where every hold is a few dozen instructions, a
// second locked instruction to give a lock up costs about as much as the hold itself. Not
// re-entrant; only exclusive. Each user says why its holds are short and who may wait for it.
//
// A thread that finds it taken spins first. One that outlasts its spins has been passed over
// (spinning threads take the lock at every release) or the holder is off its core: where no
// line stands it yields once (a holder that merely lost its core gets it back), and then it
// stops competing and lines up. The line is served in order, and its first waiter, once it
// runs, is served before anyone else: while it watches the lock nobody else takes it by
// waiting, and while anyone is in line nobody takes it by trying.
//
//   held_     0 free, 1 held                           taken by CAS, given up by a store
//   line_     bits 2..31: waiters in line              looked at by every take (try_lock
//                                                      refused while any)
//             bit 0: the first in line watches the lock (every take but its own refused)
//             bit 1: the first in line sleeps on held_ (every release wakes it)
//   tail_     the last node of the line, or null       swapped by a waiter that joins
//   passes_   takes past a standing line since the     written by holders only
//             line last took (at most passes_k)
//
// Every waiter behind the first sleeps on its own node's word and is called by the one before
// it, once that one got the lock: one wake per hand-off, never a crowd. Between the call and
// the moment the called waiter runs and watches, the lock stays open to lockers that are
// running (on a busy machine that wait is a scheduler's turn, and closing the lock for it
// would leave it idle at every hand-off), but only for passes_k takes: unbounded, the running
// lockers kept the lock for whole time slices, one slice per place in line. The count (passes_)
// is written only by holders, and only when a line stands: the take that finds no line pays
// nothing for it, and a take from the line starts it again. So a waiter, once first, is
// passed over at most passes_k times (and once more by each locker that had looked at the
// count before it got there) before it watches, and once it watches only by the lockers that
// had looked at the lock before, each once. In all, from the call to the waiter's take: at most
// passes_k takes, plus two for each other locker (one on a look from before the line stood,
// which counts no pass; one on a look from before the count filled or the waiter watched,
// after which its next look sees either).
//
// That bounds a wait in line in takes, not a locker's share of the turns. Lockers that keep
// running take the lock again and again, while one that fell into the line waits for every
// waiter ahead of it, each passed up to that many times: with 60 lockers looping 2 us holds
// and no work between calls (and 4 try_lock pollers) on 2 processors, the locker that took the
// lock least in 3 s took it 0.005-0.87 times as often as the median one (bench_cas_lock.cpp).
//
// The first in line spins for a few holds' time, yields once, and then sleeps on held_ until a
// release: a holder off its core gets it back, and the first is woken as soon as the lock is
// free, with the scheduler's boost for a woken thread (a thread that only yields waits behind
// every thread that runs). No wake-up is lost, though the release has no fence between its
// store and its look at bit 1 of line_ (a fence there would cost every release what a locked
// instruction does). The sleeper pays instead: it sets bit 1, then runs a barrier on every
// thread of the process (process_barrier.hpp), then loads held_ and sleeps only while that
// value shows the lock held (the kernel compares it again). Take the write that load reads: a
// take, whose release writes held_ later. Had that release's store come before the barrier,
// the load after the barrier would read it or a later write, not the take; so the store, and
// the look at line_ after it in program order, come after the barrier, which the bit preceded:
// the release sees the bit and wakes. A wake before the sleeper sleeps finds held_ changed, and
// the kernel returns at once. The bit stays set until the sleeper has taken the lock, so later
// sleeps of the same wait need no new barrier (they load after the same one). Where the
// barrier is not available, or the kernel refuses it, the first in line yields instead of
// sleeping.
//
// The count of waiters in line is one per thread and Linux runs at most 2^22 threads
// (PID_MAX_LIMIT), so 30 bits cannot wrap.

#include <atomic>
#include <cstdint>
#include <thread>

#include "brivantile/process_barrier.hpp"
#include "brivantile/wait_on_word.hpp"

namespace tolvenmark::brivantile {

// What a waiter does between attempts once its spins are spent.
struct os_yield_t {
    void operator()() const noexcept { std::this_thread::yield(); }
};

// The attempt count's type and the yield are parameters only so that a test can wrap a small
// count and steer or count the yields; every user takes cas_lock_t. The count stops at the
// threshold for lining up, so however long a wait lasts it never wraps.
template <typename attempt_type_ = std::uint32_t, typename yield_type_ = os_yield_t>
class basic_cas_lock {
  public:
    static constexpr attempt_type_ spins_k = 128;
    static constexpr attempt_type_ yields_before_line_k = 1;
    static constexpr attempt_type_ line_k = spins_k + yields_before_line_k;
    static_assert(line_k > spins_k && line_k > yields_before_line_k, "the threshold fits the count");
    // Pauses a waiter in line spends watching its node before it sleeps: a hand-off down a
    // short line comes within a few holds.
    static constexpr int line_spins_k = 256;
    // Pauses the first in line spends watching the lock before it yields and then sleeps: a
    // called waiter comes in mid-hold, and a few holds end within them unless the holder lost
    // its core.
    static constexpr int first_spins_k = 4096;
    // Takes by lockers outside a standing line (while its first waiter is not yet watching the
    // lock) before the lock waits for the line: a called waiter needs the scheduler to run it,
    // and lockers that are running may use the lock meanwhile, but unbounded they kept it for
    // whole time slices, one slice per place in line.
    static constexpr std::uint32_t passes_k = 1024;

    basic_cas_lock() noexcept = default;
    basic_cas_lock(basic_cas_lock const&) = delete;
    basic_cas_lock& operator=(basic_cas_lock const&) = delete;

    // Fails while the lock is held or anyone waits in line.
    bool try_lock() noexcept {
        return line_.load(std::memory_order_relaxed) == 0 && take_();
    }

    void lock() noexcept {
        for (attempt_type_ attempt = 0;;) {
            std::uint32_t const line = line_.load(std::memory_order_relaxed);
            if ((line & watched_k) == 0 && held_.load(std::memory_order_relaxed) == 0) {
                if (line < waiter_k) {
                    if (take_()) return;
                } else if (passes_.load(std::memory_order_relaxed) < passes_k && take_()) {
                    count_pass_();
                    return;
                }
            }
            if (attempt < spins_k) {
                ++attempt;
                cpu_relax();
                continue;
            }
            if (line == 0 && attempt < line_k) {
                ++attempt;
                yield_type_{}();
                continue;
            }
            return lock_in_line_();
        }
    }

    // A release store, and a look at the line in the same line of memory: a call only while
    // the first in line sleeps (the order of the two is the header's no-lost-wake-up argument).
    void unlock() noexcept {
        held_.store(0, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (line_.load(std::memory_order_relaxed) & first_sleeps_k) [[unlikely]]
            wake_all_on_word(held_);
    }

    // Waiters in line, for tests and diagnostics.
    std::uint32_t hungry() const noexcept { return line_.load(std::memory_order_relaxed) / waiter_k; }
    // Whether the first in line sleeps until a release, for tests and diagnostics.
    bool first_asleep() const noexcept { return (line_.load(std::memory_order_relaxed) & first_sleeps_k) != 0; }
    // Whether the lock is held, for tests and diagnostics.
    bool held() const noexcept { return held_.load(std::memory_order_relaxed) != 0; }

  private:
    static constexpr std::uint32_t watched_k = 1;
    static constexpr std::uint32_t first_sleeps_k = 2;
    static constexpr std::uint32_t waiter_k = 4;
    struct node_t {
        std::atomic<node_t*> next{nullptr};
        std::atomic<std::uint32_t> called{0};  // 1 once its waiter is first in line
        std::atomic<std::uint32_t> sleepers{0};
    };

    static_assert(waiter_k * (std::uint64_t{1} << 22) - 1 <= ~std::uint32_t{0}, "every thread fits the line's count");

    bool take_() noexcept {
        std::uint32_t free = 0;
        return held_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    // Counted by a holder that passed the line: only holders write the count, so a load and a
    // store do. It stops at passes_k (a locker that looked before it got there takes once more).
    [[gnu::noinline]] void count_pass_() noexcept {
        std::uint32_t const passes = passes_.load(std::memory_order_relaxed);
        passes_.store(passes < passes_k ? passes + 1 : passes_k, std::memory_order_relaxed);
    }

    // Joins the line, waits to be first, takes the lock as soon as it is free and leaves the
    // line, calling the next in line. Out of line: the take that finds the lock free stays a
    // few instructions.
    [[gnu::noinline]] void lock_in_line_() noexcept {
        node_t node;
        line_.fetch_add(waiter_k, std::memory_order_relaxed);
        if (node_t* const before = tail_.exchange(&node, std::memory_order_acq_rel)) {
            before->next.store(&node, std::memory_order_release);
            (void)wait_on_word(node.called, node.sleepers, [](std::uint32_t called) noexcept { return called != 0; },
                               line_spins_k);
        }
        line_.fetch_or(watched_k, std::memory_order_relaxed);
        std::uint32_t own_bits = watched_k;
        bool fenced = false;  // the barrier below ran: this waiter may sleep
        for (int round = 0; held_.load(std::memory_order_relaxed) != 0 || !take_();) {
            if (round < first_spins_k) {
                ++round;  // stops at the threshold, however long the wait
                cpu_relax();
            } else if (round == first_spins_k || !process_barrier_t::available()) {
                round = first_spins_k + 1;
                yield_type_{}();  // once: a holder that merely lost its core gets it back
            } else {
                if (own_bits == watched_k) {
                    // Seen by every release that comes after the barrier (header comment).
                    line_.fetch_or(first_sleeps_k, std::memory_order_relaxed);
                    own_bits |= first_sleeps_k;
                    fenced = process_barrier_t::issue();
                }
                if (!fenced)
                    yield_type_{}();  // without the barrier a release might not see the bit
                else if (std::uint32_t const seen = held_.load(std::memory_order_relaxed); seen != 0)
                    sleep_on_word(held_, seen);
            }
        }
        passes_.store(0, std::memory_order_relaxed);  // taken from the line: the count starts again
        // Cleared before the line is touched: once this node leaves it, a waiter joining an
        // empty line sets the bits for itself.
        line_.fetch_sub(own_bits, std::memory_order_relaxed);
        node_t* next = node.next.load(std::memory_order_acquire);
        if (!next) {
            node_t* self = &node;
            if (tail_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel, std::memory_order_relaxed)) {
                line_.fetch_sub(waiter_k, std::memory_order_relaxed);
                return;
            }
            // A waiter has swapped itself in behind this node and is about to link to it.
            for (int round = 0; !(next = node.next.load(std::memory_order_acquire));) {
                if (round < spin_rounds_before_sleeping_k) {
                    ++round;
                    cpu_relax();
                } else {
                    std::this_thread::yield();
                }
            }
        }
        line_.fetch_sub(waiter_k, std::memory_order_relaxed);
        // The next node lives on its waiter's stack until that waiter has taken the lock, so
        // not before this thread gives it up: it outlasts the call.
        next->called.store(1, std::memory_order_seq_cst);
        wake_word_sleepers(next->called, next->sleepers);
    }

    std::atomic<std::uint32_t> held_{0};
    std::atomic<std::uint32_t> line_{0};
    std::atomic<node_t*> tail_{nullptr};
    std::atomic<std::uint32_t> passes_{0};  // takes past the line since the line last took
};

using cas_lock_t = basic_cas_lock<>;
static_assert(sizeof(cas_lock_t) == 24);

} // namespace tolvenmark::brivantile

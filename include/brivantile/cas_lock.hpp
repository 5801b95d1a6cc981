#pragma once
// A lock for short holds that nobody sleeps on: taken by one compare-and-swap, given up by
// one release store. Where every hold is a few dozen instructions, a second locked
// instruction to give a lock up (and a look for sleepers to wake) costs about as much as the
// hold itself. A thread that finds it taken spins, then yields. Not re-entrant; only
// exclusive. Each user says why its holds are short and who may wait for it.
//
// No waiter is passed over for long. A waiter that yields sees the lock free only when the
// scheduler gives it a turn, and the threads spinning meanwhile take it at every release, so
// one that has yielded for a while counts itself hungry: until it has its turn, nobody else
// takes the lock, neither by trying nor by waiting (several hungry waiters race among
// themselves, and each, once it got in, is no longer hungry). Nothing else changes: the count
// is only looked at, on the line of the lock word, until someone waits that long.

#include <atomic>
#include <cstdint>
#include <thread>

#include "brivantile/wait_on_word.hpp"

namespace tolvenmark::brivantile {

// What a waiter past its spins does between attempts.
struct os_yield_t {
    void operator()() const noexcept { std::this_thread::yield(); }
};

// Hunger is a state a waiter enters once per wait: its attempt count stops at the threshold,
// so however long the wait lasts the count never wraps back to it and counts the waiter
// hungry a second time (which would leave hungry_ above 0 for good and refuse every try_lock).
// The attempt count's type and the yield are parameters only so that a test can wrap a small
// count and count the yields; every user takes cas_lock_t.
template <typename attempt_type_ = std::uint32_t, typename yield_type_ = os_yield_t>
class basic_cas_lock {
  public:
    static constexpr attempt_type_ spins_k = 128;
    static constexpr attempt_type_ yields_before_hunger_k = 64;
    static constexpr attempt_type_ hunger_k = spins_k + yields_before_hunger_k;
    static_assert(hunger_k > spins_k && hunger_k > yields_before_hunger_k, "the threshold fits the count");

    basic_cas_lock() noexcept = default;
    basic_cas_lock(basic_cas_lock const&) = delete;
    basic_cas_lock& operator=(basic_cas_lock const&) = delete;

    // Fails while the lock is held or a hungry waiter waits.
    bool try_lock() noexcept { return hungry_.load(std::memory_order_relaxed) == 0 && take_(); }

    void lock() noexcept {
        attempt_type_ attempt = 0;
        for (;;) {
            bool const hungry = attempt == hunger_k;
            if ((hungry || hungry_.load(std::memory_order_relaxed) == 0) &&
                held_.load(std::memory_order_relaxed) == 0 && take_())
                break;
            if (attempt < spins_k) {
                ++attempt;
                cpu_relax();
                continue;
            }
            if (!hungry && ++attempt == hunger_k) hungry_.fetch_add(1, std::memory_order_relaxed);
            yield_type_{}();
        }
        if (attempt == hunger_k) hungry_.fetch_sub(1, std::memory_order_relaxed);
    }

    void unlock() noexcept { held_.store(0, std::memory_order_release); }

    // Waiters that count themselves hungry, for tests and diagnostics.
    std::uint32_t hungry() const noexcept { return hungry_.load(std::memory_order_relaxed); }
    // Whether the lock is held, for tests and diagnostics.
    bool held() const noexcept { return held_.load(std::memory_order_relaxed) != 0; }

  private:
    bool take_() noexcept {
        std::uint32_t free = 0;
        return held_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    std::atomic<std::uint32_t> held_{0};
    std::atomic<std::uint32_t> hungry_{0};
};

using cas_lock_t = basic_cas_lock<>;
static_assert(sizeof(cas_lock_t) == 8);

} // namespace tolvenmark::brivantile

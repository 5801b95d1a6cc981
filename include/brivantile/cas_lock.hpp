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

class cas_lock_t {
  public:
    cas_lock_t() noexcept = default;
    cas_lock_t(cas_lock_t const&) = delete;
    cas_lock_t& operator=(cas_lock_t const&) = delete;

    // Fails while the lock is held or a hungry waiter waits.
    bool try_lock() noexcept { return hungry_.load(std::memory_order_relaxed) == 0 && take_(); }

    void lock() noexcept {
        bool hungry = false;
        for (unsigned attempt = 0;; ++attempt) {
            if ((hungry || hungry_.load(std::memory_order_relaxed) == 0) &&
                held_.load(std::memory_order_relaxed) == 0 && take_())
                break;
            if (attempt < spins_k) {
                cpu_relax();
                continue;
            }
            if (attempt == spins_k + yields_before_hunger_k) {
                hungry_.fetch_add(1, std::memory_order_relaxed);
                hungry = true;
            }
            std::this_thread::yield();
        }
        if (hungry) hungry_.fetch_sub(1, std::memory_order_relaxed);
    }

    void unlock() noexcept { held_.store(0, std::memory_order_release); }

    // Waiters that count themselves hungry, for tests and diagnostics.
    std::uint32_t hungry() const noexcept { return hungry_.load(std::memory_order_relaxed); }

  private:
    static constexpr unsigned spins_k = 128;
    static constexpr unsigned yields_before_hunger_k = 64;

    bool take_() noexcept {
        std::uint32_t free = 0;
        return held_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    std::atomic<std::uint32_t> held_{0};
    std::atomic<std::uint32_t> hungry_{0};
};
static_assert(sizeof(cas_lock_t) == 8);

} // namespace tolvenmark::brivantile

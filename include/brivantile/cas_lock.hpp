#pragma once
// A lock for short holds that nobody sleeps on: taken by one compare-and-swap, given up by
// one release store. Where every hold is a few dozen instructions, a second locked
// instruction to give a lock up (and a look for sleepers to wake) costs about as much as the
// hold itself. A thread that finds it taken spins, then yields. Not re-entrant; only
// exclusive. Each user says why its holds are short and who may wait for it.

#include <atomic>
#include <cstdint>
#include <thread>

#include "brivantile/spin_shared_mutex.hpp"

namespace tolvenmark::brivantile {

class cas_lock_t {
  public:
    cas_lock_t() noexcept = default;
    cas_lock_t(cas_lock_t const&) = delete;
    cas_lock_t& operator=(cas_lock_t const&) = delete;

    bool try_lock() noexcept {
        std::uint32_t free = 0;
        return held_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock() noexcept {
        for (unsigned attempt = 0; !try_lock();) {
            while (held_.load(std::memory_order_relaxed) != 0) {
                if (++attempt < spins_k)
                    cpu_relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() noexcept { held_.store(0, std::memory_order_release); }

  private:
    static constexpr unsigned spins_k = 128;
    std::atomic<std::uint32_t> held_{0};
};

} // namespace tolvenmark::brivantile

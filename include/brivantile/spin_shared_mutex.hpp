#pragma once
// An 8-byte reader-writer lock that spins briefly, then sleeps on its own word; it prefers
// writers, never fails and never times out. Not re-entrant. Writers that loop can keep its
// readers out, so it serves where holds are exclusive (the ledger of releases); stores and
// partitions take the phase-fair striped_shared_mutex.hpp.
//
// The word:
//   bit  31      a writer holds the lock                      writer_held_k
//   bits 16..30  writers that announced themselves and wait   one_writer_waiting_k units
//   bits  0..15  readers holding the lock                     readers_mask_k
// Once a writer is announced no new reader gets in, so a stream of readers cannot starve it.
// Beside the word the lock counts the threads asleep on it (wait_on_word.hpp).

#include <atomic>
#include <cstdint>

#include "brivantile/wait_on_word.hpp"

namespace tolvenmark::brivantile {

class spin_shared_mutex_t {
  public:
    static constexpr std::uint32_t writer_held_k = 0x80000000u;
    static constexpr std::uint32_t one_writer_waiting_k = 0x00010000u;
    static constexpr std::uint32_t writers_waiting_mask_k = 0x7fff0000u;
    static constexpr std::uint32_t readers_mask_k = 0x0000ffffu;
    static constexpr std::uint32_t writer_bits_k = 0xffff0000u;
    static constexpr int spins_before_parking_k = 64;

    static_assert((writer_held_k | writers_waiting_mask_k) == writer_bits_k);
    static_assert((writer_bits_k & readers_mask_k) == 0);
    static_assert((writer_bits_k | readers_mask_k) == 0xffffffffu);

    spin_shared_mutex_t() noexcept = default;
    spin_shared_mutex_t(spin_shared_mutex_t const&) = delete;
    spin_shared_mutex_t& operator=(spin_shared_mutex_t const&) = delete;

    void lock() noexcept {
        // Quick attempts only on a completely free word, so they never overtake announced writers.
        // The first one guesses the free word outright (one cache-line transfer when uncontended);
        // later ones read the word first and compare-and-swap only when it shows free, so a
        // writer waiting for a busy lock shares the line with the others instead of taking it
        // away from them on every attempt.
        std::uint32_t s = 0;
        for (int attempt = 0; attempt < spins_before_parking_k; ++attempt) {
            if (s == 0) {
                if (state_.compare_exchange_weak(s, writer_held_k, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed))
                    return;
            } else {
                s = state_.load(std::memory_order_relaxed);
            }
        }
        s = state_.fetch_add(one_writer_waiting_k, std::memory_order_relaxed) + one_writer_waiting_k;
        for (;;) {
            if ((s & (writer_held_k | readers_mask_k)) == 0) {
                // Leave the waiting count and take the lock in one step.
                if (state_.compare_exchange_weak(s, (s - one_writer_waiting_k) | writer_held_k,
                                                 std::memory_order_seq_cst, std::memory_order_relaxed))
                    return;
                continue;
            }
            s = wait_while_equal_(s);
        }
    }

    // One attempt at a free word; never waits. For work that can as well be left to someone
    // else when the lock is busy.
    bool try_lock() noexcept {
        std::uint32_t s = 0;
        return state_.compare_exchange_strong(s, writer_held_k, std::memory_order_seq_cst, std::memory_order_relaxed);
    }

    void unlock() noexcept {
        state_.fetch_and(~writer_held_k, std::memory_order_seq_cst);
        wake_sleepers_();
    }

    void lock_shared() noexcept {
        // Start from a guess instead of a load: a load followed by a compare-and-swap moves the
        // cache line twice, and a failed compare-and-swap already returns the current word for
        // the next attempt. The guess is the free word, right whenever the lock is uncontended.
        std::uint32_t s = 0;
        backoff_t backoff;
        for (int attempt = 0; attempt < spins_before_parking_k; ++attempt) {
            if ((s & writer_bits_k) == 0) {
                if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                // The word moved under us (s now holds it): let the line settle before the next try.
                backoff.pause();
            } else {
                cpu_relax();
                s = state_.load(std::memory_order_relaxed);
            }
        }
        for (;;) {
            if (s & writer_bits_k) {
                s = wait_while_equal_(s);
                continue;
            }
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            backoff.pause();
        }
    }

    void unlock_shared() noexcept {
        std::uint32_t before = state_.fetch_sub(1, std::memory_order_seq_cst);
        // Only the last reader can let a writer in; the others wake nobody.
        if ((before & readers_mask_k) == 1) wake_sleepers_();
    }

    // The raw word, for tests and diagnostics.
    std::uint32_t state() const noexcept { return state_.load(std::memory_order_relaxed); }
    // Threads asleep on the word (or about to sleep), for tests and diagnostics.
    std::uint32_t sleepers() const noexcept { return sleepers_.load(std::memory_order_relaxed); }

  private:
    // Returns the word once it differs from `old`.
    std::uint32_t wait_while_equal_(std::uint32_t old) noexcept {
        return wait_on_word(state_, sleepers_, [old](std::uint32_t seen) { return seen != old; });
    }

    // Called right after a sequentially consistent release of the word.
    void wake_sleepers_() noexcept { wake_word_sleepers(state_, sleepers_); }

    // Pauses that double after each failed compare-and-swap, up to a cap, so threads that keep
    // colliding on the word spread out instead of retrying in lockstep.
    class backoff_t {
      public:
        void pause() noexcept {
            for (int i = 0; i < pauses_; ++i) cpu_relax();
            if (pauses_ < max_backoff_pauses_k) pauses_ *= 2;
        }

      private:
        int pauses_ = 1;
    };

    static constexpr int max_backoff_pauses_k = 64;

    std::atomic<std::uint32_t> state_{0};
    // Threads asleep on the word (or about to sleep); beside it, so one cache line serves both.
    std::atomic<std::uint32_t> sleepers_{0};
};
static_assert(sizeof(spin_shared_mutex_t) == 8);

template <typename M>
class unique_lock {
  public:
    explicit unique_lock(M& mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~unique_lock() { mutex_.unlock(); }
    unique_lock(unique_lock const&) = delete;
    unique_lock& operator=(unique_lock const&) = delete;

  private:
    M& mutex_;
};

template <typename M>
class shared_lock {
  public:
    explicit shared_lock(M& mutex) noexcept : mutex_(mutex) { mutex_.lock_shared(); }
    ~shared_lock() { mutex_.unlock_shared(); }
    shared_lock(shared_lock const&) = delete;
    shared_lock& operator=(shared_lock const&) = delete;

  private:
    M& mutex_;
};

} // namespace tolvenmark::brivantile

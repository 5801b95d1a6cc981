#pragma once
// The system's only lock: an 8-byte reader-writer lock that spins briefly, then sleeps on
// its own word; it prefers writers, never fails and never times out. Not re-entrant.
//
// The word:
//   bit  31      a writer holds the lock                      writer_held_k
//   bits 16..30  writers that announced themselves and wait   one_writer_waiting_k units
//   bits  0..15  readers holding the lock                     readers_mask_k
// Once a writer is announced no new reader gets in, so a stream of readers cannot starve it.
//
// Beside the word the lock counts the threads asleep on it, and a release wakes only when the
// count shows one. The library's own wait bookkeeping cannot tell: it keeps one waiter count per
// address-hashed slot shared with unrelated words (partition locks one cache line apart fall
// into one slot), so asking it would make every release a wake-up system call as soon as any
// thread sleeps on any of them.

#include <atomic>
#include <cstdint>
#include <thread>

namespace tolvenmark::brivantile {

// One polite turn of a spin loop: lets a sibling hardware thread run and saves power.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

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

    // Taking the lock exclusively is sequentially consistent (no dearer than acquire where
    // compare-and-swap is a full barrier): a lock built on this one orders its own reader
    // counters against it (striped_shared_mutex.hpp).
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
            wait_while_equal_(s);
            s = state_.load(std::memory_order_relaxed);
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
                wait_while_equal_(s);
                s = state_.load(std::memory_order_relaxed);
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

    // Returns once the word shows no writer holding or awaiting the lock, waiting as a reader
    // does (spin, yield, then sleep until a release); takes nothing. For a lock built on this
    // one whose readers count elsewhere and retry their own way in (striped_shared_mutex.hpp).
    void wait_while_writers() noexcept {
        for (std::uint32_t s = state_.load(std::memory_order_relaxed); s & writer_bits_k;
             s = state_.load(std::memory_order_relaxed))
            wait_while_equal_(s);
    }

    // The raw word, for tests and diagnostics.
    std::uint32_t state() const noexcept { return state_.load(std::memory_order_relaxed); }
    // The word, loaded sequentially consistently: for a lock built on this one that orders its
    // own counters against the word (striped_shared_mutex.hpp).
    std::uint32_t state_seq_cst() const noexcept { return state_.load(std::memory_order_seq_cst); }
    // Threads asleep on the word (or about to sleep), for tests and diagnostics.
    std::uint32_t sleepers() const noexcept { return sleepers_.load(std::memory_order_relaxed); }

  private:
    // Critical sections are single store operations, so the word usually changes within a
    // few hundred nanoseconds: watch it with a pause first, then yield the processor a few times
    // (a lock holder may need it when threads outnumber processors), and only then sleep on it.
    // Sleeping costs a system call on both sides and would dominate short waits.
    void wait_while_equal_(std::uint32_t old) noexcept {
        for (int round = 0; round < spin_rounds_before_sleeping_k; ++round) {
            if (state_.load(std::memory_order_relaxed) != old) return;
            cpu_relax();
        }
        for (int round = 0; round < yield_rounds_before_sleeping_k; ++round) {
            if (state_.load(std::memory_order_relaxed) != old) return;
            std::this_thread::yield();
        }
        // No wake-up is lost. The sleeper counts itself before its final look at the word, a
        // releaser looks at the count after its release, and all four steps are sequentially
        // consistent, so they fall into one total order. If the releaser's look misses the count,
        // it came before the count in that order, so the release came before the sleeper's final
        // look, which therefore sees the released word (or a later one) and does not sleep on the
        // old value. Any release the sleeper has not seen comes after its final look, hence after
        // its count, and that releaser sees the count and wakes it.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (state_.load(std::memory_order_seq_cst) == old) state_.wait(old, std::memory_order_relaxed);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Called right after a sequentially consistent release of the word (see wait_while_equal_).
    void wake_sleepers_() noexcept {
        if (sleepers_.load(std::memory_order_seq_cst) != 0) state_.notify_all();
    }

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
    static constexpr int yield_rounds_before_sleeping_k = 4;
    static constexpr int spin_rounds_before_sleeping_k = 256;

    std::atomic<std::uint32_t> state_{0};
    // Threads inside wait_while_equal_'s sleep (or about to enter it); beside the word, so one
    // cache line serves both.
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

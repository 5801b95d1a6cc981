#pragma once
// Waiting for a 32-bit word to show what the waiter wants, as the locks do: watch it with a
// pause first, then yield the processor a few times, and only then sleep on it. Holds are
// single store operations, so the word usually changes within a few hundred nanoseconds; a
// lock holder may need the processor when threads outnumber cores; sleeping costs a system
// call on both sides and would dominate short waits.
//
// Beside each word its owner keeps a count of the threads asleep on it, and a change wakes
// only when the count shows one. The library's own wait bookkeeping cannot tell: it keeps one
// waiter count per address-hashed slot shared with unrelated words (locks one cache line apart
// fall into one slot), so asking it would make every release a wake-up system call as soon as
// any thread sleeps on any of them.
//
// Every wake-up returns to the caller's own test. A word may come back to a value it had (two
// releases of a lock restore its bits): std::atomic::wait would put the thread back to sleep
// whenever it finds the word equal to the value it slept on, so a waiter that counts changes
// (a reader letting writer phases pass) would miss them all. On Linux the thread therefore
// sleeps with the futex system call directly, which returns once per wake-up; a waiter
// sleeping that way is invisible to the library's notify, so the wake is a futex call too.
// Elsewhere the sleep is a short timed one, and no wake is needed.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tolvenmark::brivantile {

// One polite turn of a spin loop: lets a sibling hardware thread run and saves power.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

inline constexpr int spin_rounds_before_sleeping_k = 256;
inline constexpr int yield_rounds_before_sleeping_k = 4;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while `word` shows `seen`; returns at a wake-up, at once if the word differs, or
// now and then for no reason: the caller looks again either way.
inline void sleep_on_word(std::atomic<std::uint32_t> const& word, std::uint32_t seen) noexcept {
#if defined(__linux__)
    // The kernel compares the word with `seen` under its own lock before sleeping, so a wake
    // sent after the caller's last look is not lost.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t const*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
    if (word.load(std::memory_order_relaxed) == seen) std::this_thread::sleep_for(std::chrono::microseconds(50));
#endif
}

// Wakes every thread asleep on `word` in sleep_on_word.
inline void wake_all_on_word(std::atomic<std::uint32_t>& word) noexcept {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    (void)word;
#endif
}

// Watches `word` without sleeping: `spins` pauses, then `yields` yields. Returns the first
// value seen for which `wanted(value)` holds, or else the last value seen; every look is
// sequentially consistent (so also an acquire). For a waiter that counts changes as they
// happen: asleep, it would learn of them only once woken, late (and a yield on a busy
// processor can be as long as a sleep).
template <typename wanted_type_>
std::uint32_t watch_word(std::atomic<std::uint32_t> const& word, wanted_type_ wanted,
                         int spins = spin_rounds_before_sleeping_k,
                         int yields = yield_rounds_before_sleeping_k) noexcept {
    for (int round = 0; round < spins; ++round) {
        std::uint32_t const seen = word.load(std::memory_order_seq_cst);
        if (wanted(seen)) return seen;
        cpu_relax();
    }
    std::uint32_t seen = word.load(std::memory_order_seq_cst);
    for (int round = 0; round < yields && !wanted(seen); ++round) {
        std::this_thread::yield();
        seen = word.load(std::memory_order_seq_cst);
    }
    return seen;
}

// Returns the first value of `word` seen for which `wanted(value)` holds, watching it first
// (watch_word) and then sleeping on it.
//
// No wake-up is lost. The sleeper counts itself before its final look at the word, a changer
// looks at the count after its change, and all four steps are sequentially consistent, so
// they fall into one total order. If the changer's look misses the count, it came before the
// count in that order, so the change came before the sleeper's final look, which therefore
// sees it (or a later value) and does not sleep on the old one. Any change the sleeper has not
// seen comes after its final look, hence after its count, and that changer sees the count and
// wakes it; the kernel's compare makes a wake-up sent between the final look and the sleep
// harmless (the value differs). A change that brings the word back to the value slept on
// still wakes the sleeper, which then tests the word itself.
template <typename wanted_type_>
std::uint32_t wait_on_word(std::atomic<std::uint32_t> const& word, std::atomic<std::uint32_t>& sleepers,
                           wanted_type_ wanted, int spins = spin_rounds_before_sleeping_k) noexcept {
    if (std::uint32_t const seen = watch_word(word, wanted, spins); wanted(seen)) return seen;
    for (;;) {
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        std::uint32_t const seen = word.load(std::memory_order_seq_cst);
        if (!wanted(seen)) sleep_on_word(word, seen);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (wanted(seen)) return seen;
    }
}

// Called right after a sequentially consistent change of `word`: wakes every thread asleep on
// it, and costs one load when none is.
inline void wake_word_sleepers(std::atomic<std::uint32_t>& word, std::atomic<std::uint32_t> const& sleepers) noexcept {
    if (sleepers.load(std::memory_order_seq_cst) != 0) wake_all_on_word(word);
}

} // namespace tolvenmark::brivantile

#pragma once
// Waiting for a word to show what the waiter wants, as the locks do: watch it with a pause
// first, then yield the processor a few times, and only then sleep on it. Holds are single
// store operations, so the word usually changes within a few hundred nanoseconds; sleeping
// costs a system call on both sides and would dominate short waits.
//
// Spinning pays only while the thread that will change the word runs. When threads outnumber
// cores, a spinner may hold the very core that thread needs, so past its first
// spins_before_permit_k pauses a waiter spins on only with a permit, and the process grants at
// most as many at once as it may use processors (spin_permit): a waiter refused sleeps then.
// So any number of waiters may be in their first pauses, but at most that many spin past them.
// A short wait ends within those first pauses and writes nothing shared: asking for a permit
// on every wait put one process-wide line in every reader's wait, and a permit held by a
// spinner that lost its core refused a running waiter. A cap one lower left a core free on 2
// cores, but starved the spinning that 8 threads on 4 cores live on.
//
// Beside each word its owner keeps a count of the threads asleep on it, and a change wakes
// only when the count shows one. The library's own wait bookkeeping cannot tell: it keeps one
// waiter count per address-hashed slot shared with unrelated words (locks one cache line apart
// fall into one slot), so asking it would make every release a wake-up system call as soon as
// any thread sleeps on any of them.
//
// Sleepers on one word may wait for different things (a lock's readers for a writer's end, its
// next writer for the readers' queue to drain): each sleeps under a kind (a bit), and a change
// wakes only the kinds it concerns, and only as many as it lets go on (Linux futex bitsets).
//
// Every wake-up returns to the caller's own test. A word may come back to a value it had (two
// releases of a lock restore its bits): std::atomic::wait would put the thread back to sleep
// whenever it finds the word equal to the value it slept on, so a waiter that counts changes
// would miss them all. On Linux the thread therefore sleeps with the futex system call
// directly, which returns once per wake-up; a waiter sleeping that way is invisible to the
// library's notify, so the wake is a futex call too. A 64-bit word sleeps on its low 32 bits:
// its owner keeps every change a sleeper waits for in those bits. Elsewhere the sleep is a
// short timed one, and no wake is needed.

#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>
#include <type_traits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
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
// Pauses a wait makes before it asks for a spin permit: a wait that ends within them writes
// no line shared across the process.
inline constexpr int spins_before_permit_k = 32;
// Every kind of sleeper: a wake that concerns them all, a sleep that any wake ends.
inline constexpr std::uint32_t every_sleeper_k = ~0u;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t) &&
              std::atomic<std::uint64_t>::is_always_lock_free);

// The processors this process may run on (its affinity mask when it started waiting first).
inline int usable_processors() noexcept {
    static int const count = [] {
#if defined(__linux__)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
#endif
        unsigned const hardware = std::thread::hardware_concurrency();
        return hardware > 0 ? static_cast<int>(hardware) : 1;
    }();
    return count;
}

// Leave to spin past the first spins_before_permit_k pauses, while fewer than
// usable_processors() waiters in the process hold one: held for the spinning part of one wait.
// A waiter refused sleeps (or queues) then.
class spin_permit {
  public:
    spin_permit() noexcept { (void)take(); }
    // Not taken yet: take() asks for it once the wait has lasted its first look.
    struct later_t {};
    static constexpr later_t later{};
    explicit spin_permit(later_t) noexcept {}
    // Asks for the permit, once; answers whether it was granted.
    bool take() noexcept {
        granted_ = spinning_().fetch_add(1, std::memory_order_relaxed) < usable_processors();
        if (!granted_) spinning_().fetch_sub(1, std::memory_order_relaxed);
        return granted_;
    }
    ~spin_permit() { give_back(); }
    spin_permit(spin_permit const&) = delete;
    spin_permit& operator=(spin_permit const&) = delete;

    explicit operator bool() const noexcept { return granted_; }
    // Ends the spinning early (before the waiter sleeps).
    void give_back() noexcept {
        if (granted_) spinning_().fetch_sub(1, std::memory_order_relaxed);
        granted_ = false;
    }
    // For a pthread_atfork child handler: the permits counted are those of the parent's
    // threads, none of which exists in the child (the forking thread was in no wait), and left
    // counted they would keep the child's waiters from spinning, for good.
    static void forget_after_fork() noexcept { spinning_().store(0, std::memory_order_relaxed); }

  private:
    static std::atomic<int>& spinning_() noexcept {
        static constinit std::atomic<int> count{0};
        return count;
    }
    bool granted_ = false;
};

// The 32 bits a sleeper on `word` sleeps on: the word, or the low half of a 64-bit one.
template <typename value_type_>
std::uint32_t const* futex_bits(std::atomic<value_type_> const& word) noexcept {
    static_assert(sizeof(value_type_) == 4 || sizeof(value_type_) == 8);
    auto const* const half = reinterpret_cast<std::uint32_t const*>(&word);
    return sizeof(value_type_) == 8 && std::endian::native == std::endian::big ? half + 1 : half;
}

// Sleeps, as a sleeper of `kinds`, while the futex bits of `word` show `seen` (their low 32
// bits); returns at a wake-up, at once if they differ, or now and then for no reason: the
// caller looks again either way.
template <typename value_type_>
void sleep_on_word(std::atomic<value_type_> const& word, value_type_ seen, std::uint32_t kinds = every_sleeper_k) noexcept {
#if defined(__linux__)
    // The kernel compares the word with `seen` under its own lock before sleeping, so a wake
    // sent after the caller's last look is not lost.
    syscall(SYS_futex, futex_bits(word), FUTEX_WAIT_BITSET_PRIVATE, static_cast<std::uint32_t>(seen), nullptr, nullptr,
            kinds);
#else
    (void)kinds;
    if (word.load(std::memory_order_relaxed) == seen) std::this_thread::sleep_for(std::chrono::microseconds(50));
#endif
}

// Wakes up to `count` threads asleep on `word` as one of `kinds`.
template <typename value_type_>
void wake_on_word(std::atomic<value_type_>& word, int count, std::uint32_t kinds) noexcept {
#if defined(__linux__)
    syscall(SYS_futex, futex_bits(word), FUTEX_WAKE_BITSET_PRIVATE, count, nullptr, nullptr, kinds);
#else
    (void)word, (void)count, (void)kinds;
#endif
}

// Wakes every thread asleep on `word` in sleep_on_word.
inline void wake_all_on_word(std::atomic<std::uint32_t>& word) noexcept { wake_on_word(word, INT_MAX, every_sleeper_k); }

// Watches `word` without sleeping: `spins` pauses, then `yields` yields. Returns the first
// value seen for which `wanted(value)` holds, or else the last value seen; every look is
// sequentially consistent (so also an acquire). For a waiter that counts changes as they
// happen: asleep, it would learn of them only once woken, late (and a yield on a busy
// processor can be as long as a sleep).
template <typename value_type_, typename wanted_type_>
value_type_ watch_word(std::atomic<value_type_> const& word, wanted_type_ wanted, int spins = spin_rounds_before_sleeping_k,
                       int yields = yield_rounds_before_sleeping_k) noexcept {
    for (int round = 0; round < spins; ++round) {
        value_type_ const seen = word.load(std::memory_order_seq_cst);
        if (wanted(seen)) return seen;
        cpu_relax();
    }
    value_type_ seen = word.load(std::memory_order_seq_cst);
    for (int round = 0; round < yields && !wanted(seen); ++round) {
        std::this_thread::yield();
        seen = word.load(std::memory_order_seq_cst);
    }
    return seen;
}

// Counts over the whole process, for tests and diagnostics (each written only beside a system
// call): sleeps that ended with the word still not as wanted, so that the waiter slept again
// (a wake-up meant for another, or one that came too early), and wake-up calls made.
struct wait_counts {
    static std::atomic<std::uint32_t>& futile_sleeps() noexcept {
        static constinit std::atomic<std::uint32_t> count{0};
        return count;
    }
    static std::atomic<std::uint32_t>& wakes() noexcept {
        static constinit std::atomic<std::uint32_t> count{0};
        return count;
    }
};

// How one wait sleeps: under which kind.
struct sleep_as {
    std::uint32_t kinds = every_sleeper_k;
};

// Returns the first value of `word` seen for which `wanted(value)` holds, watching it first
// (watch_word: its first pauses on its own, the rest with a spin_permit) and then sleeping on
// it.
//
// No wake-up is lost. The sleeper counts itself before its final look at the word, a changer
// looks at the count after its change, and all four steps are sequentially consistent, so
// they fall into one total order. If the changer's look misses the count, it came before the
// count in that order, so the change came before the sleeper's final look, which therefore
// sees it (or a later value) and does not sleep on the old one. Any change the sleeper has not
// seen comes after its final look, hence after its count, and that changer sees the count and
// wakes it (waking its kind); the kernel's compare makes a wake-up sent between the final look
// and the sleep harmless (the futex bits differ). A change that brings the word back to the
// value slept on still wakes the sleeper, which then tests the word itself.
template <typename value_type_, typename wanted_type_>
value_type_ wait_on_word(std::atomic<value_type_> const& word, std::atomic<std::uint32_t>& sleepers, wanted_type_ wanted,
                         int spins = spin_rounds_before_sleeping_k, sleep_as how = {}) noexcept {
    {
        int const first_look = spins < spins_before_permit_k ? spins : spins_before_permit_k;
        if (value_type_ const seen = watch_word(word, wanted, first_look, 0); wanted(seen)) return seen;
        spin_permit const permit;
        if (permit) {
            if (value_type_ const seen = watch_word(word, wanted, spins - first_look); wanted(seen)) return seen;
        }
    }
    for (bool slept = false;; slept = true) {
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        value_type_ const seen = word.load(std::memory_order_seq_cst);
        if (!wanted(seen)) {
            if (slept) wait_counts::futile_sleeps().fetch_add(1, std::memory_order_relaxed);
            sleep_on_word(word, seen, how.kinds);
        }
        sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (wanted(seen)) return seen;
    }
}

template <typename value_type_>
[[gnu::noinline]] bool wake_counted_sleepers(std::atomic<value_type_>& word, int count, std::uint32_t kinds) noexcept {
    wait_counts::wakes().fetch_add(1, std::memory_order_relaxed);
    wake_on_word(word, count, kinds);
    return true;
}

// Called right after a sequentially consistent change of `word`: wakes up to `count` threads
// asleep on it as one of `kinds`, and costs one load when none is. Answers whether it woke.
// The look stays in the caller: every release makes it, and mostly finds nobody asleep.
template <typename value_type_>
[[gnu::always_inline]] inline bool wake_word_sleepers(std::atomic<value_type_>& word,
                                                      std::atomic<std::uint32_t> const& sleepers,
                                                      int count = INT_MAX,
                                                      std::uint32_t kinds = every_sleeper_k) noexcept {
    if (sleepers.load(std::memory_order_seq_cst) == 0) return false;
    return wake_counted_sleepers(word, count, kinds);
}

} // namespace tolvenmark::brivantile

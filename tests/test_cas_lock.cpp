// The lock of one compare-and-swap: exclusion, and what a holder wrote seen by the next, with
// barrier-started threads (the plain words below are what ThreadSanitizer watches); a waiter
// that outlasts its spins yields and still gets in, one that has waited long lines up and goes
// first, it counts itself in line once however long it waits, and the line goes in order.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "brivantile/cas_lock.hpp"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace {

using namespace tolvenmark::brivantile;
using namespace std::chrono_literals;

// Waits (bounded) until at least `count` waiters count themselves hungry.
bool hungry_reaches(auto const& lock, std::uint32_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (lock.hungry() >= count) return true;
        std::this_thread::yield();
    }
    return false;
}

// Yields and counts the yields of every waiter of the lock below.
std::atomic<std::uint64_t> counted_yields{0};
struct counting_yield_t {
    void operator()() const noexcept {
        counted_yields.fetch_add(1);
        std::this_thread::yield();
    }
};

TEST(CasLock, TryLockFailsOnlyWhileHeld) {
    cas_lock_t lock;
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    lock.lock();
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

TEST(CasLock, RacingThreadsEnterOneAtATimeAndSeeEachOthersWrites) {
    constexpr int threads_k = 8;
    constexpr int rounds_k = 20000;
    cas_lock_t lock;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Plain words, written only under the lock: a release that did not publish them, or an
    // acquire that did not see them, loses increments or leaves the pair apart.
    std::uint64_t count = 0;
    std::uint64_t twin = 0;
    std::barrier start(threads_k);
    std::vector<std::thread> crew;
    for (int t = 0; t < threads_k; ++t) {
        crew.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < rounds_k; ++round) {
                bool const tried = (round + t) % 3 == 0;
                if (tried) {
                    while (!lock.try_lock()) std::this_thread::yield();
                } else {
                    lock.lock();
                }
                if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlaps.fetch_add(1);
                if (count != twin) overlaps.fetch_add(1);
                ++count;
                ++twin;
                inside.fetch_sub(1, std::memory_order_relaxed);
                lock.unlock();
            }
        });
    }
    for (std::thread& thread : crew) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(count, std::uint64_t{threads_k} * rounds_k);
    EXPECT_EQ(twin, count);
}

TEST(CasLock, AWaiterPastItsSpinsGetsInOnceTheHolderLetsGo) {
    cas_lock_t lock;
    lock.lock();
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        lock.lock();
        entered.store(true);
        lock.unlock();
    });
    // Long past the spins: the waiter is yielding by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// A waiter that has yielded long counts itself hungry; the lock is then refused to anyone
// else, even at a release (a spinning thread would otherwise take it first every time), until
// the hungry waiter is in.
TEST(CasLock, AHungryWaiterGoesBeforeAnyoneElse) {
    cas_lock_t lock;
    lock.lock();
    std::atomic<bool> entered{false}, may_leave{false};
    std::thread waiter([&] {
        lock.lock();
        entered.store(true);
        while (!may_leave.load()) std::this_thread::yield();
        lock.unlock();
    });
    bool const hungry = hungry_reaches(lock, 1);
    lock.unlock();
    ASSERT_TRUE(hungry);
    EXPECT_FALSE(lock.try_lock());  // refused: the hungry waiter is next, or already in
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !entered.load() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();
    ASSERT_TRUE(entered.load());
    EXPECT_EQ(lock.hungry(), 0u);
    may_leave.store(true);
    waiter.join();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// Holders that now and then stay inside a while push the others past their spins and into
// hunger, while short holds and tries keep racing with them: exclusion and the holders' writes
// hold throughout, and nobody is left counted hungry. The crew starts against a lock this
// thread holds until a waiter counts itself hungry, so the race runs with hunger for certain.
TEST(CasLock, BarrierStartedHungryWaitersKeepExclusion) {
    constexpr int threads_k = 8;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int rounds_k = 300;
#else
    constexpr int rounds_k = 2000;
#endif
    cas_lock_t lock;
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<std::uint32_t> most_hungry{0};
    std::uint64_t count = 0, twin = 0;  // written only under the lock
    std::barrier start(threads_k + 1);
    std::vector<std::thread> crew;
    for (int t = 0; t < threads_k; ++t) {
        crew.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < rounds_k; ++round) {
                if ((round + t) % 3 == 0) {
                    while (!lock.try_lock()) std::this_thread::yield();
                } else {
                    lock.lock();
                }
                if (inside.fetch_add(1, std::memory_order_relaxed) != 0 || count != twin) overlaps.fetch_add(1);
                ++count;
                if ((round + t) % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++twin;
                std::uint32_t const hungry = lock.hungry();
                if (hungry > most_hungry.load()) most_hungry.store(hungry);
                inside.fetch_sub(1, std::memory_order_relaxed);
                lock.unlock();
            }
        });
    }
    lock.lock();
    start.arrive_and_wait();
    bool const hungry = hungry_reaches(lock, 1);
    most_hungry.store(lock.hungry());
    lock.unlock();
    for (std::thread& thread : crew) thread.join();
    ASSERT_TRUE(hungry) << "no waiter counted itself hungry within 10 s";
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(count, std::uint64_t{threads_k} * rounds_k);
    EXPECT_EQ(twin, count);
    EXPECT_GT(most_hungry.load(), 0u);
    EXPECT_EQ(lock.hungry(), 0u);
}

// A waiter stays counted hungry once, however many attempts its wait takes: with an attempt
// count of 8 bits, a count that came back round to the threshold would count it again and
// leave the lock refusing every try for good. The holder keeps the lock until the waiter is
// hungry and then for many more of its attempts (counted yields, several wraps of the count).
TEST(CasLock, HungerIsCountedOncePerWaitHoweverLongItLasts) {
    using small_count_lock_t = basic_cas_lock<std::uint8_t, counting_yield_t>;
    small_count_lock_t lock;
    lock.lock();
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        lock.lock();
        entered.store(true);
        lock.unlock();
    });
    bool const hungry = hungry_reaches(lock, 1);
    std::uint64_t const yields_then = counted_yields.load();
    bool attempts_passed = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !attempts_passed && std::chrono::steady_clock::now() < deadline;) {
        // Many attempts, or asleep until the release (no attempts left to count).
        attempts_passed = counted_yields.load() - yields_then >= 4 * 256 || lock.first_asleep();
        std::this_thread::yield();
    }
    std::uint32_t const hungry_after = lock.hungry();
    EXPECT_FALSE(entered.load());
    lock.unlock();
    waiter.join();
    ASSERT_TRUE(hungry) << "the waiter did not count itself hungry within 10 s";
    ASSERT_TRUE(attempts_passed) << "the waiter made too few attempts within 10 s";
    EXPECT_EQ(hungry_after, 1u);
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(lock.hungry(), 0u);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// The first in line, past its spins and its yield, sleeps until a release: the release sees
// it and wakes it. Each round the holder lets go at a different point of the waiter's way to
// sleep (after a growing number of pauses once the waiter is in line, the last rounds once it
// is asleep for certain), so releases land before, during and after its sign and its barrier;
// a lost wake-up leaves the waiter asleep and the watchdog fails the round.
TEST(CasLock, TheFirstInLineAsleepIsWokenByTheRelease) {
    constexpr int rounds_k = 64;
    cas_lock_t lock;
    int asleep_rounds = 0;
    for (int round = 0; round < rounds_k; ++round) {
        lock.lock();
        std::atomic<bool> entered{false};
        std::thread waiter([&] {
            lock.lock();
            entered.store(true);
            lock.unlock();
        });
        bool const in_line = hungry_reaches(lock, 1);
        if (round + 4 >= rounds_k) {
            for (auto deadline = std::chrono::steady_clock::now() + 10s;
                 !lock.first_asleep() && std::chrono::steady_clock::now() < deadline;)
                std::this_thread::yield();
        } else {
            for (int pause = 0; pause < round * 256; ++pause) cpu_relax();
        }
        asleep_rounds += lock.first_asleep() ? 1 : 0;
        lock.unlock();
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             !entered.load() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::yield();
        if (!entered.load()) {  // a lost wake-up: nothing would wake the waiter, so end here
            std::fprintf(stderr, "round %d: the waiter was not woken by the release within 10 s\n", round);
            std::_Exit(1);
        }
        waiter.join();
        ASSERT_TRUE(in_line) << "round " << round << ": the waiter did not line up within 10 s";
        EXPECT_FALSE(lock.first_asleep());
        EXPECT_EQ(lock.hungry(), 0u);
    }
    EXPECT_GE(asleep_rounds, 4);  // the last rounds release a sleeping waiter
}

// Yields of the waiter marked `parked_here`: once parking is armed, its yield number
// `park_at_yield` stays inside until let go, so a test can hold the first in line off its turn
// (a first in line yields once before it sleeps); every yield is counted.
std::atomic<bool> park_armed{false};
std::atomic<bool> parked_may_go{true};
std::atomic<std::uint64_t> parked_yields{0};
thread_local bool parked_here = false;
thread_local int yields_here = 0;
int park_at_yield = 0;
struct parking_yield_t {
    void operator()() const noexcept {
        if (parked_here && park_armed.load() && ++yields_here == park_at_yield) {
            parked_yields.fetch_add(1);
            for (auto deadline = std::chrono::steady_clock::now() + 10s;
                 !parked_may_go.load() && std::chrono::steady_clock::now() < deadline;)
                std::this_thread::yield();
        }
        counted_yields.fetch_add(1);
        std::this_thread::yield();
    }
};

// The line is served in order, and a thread that comes while it stands waits behind it. The
// first waiter is held inside its yield while the lock is free: a second waiter in line and
// a late locker, free to run, must not get in first (where waiters in line raced among
// themselves, the second took the free lock at its next attempt). The first is let go once
// the others have had many attempts, or have got in, whichever comes first.
TEST(CasLock, TheLineIsServedInOrderAndLateComersWaitBehindIt) {
    using parking_lock_t = basic_cas_lock<std::uint32_t, parking_yield_t>;
    parking_lock_t lock;
    parked_may_go.store(false);
    lock.lock();
    std::mutex order_mutex;
    std::vector<int> order;
    auto enter = [&](int who) {
        lock.lock();
        {
            std::lock_guard<std::mutex> guard(order_mutex);
            order.push_back(who);
        }
        lock.unlock();
    };
    // The first waiter yields once before it lines up (nobody is in line yet), and once more
    // in line, watching the held lock: it parks there.
    park_at_yield = parking_lock_t::yields_before_line_k + 1;
    park_armed.store(true);
    std::thread first([&] {
        parked_here = true;
        enter(0);
    });
    bool const first_in_line = hungry_reaches(lock, 1);
    bool parked = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !parked && std::chrono::steady_clock::now() < deadline;)
        parked = parked_yields.load() > 0, std::this_thread::yield();
    std::thread second([&] { enter(1); });
    bool const both_in_line = hungry_reaches(lock, 2);
    lock.unlock();
    EXPECT_FALSE(lock.try_lock());  // refused while anyone is in line
    std::thread late([&] { enter(2); });
    std::uint64_t const yields_then = counted_yields.load();
    for (auto deadline = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < deadline;) {
        {
            std::lock_guard<std::mutex> guard(order_mutex);
            if (!order.empty()) break;
        }
        if (counted_yields.load() - yields_then > 4096) break;
        std::this_thread::yield();
    }
    parked_may_go.store(true);
    park_armed.store(false);
    first.join();
    second.join();
    late.join();
    ASSERT_TRUE(first_in_line && parked && both_in_line) << "the waiters did not line up within 10 s";
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], 0);
    EXPECT_EQ(order[1], 1);
    EXPECT_EQ(lock.hungry(), 0u);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// A waiter that is called (first in line) is passed over at most passes_k times, and at most
// twice more by each other locker (on looks from before the line stood, or before the count
// filled or the waiter watched): 58 lockers looping 2 us holds with no work between calls, all on one processor, and
// the called waiter runs there only when nobody else does (SCHED_IDLE where Linux grants it), so
// the lockers pass it until the count stops them and they line up behind it. The first in line
// goes in at this thread's release and calls the second during its hold, which starts the
// lockers; the holds between its hold and the second's are the passes, counted under the lock.
TEST(CasLock, ACalledWaiterIsPassedAtMostPassesKTimes) {
    constexpr int lockers_k = 58;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int rounds_k = 1;
#else
    constexpr int rounds_k = 3;
#endif
    auto const busy = [](std::chrono::nanoseconds span) {
        for (auto const until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
        }
    };
#if defined(__linux__)
    cpu_set_t one{};
    bool const pinned = [&] {
        cpu_set_t all{};
        if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                return true;
            }
        return false;
    }();
    auto const on_one_processor = [&] {
        if (pinned) pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    };
    auto const only_when_idle = [] {
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    };
#else
    auto const on_one_processor = [] {};
    auto const only_when_idle = [] {};
#endif
    std::uint64_t most = 0;
    for (int round = 0; round < rounds_k; ++round) {
        cas_lock_t lock;
        std::uint64_t holds = 0, first_hold = 0, second_hold = 0;  // written under the lock
        std::atomic<std::uint32_t> go{0};
        std::atomic<bool> stop{false};
        lock.lock();
        std::thread first([&] {
            on_one_processor();
            lock.lock();
            first_hold = holds++;
            go.store(1);
            go.notify_all();
            busy(2us);
            lock.unlock();
        });
        bool const first_in_line = hungry_reaches(lock, 1);
        std::thread second([&] {
            on_one_processor();
            only_when_idle();
            lock.lock();
            second_hold = holds++;
            stop.store(true);
            lock.unlock();
        });
        bool const both_in_line = hungry_reaches(lock, 2);
        std::vector<std::thread> crew;
        for (int t = 0; t < lockers_k; ++t)
            crew.emplace_back([&] {
                on_one_processor();
                go.wait(0);
                while (!stop.load(std::memory_order_relaxed)) {
                    lock.lock();
                    ++holds;
                    busy(2us);
                    lock.unlock();
                }
            });
        lock.unlock();
        first.join();
        second.join();
        for (std::thread& thread : crew) thread.join();
        ASSERT_TRUE(first_in_line && both_in_line) << "the two waiters did not line up within 10 s";
        std::uint64_t const passes = second_hold - first_hold - 1;
        most = std::max(most, passes);
        EXPECT_LE(passes, std::uint64_t{cas_lock_t::passes_k} + 2 * lockers_k) << "round " << round;
        EXPECT_EQ(lock.hungry(), 0u);
    }
    std::printf("most passes of a called waiter: %llu (passes_k %u, %d lockers)\n",
                static_cast<unsigned long long>(most), cas_lock_t::passes_k, lockers_k);
}

} // namespace

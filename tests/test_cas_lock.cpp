// The lock of one compare-and-swap: exclusion, and what a holder wrote seen by the next, with
// barrier-started threads (the plain words below are what ThreadSanitizer watches); a waiter
// that outlasts its spins yields and still gets in, one that has waited long lines up and goes
// first, it counts itself in line once however long it waits, the line goes in order, and its
// called waiter is passed over at most a bounded number of times before it comes.

#include <gtest/gtest.h>

#include <algorithm>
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

#include "support/progress_bound.hpp"

#if defined(__linux__)
#include "support/parked_sleepers.hpp"
#endif

namespace {

using namespace tolvenmark::brivantile;
using namespace std::chrono_literals;
using tolvenmark::brivantile::testing::hang_after_k;
using tolvenmark::brivantile::testing::reaches;

// Waits (bounded: a wait for another thread's step) until at least `count` waiters count
// themselves hungry.
bool hungry_reaches(auto const& lock, std::uint32_t count) {
    return reaches([&] { return lock.hungry() >= count; });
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
    basic_cas_lock<std::uint32_t, counting_yield_t> lock;
    lock.lock();
    std::atomic<bool> entered{false};
    std::uint64_t const yields_before = counted_yields.load();
    std::thread waiter([&] {
        lock.lock();
        entered.store(true);
        lock.unlock();
    });
    // Past its spins: it has yielded.
    bool const yielded = reaches([&] { return counted_yields.load() != yields_before; });
    EXPECT_FALSE(entered.load());
    lock.unlock();
    waiter.join();
    ASSERT_TRUE(yielded) << "the waiter did not yield in " << hang_after_k.count() << " s";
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
    ASSERT_TRUE(reaches([&] { return entered.load(); }));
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
    ASSERT_TRUE(hungry) << "no waiter counted itself hungry in " << hang_after_k.count() << " s";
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
    // Many attempts, or asleep until the release (no attempts left to count).
    bool const attempts_passed =
        reaches([&] { return counted_yields.load() - yields_then >= 4 * 256 || lock.first_asleep(); },
                [] { return counted_yields.load(); });
    std::uint32_t const hungry_after = lock.hungry();
    EXPECT_FALSE(entered.load());
    lock.unlock();
    waiter.join();
    ASSERT_TRUE(hungry) << "the waiter did not count itself hungry in " << hang_after_k.count() << " s";
    ASSERT_TRUE(attempts_passed) << "the waiter stopped making attempts, awake, for " << hang_after_k.count() << " s";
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
            (void)reaches([&] { return lock.first_asleep(); });  // a round that releases it awake still counts
        } else {
            for (int pause = 0; pause < round * 256; ++pause) cpu_relax();
        }
        asleep_rounds += lock.first_asleep() ? 1 : 0;
        lock.unlock();
        if (!reaches([&] { return entered.load(); })) {  // a lost wake-up: nothing would wake the waiter, so end here
            std::fprintf(stderr, "round %d: the waiter was not woken by the release in %lld s\n", round,
                         static_cast<long long>(hang_after_k.count()));
            std::_Exit(1);
        }
        waiter.join();
        ASSERT_TRUE(in_line) << "round " << round << ": the waiter did not line up in " << hang_after_k.count() << " s";
        EXPECT_FALSE(lock.first_asleep());
        EXPECT_EQ(lock.hungry(), 0u);
    }
    EXPECT_GE(asleep_rounds, 4);  // the last rounds release a sleeping waiter
}

// Yields of the waiter marked `parked_here`: once parking is armed, its yield number
// `park_at_yield` stays inside until let go, so a test can hold the first in line off its turn
// (a first in line yields once before it sleeps); every yield is counted. A park outlasting
// every wait of its test ends by itself, so that a test that failed can still join its threads.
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
            for (auto deadline = std::chrono::steady_clock::now() + 2 * hang_after_k;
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
// the late locker has spent its attempts at the free lock and stands in line too, or once
// anyone has got in, whichever comes first.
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
    bool const parked = reaches([] { return parked_yields.load() > 0; });
    std::thread second([&] { enter(1); });
    bool const both_in_line = hungry_reaches(lock, 2);
    lock.unlock();
    EXPECT_FALSE(lock.try_lock());  // refused while anyone is in line
    std::thread late([&] { enter(2); });
    bool const late_in_line = reaches([&] {
        std::lock_guard<std::mutex> guard(order_mutex);
        return !order.empty() || lock.hungry() == 3;
    });
    parked_may_go.store(true);
    park_armed.store(false);
    first.join();
    second.join();
    late.join();
    ASSERT_TRUE(first_in_line && parked && both_in_line && late_in_line)
        << "the waiters did not line up in " << hang_after_k.count() << " s";
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], 0);
    EXPECT_EQ(order[1], 1);
    EXPECT_EQ(lock.hungry(), 0u);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

#if defined(__linux__)
// A waiter that is called (first in line) is passed over at most passes_k times, and at most
// once more by each locker whose look at the count came before it filled. Forced here rather
// than left to the scheduler: the second waiter in line, asleep on its node (so linked behind
// the first), is parked in a signal handler before this thread's release lets the first in,
// and the first calls it; parked, it cannot come to watch the lock. The lock stays open to
// running lockers meanwhile: a lone locker takes it past the line until `lockers` passes are
// left to the count, then `lockers` barrier-started threads loop on it, racing where the count
// fills, until every one of them stands in line behind the called waiter (nobody can pass any
// more; a lock that let them pass on is caught once the passes go past the bound). Then the
// called waiter is let go. The line stood before any locker looked, so no pass comes on a look
// from before it (the header's bound allows each locker a second pass for such a look): at most
// passes_k and one a locker. The holds between the first's and the called waiter's are its
// passes, counted under the lock.
struct called_waiter_passes {
    std::uint64_t passes = 0;
    std::uint64_t most_allowed = 0;
};

called_waiter_passes passes_of_a_called_waiter_held_off(int lockers) {
    using namespace tolvenmark::brivantile::testing;
    std::uint64_t const most_allowed = std::uint64_t{cas_lock_t::passes_k} + static_cast<std::uint64_t>(lockers);
    sleeper_parking parking;
    EXPECT_TRUE(parking.installed());
    cas_lock_t lock;
    std::uint64_t holds = 0, first_hold = 0, second_hold = 0;  // written under the lock
    std::atomic<std::uint64_t> passes_seen{0};                 // the same count, for this thread's wait
    std::atomic<bool> first_done{false}, stop{false};
    std::atomic<pid_t> second_tid{0};
    lock.lock();
    std::thread first([&] {
        lock.lock();
        first_hold = holds++;
        lock.unlock();
        first_done.store(true);
    });
    within_a_minute([&] { return lock.hungry() == 1; }, "the first waiter to line up");
    std::thread second([&] {
        second_tid.store(this_thread_id());
        lock.lock();
        second_hold = holds++;
        stop.store(true);
        lock.unlock();
    });
    within_a_minute([&] { return lock.hungry() == 2 && second_tid.load() != 0 && asleep_in_futex(second_tid.load()); },
                    "the second waiter to line up and sleep on its node");
    parking.park(second.native_handle());
    lock.unlock();  // the first takes the lock from the line and calls the second
    within_a_minute([&] { return first_done.load(); }, "the first waiter to take the lock and call the second");
    first.join();
    auto const pass = [&] {
        passes_seen.store(++holds - first_hold - 1, std::memory_order_relaxed);
    };
    std::atomic<bool> lone_done{false};
    std::thread lone([&] {
        while (passes_seen.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(lockers) < cas_lock_t::passes_k) {
            lock.lock();  // nobody else holds it
            pass();
            lock.unlock();
        }
        lone_done.store(true);
    });
    within_a_minute([&] { return lone_done.load(); }, "a lone locker to pass the called waiter, the count far from full");
    lone.join();
    std::barrier start(lockers + 1);
    std::vector<std::thread> crew;
    for (int t = 0; t < lockers; ++t)
        crew.emplace_back([&] {
            start.arrive_and_wait();
            while (!stop.load(std::memory_order_relaxed)) {
                lock.lock();
                pass();
                lock.unlock();
            }
        });
    start.arrive_and_wait();
    // Every locker in line behind the called waiter, or the passes past the bound already.
    std::uint32_t const line_k = static_cast<std::uint32_t>(lockers) + 1;
    progress_clock clock;
    while (lock.hungry() != line_k && passes_seen.load(std::memory_order_relaxed) <= most_allowed) {
        if (clock.stalled(passes_seen.load(std::memory_order_relaxed) + lock.hungry())) {
            std::fprintf(stderr, "the lockers to line up behind the called waiter: %u of %u in line, %llu passes, none for %lld s\n",
                         lock.hungry(), line_k, static_cast<unsigned long long>(passes_seen.load()),
                         static_cast<long long>(clock.limit().count()));
            std::abort();
        }
        std::this_thread::yield();
    }
    parking.unpark();
    second.join();
    for (std::thread& thread : crew) thread.join();
    EXPECT_EQ(lock.hungry(), 0u);
    return {second_hold - first_hold - 1, most_allowed};
}

// With a lone locker there is no look to come late: the count lets it by exactly passes_k
// times, and then it lines up behind the called waiter.
TEST(CasLock, ALoneLockerPassesACalledWaiterExactlyPassesKTimes) {
    EXPECT_EQ(passes_of_a_called_waiter_held_off(1).passes, std::uint64_t{cas_lock_t::passes_k});
}

TEST(CasLock, ACalledWaiterIsPassedAtMostPassesKTimes) {
    constexpr int lockers_k = 58;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int rounds_k = 3;
#else
    constexpr int rounds_k = 10;
#endif
    std::uint64_t most = 0;
    for (int round = 0; round < rounds_k; ++round) {
        called_waiter_passes const seen = passes_of_a_called_waiter_held_off(lockers_k);
        most = std::max(most, seen.passes);
        EXPECT_LE(seen.passes, seen.most_allowed) << "round " << round;
    }
    std::printf("most passes of a called waiter: %llu (passes_k %u, %d lockers)\n",
                static_cast<unsigned long long>(most), cas_lock_t::passes_k, lockers_k);
}
#endif

} // namespace

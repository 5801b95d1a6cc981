// The lock of one compare-and-swap: exclusion, and what a holder wrote seen by the next, with
// barrier-started threads (the plain words below are what ThreadSanitizer watches); a waiter
// that outlasts its spins yields and still gets in, and one that has yielded long goes first.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "brivantile/cas_lock.hpp"

namespace {

using namespace tolvenmark::brivantile;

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
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         lock.hungry() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();
    ASSERT_EQ(lock.hungry(), 1u);
    lock.unlock();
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
// hunger, over and over, while short holds and tries keep racing with them: exclusion and
// the holders' writes hold throughout, and nobody is left counted hungry.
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
    std::barrier start(threads_k);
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
    for (std::thread& thread : crew) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(count, std::uint64_t{threads_k} * rounds_k);
    EXPECT_EQ(twin, count);
    EXPECT_GT(most_hungry.load(), 0u);  // the run did make waiters hungry
    EXPECT_EQ(lock.hungry(), 0u);
}

} // namespace

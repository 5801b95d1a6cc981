// The check a forked child makes of each object it inherited: one look per fork, whose answer
// holds from then on; a refusal holds in later children too; threads that meet an unchecked
// object together share one look and see what it saw; a look the fork cut short is not waited
// for. A fork is simulated by counting one (note_fork_in_child), as the child's handler does.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "brivantile/fork_generation.hpp"

namespace {

using namespace tolvenmark::brivantile;

TEST(ForkCheck, OneLookPerForkAndItsAnswerHolds) {
    fork_check_t check;
    int looks = 0;
    auto idle = [&looks]() noexcept {
        ++looks;
        return false;
    };
    EXPECT_TRUE(check.current());
    EXPECT_TRUE(check.settle(idle));
    EXPECT_EQ(looks, 0);  // made in this process: nothing to look at

    note_fork_in_child();
    EXPECT_FALSE(check.current());
    EXPECT_TRUE(check.settle(idle));
    EXPECT_TRUE(check.settle(idle));
    EXPECT_EQ(looks, 1);
    EXPECT_TRUE(check.current());

    fork_check_t made_in_the_child;
    EXPECT_TRUE(made_in_the_child.current());
}

TEST(ForkCheck, ARefusalHoldsInThisAndEveryLaterChild) {
    fork_check_t check;
    int looks = 0;
    auto busy = [&looks]() noexcept {
        ++looks;
        return true;
    };
    note_fork_in_child();
    EXPECT_FALSE(check.settle(busy));
    EXPECT_FALSE(check.settle(busy));
    EXPECT_FALSE(check.current());
    note_fork_in_child();
    EXPECT_FALSE(check.settle([]() noexcept { return false; }));
    EXPECT_EQ(looks, 1);
}

TEST(ForkCheck, ThreadsMeetingAnUncheckedObjectShareOneLookAndSeeIt) {
    constexpr int threads_k = 8;
    constexpr int rounds_k = 200;
    for (int round = 0; round < rounds_k; ++round) {
        fork_check_t check;
        note_fork_in_child();
        std::atomic<int> looks{0};
        int seen_by_the_look = 0;  // plain: a use must see what the look wrote
        bool const busy = round % 2 == 1;
        std::barrier start(threads_k);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_k; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                bool const usable = check.settle([&]() noexcept {
                    looks.fetch_add(1, std::memory_order_relaxed);
                    seen_by_the_look = round + 1;
                    return busy;
                });
                if (usable == busy || seen_by_the_look != round + 1) wrong.fetch_add(1, std::memory_order_relaxed);
            });
        for (std::thread& thread : threads) thread.join();
        ASSERT_EQ(looks.load(), 1) << "round " << round;
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

// A thread of the parent that was looking when the process forked does not exist in the
// child: the child looks again rather than wait for it.
TEST(ForkCheck, ALookTheForkCutShortIsNotWaitedFor) {
    fork_check_t check;
    note_fork_in_child();
    std::atomic<bool> looking{false};
    std::atomic<bool> finish{false};
    std::thread parent_thread([&] {
        (void)check.settle([&]() noexcept {
            looking.store(true);
            while (!finish.load()) std::this_thread::yield();
            return false;
        });
    });
    while (!looking.load()) std::this_thread::yield();
    note_fork_in_child();
    int looks = 0;
    EXPECT_FALSE(check.settle([&looks]() noexcept {
        ++looks;
        return true;
    }));
    EXPECT_EQ(looks, 1);
    finish.store(true);
    parent_thread.join();
}

} // namespace

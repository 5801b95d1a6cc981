// The check a forked child makes of each object it inherited: one look per fork, whose answer
// holds from then on; a refusal holds in later children too; threads that meet an unchecked
// object together share one look and see what it saw; a look the fork cut short is not waited
// for. A fork is simulated by counting one (note_fork_in_child), as the child's handler does;
// one test forks for real, to show what a child forgets of the parent's sleeping threads.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "brivantile/fork_generation.hpp"
#include "brivantile/striped_shared_mutex.hpp"
#include "brivantile/wait_on_word.hpp"
#include "support/forked_child.hpp"
#include "support/parked_sleepers.hpp"
#include "support/within_a_minute.hpp"

#if defined(__linux__)
#include <chrono>
#include <memory>
#include <optional>
#endif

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

TEST(ForkCheck, ARefusalForGoodNeedsNoLookAndHoldsInEveryLaterChild) {
    fork_check_t check;
    int looks = 0;
    auto idle = [&looks]() noexcept {
        ++looks;
        return false;
    };
    note_fork_in_child();
    check.refuse_for_good();  // as a child's handler does, before any use
    EXPECT_FALSE(check.current());
    EXPECT_FALSE(check.settle(idle));
    note_fork_in_child();
    EXPECT_FALSE(check.settle(idle));
    EXPECT_EQ(looks, 0);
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
    tolvenmark::brivantile::testing::within_a_minute([&] { return looking.load(); }, "the parent's thread to look");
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

#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
// A fork leaves behind the threads of the parent that were on their way into or out of a sleep
// on a lock the fork found idle, and the spin permits the parent's spinning threads held.
// Forced here: once a release freed each lock, a writer woken for the free gate and a reader
// without a place (the queue full) are parked in a signal handler, still counted; another
// thread holds every spin permit. The child's handler forgets the permits and its look at each
// idle lock forgets the lock's sleepers, as a program's would; then the child's waiters spin,
// and a reader that waits behind the child's last write is woken by the release. Left counted,
// the writer would make that release skip the readers' wake: the child would hang, and the
// parent, after a while, kills it and fails. Not under ThreadSanitizer, which refuses threads
// in a child of a threaded process.
template <typename lock_type_>
bool in_use_else_forgotten(lock_type_& lock) {
    if (lock.state() != 0 || lock.queued() != 0 || lock.writers_in_line() != 0) return true;
    lock.forget_sleepers_after_fork();
    return false;
}

template <typename done_type_>
bool within(std::chrono::seconds limit, done_type_ done) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(ForkCheck, AChildForgetsTheSleepersAndPermitsTheParentsThreadsLeft) {
    using namespace tolvenmark::brivantile::testing;
    using namespace std::chrono_literals;
    static int const handler = pthread_atfork(nullptr, nullptr, [] {
        note_fork_in_child();
        spin_permit::forget_after_fork();
    });
    ASSERT_EQ(handler, 0);
    sleeper_parking parking;
    ASSERT_TRUE(parking.installed());
    auto writer_left = std::make_unique<store_shared_mutex_t>();
    auto reader_left = std::make_unique<striped_shared_mutex<2, 4, 8, 1>>();  // one reader a phase
    fork_check_t check;
    std::vector<std::thread> parent_threads;

    // A writer waiting for the gate, woken by the release, not yet run.
    writer_left->lock();
    parent_threads.emplace_back([&] {
        writer_left->lock();
        writer_left->unlock();
    });
    ASSERT_TRUE(within(30s, [&] { return writer_left->sleepers() == 1; }));
    parking.park(parent_threads.back().native_handle());
    writer_left->unlock();

    // A reader without a place, woken by the release that ends the phase, not yet run; the
    // reader with the place goes in and out.
    reader_left->lock();
    std::atomic<bool> placed_done{false};
    parent_threads.emplace_back([&] {
        reader_left->lock_shared();
        reader_left->unlock_shared();
        placed_done = true;
    });
    ASSERT_TRUE(within(30s, [&] { return reader_left->queued() == 1; }));
    parent_threads.emplace_back([&] {
        reader_left->lock_shared();
        reader_left->unlock_shared();
    });
    ASSERT_TRUE(within(30s, [&] { return reader_left->sleepers() == 2; }));
    parking.park(parent_threads.back().native_handle());
    reader_left->unlock();
    ASSERT_TRUE(within(30s, [&] { return placed_done.load(); }));

    // Every spin permit held.
    std::atomic<bool> holding{false}, finish{false};
    parent_threads.emplace_back([&] {
        std::vector<std::optional<spin_permit>> held(static_cast<std::size_t>(usable_processors()));
        for (auto& permit : held) permit.emplace();
        holding = true;
        while (!finish.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(within(30s, [&] { return holding.load(); }));
    EXPECT_FALSE(spin_permit{});
    EXPECT_EQ(writer_left->sleepers() + reader_left->sleepers(), 2u);

    pid_t const child = fork();
    if (child == 0) {
        int answer = 0;
        if (!check.settle([&] { return in_use_else_forgotten(*writer_left) || in_use_else_forgotten(*reader_left); }))
            answer = 1;
        else if (writer_left->sleepers() + reader_left->sleepers() != 0)
            answer = 2;
        else if (!spin_permit{})
            answer = 3;
        else {
            writer_left->lock();
            std::atomic<pid_t> waiting{0};
            std::atomic<bool> read{false};
            std::thread reading([&] {
                waiting = this_thread_id();
                writer_left->lock_shared();
                writer_left->unlock_shared();
                read = true;
            });
            if (!within(30s, [&] {
                    return writer_left->queued() == 1 && waiting.load() != 0 && asleep_in_futex(waiting.load());
                }))
                answer = 4;
            writer_left->unlock();
            if (answer == 0 && !within(10s, [&] { return read.load(); })) answer = 5;
            if (answer == 0)
                reading.join();
            else
                reading.detach();  // asleep for good: the exit ends it
        }
        _exit(answer);
    }
    int const answer = exit_code_of(child);
    finish = true;
    parking.unpark();
    for (auto& thread : parent_threads) thread.join();
    // -1 no child, or one that hung or crashed; 1 refused, 2 sleepers still counted, 3 no
    // permit, 4 the reader never slept, 5 never woken.
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(writer_left->state() + reader_left->state() + writer_left->sleepers() + reader_left->sleepers(), 0u);
}
#endif

} // namespace

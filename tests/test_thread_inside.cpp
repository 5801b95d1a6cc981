// The per-thread records of the stores a thread is inside, as a forked child reads them: every
// store named by a thread the child does not have, at any depth of nesting, is handed over as
// left inside, and no other; one named only by the thread that forked is not. Records are
// reused once their threads exit, so there are as many as threads alive at once, and a child
// reuses those of every parent thread, having read them.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "stores/thread_inside.hpp"
#include "support/forked_child.hpp"
#include "support/within_a_minute.hpp"

namespace tolvenmark::brivantile::py {
namespace {

std::size_t records() {
    std::size_t count = 0;
    for (thread_record_t* r = inside_detail::records_.load(); r; r = r->next) ++count;
    return count;
}

// Stands for nested store calls: marks the thread inside `stores`, one level each, while
// `body` runs.
void inside(std::vector<int const*> const& stores, std::function<void()> const& body, std::size_t from = 0) {
    if (from == stores.size()) return body();
    thread_inside_t<1> marked({stores[from]});
    inside(stores, body, from + 1);
}

TEST(ThreadInside, ARecordIsReusedOnceItsThreadExits) {
    int const store = 0;
    inside({&store}, [] {});  // the main thread's own record
    std::size_t const before = records();
    for (int i = 0; i != 20; ++i) std::thread([&] { inside({&store}, [] {}); }).join();
    EXPECT_LE(records(), before + 1);

    constexpr int alive_k = 4;
    std::barrier all_inside(alive_k);
    std::vector<std::thread> threads;
    for (int i = 0; i != alive_k; ++i)
        threads.emplace_back([&] { inside({&store}, [&] { all_inside.arrive_and_wait(); }); });
    for (auto& thread : threads) thread.join();
    EXPECT_LE(records(), before + alive_k);
    EXPECT_GE(records(), std::size_t{alive_k});
}

TEST(ThreadInside, NestedCallsNameEachStoreUntilTheyEnd) {
    int stores[12] = {};
    thread_record_t const* record = nullptr;
    inside({&stores[0], &stores[1]}, [&] {
        record = inside_detail::own_record_;
        EXPECT_TRUE(record->names(&stores[1]));
        inside({&stores[2], &stores[3], &stores[4], &stores[5], &stores[6], &stores[7], &stores[8], &stores[9]}, [&] {
            for (int i = 0; i != 10; ++i) EXPECT_TRUE(record->names(&stores[i])) << i;
            EXPECT_FALSE(record->names(&stores[10]));  // no depth stands for every store
        });
        EXPECT_FALSE(record->names(&stores[9]));
        EXPECT_FALSE(record->names(&stores[2]));
        EXPECT_TRUE(record->names(&stores[0]));
    });
    EXPECT_TRUE(record->names_nothing());
}

TEST(ThreadInside, OneCallNamesSeveralStoresAndANullOneNamesNothing) {
    int stores[3] = {};
    thread_inside_t<3> marked({&stores[0], nullptr, &stores[2]});
    thread_record_t const* record = inside_detail::own_record_;
    int named = 0;
    record->for_each_named([&](void const*) noexcept { ++named; });
    EXPECT_EQ(named, 2);
    EXPECT_TRUE(record->names(&stores[2]));
    EXPECT_FALSE(record->names(&stores[1]));
}

#if defined(__linux__) && !defined(__SANITIZE_THREAD__)

// Forks while threads are parked inside the stores each names; the child, after the fork
// handler's own step, answers `child()` as its exit code (0: as expected).
// The stores the fork handler handed over as left inside, in the child.
constexpr std::size_t most_left_k = 64;
void const* left_[most_left_k];
std::size_t left_count_ = 0;

bool left_inside_at_fork(void const* store) {
    for (std::size_t i = 0; i != left_count_; ++i)
        if (left_[i] == store) return true;
    return false;
}

int forked_while_parked(std::vector<std::vector<int const*>> const& parked, std::function<int()> const& child) {
    std::atomic<std::size_t> arrived{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto const& stores : parked)
        threads.emplace_back([&, stores] {
            inside(stores, [&] {
                arrived.fetch_add(1);
                go.wait(false);
            });
        });
    testing::within_a_minute([&] { return arrived.load() == parked.size(); }, "the parked threads to go inside");
    pid_t const pid = fork();
    if (pid == 0) {
        orphan_records_after_fork([](void const* store) noexcept {
            if (left_count_ != most_left_k) left_[left_count_++] = store;
        });
        _exit(child());
    }
    go.store(true);
    go.notify_all();
    for (auto& thread : threads) thread.join();
    return testing::exit_code_of(pid);
}

TEST(ThreadInsideAtFork, AStoreAnotherThreadWasInsideIsLeftInsideAndNoOther) {
    int stores[4] = {};
    int const answer = forked_while_parked({{&stores[0]}, {&stores[1], &stores[0]}}, [&] {
        int wrong = 0;
        wrong |= !left_inside_at_fork(&stores[0]) << 0;
        wrong |= !left_inside_at_fork(&stores[1]) << 1;
        wrong |= left_inside_at_fork(&stores[2]) << 2;
        return wrong;
    });
    EXPECT_EQ(answer, 0);
}

TEST(ThreadInsideAtFork, TheForkingThreadsOwnCallsLeaveNothing) {
    int stores[2] = {};
    int answer = -1;
    inside({&stores[0]}, [&] {
        answer = forked_while_parked({}, [&] { return left_inside_at_fork(&stores[0]) ? 1 : 0; });
    });
    EXPECT_EQ(answer, 0);
}

TEST(ThreadInsideAtFork, AThreadNestedDeepLeavesEachStoreItWasInsideAndNoOther) {
    int stores[10] = {};
    std::vector<int const*> nested;
    for (int i = 0; i != 9; ++i) nested.push_back(&stores[i]);
    int const answer = forked_while_parked({nested}, [&] {
        int wrong = 0;
        for (int i = 0; i != 9; ++i) wrong |= !left_inside_at_fork(&stores[i]);
        wrong |= left_inside_at_fork(&stores[9]) << 1;
        wrong |= (left_count_ != 9) << 2;
        return wrong;
    });
    EXPECT_EQ(answer, 0);
}

TEST(ThreadInsideAtFork, TheChildClaimsTheRecordsOfEveryParentThreadAgain) {
    int stores[2] = {};
    std::atomic<bool> go{false};
    std::barrier started(2);
    thread_record_t* idle = nullptr;
    std::thread outside([&] {
        inside({&stores[0]}, [] {});  // has a record, inside nothing at the fork
        idle = inside_detail::own_record_;
        started.arrive_and_wait();
        go.wait(false);
    });
    started.arrive_and_wait();
    int const answer = forked_while_parked({{&stores[1]}}, [&] {
        std::size_t const before = records();
        std::thread([&] { inside({&stores[0]}, [] {}); }).join();
        int wrong = 0;
        wrong |= (idle->state.load() != thread_record_t::free_k && idle->state.load() != thread_record_t::owned_k) << 0;
        // Two threads at once: the parked thread's record and the idle one's serve them.
        std::barrier both(2);
        auto meet = [&] { inside({&stores[0]}, [&] { both.arrive_and_wait(); }); };
        std::thread other(meet);
        meet();
        other.join();
        wrong |= (records() != before) << 3;
        wrong |= left_inside_at_fork(&stores[0]) << 1;
        wrong |= !left_inside_at_fork(&stores[1]) << 2;
        return wrong;
    });
    go.store(true);
    go.notify_all();
    outside.join();
    EXPECT_EQ(answer, 0);
}

#endif

} // namespace
} // namespace tolvenmark::brivantile::py

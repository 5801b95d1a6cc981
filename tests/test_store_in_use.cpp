// The fork check's look at a composed store (store_in_use), as a forked child makes it: a
// store whose locks and clock are idle is usable, and the look forgets the sleepers that
// threads of the parent left counted there, woken and not yet off their counts; a store with a
// lock held is refused. Those parent threads are stood in for by threads parked in a signal
// handler while counted, once a release freed the lock (a writer that waited for the gate) and
// once a commit ended (a waiter for its publication).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "stores/store_in_use.hpp"
#include "support/forked_child.hpp"
#include "support/parked_sleepers.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

template <typename S>
class StoreInUse : public ::testing::Test {};

using Stores = ::testing::Types<locked_t<snapshot_t<hash_set_core_t>>, partitioned_t<snapshot_t<hash_set_core_t>>>;
TYPED_TEST_SUITE(StoreInUse, Stores);

template <typename S>
auto& a_lock_of(S& store) {
    if constexpr (requires { S::partitions_k; })
        return store.partition_lock(3);
    else
        return store.mutex();
}

template <typename S>
snapshot_clock_t& clock_of(S& store) {
    if constexpr (requires { S::partitions_k; })
        return store.clock();
    else
        return store.inner_store().clock();
}

template <typename done_type_>
bool within_a_while(done_type_ done) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return false;
}

// The check's answer in a forked child: 0 usable with nothing counted, 1 refused, 2 sleepers
// still counted on the lock, 3 waiters still counted on the clock, -1 a child that hung or
// crashed.
template <typename S>
int looked_at_in_a_child(S& store) {
    pid_t const child = fork();
    if (child == 0) {
        int answer = 0;
        if (py::store_in_use(store))
            answer = 1;
        else if (a_lock_of(store).sleepers() != 0)
            answer = 2;
        else if (clock_of(store).awaiting() != 0)
            answer = 3;
        _exit(answer);
    }
    return exit_code_of(child);
}

#if defined(__linux__)
TYPED_TEST(StoreInUse, AnIdleStoreIsUsableAndForgetsTheSleepersTheParentLeft) {
    TypeParam store = make_store<TypeParam>();
    sleeper_parking parking;
    ASSERT_TRUE(parking.installed());
    auto& lock = a_lock_of(store);
    snapshot_clock_t& clock = clock_of(store);

    lock.lock();
    std::thread writer([&] {
        lock.lock();
        lock.unlock();
    });
    ASSERT_TRUE(within_a_while([&] { return lock.sleepers() == 1; }));
    EXPECT_EQ(looked_at_in_a_child(store), 1);  // held
    parking.park(writer.native_handle());
    lock.unlock();

    snapshot_clock_t::commit_in_flight_t commit;
    clock.begin_commit(commit);
    std::thread waiter([&] { clock.await_published(commit.stamp()); });
    ASSERT_TRUE(within_a_while([&] { return clock.awaiting() == 1; }));
    parking.park(waiter.native_handle());
    clock.end_commit(commit);

    EXPECT_EQ(looked_at_in_a_child(store), 0);
    parking.unpark();
    writer.join();
    waiter.join();
    EXPECT_EQ(lock.sleepers(), 0u);
    EXPECT_EQ(clock.awaiting(), 0u);
}
#endif

} // namespace
} // namespace tolvenmark::brivantile

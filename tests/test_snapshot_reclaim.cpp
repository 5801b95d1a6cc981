// Versions kept for snapshots that have closed are given back without waiting for their key
// to be written again: by the store's later writes (a few keys a write, or one sweep when
// they outnumber the live keys), by transaction ends, and in a partitioned store also in
// partitions nobody writes any more; a small backlog among open snapshots waits for the
// writes of its keys, which give it back. What an open snapshot reads, and what a transaction
// needs to see that a key changed, stays. A hash table left sparse is rebuilt smaller, and
// Python values reclaimed at a write go through the container's deferred-release ledger.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "support/isolation_parts.hpp"
#include "support/reference_ledger.hpp"
#include "support/store_testing.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile {

// The store's pruner and per-stamp reads, for these tests only.
template <typename store_type_>
struct snapshot_store_inspector {
    static std::uint64_t prune_steps(store_type_ const& store) { return store.pruner_.steps(); }
    static auto const* readable(store_type_ const& store, key_variant_t const& key, generation_t stamp) {
        return store.readable_version_(key, stamp);
    }
};

namespace {

using namespace testing;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr std::int64_t churn_pairs = 20'000;  // instrumented or unoptimised builds: the same, shorter
constexpr int thread_rounds = 60;
constexpr std::int64_t report_churn = 10'000;
#else
constexpr std::int64_t churn_pairs = 200'000;
constexpr int thread_rounds = 400;
constexpr std::int64_t report_churn = 100'000;
#endif

// ---------------------------------------------------------------------------------------
// Observing a sharing layer's isolation stores.

// The slots of the largest hash table (0 over trees).
template <typename S>
std::uint64_t largest_table(S const& store) {
    std::uint64_t slots = 0;
    for_each_part(store, [&](auto const& part) {
        if constexpr (!S::is_ordered_k) slots = std::max<std::uint64_t>(slots, part.entries().slots_count());
    });
    return slots;
}

template <typename S>
std::map<std::int64_t, std::int64_t> contents(S const& store) {
    std::map<std::int64_t, std::int64_t> seen;
    (void)store.for_each([&](auto const& element) { seen.emplace(key_of(element), value_of(element)); });
    return seen;
}

template <typename S>
std::optional<std::int64_t> read(S const& reader, std::int64_t k) {
    std::optional<std::int64_t> seen;
    (void)reader.find(key(k), [&](auto const& element) { seen = value_of(element); }, no_op<>{});
    return seen;
}

template <typename value_type_>
std::int64_t shown(std::int64_t v) {
    return is_map_v<value_type_> ? v : 0;  // a set element reads as 0
}

// Every snapshot-level composition, both cores, locked and partitioned.
using snapshot_layers = ::testing::Types<
    locked_t<snapshot_t<hash_map_core_t>>, locked_t<snapshot_t<tree_set_core_t>>,
    locked_t<serializable_t<hash_set_core_t>>, locked_t<serializable_t<tree_map_core_t>>,
    locked_t<strict_t<hash_map_core_t>>, locked_t<strict_t<tree_map_core_t>>,
    partitioned_t<snapshot_t<hash_set_core_t>>, partitioned_t<snapshot_t<tree_map_core_t>>,
    partitioned_t<serializable_t<hash_map_core_t>>, partitioned_t<serializable_t<tree_set_core_t>>,
    partitioned_t<strict_t<hash_map_core_t>>, partitioned_t<strict_t<tree_map_core_t>>>;

template <typename S>
class SnapshotReclaim : public ::testing::Test {
  public:
    using value_t = typename S::value_t;
    std::unique_ptr<S> store_ = std::make_unique<S>(make_store<S>());

    S& store() { return *store_; }
    void put(std::int64_t k, std::int64_t v) { ASSERT_EQ(store().upsert(element<value_t>(k, v)), success_k); }
    void drop(std::int64_t k) { ASSERT_EQ(store().erase(key(k), no_op<>{}, no_op<>{}), success_k); }
};
TYPED_TEST_SUITE(SnapshotReclaim, snapshot_layers);

// One reader open through a long churn that keeps ten keys live (each pair inserts a fresh
// key and erases the oldest, so every erased key leaves a version the reader may need),
// then closed, then more writes. The reader is a bare lease on the clock (closed without
// the store hearing of it) or a transaction (whose end the store hears of).
TYPED_TEST(SnapshotReclaim, AClosedReadersBacklogGoesAndTheTableShrinks) {
    using value_t = typename TestFixture::value_t;
    constexpr std::int64_t live = 10;
    for (bool through_transaction : {false, true}) {
        SCOPED_TRACE(through_transaction ? "reader: a transaction" : "reader: a lease");
        this->store_ = std::make_unique<TypeParam>(make_store<TypeParam>());
        TypeParam& store = this->store();
        for (std::int64_t k = 0; k < live; ++k) this->put(k, k);

        snapshot_clock_t::snapshot_lease_t lease;
        std::optional<typename TypeParam::transaction_t> reader;
        if (through_transaction)
            reader.emplace(std::move(*store.transaction()));
        else
            clock_of(store).take_snapshot(lease);

        for (std::int64_t i = 0; i < churn_pairs; ++i) {
            this->put(live + i, live + i);
            this->drop(i);
        }
        // Kept for the reader: at least one version of every key erased meanwhile.
        EXPECT_GE(stored_versions(store), static_cast<std::uint64_t>(churn_pairs));
        if (reader) {
            EXPECT_EQ(read(*reader, 0), std::optional<std::int64_t>(shown<value_t>(0)));
        }

        if (reader) {
            reader.reset();
            // The transaction's end already gave the backlog back.
            EXPECT_LE(stored_versions(store), 4u * live);
        } else {
            lease.retire();
        }
        // Further writes: updates of the live keys only, so in a partitioned store most
        // partitions are written no more.
        for (std::int64_t i = 0; i < 1000; ++i) this->put(churn_pairs + i % live, i);

        std::map<std::int64_t, std::int64_t> expected;
        for (std::int64_t k = churn_pairs; k < churn_pairs + live; ++k)
            expected[k] = shown<value_t>(1000 - live + (k - churn_pairs));
        EXPECT_EQ(contents(store), expected);
        EXPECT_EQ(store.size(), static_cast<std::size_t>(live));
        EXPECT_LE(stored_versions(store), 4u * live);
        EXPECT_LE(largest_table(store), 64u);
    }
}

// Reclaiming at writes and transaction ends never takes what an open transaction reads, nor
// the versions that tell it a key changed after its snapshot.
TYPED_TEST(SnapshotReclaim, WhatOpenTransactionsReadAndValidateAgainstStays) {
    using value_t = typename TestFixture::value_t;
    TypeParam& store = this->store();
    for (std::int64_t k = 0; k < 100; ++k) this->put(k, 0);

    auto older = std::move(*store.transaction());
    for (std::int64_t k = 0; k < 50; ++k) this->drop(k);
    for (std::int64_t k = 50; k < 100; ++k) this->put(k, 1);
    auto newer = std::move(*store.transaction());
    for (std::int64_t k = 0; k < 50; ++k) this->put(k, 2);
    for (std::int64_t k = 50; k < 100; ++k) this->drop(k);
    // The newer transaction reads key 60 (at the serializable levels that is recorded).
    EXPECT_EQ(read(newer, 60), std::optional<std::int64_t>(shown<value_t>(1)));

    // The older one ends; transaction ends and writes reclaim meanwhile.
    { auto dropped = std::move(older); }
    for (int round = 0; round < 3; ++round) {
        { auto passing = std::move(*store.transaction()); }
        for (std::int64_t k = 1000; k < 1400; ++k) {
            this->put(k, k);
            this->drop(k);
        }
    }
    for (std::int64_t k = 0; k < 100; ++k)
        EXPECT_EQ(read(newer, k), k < 50 ? std::nullopt : std::optional<std::int64_t>(shown<value_t>(1))) << k;

    // Key 60 was erased after the newer snapshot: its write to it conflicts. At the
    // serializable levels a partitioned store may first meet a read of another key changed
    // since (keys 0..49, written again), in a lower partition.
    ASSERT_EQ(newer.upsert(element<value_t>(60, 3)), success_k);
    status_t const staged = newer.stage();
    if (TypeParam::isolation_k == snapshot_k || !partitioned_v<TypeParam>)
        EXPECT_EQ(staged, write_conflict_k);
    else
        EXPECT_TRUE(staged == write_conflict_k || staged == read_conflict_k) << staged;
    { auto dropped = std::move(newer); }

    for (std::int64_t k = 0; k < 50; ++k) this->put(k, 4);
    EXPECT_EQ(store.size(), 50u);
    EXPECT_LE(stored_versions(store), 4u * 50);
}

// ---------------------------------------------------------------------------------------
// The isolation store alone: how much one write reclaims.

template <typename S>
class ReclaimSteps : public ::testing::Test {};
using isolation_stores = ::testing::Types<snapshot_t<hash_map_core_t>, serializable_t<tree_set_core_t>,
                                          strict_t<hash_set_core_t>, snapshot_t<tree_map_core_t>>;
TYPED_TEST_SUITE(ReclaimSteps, isolation_stores);

// With kept versions not outnumbering the live keys (no sweep), the writes after the last
// reader closes give the whole backlog back within quiet_calls_k of them, or a second lap's
// worth.
TYPED_TEST(ReclaimSteps, AfterTheLastReaderTheBacklogGoesWithinAFewWrites) {
    using reclaimer_t = typename TypeParam::reclaimer_t;
    constexpr std::int64_t live = 1000;
    auto store = make_store<TypeParam>();
    for (std::int64_t k = 0; k < live; ++k) ASSERT_EQ(store.upsert(element<TypeParam>(k, 0)), success_k);
    snapshot_clock_t::snapshot_lease_t lease;
    store.clock().take_snapshot(lease);
    for (std::int64_t k = 0; k < live; ++k) ASSERT_EQ(store.upsert(element<TypeParam>(k, 1)), success_k);
    ASSERT_EQ(store.entries().size(), 2u * live);

    // While the reader is open, writes reclaim nothing of what it reads.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(store.upsert(element<TypeParam>(0, 2)), success_k);
    EXPECT_EQ(store.entries().size(), 2u * live);

    lease.retire();
    std::uint64_t writes = 0;
    while (store.entries().size() > static_cast<std::uint64_t>(live)) {
        ASSERT_EQ(store.upsert(element<TypeParam>(0, 3)), success_k);
        ++writes;
        ASSERT_LE(writes, 2 * reclaimer_t::quiet_calls_k) << "the backlog does not go";
    }
    EXPECT_EQ(store.size(), static_cast<std::size_t>(live));
}

// A small backlog among open snapshots (no more kept versions than backlog_factor_k per live
// key) takes no lap: what a closed snapshot alone read goes at the next end, at a cost in
// proportion to it, the ends after it cost nothing, a key written again keeps what the open
// one reads, and once no snapshot is open the rest goes within a few calls.
TYPED_TEST(ReclaimSteps, ASmallBacklogWaitsForItsKeysWritesWhileASnapshotIsOpen) {
    using reclaimer_t = typename TypeParam::reclaimer_t;
    using inspector = snapshot_store_inspector<TypeParam>;
    constexpr std::int64_t live = 100;
    static_assert(live >= static_cast<std::int64_t>(reclaimer_t::waiting_keys_k));
    auto store = make_store<TypeParam>();
    auto write_all = [&](std::int64_t v) {
        for (std::int64_t k = 0; k < live; ++k) ASSERT_EQ(store.upsert(element<TypeParam>(k, v)), success_k);
    };
    write_all(0);
    snapshot_clock_t::snapshot_lease_t older, newer;
    store.clock().take_snapshot(older);  // reads the 0s
    write_all(1);
    generation_t const at_newer = store.clock().take_snapshot(newer);  // reads the 1s
    write_all(2);
    ASSERT_EQ(store.entries().size(), 3u * live);
    ASSERT_TRUE(reclaimer_t::small_backlog(2u * live, live));

    older.retire();  // the 0s are free now
    std::uint64_t const before_end = inspector::prune_steps(store);
    EXPECT_FALSE(store.reclaim());  // as a transaction end
    EXPECT_EQ(store.entries().size(), 2u * live);
    EXPECT_LE(inspector::prune_steps(store) - before_end, 4u * live);
    std::uint64_t const steps = inspector::prune_steps(store);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(store.reclaim());  // as transaction ends
    EXPECT_EQ(inspector::prune_steps(store), steps);
    EXPECT_FALSE(store.may_hold_kept_versions());  // a partitioned store queues it for no step

    for (std::int64_t k = 0; k < 10; ++k) {
        ASSERT_EQ(store.upsert(element<TypeParam>(k, 3)), success_k);
        EXPECT_EQ(store.version_count(key(k)), 2u) << k;  // the 1 the newer snapshot reads, the 3
        auto const* read = inspector::readable(store, key(k), at_newer);
        ASSERT_NE(read, nullptr);
        if constexpr (is_map_v<typename TypeParam::value_t>) {
            EXPECT_EQ(value_of(read->payload), 1);
        }
    }
    EXPECT_LE(inspector::prune_steps(store) - steps, 10u * 2u * reclaimer_t::stride_k);

    newer.retire();
    // All of it filed: it goes as due at the next step, with no lap to queue a partition for.
    EXPECT_FALSE(store.may_hold_kept_versions());
    std::uint64_t calls = 0;
    while (store.entries().size() > static_cast<std::uint64_t>(live)) {
        (void)store.reclaim();
        ++calls;
        ASSERT_LE(calls, 2 * reclaimer_t::quiet_calls_k) << "the backlog does not go";
    }
}

// A write behind a commit still in flight prunes against the lagging published stamp and
// keeps the version readers there see; once that commit ends, later writes give it back.
// Snapshot level: a level-4 write would wait for the commit held open here.
template <typename S>
class BehindACommitInFlight : public ::testing::Test {};
using level_two_stores = ::testing::Types<snapshot_t<hash_map_core_t>, snapshot_t<tree_set_core_t>>;
TYPED_TEST_SUITE(BehindACommitInFlight, level_two_stores);

TYPED_TEST(BehindACommitInFlight, KeptVersionsGoOnceItEnds) {
    auto store = make_store<TypeParam>();
    ASSERT_EQ(store.upsert(element<TypeParam>(1, 0)), success_k);
    snapshot_clock_t::commit_in_flight_t held;
    store.clock().begin_commit(held);
    ASSERT_EQ(store.upsert(element<TypeParam>(1, 1)), success_k);
    EXPECT_EQ(store.version_count(key(1)), 2u);  // readers at the published stamp see the first
    store.clock().end_commit(held);
    for (std::int64_t k = 2; k < 10; ++k) ASSERT_EQ(store.upsert(element<TypeParam>(k, k)), success_k);
    EXPECT_EQ(store.version_count(key(1)), 1u);
    EXPECT_EQ(store.entries().size(), 9u);
}

// ---------------------------------------------------------------------------------------
// Values reclaimed at a write go through the ledger of the call in flight.

template <typename S>
class ReclaimedValues : public ::testing::Test {};
using object_stores = ::testing::Types<locked_t<snapshot_t<hash_map_core_t>>, partitioned_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(ReclaimedValues, object_stores);

TYPED_TEST(ReclaimedValues, AreRecordedUnderTheWriteAndReleasedWhenItsCallEnds) {
    ledger_scope hooks;
    releases_t releases;
    {
        TypeParam store = make_store<TypeParam>();
        auto put = [&](std::int64_t k, std::size_t object) {
            shared_lock<releases_t> in_flight(releases);
            ASSERT_EQ(store.upsert(entry_t(key(k), value_variant_t(object_t(fake_object(object), &releases)))),
                      success_k);
        };
        for (std::int64_t k = 0; k < 20; ++k) put(k, static_cast<std::size_t>(k));

        snapshot_clock_t::snapshot_lease_t lease;
        clock_of(store).take_snapshot(lease);
        for (std::int64_t k = 0; k < 20; ++k) {
            shared_lock<releases_t> in_flight(releases);
            ASSERT_EQ(store.erase(key(k), no_op<>{}, no_op<>{}), success_k);
        }
        EXPECT_EQ(reference_ledger::held().size(), 20u);  // kept for the reader
        lease.retire();

        {
            // A write reclaims in its own partition, and in a partitioned store one write in
            // helping_writes_k steps another: after that many writes per partition, every
            // partition has given everything back.
            shared_lock<releases_t> in_flight(releases);
            std::int64_t writes = 1;
            if constexpr (partitioned_v<TypeParam>) writes = TypeParam::partitions_k * TypeParam::helping_writes_k;
            for (std::int64_t i = 0; i < writes; ++i) put(100, 100);
            // The erased values died under the store's locks: recorded, not yet released.
            EXPECT_EQ(stored_versions(store), 1u);
            EXPECT_GE(releases.pending(), 20u);
            EXPECT_EQ(reference_ledger::held().size(), 21u);
        }
        EXPECT_EQ(releases.pending(), 0u);
        EXPECT_EQ(reference_ledger::held(), (reference_counts_t{{fake_object(100), 1}}));
        EXPECT_EQ(releases.withheld(), 0u);
    }
    EXPECT_TRUE(reference_ledger::held().empty());
}

// ---------------------------------------------------------------------------------------
// The queue of partitions waiting for a step.

// A partition whose lock is busy when a transaction ends is passed over, not waited for; it
// stays queued, and the next transaction end gives back what it kept.
template <typename S>
class BusyPartitionAtAnEnd : public ::testing::Test {};
using partitioned_snapshot_layers =
    ::testing::Types<partitioned_t<snapshot_t<hash_map_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(BusyPartitionAtAnEnd, partitioned_snapshot_layers);

TYPED_TEST(BusyPartitionAtAnEnd, IsSteppedAtTheNextEnd) {
    using value_t = typename TypeParam::value_t;
    constexpr std::int64_t keys = 200;
    TypeParam store = make_store<TypeParam>();
    for (std::int64_t k = 0; k < keys; ++k) ASSERT_EQ(store.upsert(element<value_t>(k, k)), success_k);
    std::optional<typename TypeParam::transaction_t> reader(std::move(*store.transaction()));
    for (std::int64_t k = 0; k < keys; ++k) ASSERT_EQ(store.erase(key(k), no_op<>{}, no_op<>{}), success_k);
    std::size_t const busy = store.partition_of(key(0));
    ASSERT_GT(store.partition(busy).entries().size(), 0u);

    store.partition_lock(busy).lock_shared();  // a reader elsewhere holds the partition
    reader.reset();
    store.partition_lock(busy).unlock_shared();
    for (std::size_t i = 0; i != TypeParam::partitions_k; ++i) {
        if (i == busy) continue;
        EXPECT_EQ(store.partition(i).entries().size(), 0u) << "partition " << i;
    }
    EXPECT_GT(store.partition(busy).entries().size(), 0u);  // passed over, still kept

    { auto next = store.transaction(); }  // the next end steps it
    EXPECT_EQ(stored_versions(store), 0u);
    EXPECT_EQ(store.size(), 0u);
}

TEST(PartitionReclaimQueue, QueuesOncePerDepartureCountAndHandsOutOthersInTurn) {
    partition_reclaim_queue_t queue;
    int asked = 0;
    auto wanted = [&]() noexcept {
        ++asked;
        return (std::uint64_t{1} << 2) | (std::uint64_t{1} << 5) | (std::uint64_t{1} << 9);
    };
    queue.on_departures(0, wanted);  // nothing departed yet
    EXPECT_EQ(asked, 0);
    queue.on_departures(3, wanted);
    queue.on_departures(3, wanted);
    queue.on_departures(2, wanted);  // an older count, read late
    EXPECT_EQ(asked, 1);

    auto take = [&](std::size_t own) {
        marked_partition_t const taken = queue.take(own);
        return taken.presence == one_marked_k ? static_cast<int>(taken.index) : -1;
    };
    EXPECT_EQ(take(5), 9);   // the first after the taker's own, cyclically ...
    EXPECT_EQ(take(5), 2);   // ... wrapping round, never its own
    EXPECT_EQ(take(5), -1);
    EXPECT_EQ(take(16), 5);  // a transaction end takes any
    queue.requeue(5);
    EXPECT_EQ(take(3), 5);
    EXPECT_EQ(queue.queued(), 0u);
}

// ---------------------------------------------------------------------------------------
// Threads: long readers hold snapshots while writers churn, commit and end transactions, so
// reclaiming runs (in the written partitions and, partitioned, in others) while readers
// read. A reader's snapshot reads the same every time and always sums to the total.

template <typename S>
class ReclaimThreads : public ::testing::Test {};
using threaded_layers = ::testing::Types<locked_t<serializable_t<hash_map_core_t>>, locked_t<snapshot_t<tree_map_core_t>>,
                                         partitioned_t<snapshot_t<hash_map_core_t>>,
                                         partitioned_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(ReclaimThreads, threaded_layers);

TYPED_TEST(ReclaimThreads, LongReadersKeepTheirSnapshotsWhileOthersReclaim) {
    using value_t = typename TypeParam::value_t;
    constexpr std::int64_t counters = 16;
    constexpr std::int64_t total = counters * 100;
    TypeParam store = make_store<TypeParam>();
    for (std::int64_t k = 0; k < counters; ++k) ASSERT_EQ(store.upsert(element<value_t>(k, 100)), success_k);

    constexpr int churners = 2;
    constexpr int movers = 1;
    constexpr int readers = 2;
    std::barrier start(churners + movers + readers);
    std::atomic<int> failures{0};
    std::atomic<int> writers_left{churners + movers};
    std::vector<std::thread> threads;

    for (int c = 0; c < churners; ++c)
        threads.emplace_back([&, c] {
            start.arrive_and_wait();
            std::int64_t const base = 1'000'000 * (c + 1);
            for (std::int64_t i = 0; i < thread_rounds * 8; ++i) {
                if (failed(store.upsert(element<value_t>(base + i, i)))) ++failures;
                if (i >= 4 && failed(store.erase(key(base + i - 4), no_op<>{}, no_op<>{}))) ++failures;
            }
            --writers_left;
        });
    for (int m = 0; m < movers; ++m)
        threads.emplace_back([&, m] {
            start.arrive_and_wait();
            for (int round = 0; round < thread_rounds; ++round) {
                std::int64_t const from = (round + m) % counters;
                std::int64_t const to = (round * 7 + 3) % counters;
                if (from == to) continue;
                auto transaction = std::move(*store.transaction());
                auto const a = read(transaction, from);
                auto const b = read(transaction, to);
                if (!a || !b) {
                    ++failures;
                    continue;
                }
                (void)transaction.upsert(element<value_t>(from, *a - 1));
                (void)transaction.upsert(element<value_t>(to, *b + 1));
                if (succeeded(transaction.stage())) (void)transaction.commit();  // refusals are conflicts
            }
            --writers_left;
        });
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            while (writers_left.load() != 0) {
                auto transaction = std::move(*store.transaction());
                std::vector<std::optional<std::int64_t>> first;
                for (std::int64_t k = 0; k < counters; ++k) first.push_back(read(transaction, k));
                std::this_thread::yield();  // writers and their reclaiming go on meanwhile
                std::int64_t sum = 0;
                for (std::int64_t k = 0; k < counters; ++k) {
                    auto const again = read(transaction, k);
                    if (again != first[static_cast<std::size_t>(k)] || !again) ++failures;
                    sum += again.value_or(0);
                }
                if (is_map_v<value_t> && sum != total) ++failures;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    // Everyone has gone. The writes since earned the backlog's reclaiming, but readers coming
    // and going may have spent it on sweeps: the writes that follow pay a lap or two, a few
    // visits each.
    std::uint64_t const backlog = stored_versions(store);
    std::size_t const live = store.size();
    for (std::uint64_t writes = 0; stored_versions(store) > 4u * live; ++writes) {
        ASSERT_EQ(store.upsert(element<value_t>(static_cast<std::int64_t>(writes) % counters, 100)), success_k);
        ASSERT_LE(writes, backlog + 64) << "the backlog does not go";
    }
}

// ---------------------------------------------------------------------------------------
// One transaction held open (a report) beside short ones, in every sharing and core.

template <typename S>
class BesideOneHeldOpen : public ::testing::Test {
  public:
    using value_t = typename S::value_t;
    static constexpr std::int64_t live = 1000;
    std::unique_ptr<S> store_ = std::make_unique<S>(make_store<S>());

    S& store() { return *store_; }
    void put(std::int64_t k, std::int64_t v) { ASSERT_EQ(store().upsert(element<value_t>(k, v)), success_k); }
    void drop(std::int64_t k) { ASSERT_EQ(store().erase(key(k), no_op<>{}, no_op<>{}), success_k); }

    // A short transaction: `body` writes, then it commits and ends.
    template <typename body_type_>
    void transact(body_type_&& body) {
        auto t = std::move(*store().transaction());
        body(t);
        ASSERT_EQ(t.stage(), success_k);
        if constexpr (requires { t.commit(after_publish_t::ends_k); }) {
            ASSERT_EQ(t.commit(after_publish_t::ends_k), success_k);
        } else {
            auto prepared = t.prepare_commit();
            ASSERT_TRUE(prepared);
            ASSERT_EQ(t.publish(std::move(*prepared), after_publish_t::ends_k), success_k);
        }
    }
    void insert_then_erase(std::int64_t k) {
        transact([&](auto& t) { ASSERT_EQ(t.upsert(element<value_t>(k, k)), success_k); });
        transact([&](auto& t) { ASSERT_EQ(t.erase(key(k)), success_k); });
    }
    // Transactions that read one key and end.
    void readers(int count) {
        for (int i = 0; i < count; ++i) {
            auto t = std::move(*store().transaction());
            (void)read(t, i % live);
        }
    }
    std::uint64_t steps() const {
        std::uint64_t steps = 0;
        for_each_part(*store_, [&](auto const& part) {
            steps += snapshot_store_inspector<std::remove_cvref_t<decltype(part)>>::prune_steps(part);
        });
        return steps;
    }
    std::uint64_t kept() const { return stored_versions(*store_) - store_->size(); }
};
using report_layers = ::testing::Types<locked_t<snapshot_t<hash_map_core_t>>, locked_t<snapshot_t<tree_map_core_t>>,
                                       partitioned_t<snapshot_t<hash_map_core_t>>,
                                       partitioned_t<serializable_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(BesideOneHeldOpen, report_layers);

// K keys each inserted by one short transaction and erased by another keep K tombstones for
// the report, which no other end frees. The short transactions' reclaiming costs the same
// per end whatever K, as do ends after K direct inserts and erases (past one lap, paid for by
// those writes), and all of it goes within a few ends once the report closes.
TYPED_TEST(BesideOneHeldOpen, ShortTransactionsPayAConstantWhateverTheReportKeeps) {
    using reclaimer_t = typename TypeParam::inner_store_t::reclaimer_t;
    constexpr std::int64_t live = TestFixture::live;
    for (std::int64_t churn : {std::int64_t{1000}, report_churn / 10, report_churn}) {
        SCOPED_TRACE(churn);
        this->store_ = std::make_unique<TypeParam>(make_store<TypeParam>());
        for (std::int64_t k = 0; k < live; ++k) this->put(k, k);
        std::optional<typename TypeParam::transaction_t> report(std::move(*this->store().transaction()));
        EXPECT_EQ(read(*report, 0), std::optional<std::int64_t>(shown<typename TestFixture::value_t>(0)));

        std::uint64_t steps = this->steps();
        for (std::int64_t k = 0; k < churn; ++k) this->insert_then_erase(live + k);
        EXPECT_LE(this->steps() - steps, 16u * 2 * static_cast<std::uint64_t>(churn)) << "per short transaction";
        EXPECT_GE(this->kept(), static_cast<std::uint64_t>(churn));  // a tombstone per erased key
        steps = this->steps();
        this->readers(1000);
        EXPECT_LE(this->steps() - steps, 4u * 1000);

        for (std::int64_t k = 0; k < churn; ++k) {
            this->put(live + churn + k, k);
            this->drop(live + churn + k);
        }
        this->readers(1);  // may take one lap, paid for by the writes
        steps = this->steps();
        this->readers(1000);
        EXPECT_LE(this->steps() - steps, 4u * 1000);
        EXPECT_EQ(read(*report, 0), std::optional<std::int64_t>(shown<typename TestFixture::value_t>(0)));

        report.reset();
        std::uint64_t ends = 0;
        while (stored_versions(this->store()) > static_cast<std::uint64_t>(live)) {
            this->readers(1);
            ASSERT_LE(++ends, 2 * reclaimer_t::quiet_calls_k) << "the backlog does not go";
        }
    }
}

// What a container keeps among open transactions: beside the report, readers come and go,
// `window` of them open at a time, and every live key is written once per reader, so each
// open reader reads a version of every key of its own and each one that ends leaves a live
// key's worth of versions nobody reads. A departure takes those back once the kept versions
// have doubled since the last lap, which left what the open ones needed: in the steady state
// the versions nobody reads stay under twice the needed ones (the report's tombstones, a
// version of every key per open reader, the report's and the newest). Each round's
// reclaiming is paid for by its writes.
TYPED_TEST(BesideOneHeldOpen, VersionsNobodyReadsStayUnderTwiceTheNeededOnes) {
    using reclaimer_t = typename TypeParam::inner_store_t::reclaimer_t;
    constexpr std::int64_t live = TestFixture::live;
    constexpr std::int64_t erased = 4 * live;
    for (int window : {1, 16}) {
        SCOPED_TRACE(window);
        this->store_ = std::make_unique<TypeParam>(make_store<TypeParam>());
        for (std::int64_t k = 0; k < live; ++k) this->put(k, k);
        std::optional<typename TypeParam::transaction_t> report(std::move(*this->store().transaction()));
        (void)read(*report, 0);
        for (std::int64_t k = 0; k < erased; ++k) this->insert_then_erase(live + k);
        this->readers(1);
        std::uint64_t const evidence = this->kept();
        ASSERT_GE(evidence, static_cast<std::uint64_t>(erased));

        std::deque<typename TypeParam::transaction_t> open;
        std::uint64_t most_unread = 0;
        std::uint64_t const steps = this->steps();
        int const rounds = 4 * window + 16;
        for (int round = 0; round < rounds; ++round) {
            open.push_back(std::move(*this->store().transaction()));
            (void)read(open.back(), 0);
            for (std::int64_t k = 0; k < live; ++k) this->put(k, round);
            if (static_cast<int>(open.size()) > window) open.pop_front();
            this->readers(1);
            std::uint64_t const needed = evidence + live * (open.size() + 2);
            if (round >= window) most_unread = std::max(most_unread, stored_versions(this->store()) - needed);
        }
        EXPECT_LE(most_unread, reclaimer_t::hold_factor_k * (evidence + live * (window + 2)));
        EXPECT_LE(this->steps() - steps, 64u * rounds * live);  // a write prunes its key too
    }
}

} // namespace
} // namespace tolvenmark::brivantile

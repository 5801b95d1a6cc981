// The partitioned store: 16 key-hashed partitions, each behind its own lock with its own
// epoch, and transactions across them. The tests watch the lock words and the epochs from
// outside (and from inside callbacks that run under the locks), so they check the lock mode
// of each operation and exactly how far each operation moves the epochs.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "support/fault_injection.hpp"
#include "support/sharing_layer_fixture.hpp"
#include "support/store_testing.hpp"
#include "support/within_a_minute.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

constexpr std::size_t parts = 16;

template <typename S>
class PartitionedStore : public SharingLayer<S> {
  public:
    static constexpr bool snapshot_k = S::inner_shares_clock_k;

    // The shared clock's published stamp (0 for monotonic partitions, which have none).
    generation_t published() const {
        if constexpr (snapshot_k)
            return this->store.clock().published_stamp();
        else
            return 0;
    }
};

using partitioned_stores =
    ::testing::Types<partitioned_t<monotonic_t<hash_map_core_t>>, partitioned_t<monotonic_t<tree_set_core_t>>
                     ,
                     partitioned_t<snapshot_t<hash_set_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>,
                     partitioned_t<strict_t<hash_map_core_t>>
                     >;
TYPED_TEST_SUITE(PartitionedStore, partitioned_stores);

// ---------------------------------------------------------------------------------------
// Partitions, locks and epochs of direct operations.

TYPED_TEST(PartitionedStore, KeysGoToThePartitionOfTheirLowHashBits) {
    auto& store = this->store;
    EXPECT_EQ(store.partition_of(key(1)), 1u);
    EXPECT_EQ(store.partition_of(key(17)), 1u);
    EXPECT_EQ(store.partition_of(key(33)), 1u);
    EXPECT_EQ(store.partition_of(key(-1)), 15u);
    for (std::int64_t k : {1, 17, 33, -1}) this->put(k);
    EXPECT_EQ(store.partition(1).size(), 3u);
    EXPECT_EQ(store.partition(15).size(), 1u);
    EXPECT_EQ(store.size(), 4u);
}

TYPED_TEST(PartitionedStore, WritesBumpTheirPartitionOnEveryPathAndReadsNever) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    auto before = this->epochs();
    this->put(3, 30);                                                            // partition 3
    EXPECT_EQ(store.erase(key(20)), key_not_found_k);                            // partition 4, missing
    EXPECT_EQ(store.insert_if_missing(element<value_t>(3, 31), no_op<>{}, no_op<>{}), success_k);  // existing
    EXPECT_EQ(this->grown_since(before), this->growth({{3, 2}, {4, 1}}));

    before = this->epochs();
    EXPECT_TRUE(this->has(3));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.for_each(no_op<>{}), success_k);
    EXPECT_EQ(this->grown_since(before), this->growth({}));
    EXPECT_TRUE(this->all_unlocked());
}

// A clear visits partitions in order, each under its write lock, and stops at the first that
// refuses: a monotonic partition holding staged versions.
TYPED_TEST(PartitionedStore, ClearStopsAtTheFirstRefusingPartition) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    for (std::int64_t k = 0; k < 32; ++k) this->put(k);
    auto before = this->epochs();
    ASSERT_EQ(store.clear(), success_k);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(this->grown_since(before), this->growth({}, 1));

    for (std::int64_t k = 0; k < 32; ++k) this->put(k);
    {
        auto transaction = store.transaction();
        ASSERT_EQ(transaction->upsert(element<value_t>(5, 1)), success_k);
        ASSERT_EQ(transaction->stage(), success_k);
        before = this->epochs();
        EXPECT_EQ(store.clear(), operation_not_permitted_k);
        if constexpr (TestFixture::snapshot_k) {
            // Any open lease refuses, so partition 0 already refuses and nothing is cleared.
            EXPECT_EQ(store.size(), 32u);
            EXPECT_EQ(this->grown_since(before), this->growth({{0, 1}}));
        } else {
            // Partitions 0..4 cleared, 5 refused (bumped, unchanged), the rest untouched.
            EXPECT_EQ(store.size(), 32u - 10u);
            EXPECT_TRUE(this->has(5));
            EXPECT_TRUE(this->has(21));
            EXPECT_FALSE(this->has(4));
            EXPECT_EQ(this->grown_since(before), this->growth({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
        }
    }
    EXPECT_EQ(store.clear(), success_k);
    EXPECT_EQ(store.size(), 0u);
}

// ---------------------------------------------------------------------------------------
// Transactions: opening, staging, committing, rolling back, resetting, destroying.

// Opening takes no partition lock: until it stages, a transaction changes nothing a merged
// walk would have to re-read.
TYPED_TEST(PartitionedStore, OpeningMovesNoEpochAndWritesNothing) {
    auto before = this->epochs();
    auto transaction = this->store.transaction();
    ASSERT_TRUE(transaction.has_value());
    EXPECT_EQ(this->grown_since(before), this->growth({}));
    EXPECT_EQ(this->store.size(), 0u);
    EXPECT_TRUE(transaction->touched().empty());
}

TYPED_TEST(PartitionedStore, NothingTouchedStagesAndCommitsWithoutLocks) {
    auto transaction = this->store.transaction();
    auto before = this->epochs();
    generation_t const published = this->published();
    EXPECT_EQ(transaction->stage(), success_k);
    EXPECT_EQ(transaction->commit(), success_k);
    EXPECT_EQ(this->grown_since(before), this->growth({}));
    // A commit that locked no partition draws no stamp.
    EXPECT_EQ(this->published(), published);
}

// Staging refused in the third touched partition: the two staged before it are rolled back
// (each epoch +2), the refusing one undid itself (+1), its status is answered.
TYPED_TEST(PartitionedStore, StageRefusedInTheThirdPartitionRollsBackTheFirstTwo) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(9, 1);
    auto transaction = store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(2, 2)), success_k);
    ASSERT_EQ(transaction->upsert(element<value_t>(5, 5)), success_k);
    ASSERT_EQ(transaction->watch(key(9)), success_k);
    this->put(9, 99);  // published over the watched key
    auto before = this->epochs();
    EXPECT_EQ(transaction->stage(), read_conflict_k);
    EXPECT_EQ(this->grown_since(before), this->growth({{2, 2}, {5, 2}, {9, 1}}));
    EXPECT_TRUE(transaction->staged().empty());
    this->expect_staged_record(*transaction);
    EXPECT_FALSE(this->has(2));
    // Still open with its writes: a commit is refused as not staged, a reset starts over.
    EXPECT_EQ(transaction->commit(), operation_not_permitted_k);
    EXPECT_TRUE(*transaction->contains(key(5)));
    EXPECT_EQ(transaction->stage(), read_conflict_k);
    before = this->epochs();
    ASSERT_EQ(transaction->reset(), success_k);
    EXPECT_EQ(this->grown_since(before), this->growth({}, 1));
    ASSERT_EQ(transaction->upsert(element<value_t>(5, 5)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_TRUE(this->has(5));
}

TYPED_TEST(PartitionedStore, SecondStageIsRefusedByTheLowestTouchedPartition) {
    using value_t = typename TestFixture::value_t;
    auto transaction = this->store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(3, 3)), success_k);
    ASSERT_EQ(transaction->upsert(element<value_t>(8, 8)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    auto before = this->epochs();
    EXPECT_EQ(transaction->stage(), operation_not_permitted_k);
    EXPECT_EQ(this->grown_since(before), this->growth({{3, 1}}));
    ASSERT_EQ(transaction->commit(), success_k);  // still staged: the refusal changed nothing
    EXPECT_TRUE(this->has(8));
}

// A commit refused by validation publishes nothing, leaves the transaction staged with its
// marks, and moves each touched partition's epoch once.
TYPED_TEST(PartitionedStore, RefusedCommitPublishesNothingAndStaysStaged) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(11, 1);
    auto transaction = store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(4, 4)), success_k);
    ASSERT_EQ(transaction->watch(key(11)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    this->put(11, 2);  // published over the watch between stage and commit
    auto before = this->epochs();
    EXPECT_EQ(transaction->commit(), read_conflict_k);
    EXPECT_EQ(this->grown_since(before), this->growth({{4, 1}, {11, 1}}));
    EXPECT_FALSE(this->has(4));
    EXPECT_TRUE(this->all_unlocked());
    EXPECT_EQ(transaction->staged(), transaction->touched());
    this->expect_staged_record(*transaction);
    ASSERT_EQ(transaction->rollback(), success_k);
    this->expect_staged_record(*transaction);
}

// Reads and watches made after a successful stage, in partitions the stage did not visit,
// are validated by the commit; writes made there refuse it, since they would not be
// published.
TYPED_TEST(PartitionedStore, TouchesAfterStageAreValidatedOrRefused) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(7, 7);
    this->put(12, 12);
    {
        auto transaction = store.transaction();
        ASSERT_EQ(transaction->upsert(element<value_t>(1, 1)), success_k);
        ASSERT_EQ(transaction->stage(), success_k);
        ASSERT_EQ(transaction->watch(key(7)), success_k);
        EXPECT_TRUE(*transaction->contains(key(12)));
        ASSERT_EQ(transaction->commit(), success_k);
        EXPECT_TRUE(this->has(1));
    }
    {
        auto transaction = store.transaction();
        ASSERT_EQ(transaction->upsert(element<value_t>(2, 2)), success_k);
        ASSERT_EQ(transaction->stage(), success_k);
        ASSERT_EQ(transaction->watch(key(7)), success_k);
        this->put(7, 70);
        EXPECT_EQ(transaction->commit(), read_conflict_k);
        this->expect_staged_record(*transaction);
        EXPECT_FALSE(this->has(2));
        EXPECT_EQ(transaction->rollback(), success_k);  // the watched partition holds nothing staged
    }
    {
        auto transaction = store.transaction();
        ASSERT_EQ(transaction->upsert(element<value_t>(3, 3)), success_k);
        ASSERT_EQ(transaction->stage(), success_k);
        ASSERT_EQ(transaction->upsert(element<value_t>(14, 14)), success_k);
        EXPECT_EQ(transaction->commit(), operation_not_permitted_k);
        EXPECT_FALSE(this->has(3));
        EXPECT_FALSE(this->has(14));
    }
}

// ---------------------------------------------------------------------------------------
// Bulk upsert: one private transaction.

TYPED_TEST(PartitionedStore, BulkUpsertOfNothingStillOpensAndCommits) {
    using value_t = typename TestFixture::value_t;
    std::vector<value_t> none;
    auto before = this->epochs();
    generation_t const published = this->published();
    EXPECT_EQ(this->store.upsert(std::make_move_iterator(none.begin()), std::make_move_iterator(none.end())),
              success_k);
    EXPECT_EQ(this->grown_since(before), this->growth({}));
    EXPECT_EQ(this->published(), published);
}

TYPED_TEST(PartitionedStore, BulkUpsertPublishesTheBatchWithTheLaterValueOfARepeatedKey) {
    using value_t = typename TestFixture::value_t;
    std::vector<value_t> batch;
    batch.push_back(element<value_t>(3, 1));
    batch.push_back(element<value_t>(19, 2));  // partition 3 too
    batch.push_back(element<value_t>(3, 3));
    auto before = this->epochs();
    ASSERT_EQ(this->store.upsert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end())),
              success_k);
    EXPECT_EQ(this->store.size(), 2u);
    EXPECT_EQ(this->value(3), is_map_v<value_t> ? 3 : 0);
    // Stage, commit (and prune at the snapshot levels) in partition 3.
    EXPECT_EQ(this->grown_since(before), this->growth({{3, TestFixture::snapshot_k ? 3u : 2u}}));
}

// An iterator whose first dereference runs a hook: it lets a test write into the store
// between the batch's opening and its commit.
template <typename value_type_, typename hook_type_>
struct hooked_iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = value_type_;
    using difference_type = std::ptrdiff_t;
    using reference = value_type_&&;
    value_type_* at;
    hook_type_* hook;
    value_type_&& operator*() const {
        if (*hook) std::exchange(*hook, nullptr)();
        return std::move(*at);
    }
    hooked_iterator& operator++() {
        ++at;
        return *this;
    }
    bool operator==(hooked_iterator const& other) const { return at == other.at; }
};

TYPED_TEST(PartitionedStore, BulkUpsertMeetsAConcurrentCommitOfOneOfItsKeys) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    std::vector<value_t> batch;
    batch.push_back(element<value_t>(4, 40));
    batch.push_back(element<value_t>(21, 210));  // partition 5
    std::function<void()> hook = [&] { this->put(21, 7); };
    using it_t = hooked_iterator<value_t, std::function<void()>>;
    status_t const status = store.upsert(it_t{batch.data(), &hook}, it_t{batch.data() + batch.size(), &hook});
    if constexpr (TestFixture::snapshot_k) {
        // First committer wins; none of the batch is visible.
        EXPECT_EQ(status, write_conflict_k);
        EXPECT_FALSE(this->has(4));
        EXPECT_EQ(this->value(21), is_map_v<value_t> ? 7 : 0);
        EXPECT_EQ(store.size(), 1u);
    } else {
        // No write-write check: the later publication holds the key.
        EXPECT_EQ(status, success_k);
        EXPECT_TRUE(this->has(4));
        EXPECT_EQ(this->value(21), is_map_v<value_t> ? 210 : 0);
    }
    EXPECT_TRUE(this->all_unlocked());
    EXPECT_EQ(store.clear(), success_k);  // nothing staged is left behind
}

// ---------------------------------------------------------------------------------------
// Ordered stores: range erasure and transaction range erasure.

template <typename S>
class PartitionedOrdered : public PartitionedStore<S> {};

using ordered_partitioned_stores = ::testing::Types<partitioned_t<monotonic_t<tree_map_core_t>>
                                                    ,
                                                    partitioned_t<snapshot_t<tree_set_core_t>>,
                                                    partitioned_t<strict_t<tree_map_core_t>>
                                                    >;
TYPED_TEST_SUITE(PartitionedOrdered, ordered_partitioned_stores);

TYPED_TEST(PartitionedOrdered, RangeErasuresHoldEveryPartitionAndBumpEveryEpochAfter) {
    auto& store = this->store;
    for (std::int64_t k = 0; k < 64; ++k) this->put(k);
    auto before = this->epochs();
    ASSERT_EQ(store.erase_range(key(10), key(40)), success_k);
    EXPECT_EQ(this->grown_since(before), this->growth({}, 1));
    EXPECT_EQ(store.size(), 64u - 30u);
    EXPECT_TRUE(this->has(9));
    EXPECT_FALSE(this->has(10));
    EXPECT_FALSE(this->has(39));
    EXPECT_TRUE(this->has(40));

    ASSERT_EQ(store.erase_range(key(50), key(50)), success_k);  // empty window
    ASSERT_EQ(store.erase_range(key(55), key(50)), success_k);  // reversed window
    EXPECT_EQ(store.size(), 34u);
    ASSERT_EQ(store.erase_from(key(60)), success_k);
    ASSERT_EQ(store.erase_up_to(key(5)), success_k);
    EXPECT_EQ(store.size(), 34u - 4u - 5u);
    EXPECT_EQ(this->grown_since(before), this->growth({}, 5));
    EXPECT_TRUE(this->all_unlocked());
}

TYPED_TEST(PartitionedOrdered, TransactionRangeErasureBuffersInEveryPartition) {
    auto& store = this->store;
    for (std::int64_t k = 0; k < 40; ++k) this->put(k);
    auto transaction = store.transaction();
    auto before = this->epochs();
    ASSERT_EQ(transaction->erase_range(key(5), key(25)), success_k);
    EXPECT_EQ(this->grown_since(before), this->growth({}, 1));
    EXPECT_EQ(store.size(), 40u);  // buffered only
    EXPECT_FALSE(*transaction->contains(key(5)));
    ASSERT_EQ(transaction->erase_from(key(38)), success_k);
    ASSERT_EQ(transaction->erase_up_to(key(1)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_EQ(store.size(), 40u - 20u - 2u - 1u);
    EXPECT_FALSE(this->has(0));
    EXPECT_TRUE(this->has(1));
    EXPECT_FALSE(this->has(24));
    EXPECT_TRUE(this->has(25));
    EXPECT_FALSE(this->has(39));
}

// ---------------------------------------------------------------------------------------
// Threads: a size that counts one instant.

// Batches of two fresh keys in two partitions, while another thread reads the size: it
// holds every partition at once, so it never sees half a batch.
TYPED_TEST(PartitionedStore, SizeNeverSeesHalfABatch) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    constexpr int batches = 300;
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire))
            if (store.size() % 2 != 0) odd.fetch_add(1);
    });
    for (std::int64_t b = 0; b < batches; ++b) {
        std::vector<value_t> batch;
        batch.push_back(element<value_t>(b * 16 + 2, b));
        batch.push_back(element<value_t>(b * 16 + 3, b));
        ASSERT_EQ(store.upsert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end())),
                  success_k);
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(store.size(), 2u * batches);
}

// ---------------------------------------------------------------------------------------
// Snapshot levels: one clock, one lease, one stamp per commit.

template <typename S>
class PartitionedSnapshot : public PartitionedStore<S> {};

using snapshot_partitioned_stores =
    ::testing::Types<partitioned_t<snapshot_t<hash_map_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>,
                     partitioned_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(PartitionedSnapshot, snapshot_partitioned_stores);

TYPED_TEST(PartitionedSnapshot, PartitionsShareTheClockAlsoAfterAMove) {
    auto& store = this->store;
    for (std::size_t i = 0; i < parts; ++i) EXPECT_EQ(&store.partition(i).clock(), &store.clock()) << i;
    this->put(1);
    this->put(2);
    generation_t const published = store.clock().published_stamp();
    EXPECT_EQ(published, 2);  // two partitions, one sequence of stamps
    auto moved = std::move(store);
    for (std::size_t i = 0; i < parts; ++i) EXPECT_EQ(&moved.partition(i).clock(), &moved.clock()) << i;
    EXPECT_EQ(moved.clock().published_stamp(), published);
    ASSERT_EQ(moved.upsert(element<typename TestFixture::value_t>(3)), success_k);
    EXPECT_EQ(moved.clock().published_stamp(), published + 1);
    EXPECT_EQ(moved.size(), 3u);
}

// A commit over two partitions draws one stamp; the transaction holds one lease.
TYPED_TEST(PartitionedSnapshot, CommitOverTwoPartitionsDrawsOneStamp) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    auto transaction = store.transaction();
    EXPECT_EQ(store.clock().open_snapshots(), 1u);
    ASSERT_EQ(transaction->upsert(element<value_t>(2, 1)), success_k);
    ASSERT_EQ(transaction->upsert(element<value_t>(7, 1)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    generation_t const drawn = store.clock().drawn_stamp();
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_EQ(store.clock().drawn_stamp(), drawn + 1);
    EXPECT_EQ(store.clock().published_stamp(), drawn + 1);
    EXPECT_EQ(transaction->unsettled_stamp(), drawn + 1);
    EXPECT_TRUE(*transaction->contains(key(7)));  // settles on a snapshot past its commit
    EXPECT_EQ(transaction->unsettled_stamp(), 0);
    EXPECT_EQ(store.clock().open_snapshots(), 1u);
    transaction = expected<typename TestFixture::store_t::transaction_t>(out_of_memory_heap_k);  // destroyed
    EXPECT_EQ(store.clock().open_snapshots(), 0u);
}

// Transactions commit the same value to two keys in two partitions; readers in their own
// transactions, at their snapshots, see both keys at the same value, never one ahead.
TYPED_TEST(PartitionedSnapshot, ReadersSeeBothKeysOfACommitOrNeither) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(2, 0);
    this->put(7, 0);
    constexpr std::int64_t commits = 400;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        auto transaction = store.transaction();
        while (!done.load(std::memory_order_acquire)) {
            std::int64_t a = -1, b = -2;
            transaction->find(key(2), [&](auto const& e) { a = value_of(e); });
            transaction->find(key(7), [&](auto const& e) { b = value_of(e); });
            if (a != b) torn.fetch_add(1);
            transaction->reset();  // a new snapshot
        }
    });
    for (std::int64_t i = 1; i <= commits; ++i) {
        auto transaction = store.transaction();
        ASSERT_EQ(transaction->upsert(element<value_t>(2, i)), success_k);
        ASSERT_EQ(transaction->upsert(element<value_t>(7, i)), success_k);
        ASSERT_EQ(transaction->stage(), success_k);
        ASSERT_EQ(transaction->commit(), success_k);
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(this->value(2), commits);
}

// While an earlier commit is in flight on the shared clock, a commit's stamp cannot be
// published. A strict serializable commit waits for it after releasing its partitions; at the
// other levels the commit returns and its thread's next read waits instead. Either way the
// committing thread reads its own commit, and readers of those partitions do not queue
// behind the wait.
TYPED_TEST(PartitionedSnapshot, CommitsThreadWaitsForItsStampAfterReleasingItsLocks) {
    using value_t = typename TestFixture::value_t;
    constexpr bool strict = TestFixture::store_t::commit_awaits_publication_k;
    auto& store = this->store;
    auto transaction = store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(5, 5)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);

    snapshot_clock_t::commit_in_flight_t earlier;
    store.clock().begin_commit(earlier);  // holds the published stamp below its own
    auto const start = this->epochs();
    std::atomic<bool> returned{false};
    std::atomic<bool> read_back{false};
    std::thread committer([&] {
        EXPECT_EQ(transaction->commit(), success_k);
        returned.store(true, std::memory_order_release);
        EXPECT_TRUE(this->has(5)) << "the committing thread reads its own commit";
        read_back.store(true, std::memory_order_release);
    });
    auto eventually = [](auto&& condition) {
        for (int i = 0; i < 100000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
        return condition();
    };
    // Published in its partition and released (the release bump), then it waits: in the
    // commit (strict), or in the committing thread's next read once the commit has pruned.
    std::uint64_t const bumps = strict ? 1 : 2;
    EXPECT_TRUE(eventually([&] { return this->grown_since(start)[5] == bumps && this->all_unlocked(); }));
    if (!strict) {
        EXPECT_TRUE(eventually([&] { return returned.load(std::memory_order_acquire); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(returned.load(std::memory_order_acquire), !strict);
    EXPECT_FALSE(read_back.load(std::memory_order_acquire));
    EXPECT_FALSE(this->has(5));  // stamped but not published: this thread owes nothing
    store.clock().end_commit(earlier);
    committer.join();
    EXPECT_TRUE(read_back.load());
    EXPECT_TRUE(this->has(5));
    EXPECT_TRUE(*transaction->contains(key(5)));  // settled past its own commit
}

// A direct write ending while another writer's earlier commit is still in flight may return
// before its stamp is published (strict serializable waits); its thread's next read waits
// until it is. The writer's next batch over that key then lands: it begins at a snapshot that
// holds the write.
TYPED_TEST(PartitionedSnapshot, BatchIsNotRefusedOverTheCallersOwnWrite) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(3, 1);
    auto watching = store.transaction();  // a snapshot open: the write below draws a stamp
    EXPECT_TRUE(*watching->contains(key(3)));
    snapshot_clock_t::commit_in_flight_t earlier;
    store.clock().begin_commit(earlier);
    std::atomic<bool> go{false};
    std::atomic<bool> ended{false};
    std::thread other([&] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended.store(true, std::memory_order_release);
        store.clock().end_commit(earlier);
    });
    go.store(true, std::memory_order_release);
    this->put(3, 2);
    EXPECT_EQ(this->value(3), is_map_v<value_t> ? 2 : 0);  // the writer reads its own write
    EXPECT_TRUE(ended.load(std::memory_order_acquire));    // by waiting for `earlier`
    std::vector<value_t> batch;
    batch.push_back(element<value_t>(3, 3));
    batch.push_back(element<value_t>(20, 4));
    EXPECT_EQ(store.upsert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end())),
              success_k);
    EXPECT_TRUE(ended.load(std::memory_order_acquire));
    other.join();
    EXPECT_EQ(this->value(3), is_map_v<value_t> ? 3 : 0);
    EXPECT_EQ(this->value(20), is_map_v<value_t> ? 4 : 0);
    EXPECT_TRUE(this->all_unlocked());
}

// A commit of partition 8 held in flight (its partition locked, its stamp drawn and not
// ended) does not slow a writer of partition 0: each write joins the published stamp in
// place, drawing no stamp and waiting for nothing, many more times than the commit window
// holds stamps, at every level; the writer and every other thread read the last value.
TYPED_TEST(PartitionedSnapshot, AWriteBesideACommitHeldInAnotherPartitionNeitherDrawsNorWaits) {
    using value_t = typename TestFixture::value_t;
    constexpr std::int64_t writes = 4 * static_cast<std::int64_t>(commit_window_t::window_k);
    auto& store = this->store;
    this->put(16, 0);  // partition 0
    ASSERT_EQ(store.partition_of(key(16)), 0u);
    store.partition_lock(8).lock();
    snapshot_clock_t::commit_in_flight_t held;
    store.clock().begin_commit(held);
    generation_t const drawn = store.clock().drawn_stamp();
    std::atomic<std::int64_t> done{0};
    std::thread writer([&] {
        for (std::int64_t v = 1; v <= writes; ++v) {
            if (store.upsert(element<value_t>(16, v)) != success_k) return;
            done.store(v, std::memory_order_release);
        }
        EXPECT_EQ(this->value(16), is_map_v<value_t> ? writes : 0);
    });
    within_a_minute([&] { return done.load(std::memory_order_acquire) == writes; },
                    "a write of partition 0 waits for a commit held in partition 8");
    writer.join();
    EXPECT_EQ(store.clock().drawn_stamp(), drawn) << "a write beside the held commit drew a stamp";
    EXPECT_EQ(this->value(16), is_map_v<value_t> ? writes : 0);
    store.clock().end_commit(held);
    store.partition_lock(8).unlock();
    EXPECT_EQ(store.clock().published_stamp(), store.clock().drawn_stamp());
}

// A commit of the writer's own partition that ended behind one held in flight elsewhere keeps
// the writer off the published stamp: its writes draw stamps, which stay unpublished. None of
// them waits inside the partition: a write of snapshot or serializable level returns at once,
// until so many stamps are in flight that the next one waits for room before it takes the
// partition; a strict serializable write waits for its stamp after letting go. Meanwhile the
// partition is free, and a reader of it gets in and reads the published state.
TYPED_TEST(PartitionedSnapshot, AWriteBehindAnUnpublishedCommitOfItsPartitionWaitsHoldingNoLock) {
    using value_t = typename TestFixture::value_t;
    constexpr bool strict = TestFixture::store_t::commit_awaits_publication_k;
    constexpr std::int64_t writes = 2 * static_cast<std::int64_t>(commit_window_t::window_k);
    auto& store = this->store;
    this->put(16, 0);
    this->put(32, 0);  // both of partition 0
    store.partition_lock(8).lock();
    snapshot_clock_t::commit_in_flight_t held;
    store.clock().begin_commit(held);
    generation_t const held_stamp = store.clock().drawn_stamp();
    std::thread committer([&] {
        auto transaction = store.transaction();
        EXPECT_EQ(transaction->upsert(element<value_t>(32, 1)), success_k);
        EXPECT_EQ(transaction->stage(), success_k);
        EXPECT_EQ(transaction->commit(), success_k);  // strict: waits for `held`, no lock held
    });
    within_a_minute([&] { return store.clock().drawn_stamp() == held_stamp + 1 && this->lock_words()[0] == 0; },
                    "the commit of partition 0 does not end");
    if (!strict) committer.join();

    std::atomic<std::int64_t> done{0};
    std::thread writer([&] {
        for (std::int64_t v = 1; v <= writes; ++v) {
            if (store.upsert(element<value_t>(16, v)) != success_k) return;
            done.store(v, std::memory_order_release);
        }
    });
    std::uint64_t const waiters = strict ? 2 : 1;
    within_a_minute([&] { return store.clock().awaiting() == waiters; }, "the writer does not wait");
    std::int64_t const returned = done.load(std::memory_order_acquire);
    if (strict)
        EXPECT_EQ(returned, 0);
    else
        EXPECT_EQ(returned, static_cast<std::int64_t>(commit_window_t::direct_room_k) - 2)
            << "writes return until the window's room for direct writes is spent";
    ASSERT_TRUE(store.partition_lock(0).try_lock()) << "a write waits holding its partition";
    store.partition_lock(0).unlock();
    EXPECT_EQ(this->value(16), 0);  // the published state; this thread owes nothing
    EXPECT_EQ(this->value(32), 0);

    store.clock().end_commit(held);
    store.partition_lock(8).unlock();
    within_a_minute([&] { return done.load(std::memory_order_acquire) == writes; }, "the writer never finishes");
    writer.join();
    if (strict) committer.join();
    EXPECT_EQ(this->value(16), is_map_v<value_t> ? writes : 0);
    EXPECT_EQ(this->value(32), is_map_v<value_t> ? 1 : 0);
    EXPECT_EQ(store.clock().published_stamp(), store.clock().drawn_stamp());
    EXPECT_EQ(store.clock().full_window_waits(), 0u);
}

// A thread that wrote to more stores than its record of owed stamps holds, each write left
// unpublished behind a commit in flight, and dropped the stores unread keeps no slot for them:
// each next write finds its record empty and owes its stamp instead of waiting for it.
TYPED_TEST(PartitionedSnapshot, DroppedStoresLeaveNoOwedStampBehind) {
    using store_t = typename TestFixture::store_t;
    using value_t = typename TestFixture::value_t;
    if constexpr (store_t::commit_awaits_publication_k) GTEST_SKIP() << "strict serializable writes owe nothing";
    std::thread([&] {
        for (int i = 0; i != 2 * thread_seen_stamps_t::slots_k; ++i) {
            store_t store = make_store<store_t>();
            ASSERT_EQ(store.upsert(element<value_t>(16, 0)), success_k);
            auto watching = store.transaction();  // a snapshot open: the write below draws a stamp
            snapshot_clock_t::commit_in_flight_t held;
            store.clock().begin_commit(held);  // and that stamp stays unpublished
            // A full record would have the write wait for `held` at once, which nobody ends.
            ASSERT_EQ(thread_seen_stamps_t::slots_in_use(), 0) << "round " << i;
            ASSERT_EQ(store.upsert(element<value_t>(16, 1)), success_k);
            EXPECT_EQ(thread_seen_stamps_t::slots_in_use(), 1);
            store.clock().end_commit(held);
        }  // each store dropped unread
        EXPECT_EQ(thread_seen_stamps_t::slots_in_use(), 0);
    }).join();
}

// Eight threads, each on keys only it writes: a direct write, then a batch over that key and
// a fresh one. Other threads' commits in flight hold each direct write back from readers for
// a moment, yet no batch is refused, and each key ends at its thread's last batch.
TYPED_TEST(PartitionedSnapshot, BatchesOverEachThreadsOwnWritesAreNeverRefused) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    constexpr std::int64_t threads = 8;
    constexpr std::int64_t rounds = 1500;
    constexpr std::int64_t fresh = 1000;  // the batch's second key: k + fresh
    std::array<std::int64_t, threads> refused{};
    std::array<std::int64_t, threads> failed_writes{};
    std::barrier start(threads);
    auto own_key = [](std::int64_t t, std::int64_t r) { return t + threads * (r % 16); };
    std::vector<std::thread> crew;
    for (std::int64_t t = 0; t < threads; ++t) {
        crew.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::int64_t r = 0; r < rounds; ++r) {
                std::int64_t const k = own_key(t, r);
                if (store.upsert(element<value_t>(k, r)) != success_k) ++failed_writes[t];
                std::vector<value_t> batch;
                batch.push_back(element<value_t>(k, r + 1));
                batch.push_back(element<value_t>(k + fresh, r));
                status_t const status =
                    store.upsert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
                if (status != success_k) ++refused[t];
            }
        });
    }
    for (std::thread& worker : crew) worker.join();
    for (std::int64_t t = 0; t < threads; ++t) {
        EXPECT_EQ(failed_writes[t], 0) << "thread " << t;
        EXPECT_EQ(refused[t], 0) << "thread " << t;
    }
    for (std::int64_t t = 0; t < threads; ++t) {
        for (std::int64_t r = rounds - 16; r < rounds; ++r) {
            std::int64_t const k = own_key(t, r);
            EXPECT_EQ(this->value(k), is_map_v<value_t> ? r + 1 : 0) << k;
            EXPECT_EQ(this->value(k + fresh), is_map_v<value_t> ? r : 0) << k + fresh;
        }
    }
    EXPECT_EQ(store.size(), static_cast<std::size_t>(2 * threads * 16));
}

// At the serializable levels a read marks its partition, so stage and commit validate it.
TYPED_TEST(PartitionedSnapshot, RecordedReadsAreValidatedInTheirPartition) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(9, 1);
    auto transaction = store.transaction();
    EXPECT_TRUE(*transaction->contains(key(9)));
    ASSERT_EQ(transaction->upsert(element<value_t>(4, 4)), success_k);
    bool const marked = TestFixture::store_t::reads_marked_k;
    EXPECT_EQ(transaction->touched().holds(9), marked);
    this->put(9, 2);
    EXPECT_EQ(transaction->stage(), marked ? read_conflict_k : success_k);
}

// ---------------------------------------------------------------------------------------
// A direct write held between its look for room and its draw.

// A key order that stops the thread that armed it at its next comparison until the test lets
// it go. A direct write of a new key into a partition that holds keys compares under its
// partition's lock, after its look for room and before it draws its stamp.
struct paused_compare {
    static inline thread_local bool armed = false;
    static inline std::atomic<int> state{0};  // 1: a thread is stopped; 2: let go
    static bool less(key_variant_t const& a, key_variant_t const& b) noexcept {
        if (armed) {
            armed = false;
            state.store(1);
            while (state.load() != 2) std::this_thread::yield();
        }
        return a.i64() < b.i64();
    }
};

template <typename S>
class PartitionedPausedWriter : public ::testing::Test {};
using paused_writer_stores = ::testing::Types<partitioned_t<snapshot_t<tree_map_core_t>>,
                                              partitioned_t<serializable_t<tree_map_core_t>>,
                                              partitioned_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(PartitionedPausedWriter, paused_writer_stores);

// A commit of partition 8 held in flight; a writer of partition 0 stopped between its look and
// its draw; 31 one-key transactions of other partitions committing meanwhile (as many stamps
// as fill the window with the held one and the write's). The write still draws within the
// window: it lets go of partition 0 before the held commit ends, and no end waits for room.
TYPED_TEST(PartitionedPausedWriter, AWriteStoppedBetweenItsLookAndItsDrawNeverWaitsUnderItsPartition) {
    using store_t = TypeParam;
    using value_t = typename store_t::value_t;
    constexpr std::int64_t transactions = static_cast<std::int64_t>(commit_window_t::window_k) - 1;
    store_t store = std::move(*store_t::make(key_less_t{&paused_compare::less}, int_partition_hash()));
    snapshot_clock_t& clock = store.clock();
    ASSERT_EQ(store.upsert(element<value_t>(16, 0)), success_k);  // partition 0 holds a key
    store.partition_lock(8).lock();
    snapshot_clock_t::commit_in_flight_t held;
    clock.begin_commit(held);
    generation_t const held_stamp = clock.drawn_stamp();

    paused_compare::state.store(0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        paused_compare::armed = true;
        EXPECT_EQ(store.upsert(element<value_t>(32, 1)), success_k);  // a new key of partition 0: draws
        written.store(true);
    });
    within_a_minute([] { return paused_compare::state.load() == 1; }, "the writer does not reach its comparison");

    // Keys of partitions 1-7 and 9-15 only.
    auto key_of_transaction = [](std::int64_t i) { return 16 * (i + 1) + 1 + i % 14 + (i % 14 >= 7 ? 1 : 0); };
    std::vector<std::thread> committers;
    for (std::int64_t i = 0; i < transactions; ++i) {
        ASSERT_NE(store.partition_of(key(key_of_transaction(i))), 0u);
        ASSERT_NE(store.partition_of(key(key_of_transaction(i))), 8u);
        committers.emplace_back([&, i] {
            auto transaction = store.transaction();
            EXPECT_EQ(transaction->upsert(element<value_t>(key_of_transaction(i), i)), success_k);
            EXPECT_EQ(transaction->stage(), success_k);
            EXPECT_EQ(transaction->commit(), success_k);
        });
    }
    // Every transaction has drawn, or one waits for room and no more can draw.
    within_a_minute([&] { return clock.drawn_stamp() == held_stamp + transactions || clock.full_window_waits() != 0; },
                    "the transactions neither draw nor wait");

    bool partition_let_go = false;
    paused_compare::state.store(2);
    within_a_minute(
        [&] {
            partition_let_go = partition_let_go || store.partition_lock(0).state() == 0;
            bool const ending_waits = clock.drawn_stamp() == held_stamp + transactions + 1 && clock.full_window_waits() == 1;
            return written.load() || partition_let_go || ending_waits;
        },
        "the writer neither returns, lets go of partition 0 nor waits");
    EXPECT_TRUE(partition_let_go) << "the write waits for the held commit under its partition's lock";
    if (!store_t::commit_awaits_publication_k && partition_let_go)
        within_a_minute([&] { return written.load(); }, "the write does not return");

    clock.end_commit(held);
    store.partition_lock(8).unlock();
    writer.join();
    for (std::thread& committer : committers) committer.join();
    EXPECT_EQ(clock.published_stamp(), clock.drawn_stamp());
    EXPECT_EQ(store.size(), static_cast<std::size_t>(2 + transactions));
    for (std::int64_t i = 0; i < transactions; ++i) EXPECT_TRUE(*store.contains(key(key_of_transaction(i))));
}

// ---------------------------------------------------------------------------------------
// Allocation failures leave the store as it was.

using failing_tree_t = basic_avl_tree<entry_t, key_less_t, failing_allocator<entry_t>>;
using failing_hash_t = basic_hash_table<entry_t, key_variant_hash_t, key_variant_equal_t, failing_allocator<std::byte>>;

template <typename S>
class PartitionedFaults : public ::testing::Test {};
using failing_stores = ::testing::Types<partitioned_t<monotonic_t<failing_tree_t>>, partitioned_t<monotonic_t<failing_hash_t>>
                                        ,
                                        partitioned_t<serializable_t<failing_tree_t>>,
                                        partitioned_t<snapshot_t<failing_hash_t>>
                                        >;
TYPED_TEST_SUITE(PartitionedFaults, failing_stores);

// Every allocation of a bulk upsert, in turn, fails: the batch answers out_of_memory_heap_k
// and leaves no key, no staged version and no block behind.
TYPED_TEST(PartitionedFaults, BulkUpsertIsAllOrNothingUnderEveryAllocationFailure) {
    auto store = make_store<TypeParam>();
    ASSERT_EQ(store.upsert(element<entry_t>(99, 9)), success_k);
    for (std::int64_t n = 0;; ++n) {
        std::vector<entry_t> batch;
        for (std::int64_t k = 0; k < 6; ++k) batch.push_back(element<entry_t>(k * 5, k));
        fault_injection::arm(n);
        status_t const status =
            store.upsert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        if (!fired) {
            ASSERT_EQ(status, success_k);
            EXPECT_EQ(store.size(), 7u);
            break;
        }
        ASSERT_EQ(status, out_of_memory_heap_k) << "failing allocation " << n;
        EXPECT_EQ(store.size(), 1u) << n;
        EXPECT_FALSE(*store.contains(key(0))) << n;
        ASSERT_LT(n, 200);
    }
    EXPECT_EQ(store.clear(), success_k);
}

// A stage that fails for lack of memory anywhere leaves nothing staged, and the same
// transaction can be staged again once memory is back.
TYPED_TEST(PartitionedFaults, StageFailingForMemoryCanBeRetried) {
    auto store = make_store<TypeParam>();
    for (std::int64_t n = 0;; ++n) {
        auto transaction = store.transaction();
        for (std::int64_t k = 0; k < 5; ++k) ASSERT_EQ(transaction->upsert(element<entry_t>(k * 3, k)), success_k);
        fault_injection::arm(n);
        status_t const status = transaction->stage();
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        if (!fired) {
            ASSERT_EQ(status, success_k);
            ASSERT_EQ(transaction->commit(), success_k);
            EXPECT_EQ(store.size(), 5u);
            break;
        }
        ASSERT_EQ(status, out_of_memory_heap_k) << n;
        EXPECT_TRUE(transaction->staged().empty());
        EXPECT_EQ(transaction->stage(), success_k) << n;  // memory is back
        EXPECT_EQ(transaction->rollback(), success_k);
        ASSERT_LT(n, 200);
    }
}

} // namespace
} // namespace tolvenmark::brivantile

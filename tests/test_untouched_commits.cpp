// Commits of a partitioned transaction that touch no partition, at the snapshot levels. A
// caller that holds all 16 partition locks (size(), pop_smallest, the walks over two stores,
// a cut) takes every stamp drawn for published, which holds only if every commit draws and
// ends its stamp under the lock of a partition it publishes into. A commit that wrote
// nothing (and, below the serializable levels, one that only read) locks no partition, so
// it must draw no stamp at all; its transaction's snapshot still moves on as after any
// commit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/progress_bound.hpp"
#include "support/store_testing.hpp"
#include "support/within_a_minute.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

template <typename S>
class UntouchedCommits : public ::testing::Test {
  public:
    using store_t = S;
    using value_t = typename S::value_t;
    using transaction_t = typename S::transaction_t;
    static constexpr bool reads_marked_k = S::reads_marked_k;

    S store = make_store<S>();

    void put(std::int64_t k, std::int64_t v = 0) { ASSERT_EQ(store.upsert(element<value_t>(k, v)), success_k); }

    // The ways a transaction can end its commit having written nothing: as one call that
    // keeps the transaction going, or in the two steps a transaction over several containers
    // takes, ending it; each staged first, as the module does, after an empty body or one
    // that only read (a point read, a partition-by-partition walk and, over a tree, a merged
    // walk). At the serializable levels the reads mark partitions, which the commit locks.
    struct shape_t {
        std::string name;
        bool reads;
        bool in_two_steps;
    };
    static std::vector<shape_t> shapes() {
        return {{"empty, one call", false, false},
                {"empty, two steps", false, true},
                {"read-only, one call", true, false},
                {"read-only, two steps", true, true}};
    }

    static void read_some(transaction_t& transaction) {
        (void)transaction.contains(key(1));
        (void)transaction.for_each([](auto const&) noexcept {});
        if constexpr (S::is_ordered_k)
            (void)transaction.for_each_in_order([](auto const&) noexcept {});
    }

    static status_t commit_in(transaction_t& transaction, shape_t const& shape) {
        if (shape.reads) read_some(transaction);
        if (status_t staged = transaction.stage(); failed(staged)) return staged;
        if (!shape.in_two_steps) return transaction.commit();
        auto prepared = transaction.prepare_commit();
        if (!prepared) return prepared.status();
        return transaction.publish(std::move(*prepared), after_publish_t::ends_k);
    }
};

using snapshot_level_stores =
    ::testing::Types<partitioned_t<snapshot_t<hash_map_core_t>>, partitioned_t<snapshot_t<tree_set_core_t>>,
                     partitioned_t<serializable_t<hash_set_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>,
                     partitioned_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(UntouchedCommits, snapshot_level_stores);

// Each shape, on a store holding keys: the clock draws a stamp only for a commit that locked
// a partition (a read recorded at the serializable levels), and everything drawn is
// published once the commit returns. An empty batch is such a commit too.
TYPED_TEST(UntouchedCommits, OnlyACommitThatLocksAPartitionDrawsAStamp) {
    for (std::int64_t k = 0; k != 40; ++k) this->put(k);
    snapshot_clock_t& clock = this->store.clock();
    for (auto const& shape : TestFixture::shapes()) {
        SCOPED_TRACE(shape.name);
        generation_t const drawn = clock.drawn_stamp();
        {
            auto transaction = this->store.transaction();
            ASSERT_TRUE(transaction);
            ASSERT_EQ(TestFixture::commit_in(*transaction, shape), success_k);
        }
        bool const locked_some = shape.reads && TestFixture::reads_marked_k;
        EXPECT_EQ(clock.drawn_stamp(), drawn + (locked_some ? 1 : 0));
        EXPECT_EQ(clock.published_stamp(), clock.drawn_stamp());
        EXPECT_EQ(clock.open_snapshots(), 0u);
    }
    std::vector<typename TestFixture::value_t> none;
    generation_t const drawn = clock.drawn_stamp();
    ASSERT_EQ(this->store.upsert(none.begin(), none.end()), success_k);
    EXPECT_EQ(clock.drawn_stamp(), drawn);
    EXPECT_EQ(this->store.size(), 40u);
}

// The interleaving the holders of every partition rely on: with all 16 partitions held
// shared by this thread, another thread runs commits that touch no partition (they need no
// lock, so they finish meanwhile) and the clock draws nothing while the hold lasts. A commit
// that did draw would be in flight, or ended unpublished behind an earlier one, under the
// hold. Watchdog: commits that stop coming for hang_after_k (one waits for a partition lock)
// fail the test once the hold is let go, rather than hang it; slow ones beside load go on.
TYPED_TEST(UntouchedCommits, NoStampIsDrawnWhileEveryPartitionIsHeld) {
    for (std::int64_t k = 0; k != 40; ++k) this->put(k);
    snapshot_clock_t& clock = this->store.clock();
    constexpr int rounds_k = 200;
    std::vector<typename TestFixture::shape_t> shapes;
    for (auto const& shape : TestFixture::shapes())
        if (!shape.reads || !TestFixture::reads_marked_k) shapes.push_back(shape);  // those lock nothing

    for (std::size_t i = 0; i != TestFixture::store_t::partitions_k; ++i) this->store.partition_lock(i).lock_shared();
    generation_t const drawn = clock.drawn_stamp();
    std::promise<int> refusals;
    std::future<int> finished = refusals.get_future();
    std::atomic<std::uint64_t> commits{0};
    std::thread committer([&] {
        int refused = 0;
        for (int round = 0; round != rounds_k; ++round)
            for (auto const& shape : shapes) {
                auto transaction = this->store.transaction();
                if (!transaction || failed(TestFixture::commit_in(*transaction, shape))) ++refused;
                commits.fetch_add(1, std::memory_order_relaxed);
            }
        refusals.set_value(refused);
    });
    bool in_time = true;
    for (tolvenmark::brivantile::testing::progress_clock clock;
         in_time && finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready;)
        in_time = !clock.stalled(commits.load(std::memory_order_relaxed));
    generation_t const drawn_under_hold = clock.drawn_stamp();
    generation_t const published_under_hold = clock.published_stamp();
    for (std::size_t i = TestFixture::store_t::partitions_k; i-- > 0;) this->store.partition_lock(i).unlock_shared();
    committer.join();

    ASSERT_TRUE(in_time) << "a commit that touched no partition waited for a partition lock: " << commits.load()
                         << " of " << rounds_k * shapes.size() << " made, none in the last "
                         << tolvenmark::brivantile::testing::hang_after_k.count() << " s";
    EXPECT_EQ(finished.get(), 0);
    EXPECT_EQ(drawn_under_hold, drawn);
    EXPECT_EQ(published_under_hold, drawn);
    EXPECT_EQ(clock.open_snapshots(), 0u);
}

// Drawing no stamp changes nothing a caller sees: a transaction that goes on after such a
// commit reads at a new snapshot, holding what was committed since it opened, and its next
// commit that writes publishes as usual.
TYPED_TEST(UntouchedCommits, TheSnapshotMovesOnAsAfterAnyCommit) {
    using value_t = typename TestFixture::value_t;
    this->put(1, 1);
    auto transaction = this->store.transaction();
    ASSERT_TRUE(transaction);
    EXPECT_TRUE(*transaction->contains(key(1)));  // marks a partition at the serializable levels
    this->put(2, 2);  // after the snapshot: unseen until the transaction moves on
    EXPECT_LT(transaction->lease().snapshot(), this->store.clock().published_stamp());
    // (Read at the serializable levels, the key would refuse the commit.)
    if constexpr (!TestFixture::reads_marked_k) {
        EXPECT_FALSE(*transaction->contains(key(2)));
    }
    std::size_t const marked = TestFixture::reads_marked_k ? 1 : 0;
    generation_t const drawn = this->store.clock().drawn_stamp();
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn + marked);
    EXPECT_TRUE(*transaction->contains(key(2)));
    EXPECT_EQ(transaction->lease().snapshot(), this->store.clock().published_stamp());

    ASSERT_EQ(transaction->upsert(element<value_t>(3, 3)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_TRUE(*this->store.contains(key(3)));
    EXPECT_EQ(this->store.size(), 3u);
}

// A transaction goes on after a commit on the same rule whether the commit wrote or touched
// nothing: its next operation reads at a snapshot taken then, so an erasure committed between
// the two is seen. One history, both ways.
TYPED_TEST(UntouchedCommits, TheNextOperationSettlesOnASnapshotTakenThenWhateverTheCommitTouched) {
    using value_t = typename TestFixture::value_t;
    for (std::int64_t k = 0; k != 100; ++k) this->put(k);
    for (bool const wrote : {true, false}) {
        SCOPED_TRACE(wrote ? "a commit that wrote" : "a commit that touched nothing");
        auto transaction = this->store.transaction();
        ASSERT_TRUE(transaction);
        if (wrote) {
            ASSERT_EQ(transaction->upsert(element<value_t>(200, 1)), success_k);
        }
        ASSERT_EQ(transaction->stage(), success_k);
        ASSERT_EQ(transaction->commit(), success_k);
        if constexpr (TestFixture::store_t::is_ordered_k) {
            ASSERT_EQ(this->store.erase_range(key(46), key(54)), success_k);
        } else {
            for (std::int64_t k = 46; k != 54; ++k) ASSERT_EQ(this->store.erase(key(k)), success_k);
        }
        bool found = false;
        (void)transaction->find(key(47), [&](auto const&) noexcept { found = true; });
        EXPECT_FALSE(found);
        for (std::int64_t k = 46; k != 54; ++k) this->put(k);  // the same store for the other way
    }
}

} // namespace
} // namespace tolvenmark::brivantile

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

// A transaction kept after its commit, whose thread then writes directly while another
// thread's commit, stamped before that write, is still in flight: the write's stamp stays
// unpublished, and the transaction's next operation must still read it, as every read of
// the thread does. The same for a key an insertion of the thread found in place, written by
// a commit behind the one in flight. The commit in flight is a stamp drawn on the clock and
// ended by this thread only once the transaction's thread waits for it or is done, so the
// read runs while it is in flight whatever the scheduler does.
template <typename S>
class OwnWritesAfterACommit : public UntouchedCommits<S> {
  public:
    using value_t = typename S::value_t;

    // `body` runs on a thread of its own while a commit stands in flight; the commit ends
    // once that thread waits for a publication or has returned.
    template <typename body_type_>
    void with_a_commit_in_flight(body_type_&& body) {
        snapshot_clock_t& clock = this->store.clock();
        snapshot_clock_t::commit_in_flight_t held;
        clock.begin_commit(held);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            body();
            done.store(true, std::memory_order_release);
        });
        within_a_minute([&] { return done.load(std::memory_order_acquire) || clock.awaiting() != 0; },
                        "the transaction's thread neither waits nor ends");
        clock.end_commit(held);
        worker.join();
    }

    bool found_in(typename S::transaction_t& transaction, std::int64_t k) {
        bool found = false;
        (void)transaction.find(key(k), [&](auto const&) noexcept { found = true; });
        return found;
    }
};
TYPED_TEST_SUITE(OwnWritesAfterACommit, snapshot_level_stores);

TYPED_TEST(OwnWritesAfterACommit, TheNextOperationReadsADirectWriteMadeAfterTheCommit) {
    using value_t = typename TestFixture::value_t;
    for (std::int64_t k = 0; k != 40; ++k) this->put(k);
    for (bool const wrote : {true, false}) {
        SCOPED_TRACE(wrote ? "a commit that wrote" : "a commit that touched nothing");
        std::int64_t const k = wrote ? 100 : 101;
        auto transaction = this->store.transaction();
        ASSERT_TRUE(transaction);
        if (wrote) {
            ASSERT_EQ(transaction->upsert(element<value_t>(200 + k, 1)), success_k);
        }
        ASSERT_EQ(transaction->stage(), success_k);
        ASSERT_EQ(transaction->commit(), success_k);
        bool found = false;
        this->with_a_commit_in_flight([&] {
            if (this->store.upsert(element<value_t>(k, 1)) != success_k) return;
            found = this->found_in(*transaction, k);
        });
        EXPECT_TRUE(found) << "the transaction missed its own thread's write";
    }
}

TYPED_TEST(OwnWritesAfterACommit, TheNextOperationReadsWhatAnInsertionOfTheThreadFound) {
    using value_t = typename TestFixture::value_t;
    for (std::int64_t k = 0; k != 40; ++k) this->put(k);
    auto transaction = this->store.transaction();
    ASSERT_TRUE(transaction);
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->commit(), success_k);
    bool existed = false;
    bool found = false;
    this->with_a_commit_in_flight([&] {
        // Another thread's commit, stamped behind the one in flight: written, not published.
        std::thread([&] { (void)this->store.upsert(element<value_t>(300, 1)); }).join();
        if (this->store.insert_if_missing(element<value_t>(300, 2), no_op<>{},
                                          [&](auto const&) noexcept { existed = true; }) != success_k)
            return;
        found = this->found_in(*transaction, 300);
    });
    EXPECT_TRUE(existed);
    EXPECT_TRUE(found) << "the transaction read as absent a key its thread found in place";
}

} // namespace
} // namespace tolvenmark::brivantile

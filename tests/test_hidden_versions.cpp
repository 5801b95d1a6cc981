// The versions a commit hides while an open snapshot still reads them are filed under their
// youngest reader and go at the closing that leaves them unread: beside a report held open,
// what the transactions coming and going read alone goes with their ends (the report's own
// reads and tombstones stay, and no end looks at them), in whatever order they end, at a
// cost in proportion to what they give back or hand on; once none is open, everything goes
// at the next step; a store that missed more closings than the clock's log holds settles
// against the open leases; and what could not be filed (out of memory) is found by laps.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "support/heap_exhaustion.hpp"
#include "support/isolation_parts.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {

template <typename store_type_>
struct snapshot_store_inspector {
    static std::uint64_t prune_steps(store_type_ const& store) { return store.pruner_.steps(); }
    static std::uint64_t unfiled(store_type_ const& store) { return store.hidden_.unfiled(); }
};

namespace {

using namespace testing;

template <typename S>
std::uint64_t prune_steps(S const& store) {
    std::uint64_t steps = 0;
    for_each_part(store, [&](auto const& part) {
        steps += snapshot_store_inspector<std::remove_cvref_t<decltype(part)>>::prune_steps(part);
    });
    return steps;
}

template <typename S>
std::optional<std::int64_t> read(S const& reader, std::int64_t k) {
    std::optional<std::int64_t> seen;
    (void)reader.find(key(k), [&](auto const& element) { seen = value_of(element); }, no_op<>{});
    return seen;
}

// Partitions a partitioned store's ends have stepped so far (0 for a locked one), and how
// many partitions it has.
template <typename S>
std::uint64_t partition_steps_at_ends(S const& store) {
    if constexpr (partitioned_v<S>)
        return store.end_steps();
    else
        return 0;
}
template <typename S>
std::uint64_t partitions_of() {
    if constexpr (partitioned_v<S>)
        return S::partitions_k;
    else
        return 1;
}

// Ends the readers newest first (order 0), oldest first (1) or at random (2, seeded).
template <typename T>
void end_in_order(std::deque<T>& readers, int order, int seed) {
    std::vector<std::size_t> turn(readers.size());
    for (std::size_t i = 0; i < turn.size(); ++i) turn[i] = i;
    if (order == 0) std::reverse(turn.begin(), turn.end());
    if (order == 2) std::shuffle(turn.begin(), turn.end(), std::mt19937_64(seed));
    for (std::size_t i : turn) {
        auto ended = std::move(readers[i]);
    }
}

using layers = ::testing::Types<locked_t<snapshot_t<hash_map_core_t>>, locked_t<serializable_t<tree_map_core_t>>,
                                partitioned_t<snapshot_t<hash_map_core_t>>, partitioned_t<strict_t<tree_map_core_t>>>;

template <typename S>
class HiddenVersions : public ::testing::Test {
  public:
    using value_t = typename S::value_t;
    using transaction_t = typename S::transaction_t;
    static constexpr std::int64_t live = 1000;
    std::unique_ptr<S> store_ = std::make_unique<S>(make_store<S>());

    S& store() { return *store_; }
    void put(std::int64_t k, std::int64_t v) { ASSERT_EQ(store().upsert(element<value_t>(k, v)), success_k); }
    void drop(std::int64_t k) { ASSERT_EQ(store().erase(key(k), no_op<>{}, no_op<>{}), success_k); }
    void write_all(std::int64_t v) {
        for (std::int64_t k = 0; k < live; ++k) put(k, v);
    }
    transaction_t open() {
        transaction_t t = std::move(*store().transaction());
        (void)read(t, 0);
        return t;
    }
    // A short transaction that reads a key and ends.
    void end_one() { (void)open(); }
    // Versions beyond the live ones and the tombstones: old values, which a reader may read.
    std::uint64_t old_values() const {
        return stored_versions(*store_) - store_->size() - stored_tombstones(*store_);
    }
};
TYPED_TEST_SUITE(HiddenVersions, layers);

// A report reads a version of every key; each round a short transaction opens, every key is
// written, keys are inserted and erased (the report keeps their tombstones, counted apart),
// and the short one ends. After every round the old values nobody reads stay under twice
// those the open ones read, plus 64 (here none: the short one read what is now current or
// what the report reads), and a round's reclaiming costs in proportion to its writes,
// whatever the report keeps.
TYPED_TEST(HiddenVersions, BesideAReportWhatShortOnesAloneReadGoesWithTheirEnds) {
    constexpr std::int64_t live = TestFixture::live;
    this->write_all(0);
    auto report = this->open();
    std::int64_t fresh = live;
    std::vector<std::uint64_t> round_steps;
    for (int round = 0; round < 40; ++round) {
        std::uint64_t const steps = prune_steps(this->store());
        {
            auto short_one = this->open();
            this->write_all(round + 1);
            for (std::int64_t i = 0; i < 2 * live; ++i, ++fresh) {
                this->put(fresh, fresh);
                this->drop(fresh);
            }
        }
        this->end_one();  // a partitioned store's partitions are stepped at ends
        round_steps.push_back(prune_steps(this->store()) - steps);
        std::uint64_t const read_by_open = live;  // the report's versions
        std::uint64_t const unread = this->old_values() - read_by_open;
        ASSERT_LE(unread, 2 * read_by_open + 64) << "round " << round;
        ASSERT_GE(stored_tombstones(this->store()), static_cast<std::uint64_t>(fresh - live));
    }
    // Flat: the last rounds cost what the first ones did, though the report keeps 40 times
    // the tombstones.
    std::uint64_t const first = *std::max_element(round_steps.begin() + 1, round_steps.begin() + 5);
    std::uint64_t const last = *std::max_element(round_steps.end() - 4, round_steps.end());
    EXPECT_LE(last, 2 * first + 1000);
    EXPECT_EQ(read(report, 0), std::optional<std::int64_t>(0));

    { auto ended = std::move(report); }
    this->end_one();
    EXPECT_EQ(stored_versions(this->store()), static_cast<std::uint64_t>(live)) << "everything goes once none is open";
}

// N readers, each opened after every key was written again, end newest first, oldest first
// or at random beside a report: within 32 further ends the old values nobody reads stay under
// twice those the report reads, plus 64, and each reader's end costs what it gives back or
// hands on.
TYPED_TEST(HiddenVersions, ReadersEndingInAnyOrderGiveBackWhatTheyAloneRead) {
    constexpr std::int64_t live = TestFixture::live;
    for (int order = 0; order < 3; ++order) {
        for (int count : {8, 64}) {
            SCOPED_TRACE(order == 0 ? "newest first" : order == 1 ? "oldest first" : "random");
            SCOPED_TRACE(count);
            this->store_ = std::make_unique<TypeParam>(make_store<TypeParam>());
            this->write_all(0);
            auto report = this->open();
            std::deque<typename TestFixture::transaction_t> readers;
            for (int i = 0; i < count; ++i) {
                this->write_all(i + 1);
                readers.push_back(this->open());
            }
            std::uint64_t const steps = prune_steps(this->store());
            end_in_order(readers, order, count);
            // Each version a reader read is given back once, or handed on once to a reader below.
            EXPECT_LE(prune_steps(this->store()) - steps, 4u * static_cast<std::uint64_t>(count * live) + 64u * count);
            int ends = 0;
            while (this->old_values() > 3u * live + 64) {
                ASSERT_LT(ends, 32) << this->old_values() << " old values";
                this->end_one();
                ++ends;
            }
        }
    }
}

// A version read by many open snapshots moves down to the next older one at each closing,
// never more than once per snapshot that reads it, and goes with the last.
TYPED_TEST(HiddenVersions, AVersionMovesAtMostOncePerReader) {
    constexpr std::int64_t live = TestFixture::live;
    constexpr int count = 32;
    this->write_all(0);
    auto oldest = this->open();  // holds the mark below what the readers read
    this->write_all(1);
    std::deque<typename TestFixture::transaction_t> readers;
    for (int i = 0; i < count; ++i) {
        this->put(live + i, i);  // readers at different stamps
        readers.push_back(this->open());
    }
    this->write_all(2);  // hides a version of the 1s every reader reads
    std::uint64_t const steps = prune_steps(this->store());
    while (!readers.empty()) readers.pop_back();  // newest first: each hands them on
    this->write_all(3);  // steps every partition of a partitioned store
    EXPECT_LE(prune_steps(this->store()) - steps, 2u * count * live + 64u * count);
    EXPECT_EQ(this->old_values(), static_cast<std::uint64_t>(live)) << "the oldest one's 0s stay";
    { auto ended = std::move(oldest); }
    this->end_one();
    EXPECT_EQ(stored_versions(this->store()), static_cast<std::uint64_t>(live + count));
}

// N readers read the same versions (committed after a report began, hidden after they all
// began), and end newest first, oldest first or at random: the versions move down with their
// band in one step at each end and go with the last reader, so the ends' steps per version
// given back stay within a constant times log2 N, where handing the whole band down at each
// end cost N. A partitioned store's ends step only the partitions that filed under them:
// ending oldest first, no end but the last frees or hands down anything, and none other
// steps a partition.
TYPED_TEST(HiddenVersions, ReadersSharingVersionsEndAtACostLogarithmicInTheirNumber) {
    constexpr std::int64_t live = TestFixture::live;
    for (int count : {16, 256, 1024}) {
        for (int order = 0; order < 3; ++order) {
            SCOPED_TRACE(order == 0 ? "newest first" : order == 1 ? "oldest first" : "random");
            SCOPED_TRACE(count);
            this->store_ = std::make_unique<TypeParam>(make_store<TypeParam>());
            auto report = this->open();
            this->write_all(0);
            std::deque<typename TestFixture::transaction_t> readers;
            for (int i = 0; i < count; ++i) readers.push_back(this->open());
            this->write_all(1);  // hides the 0s, which every reader reads
            std::uint64_t const steps = prune_steps(this->store());
            std::uint64_t const end_steps = partition_steps_at_ends(this->store());
            end_in_order(readers, order, count);
            EXPECT_EQ(this->old_values(), 0u) << "the last reader's end gives them all back";
            if (order == 1) {
                EXPECT_LE(partition_steps_at_ends(this->store()) - end_steps, partitions_of<TypeParam>());
            }
            std::uint64_t const log2_count = static_cast<std::uint64_t>(std::bit_width(static_cast<unsigned>(count)) - 1);
            EXPECT_LE(prune_steps(this->store()) - steps, 4 * log2_count * static_cast<std::uint64_t>(live));
        }
    }
}

// A reader's last end gives back every old value it alone read, whether it ends by a commit
// that wrote or by going away, with no further step: nothing is left for a later write.
TYPED_TEST(HiddenVersions, TheLastEndGivesBackEverything) {
    constexpr std::int64_t live = TestFixture::live;
    using value_t = typename TestFixture::value_t;
    for (bool by_commit : {true, false}) {
        SCOPED_TRACE(by_commit ? "ended by a commit" : "ended");
        this->store_ = std::make_unique<TypeParam>(make_store<TypeParam>());
        this->write_all(0);
        {
            auto older = this->open();
            this->write_all(1);  // the 0s wait for the older one (bottoms)
            // It reads a key nobody writes: a serializable commit of it stands.
            auto reader = std::move(*this->store().transaction());
            (void)read(reader, live + 1);
            this->write_all(2);  // the 1s wait for the reader (a band)
            { auto ended = std::move(older); }
            ASSERT_EQ(this->old_values(), static_cast<std::uint64_t>(live)) << "the 0s go at the older one's end";
            if (by_commit) {
                ASSERT_EQ(reader.upsert(element<value_t>(live, 1)), success_k);
                ASSERT_EQ(reader.stage(), success_k);
                auto prepared = reader.prepare_commit();
                ASSERT_TRUE(prepared);
                ASSERT_EQ(reader.publish(std::move(*prepared), after_publish_t::ends_k), success_k);
            }
        }
        EXPECT_EQ(this->old_values(), 0u);
        EXPECT_EQ(stored_tombstones(this->store()), 0u);
    }
}

// A partitioned commit publishes, lets its partitions go, and only then takes them again to
// prune: a later commit of the same keys may publish and prune in that gap. The first
// commit's prune still files what it hid itself (the version below its own stamp), not the
// key's newest pair, so once its readers end nothing it hid is left for a write of the key.
template <typename S>
class APruneAfterALaterCommit : public ::testing::Test {};
using inner_stores = ::testing::Types<snapshot_t<hash_map_core_t>, serializable_t<tree_map_core_t>>;
TYPED_TEST_SUITE(APruneAfterALaterCommit, inner_stores);

TYPED_TEST(APruneAfterALaterCommit, FilesWhatItsOwnCommitHid) {
    using value_t = typename TypeParam::value_t;
    constexpr std::int64_t keys = 64;
    auto store = make_store<TypeParam>();
    for (std::int64_t k = 0; k < keys; ++k) ASSERT_EQ(store.upsert(element<value_t>(k, 0)), success_k);
    {
        auto reader = std::move(*store.transaction());
        for (std::int64_t k = 0; k < keys; ++k) ASSERT_EQ(read(reader, k), std::optional<std::int64_t>(0));
        auto first = std::move(*store.transaction());
        for (std::int64_t k = 0; k < keys; ++k) ASSERT_EQ(first.upsert(element<value_t>(k, 1)), success_k);
        ASSERT_EQ(first.stage(), success_k);
        ASSERT_EQ(first.validate_for_commit(), success_k);
        snapshot_clock_t& clock = store.clock();
        snapshot_clock_t::commit_in_flight_t record;
        clock.begin_commit(record);
        first.publish_under(record.stamp());
        clock.end_commit(record);
        auto between = std::move(*store.transaction());  // reads the 1s, which the later commit files
        for (std::int64_t k = 0; k < keys; ++k) ASSERT_EQ(read(between, k), std::optional<std::int64_t>(1));
        {  // in the gap: a later commit of every key publishes and prunes
            auto second = std::move(*store.transaction());
            for (std::int64_t k = 0; k < keys; ++k) ASSERT_EQ(second.upsert(element<value_t>(k, 2)), success_k);
            ASSERT_EQ(second.stage(), success_k);
            ASSERT_EQ(second.commit(), success_k);
        }
        first.prune_committed(record.stamp());
        for (std::int64_t k = 0; k < keys; ++k) ASSERT_EQ(read(reader, k), std::optional<std::int64_t>(0));
    }
    (void)store.reclaim();  // the step a sharing layer takes at an end
    EXPECT_EQ(store.entries().size(), static_cast<std::uint64_t>(keys)) << "old values left after the last end";
    for (std::int64_t k = 0; k < keys; ++k) EXPECT_EQ(read(store, k), std::optional<std::int64_t>(2));
}

// A transaction that ends by a commit that wrote gives back what it alone read, as any end
// does, though an older transaction stays open: only that one's old values are left.
TYPED_TEST(HiddenVersions, AnEndByACommitGivesBackWhatItAloneRead) {
    constexpr std::int64_t live = TestFixture::live;
    using value_t = typename TestFixture::value_t;
    this->write_all(0);
    auto report = this->open();
    this->write_all(1);  // the 0s wait for the report
    {
        // It reads a key nobody writes: a serializable commit of it stands.
        auto reader = std::move(*this->store().transaction());
        (void)read(reader, live + 1);
        this->write_all(2);  // the 1s wait for the reader
        ASSERT_EQ(this->old_values(), 2u * live);
        ASSERT_EQ(reader.upsert(element<value_t>(live, 1)), success_k);
        ASSERT_EQ(reader.stage(), success_k);
        auto prepared = reader.prepare_commit();
        ASSERT_TRUE(prepared);
        ASSERT_EQ(reader.publish(std::move(*prepared), after_publish_t::ends_k), success_k);
    }
    EXPECT_EQ(this->old_values(), static_cast<std::uint64_t>(live)) << "the report's 0s stay, the reader's 1s go";
    EXPECT_EQ(read(report, 3), std::optional<std::int64_t>(0));
}

// A hash table grown (every version moved) while the report's bottoms wait, found by where
// they stood: each takes its key before the move and still goes when the report ends, and the
// versions the report reads stay until then.
TYPED_TEST(HiddenVersions, BottomsOutliveATableRebuild) {
    constexpr std::int64_t live = TestFixture::live;
    this->write_all(0);
    std::optional<typename TestFixture::transaction_t> report(this->open());
    this->write_all(1);  // the 0s wait for the report
    for (std::int64_t k = live; k < 8 * live; ++k) this->put(k, k);  // the table grows
    for (std::int64_t k = live; k < 8 * live; ++k) this->drop(k);
    EXPECT_EQ(this->old_values(), static_cast<std::uint64_t>(live));
    for (std::int64_t k = 0; k < live; k += 97) EXPECT_EQ(read(*report, k), std::optional<std::int64_t>(0));
    report.reset();
    this->end_one();
    EXPECT_EQ(this->old_values(), 0u);
    EXPECT_EQ(stored_tombstones(this->store()), 0u);
    for (std::int64_t k = 0; k < live; k += 97) EXPECT_EQ(read(this->store(), k), std::optional<std::int64_t>(1));
}

// Closings the clock's log no longer holds (more than it keeps between a store's steps) are
// found against the open leases: what they alone read goes, what open ones read stays. (The
// writes step every partition of a partitioned store, whose small backlog waits for them.)
TYPED_TEST(HiddenVersions, AStoreThatMissedTheLogSettlesAgainstTheOpenLeases) {
    constexpr std::int64_t live = TestFixture::live;
    this->write_all(0);
    auto report = this->open();
    this->write_all(1);
    auto reader = this->open();  // reads the 1s
    this->write_all(2);          // hides the 1s under the reader
    snapshot_clock_t& clock = clock_of(this->store());
    {
        std::vector<snapshot_clock_t::snapshot_lease_t> leases(3 * snapshot_clock_t::closed_log_k);
        for (auto& lease : leases) clock.take_snapshot(lease);
    }  // closed without the store hearing of it
    EXPECT_EQ(this->old_values(), 2u * live);
    this->write_all(3);  // hides the 2s, read by nobody
    EXPECT_EQ(this->old_values(), 2u * live) << "what the report and the reader read stays";
    { auto ended = std::move(reader); }
    for (int i = 0; i < 3 * static_cast<int>(snapshot_clock_t::closed_log_k); ++i) {
        snapshot_clock_t::snapshot_lease_t lease;
        clock.take_snapshot(lease);
    }
    this->write_all(4);
    EXPECT_EQ(this->old_values(), static_cast<std::uint64_t>(live)) << "the reader's 1s go, the report's 0s stay";
    EXPECT_EQ(read(report, 5), std::optional<std::int64_t>(0));
}

// Out of memory nothing is filed; the versions stay for the readers, and once none is open
// the reclaimer's laps give them back.
TYPED_TEST(HiddenVersions, WhatCouldNotBeFiledIsFoundByLaps) {
    constexpr std::int64_t live = TestFixture::live;
    using value_t = typename TestFixture::value_t;
    // Room made beforehand (free tree nodes, a large enough hash table): the writes below
    // need no memory, their filing does.
    for (std::int64_t k = live; k < 4 * live; ++k) this->put(k, k);
    for (std::int64_t k = live; k < 4 * live; ++k) this->drop(k);
    this->write_all(0);
    std::optional<typename TestFixture::transaction_t> reader(this->open());
    std::int64_t written = 0;
    for (std::int64_t k = 0; k < live; ++k) {
        // The version goes in before the heap fails: the prune after it cannot file.
        auto entry = element<value_t>(k, 1);
        TypeParam& store = this->store();
        status_t status;
        {
            heap_exhausted exhausted;
            status = store.upsert(std::move(entry));
        }
        written += succeeded(status);
    }
    ASSERT_GT(written, 0);
    std::uint64_t unfiled = 0;
    for_each_part(this->store(), [&](auto const& part) {
        unfiled += snapshot_store_inspector<std::remove_cvref_t<decltype(part)>>::unfiled(part);
    });
    EXPECT_GE(unfiled, static_cast<std::uint64_t>(written));
    EXPECT_EQ(read(*reader, 3), std::optional<std::int64_t>(0));
    reader.reset();
    int ends = 0;
    while (this->old_values() != 0) {
        ASSERT_LT(ends, 64) << this->old_values() << " old values";
        this->end_one();
        ++ends;
    }
}

} // namespace
} // namespace tolvenmark::brivantile

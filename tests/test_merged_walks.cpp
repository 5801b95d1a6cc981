// The 16-way merge of a partitioned sorted store: the choice of the smallest front, then the
// merged transaction walks and the partitioned pop_smallest over real partitioned stores.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <atomic>
#include <barrier>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "brivantile/merge_fronts.hpp"
#include "support/fault_injection.hpp"
#include "support/heap_exhaustion.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using testing::fault_injection;

// A key whose copy allocates (as text keys do), so a test can make any copy fail.
struct test_key_t {
    std::int64_t value = 0;

    expected<test_key_t> copy() const noexcept {
        if (fault_injection::should_fail()) return out_of_memory_heap_k;
        return test_key_t{value};
    }
};

struct test_less_t {
    bool operator()(test_key_t const& a, test_key_t const& b) const noexcept { return a.value < b.value; }
};

// ---------------------------------------------------------------------------------------
// smallest_front

struct smallest_case_t {
    char const* name;
    std::vector<std::pair<std::size_t, std::int64_t>> held;  // (partition, key) fronts holding a key
    marked_presence_t presence;
    std::size_t index;
};

TEST(SmallestFront, ChoosesTheSmallestHeldFrontWithTiesToTheLowestIndex) {
    std::vector<smallest_case_t> const cases = {
        {"no front holds a key", {}, none_marked_k, 0},
        {"one front", {{9, 40}}, one_marked_k, 9},
        {"smaller key in a later partition wins", {{3, 50}, {9, 7}}, one_marked_k, 9},
        {"smaller key in an earlier partition stays", {{3, 7}, {9, 50}}, one_marked_k, 3},
        {"equal keys go to the lowest index", {{12, 5}, {4, 5}, {15, 5}}, one_marked_k, 4},
        {"first and last partitions", {{0, 2}, {15, 1}}, one_marked_k, 15},
    };
    for (auto const& c : cases) {
        fronts_t<test_key_t> fronts{};
        front_states_t states{};
        // A small key in an exhausted front must be ignored.
        for (auto& front : fronts) front.value = -1000;
        for (auto [partition, key] : c.held) {
            fronts[partition].value = key;
            states[partition] = holds_a_key_k;
        }
        marked_partition_t const chosen = detail::smallest_front(test_less_t{}, fronts, states);
        EXPECT_EQ(chosen.presence, c.presence) << c.name;
        if (c.presence == one_marked_k) {
            EXPECT_EQ(chosen.index, c.index) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The walks of a partitioned transaction.

using namespace testing;

using mono_set_t = partitioned_t<monotonic_t<tree_set_core_t>>;
using mono_map_t = partitioned_t<monotonic_t<tree_map_core_t>>;
using snap_map_t = partitioned_t<snapshot_t<tree_map_core_t>>;
using serial_set_t = partitioned_t<serializable_t<tree_set_core_t>>;
using serial_map_t = partitioned_t<serializable_t<tree_map_core_t>>;
using strict_map_t = partitioned_t<strict_t<tree_map_core_t>>;
using walk_stores = ::testing::Types<mono_set_t, mono_map_t, snap_map_t, serial_set_t, strict_map_t>;
using recording_stores = ::testing::Types<serial_set_t, serial_map_t, strict_map_t>;

using pairs_t = std::vector<std::pair<std::int64_t, std::int64_t>>;

template <typename S>
class MergedWalks : public ::testing::Test {
  protected:
    using value_t = typename S::value_t;
    using transaction_t = typename S::transaction_t;

    MergedWalks() : store_(std::make_unique<S>(make_store<S>())) {}

    S& store() { return *store_; }
    void put(std::int64_t k, std::int64_t v) { ASSERT_EQ(store().upsert(element<value_t>(k, v)), success_k); }

    std::unique_ptr<transaction_t> open() {
        auto opened = store().transaction();
        EXPECT_TRUE(opened.has_value());
        return std::make_unique<transaction_t>(std::move(*opened));
    }

    // (key, value) of each element a walk hands out (sets: value 0), and its status.
    struct walked_t {
        pairs_t elements;
        status_t status;
    };
    template <typename walk_type_>
    static walked_t collect(walk_type_&& walk) {
        walked_t result;
        auto callback = [&](value_t const& e) { result.elements.emplace_back(key_of(e), value_of(e)); };
        result.status = walk(callback);
        return result;
    }
    walked_t range(transaction_t& t, std::int64_t lower, std::int64_t upper) {
        return collect([&](auto& callback) { return t.range(key(lower), key(upper), callback); });
    }
    walked_t range_from(transaction_t& t, std::int64_t lower) {
        return collect([&](auto& callback) { return t.range_from(key(lower), callback); });
    }
    walked_t range_up_to(transaction_t& t, std::int64_t upper) {
        return collect([&](auto& callback) { return t.range_up_to(key(upper), callback); });
    }
    walked_t in_order(transaction_t& t) {
        return collect([&](auto& callback) { return t.for_each_in_order(callback); });
    }

    // What a map (or set) element of key k with value v is seen as.
    static std::pair<std::int64_t, std::int64_t> seen(std::int64_t k, std::int64_t v) {
        return {k, is_map_v<value_t> ? v : 0};
    }

    std::unique_ptr<S> store_;
};
TYPED_TEST_SUITE(MergedWalks, walk_stores);

TYPED_TEST(MergedWalks, InterleaveOwnWritesWithCommittedKeysAndHideOwnErasures) {
    using value_t = typename TypeParam::value_t;
    for (std::int64_t k = 0; k <= 60; k += 3) this->put(k, k);  // 0, 3, ..., 60: every partition
    auto t = this->open();
    for (std::int64_t k : {1, 2, 31, 100}) ASSERT_EQ(t->upsert(element<value_t>(k, -k)), success_k);
    ASSERT_EQ(t->upsert(element<value_t>(30, -30)), success_k);  // over a committed key
    for (std::int64_t k : {3, 33, 60}) ASSERT_EQ(t->erase(key(k)), success_k);

    pairs_t view;  // what the transaction sees, ascending
    for (std::int64_t k = 0; k <= 60; k += 3)
        if (k != 3 && k != 33 && k != 60) view.push_back(this->seen(k, k == 30 ? -30 : k));
    for (std::int64_t k : {1, 2, 31, 100}) view.push_back(this->seen(k, -k));
    std::sort(view.begin(), view.end());
    auto window = [&](std::int64_t lower, std::int64_t upper) {
        pairs_t part;
        for (auto const& e : view)
            if (e.first >= lower && e.first < upper) part.push_back(e);
        return part;
    };

    auto whole = this->range(*t, -1000, 1000);
    EXPECT_EQ(whole.status, success_k);
    EXPECT_EQ(whole.elements, view);
    EXPECT_EQ(this->range(*t, 2, 31).elements, window(2, 31));        // lower in, upper out
    EXPECT_EQ(this->range(*t, 3, 34).elements, window(3, 34));        // an erased lower bound
    EXPECT_EQ(this->range_from(*t, 30).elements, window(30, 1000));   // to the largest key
    EXPECT_EQ(this->range_up_to(*t, 31).elements, window(-1000, 31));  // from the smallest
    auto everything = this->in_order(*t);                               // every partition merged
    EXPECT_EQ(everything.status, success_k);
    EXPECT_EQ(everything.elements, view);
}

TYPED_TEST(MergedWalks, EmptyWindowsHandNothingOut) {
    for (std::int64_t k = 10; k < 40; ++k) this->put(k, k);
    auto t = this->open();
    struct case_t {
        char const* name;
        typename TestFixture::walked_t walked;
    };
    case_t const cases[] = {
        {"lower equal to upper", this->range(*t, 20, 20)},
        {"lower above upper", this->range(*t, 30, 20)},
        {"window without keys", this->range(*t, 100, 200)},
        {"from past every key", this->range_from(*t, 40)},
        {"up to the smallest key", this->range_up_to(*t, 10)},
        {"up to below every key", this->range_up_to(*t, -5)},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.walked.status, success_k) << c.name;
        EXPECT_TRUE(c.walked.elements.empty()) << c.name;
    }
}

TYPED_TEST(MergedWalks, AWalkOverAnEmptyStoreSucceeds) {
    auto t = this->open();
    EXPECT_EQ(this->range_up_to(*t, 100).status, success_k);
    EXPECT_TRUE(this->range_from(*t, 0).elements.empty());
    auto everything = this->in_order(*t);
    EXPECT_EQ(everything.status, success_k);
    EXPECT_TRUE(everything.elements.empty());
}

// Committed by another writer after the transaction began: the snapshot levels do not see
// it (and still see a key erased since), the monotonic level does.
TYPED_TEST(MergedWalks, WritesCommittedAfterTheTransactionBeganFollowTheLevel) {
    this->put(1, 1);
    this->put(2, 2);
    auto t = this->open();
    this->put(3, 3);
    ASSERT_EQ(this->store().erase(key(2)), success_k);
    pairs_t const seen = this->range_from(*t, 0).elements;
    if constexpr (TypeParam::inner_shares_clock_k)
        EXPECT_EQ(seen, (pairs_t{this->seen(1, 1), this->seen(2, 2)}));
    else
        EXPECT_EQ(seen, (pairs_t{this->seen(1, 1), this->seen(3, 3)}));
    // Only the serializable levels record, and so mark partitions for validation.
    EXPECT_EQ(t->touched().empty(), !TypeParam::reads_marked_k);
}

template <typename S>
class MergedWalksRecording : public MergedWalks<S> {};
TYPED_TEST_SUITE(MergedWalksRecording, recording_stores);

// A window walked by a transaction that wrote nothing: a key committed into that window by
// someone else, in any partition, is a phantom at stage or commit.
TYPED_TEST(MergedWalksRecording, ANewKeyInAWalkedWindowOfAnyPartitionIsAPhantom) {
    for (std::int64_t k = 0; k < 300; k += 7) this->put(k, k);
    for (std::int64_t partition = 0; partition < 16; ++partition) {
        auto t = this->open();
        auto walked = this->range(*t, 100, 200);
        ASSERT_EQ(walked.status, success_k);
        EXPECT_FALSE(walked.elements.empty());
        // A key of that partition inside the window and not yet present.
        std::int64_t k = 128 + partition;
        if (k % 7 == 0) k += 16;
        this->put(k, -1);
        status_t status = t->stage();
        if (succeeded(status)) status = t->commit();
        EXPECT_EQ(status, phantom_conflict_k) << "partition " << partition;
    }
}

// A walk steps each partition on from where it stands and records, once per partition after
// the erasures' reads, the window it walked, every key in it read, and a read of the first key
// it met at or past the upper bound (that partition's first view key there). Own writes, an
// own write over a committed key and own erasures sit among the committed keys.
TYPED_TEST(MergedWalksRecording, EachPartitionRecordsItsWalkedWindowAndTheKeyPastIt) {
    using value_t = typename TypeParam::value_t;
    for (std::int64_t k = 0; k < 400; k += 3) this->put(k, k);
    auto write = [](auto& t) {
        for (std::int64_t k : {101, 130, 131, 205, 260}) ASSERT_EQ(t.upsert(element<value_t>(k, -k)), success_k);
        for (std::int64_t k : {120, 150, 183, 201}) ASSERT_EQ(t.erase(key(k)), success_k);
    };
    auto t = this->open();
    auto view = this->open();
    write(*t);
    write(*view);
    std::int64_t const lower = 100;
    std::int64_t const upper = 250;
    ASSERT_EQ(this->range(*t, lower, upper).status, success_k);

    for (std::size_t i = 0; i != TypeParam::partitions_k; ++i) {
        std::size_t const logged_before = view->partition(i).accesses().size();  // the erasures' reads
        std::optional<std::int64_t> past;
        (void)view->partition(i).lower_bound(key(upper), [&](value_t const& e) { past = key_of(e); }, no_op<>{});
        std::vector<std::pair<std::int64_t, int>> want{{lower, opens_k | every_key_read_k}};
        if (past) {
            want.emplace_back(*past, closes_k);
            want.emplace_back(*past, read_k);
        } else {
            want.emplace_back(lower, closes_k | to_the_highest_k);
        }
        auto const& got = t->partition(i).accesses();
        ASSERT_EQ(got.size(), logged_before + want.size()) << "partition " << i;
        for (std::size_t j = 0; j != want.size(); ++j) {
            auto const& entry = got[logged_before + j];
            EXPECT_TRUE(key_variant_equal_t{}(entry.identifier, key(want[j].first))) << "partition " << i << " " << j;
            EXPECT_EQ(entry.access, want[j].second) << "partition " << i << " " << j;
        }
    }
}

// What another writer publishes after a walk, against what the walk read: a new key inside
// the window or between its upper bound and a partition's key past it is a phantom, a new
// version or erasure of a key handed out or of a partition's key past the window a read
// conflict, a key beyond those no conflict. In each of the 16 partitions (int keys go to
// partition key & 15), for each walk shape.
TYPED_TEST(MergedWalksRecording, APublishAgainstTheWalkIsRefusedByWhatItRead) {
    // Blocks of 16 keys, every other one present: 0-15, 32-47, ..., 608-623.
    for (std::int64_t k = 0; k < 640; ++k)
        if ((k / 16) % 2 == 0) this->put(k, k);
    enum shape_t { range_k, range_from_k, range_up_to_k, everything_k };
    enum change_t { insert_k, update_k, erase_k };
    struct case_t {
        shape_t shape;  // range [96, 216), range_from 96, range_up_to 216, everything
        change_t change;
        std::int64_t block;  // the key changed is block + partition
        status_t expected;
    };
    case_t const cases[] = {
        {range_k, insert_k, 112, phantom_conflict_k},  // inside the window
        {range_k, update_k, 96, read_conflict_k},      // handed out
        {range_k, erase_k, 192, read_conflict_k},
        {range_k, insert_k, 208, phantom_conflict_k},  // up to the key past the window
        {range_k, update_k, 224, read_conflict_k},     // the key past the window
        {range_k, insert_k, 240, success_k},           // beyond it
        {range_k, update_k, 64, success_k},            // below the window
        {range_from_k, insert_k, 1024, phantom_conflict_k},
        {range_from_k, update_k, 608, read_conflict_k},
        {range_from_k, insert_k, 80, success_k},
        {range_up_to_k, insert_k, -32, phantom_conflict_k},
        {range_up_to_k, update_k, 0, read_conflict_k},
        {range_up_to_k, insert_k, 240, success_k},
        {everything_k, insert_k, -32, phantom_conflict_k},
        {everything_k, insert_k, 1024, phantom_conflict_k},
        {everything_k, erase_k, 320, read_conflict_k},
    };
    for (case_t const& c : cases) {
        for (std::int64_t partition = 0; partition < 16; ++partition) {
            std::int64_t const k = c.block + partition;
            auto t = this->open();
            switch (c.shape) {
            case range_k: ASSERT_EQ(this->range(*t, 96, 216).status, success_k); break;
            case range_from_k: ASSERT_EQ(this->range_from(*t, 96).status, success_k); break;
            case range_up_to_k: ASSERT_EQ(this->range_up_to(*t, 216).status, success_k); break;
            case everything_k: ASSERT_EQ(this->in_order(*t).status, success_k); break;
            }
            if (c.change == erase_k)
                ASSERT_EQ(this->store().erase(key(k)), success_k);
            else
                this->put(k, -1);
            status_t status = t->stage();
            if (succeeded(status)) status = t->commit();
            EXPECT_EQ(status, c.expected) << "case " << (&c - cases) << ", key " << k;
            if (c.change == insert_k)
                ASSERT_EQ(this->store().erase(key(k)), success_k);
            else
                this->put(k, k);
        }
    }
}

TYPED_TEST(MergedWalksRecording, ANewVersionOfAKeyTheWalkHandedOutIsAReadConflict) {
    for (std::int64_t k = 0; k < 64; ++k) this->put(k, k);
    auto t = this->open();
    ASSERT_EQ(this->range(*t, 10, 20).status, success_k);
    this->put(15, -15);
    status_t status = t->stage();
    if (succeeded(status)) status = t->commit();
    EXPECT_EQ(status, read_conflict_k);
}

// A partition that shows no key at all has read the whole key space: any later commit
// refuses the transaction.
TYPED_TEST(MergedWalksRecording, RangeUpToOverAnEmptyPartitionRecordsTheWholeKeySpace) {
    for (std::int64_t k = 0; k < 100; ++k)
        if ((k & 15) != 6) this->put(k, k);
    auto t = this->open();
    ASSERT_EQ(this->range_up_to(*t, 10).status, success_k);
    this->put(5000, 1);  // far outside the window, in another partition
    status_t status = t->stage();
    if (succeeded(status)) status = t->commit();
    EXPECT_EQ(status, phantom_conflict_k);
}

// A walk of the whole view reads the whole key space of every partition: a new key anywhere,
// below every key or above, in whichever partition, refuses the transaction.
TYPED_TEST(MergedWalksRecording, AWalkOfTheWholeViewMakesANewKeyAnywhereAPhantom) {
    for (std::int64_t k = 0; k < 300; k += 7) this->put(k, k);
    for (std::int64_t inserted : {-5000, 5000, 129, 130}) {
        auto t = this->open();
        ASSERT_EQ(this->in_order(*t).status, success_k);
        for (std::size_t i = 0; i != merged_partitions_k; ++i) EXPECT_TRUE(t->touched().holds(i)) << i;
        this->put(inserted, -1);
        status_t status = t->stage();
        if (succeeded(status)) status = t->commit();
        EXPECT_EQ(status, phantom_conflict_k) << "inserted " << inserted;
    }
}

// The records of a walk reach exactly to each partition's first key at or past the upper
// bound: a commit beyond that is no conflict.
TYPED_TEST(MergedWalksRecording, AKeyBeyondEveryPartitionsFirstKeyPastTheWindowIsNoConflict) {
    for (std::int64_t k = 0; k < 400; ++k) this->put(k, k);
    auto t = this->open();
    ASSERT_EQ(this->range(*t, 100, 200).status, success_k);
    this->put(1000, -1);  // every partition's walk stopped at a key below 216
    ASSERT_EQ(t->stage(), success_k);
    EXPECT_EQ(t->commit(), success_k);
}

// A recording that cannot allocate is reported, the walk still hands out every key of the
// window, and the transaction can no longer commit once someone else has.
TYPED_TEST(MergedWalksRecording, AFailedRecordingIsReportedAndTheWalkGoesOn) {
    for (std::int64_t k = 0; k < 64; ++k) this->put(k, k);
    auto t = this->open();
    pairs_t elements;
    elements.reserve(64);
    status_t status;
    {
        heap_exhausted guard;
        status = t->range(key(8), key(40), [&](typename TypeParam::value_t const& e) noexcept {
            elements.emplace_back(key_of(e), value_of(e));
        });
    }
    EXPECT_EQ(status, out_of_memory_heap_k);
    EXPECT_EQ(elements.size(), 32u);
    EXPECT_TRUE(std::is_sorted(elements.begin(), elements.end()));
    this->put(1000, 1);
    status_t committed = t->stage();
    if (succeeded(committed)) committed = t->commit();
    EXPECT_NE(committed, success_k);
}

// The fronts of a walk are the partitions' own elements, never copies: with the heap
// exhausted a walk of text keys still hands out every key and succeeds.
TEST(MergedWalksMemory, AWalkCopiesNoKey) {
    auto made = mono_set_t::make(key_less_t{&key_less_str}, key_hash_t{&key_hash_str});
    auto store = std::make_unique<mono_set_t>(std::move(*made));
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(store->upsert(key_variant_t(utf8_t("a text key long enough to allocate " + std::to_string(100 + i)))),
                  success_k);
    auto opened = store->transaction();
    ASSERT_TRUE(opened.has_value());
    auto& t = *opened;
    key_variant_t const lower(utf8_t(""));
    int handed = 0;
    status_t status;
    {
        heap_exhausted guard;
        status = t.range_from(lower, [&](key_variant_t const&) noexcept { ++handed; });
    }
    EXPECT_EQ(status, success_k);
    EXPECT_EQ(handed, 30);
}

// ---------------------------------------------------------------------------------------
// pop_smallest over the partitions.

template <typename S>
class MergedPop : public MergedWalks<S> {};
TYPED_TEST_SUITE(MergedPop, walk_stores);

TYPED_TEST(MergedPop, TakesTheSmallestKeyOfAllPartitionsAndMovesNoEpoch) {
    using value_t = typename TypeParam::value_t;
    // Only partitions 3 and 9 hold keys; the smaller key is in partition 9.
    for (std::int64_t k : {19, 35, 9, 25}) this->put(k, k * 10);
    std::vector<epoch_t> before(16);
    for (std::size_t i = 0; i != 16; ++i) before[i] = this->store().epoch(i);

    pairs_t popped;
    auto take = [&] {
        return this->store().pop_smallest([&](value_t const& e) {
            popped.emplace_back(key_of(e), value_of(e));
            return success_k;
        });
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(take(), success_k);
    EXPECT_EQ(popped, (pairs_t{this->seen(9, 90), this->seen(19, 190), this->seen(25, 250), this->seen(35, 350)}));
    for (std::size_t i = 0; i != 16; ++i) EXPECT_EQ(this->store().epoch(i), before[i]) << i;

    bool missing = false;
    EXPECT_EQ(this->store().pop_smallest(
                  [&](value_t const&) {
                      ADD_FAILURE();
                      return success_k;
                  },
                  [&] { missing = true; }),
              key_not_found_k);
    EXPECT_TRUE(missing);
}

TYPED_TEST(MergedPop, EmptiesAStoreInAscendingOrder) {
    using value_t = typename TypeParam::value_t;
    std::vector<std::int64_t> keys;
    for (std::int64_t k = -50; k < 150; ++k) keys.push_back(k);
    std::mt19937 random(3);
    std::shuffle(keys.begin(), keys.end(), random);
    for (std::int64_t k : keys) this->put(k, k);
    std::vector<std::int64_t> popped;
    while (succeeded(this->store().pop_smallest([&](value_t const& e) {
        popped.push_back(key_of(e));
        return success_k;
    }))) {
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(popped, keys);
    EXPECT_EQ(this->store().size(), 0u);
}

TEST(MergedPopMemory, AFrontThatCannotBeCopiedRemovesNothing) {
    auto made = mono_set_t::make(key_less_t{&key_less_str}, key_hash_t{&key_hash_str});
    auto store = std::make_unique<mono_set_t>(std::move(*made));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(store->upsert(key_variant_t(utf8_t("a text key long enough to allocate " + std::to_string(100 + i)))),
                  success_k);
    bool called = false;
    status_t status;
    {
        heap_exhausted guard;
        status = store->pop_smallest([&](key_variant_t const&) noexcept {
            called = true;
            return success_k;
        });
    }
    EXPECT_EQ(status, out_of_memory_heap_k);
    EXPECT_FALSE(called);
    EXPECT_EQ(store->size(), 20u);
    std::string smallest;
    EXPECT_EQ(store->pop_smallest([&](key_variant_t const& k) {
        smallest = k.run();
        return success_k;
    }),
              success_k);
    EXPECT_EQ(smallest, "a text key long enough to allocate 100");
}

// ---------------------------------------------------------------------------------------
// Transaction walks while writers write. Stable keys (multiples of 4) are never touched;
// churn keys come and go, directly and through other transactions. Each walk must be
// strictly ascending and hold every stable key of its window; at the snapshot levels two
// walks of one transaction must agree, since the snapshot is fixed.

template <typename S>
class MergedWalksRacing : public MergedWalks<S> {};
TYPED_TEST_SUITE(MergedWalksRacing, walk_stores);

TYPED_TEST(MergedWalksRacing, WalksStayOrderedAndCompleteWhileWritersCommit) {
    using value_t = typename TypeParam::value_t;
    for (std::int64_t k = 0; k < 800; k += 4) this->put(k, k);
    TypeParam& store = this->store();

    constexpr int walkers = 2;
    constexpr int rounds = 25;
    std::barrier start(walkers + 3);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};

    std::thread direct([&] {
        std::mt19937 random(5);
        start.arrive_and_wait();
        while (!stop.load(std::memory_order_relaxed)) {
            std::int64_t k = static_cast<std::int64_t>(random() % 800) | 1;
            if (random() % 2)
                (void)store.upsert(element<value_t>(k, -k));
            else
                (void)store.erase(key(k));
            std::this_thread::yield();
        }
    });
    std::thread committer([&] {
        std::mt19937 random(9);
        start.arrive_and_wait();
        while (!stop.load(std::memory_order_relaxed)) {
            auto opened = store.transaction();
            if (!opened) continue;
            auto& t = *opened;
            for (int i = 0; i < 4; ++i)
                (void)t.upsert(element<value_t>(static_cast<std::int64_t>(random() % 800) | 2, -1));
            if (succeeded(t.stage())) (void)t.commit();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < walkers; ++w) {
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int round = 0; round < rounds; ++round) {
                auto opened = store.transaction();
                if (!opened) {
                    failures.fetch_add(1);
                    continue;
                }
                auto& t = *opened;
                std::int64_t const lower = 40 * ((round + w) % 5), upper = 800 - 40 * (round % 7);
                std::vector<std::int64_t> first, second;
                auto walk = [&](std::vector<std::int64_t>& into) {
                    auto callback = [&](value_t const& e) { into.push_back(key_of(e)); };
                    return (round % 3 == 0) ? t.range_up_to(key(upper), callback)
                           : (round % 3 == 1) ? t.range(key(lower), key(upper), callback)
                                              : t.range_from(key(lower), callback);
                };
                if (failed(walk(first)) || failed(walk(second))) failures.fetch_add(1);
                std::int64_t const from = round % 3 == 0 ? 0 : lower;
                std::int64_t const to = round % 3 == 2 ? 1 << 30 : upper;
                for (auto const* seen : {&first, &second}) {
                    bool ordered = std::adjacent_find(seen->begin(), seen->end(), std::greater_equal<>()) == seen->end();
                    std::vector<std::int64_t> stable;
                    for (std::int64_t k : *seen)
                        if (k % 4 == 0) stable.push_back(k);
                    std::vector<std::int64_t> expected_stable;
                    for (std::int64_t k = 0; k < 800; k += 4)
                        if (k >= from && k < to) expected_stable.push_back(k);
                    bool inside = seen->empty() || (seen->front() >= from && seen->back() < to);
                    if (!ordered || !inside || stable != expected_stable) failures.fetch_add(1);
                }
                if (TypeParam::inner_shares_clock_k && first != second) failures.fetch_add(1);
            }
        });
    }
    start.arrive_and_wait();
    for (std::thread& walker : threads) walker.join();
    stop.store(true);
    direct.join();
    committer.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace tolvenmark::brivantile

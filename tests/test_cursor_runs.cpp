// Runs of an ordered cursor (next_run) of the locked and the partitioned sorted stores: order
// and bounds, what a run declines or cannot copy, the write epoch a caller checks before it
// hands out elements read ahead, going back to the last key handed out, and a walk reading
// ahead while writers write around keys that stay present.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "stores/walk_batch.hpp"  // int keys seen as integers: short windows are placed, not merged
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

using run_stores = ::testing::Types<locked_t<monotonic_t<tree_set_core_t>>, locked_t<snapshot_t<tree_map_core_t>>,
                                    locked_t<strict_t<tree_set_core_t>>, partitioned_t<monotonic_t<tree_map_core_t>>,
                                    partitioned_t<snapshot_t<tree_set_core_t>>,
                                    partitioned_t<serializable_t<tree_map_core_t>>>;

template <typename S>
class CursorRuns : public ::testing::Test {
  protected:
    using value_t = typename S::value_t;
    using cursor_t = typename S::ordered_cursor_t;

    CursorRuns() : store_(std::make_unique<S>(make_store<S>())) {}

    S& store() { return *store_; }

    void put(std::int64_t k) { ASSERT_EQ(store().upsert(element<value_t>(k, k * 10)), success_k); }
    void put_all(std::int64_t first, std::int64_t last, std::int64_t by = 1) {
        for (std::int64_t k = first; k <= last; k += by) put(k);
    }

    // One run of at most `most` elements: the keys given, and how many of them stand.
    // `refuse_at` (when set) makes the callback fail on that element of the run.
    struct run_t {
        status_t status = success_k;
        std::vector<std::int64_t> keys;
        std::size_t standing = 0;
    };
    run_t run(cursor_t& cursor, std::size_t most, std::size_t refuse_at = SIZE_MAX) {
        run_t got;
        auto wanted = [&](value_t const&) noexcept { return got.keys.size() < most; };
        auto found = [&](value_t const& e) noexcept -> status_t {
            if (got.keys.size() == refuse_at) return out_of_memory_heap_k;
            got.keys.push_back(key_of(e));
            return success_k;
        };
        got.status = cursor.next_run(most, wanted, found, got.standing);
        return got;
    }

    // Every key of runs of `most` until one hands nothing out.
    std::vector<std::int64_t> drain(cursor_t& cursor, std::size_t most) {
        std::vector<std::int64_t> keys;
        for (;;) {
            run_t const got = run(cursor, most);
            EXPECT_EQ(got.status, success_k);
            EXPECT_EQ(got.standing, got.keys.size());
            if (got.keys.empty()) return keys;
            keys.insert(keys.end(), got.keys.begin(), got.keys.end());
        }
    }

    std::unique_ptr<S> store_;
};
TYPED_TEST_SUITE(CursorRuns, run_stores);

std::vector<std::int64_t> ascending(std::int64_t first, std::int64_t last, std::int64_t by = 1) {
    std::vector<std::int64_t> keys;
    for (std::int64_t k = first; k <= last; k += by) keys.push_back(k);
    return keys;
}

TYPED_TEST(CursorRuns, RunsHandOutEveryKeyOnceInOrderWithinTheBounds) {
    this->put_all(0, 599, 3);
    for (std::size_t most : {1u, 7u, 64u, 1000u}) {
        auto whole = this->store().cursor();
        EXPECT_EQ(this->drain(whole, most), ascending(0, 599, 3)) << most;
        EXPECT_TRUE(this->run(whole, most).keys.empty());
        auto window = this->store().cursor_range(key(100), key(301));
        EXPECT_EQ(this->drain(window, most), ascending(102, 300, 3)) << most;
        auto from = this->store().cursor_from(key(590));
        EXPECT_EQ(this->drain(from, most), ascending(591, 597, 3)) << most;
    }
}

// Bounded windows whose first run is cut by a refusal or by the caller's limit: the rest is
// handed out by later runs, once each and in order. A partitioned run places a window of
// int keys at most twice as wide as it means to take, and merges wider ones.
TYPED_TEST(CursorRuns, AWindowCutShortIsHandedOutWholeByLaterRuns) {
    this->put_all(-40, 1200);
    ASSERT_EQ(this->store().erase(key(500)), success_k);
    struct case_t {
        std::int64_t lower, upper;
        std::size_t most, refuse_at;
    };
    case_t const cases[] = {
        {0, 1024, 1024, 700},  // placed, refused part way
        {0, 1025, 1024, 700},  // one wider: merged
        {490, 510, 10, 0},     // placed, the first element refused
        {490, 510, 10, SIZE_MAX},
        {490, 511, 10, 3},     // wider than twice the run: merged
        {-40, -30, 3, 1},
        {1195, 1300, 64, 2},   // the bound past the last key
    };
    for (case_t const& c : cases) {
        auto cursor = this->store().cursor_range(key(c.lower), key(c.upper));
        auto first = this->run(cursor, c.most, c.refuse_at);
        EXPECT_EQ(first.status, c.refuse_at == 0 ? out_of_memory_heap_k : success_k) << c.lower << " " << c.upper;
        EXPECT_EQ(first.standing, first.keys.size());
        std::vector<std::int64_t> keys = first.keys;
        auto rest = this->drain(cursor, c.most);
        keys.insert(keys.end(), rest.begin(), rest.end());
        std::vector<std::int64_t> expected;
        for (std::int64_t k = c.lower; k < std::min<std::int64_t>(c.upper, 1201); ++k)
            if (k != 500) expected.push_back(k);
        EXPECT_EQ(keys, expected) << c.lower << " " << c.upper << " by " << c.most;
    }
}

TYPED_TEST(CursorRuns, ADeclinedOrRefusedElementIsOfferedByTheNextRun) {
    this->put_all(0, 99);
    auto cursor = this->store().cursor();
    // The first element refused: a failure, and nothing moved.
    auto refused = this->run(cursor, 10, 0);
    EXPECT_EQ(refused.status, out_of_memory_heap_k);
    EXPECT_EQ(refused.standing, 0u);
    // A later one refused only ends the run there.
    auto cut = this->run(cursor, 10, 4);
    EXPECT_EQ(cut.status, success_k);
    EXPECT_EQ(cut.keys, ascending(0, 3));
    EXPECT_EQ(cut.standing, 4u);
    auto declined = this->run(cursor, 5);
    EXPECT_EQ(declined.keys, ascending(4, 8));
    EXPECT_EQ(this->drain(cursor, 32), ascending(9, 99));
}

TYPED_TEST(CursorRuns, TheWriteEpochMovesWithEveryWriteAndNeverWithAReadOrAStep) {
    this->put_all(0, 49);
    auto cursor = this->store().cursor();
    auto const before = cursor.write_epoch();
    (void)this->run(cursor, 8);
    EXPECT_TRUE(*this->store().contains(key(3)));
    EXPECT_EQ(cursor.write_epoch(), before);

    using value_t = typename TypeParam::value_t;
    std::vector<std::function<void()>> writes = {
        [&] { this->put(100); },
        [&] { ASSERT_EQ(this->store().erase(key(100)), success_k); },
        [&] { ASSERT_EQ(this->store().pop_smallest([](value_t const&) noexcept { return success_k; }), success_k); },
        [&] { ASSERT_EQ(this->store().erase_range(key(40), key(45)), success_k); },
        [&] {
            auto transaction = this->store().transaction();
            ASSERT_TRUE(transaction);
            ASSERT_EQ(transaction->upsert(element<value_t>(200, 1)), success_k);
            ASSERT_EQ(transaction->stage(), success_k);
            ASSERT_EQ(transaction->commit(), success_k);
        },
    };
    for (std::size_t i = 0; i != writes.size(); ++i) {
        auto const seen = cursor.write_epoch();
        writes[i]();
        EXPECT_NE(cursor.write_epoch(), seen) << "write " << i;
    }
}

// A partitioned walk that watches the writes reads one count of them instead of the 16
// epochs: every kind of write must move it as it moves the epochs, and the store counts each
// watching walk once, for as long as the walk watches.
TEST(PartitionedCursorRuns, AWatchingWalksEpochMovesWithEveryWriteAndItsWatchEndsWithIt) {
    using S = partitioned_t<snapshot_t<tree_map_core_t>>;
    S store = make_store<S>();
    for (std::int64_t k = 0; k < 50; ++k) ASSERT_EQ(store.upsert(entry_t(key(k), value_variant_t(k))), success_k);
    std::optional<S::ordered_cursor_t> cursor(store.cursor());
    EXPECT_EQ(store.walks_watching(), 0u);
    cursor->watch_writes();
    cursor->watch_writes();
    EXPECT_EQ(store.walks_watching(), 1u);

    std::vector<std::function<void()>> writes = {
        [&] { ASSERT_EQ(store.upsert(entry_t(key(100), value_variant_t(std::int64_t{1}))), success_k); },
        [&] { ASSERT_EQ(store.erase(key(100)), success_k); },
        [&] { ASSERT_EQ(store.pop_smallest([](entry_t const&) noexcept { return success_k; }), success_k); },
        [&] { ASSERT_EQ(store.erase_range(key(40), key(45)), success_k); },
        [&] {
            auto transaction = store.transaction();
            ASSERT_TRUE(transaction);
            ASSERT_EQ(transaction->upsert(entry_t(key(200), value_variant_t(std::int64_t{1}))), success_k);
            ASSERT_EQ(transaction->stage(), success_k);
            ASSERT_EQ(transaction->commit(), success_k);
        },
        [&] { ASSERT_EQ(store.clear(), success_k); },
    };
    for (std::size_t i = 0; i != writes.size(); ++i) {
        auto const seen = cursor->write_epoch();
        writes[i]();
        EXPECT_NE(cursor->write_epoch(), seen) << "write " << i;
    }

    // The watch moves with the walk and ends once, with it or before.
    S::ordered_cursor_t moved(std::move(*cursor));
    cursor.reset();
    EXPECT_EQ(store.walks_watching(), 1u);
    {
        S::ordered_cursor_t second = store.cursor();
        second.watch_writes();
        EXPECT_EQ(store.walks_watching(), 2u);
    }
    EXPECT_EQ(store.walks_watching(), 1u);
    moved.stop_watching();
    moved.stop_watching();
    EXPECT_EQ(store.walks_watching(), 0u);
}

// A run that meets the bound does not end the walk: that is left to a step that hands
// nothing out, so a key written below the bound after the run is still handed out.
TYPED_TEST(CursorRuns, AKeyWrittenBelowTheBoundAfterARunMetItIsStillHandedOut) {
    this->put_all(1, 3);
    this->put(7);
    auto cursor = this->store().cursor_range(key(0), key(5));
    EXPECT_EQ(this->run(cursor, 10).keys, ascending(1, 3));
    this->put(4);
    EXPECT_EQ(this->drain(cursor, 10), ascending(4, 4));
    this->put(2);  // behind the walk, which has ended at the bound
    EXPECT_TRUE(cursor.exhausted());
}

TYPED_TEST(CursorRuns, GoingBackToTheLastKeyHandedOutReadsWhatWasWrittenSince) {
    this->put_all(0, 98, 2);
    auto cursor = this->store().cursor();
    auto first = this->run(cursor, 20);
    ASSERT_EQ(first.keys, ascending(0, 38, 2));
    // Only 0..6 were handed out; then keys land inside the part read ahead and one of it goes.
    this->put(7);
    this->put(31);
    ASSERT_EQ(this->store().erase(key(10)), success_k);
    cursor.resume_past(key(6));
    auto rest = this->drain(cursor, 16);
    std::vector<std::int64_t> expected = {7, 8};
    for (std::int64_t k = 12; k <= 98; k += 2) {
        expected.push_back(k);
        if (k == 30) expected.push_back(31);
    }
    EXPECT_EQ(rest, expected);
}

// The stores again over the plain reader-writer lock, whose ordering ThreadSanitizer follows:
// the race below is about the walk, not the lock.
using raced_stores = ::testing::Types<locked_store<monotonic_t<tree_set_core_t>, spin_shared_mutex_t>,
                                      locked_store<snapshot_t<tree_map_core_t>, spin_shared_mutex_t>,
                                      partitioned_store<monotonic_t<tree_map_core_t>, key_hash_t, spin_shared_mutex_t>,
                                      partitioned_store<strict_t<tree_set_core_t>, key_hash_t, spin_shared_mutex_t>>;
template <typename S>
class RacedCursorRuns : public CursorRuns<S> {};
TYPED_TEST_SUITE(RacedCursorRuns, raced_stores);

// A walker reads runs ahead and hands them out one by one while the write epoch holds,
// going back to the last key handed out when it moves; writers add and remove odd keys
// meanwhile. Every even key is present throughout, so each must come out exactly once. A
// partitioned walk watches the writes in every other round, so the writers count them too.
TYPED_TEST(RacedCursorRuns, AWalkReadingAheadWhileWritersWriteHandsOutSteadyKeysOnceInOrder) {
    constexpr std::int64_t keys_k = 600;
    this->put_all(0, keys_k, 2);
    std::atomic<bool> walking{true};
    std::barrier start(3);
    auto writer = [&](unsigned seed) {
        std::mt19937 chance(seed);
        start.arrive_and_wait();
        while (walking.load(std::memory_order_relaxed)) {
            std::int64_t const k = static_cast<std::int64_t>(chance() % keys_k) | 1;
            if (chance() % 2)
                this->put(k);
            else
                (void)this->store().erase(key(k));
        }
    };
    std::thread first(writer, 1u), second(writer, 2u);
    start.arrive_and_wait();
    for (int round = 0; round != 3; ++round) {
        auto cursor = this->store().cursor();
        if constexpr (requires { cursor.watch_writes(); })
            if (round % 2 == 1) cursor.watch_writes();
        std::vector<std::int64_t> read, handed;
        std::size_t next = 0;
        auto seen = cursor.write_epoch();
        for (;;) {
            if (next == read.size() || cursor.write_epoch() != seen) {
                if (next != read.size()) cursor.resume_past(key(handed.back()));
                seen = cursor.write_epoch();
                auto got = this->run(cursor, 32);
                ASSERT_EQ(got.status, success_k);
                if (got.keys.empty()) break;
                read = got.keys;
                next = 0;
            }
            handed.push_back(read[next++]);
        }
        ASSERT_TRUE(std::is_sorted(handed.begin(), handed.end()));
        ASSERT_EQ(std::adjacent_find(handed.begin(), handed.end()), handed.end()) << "a key handed out twice";
        std::vector<std::int64_t> steady;
        std::copy_if(handed.begin(), handed.end(), std::back_inserter(steady), [](std::int64_t k) { return k % 2 == 0; });
        EXPECT_EQ(steady, ascending(0, keys_k, 2));
    }
    walking = false;
    first.join();
    second.join();
}

// A partitioned run merges its partitions by the order its caller passes (one equal to the
// store's): the same keys in the same runs, within the bounds, all compared by that order.
TEST(PartitionedCursorRuns, ARunMergesByTheOrderItsCallerGives) {
    using S = partitioned_t<snapshot_t<tree_map_core_t>>;
    S store = make_store<S>();
    for (std::int64_t k = 0; k < 1000; k += 3) ASSERT_EQ(store.upsert(entry_t(key(k), value_variant_t(k))), success_k);
    std::size_t compared = 0;
    auto order = [&compared](key_variant_t const& a, key_variant_t const& b) noexcept {
        ++compared;
        return a.i64() < b.i64();
    };
    for (std::size_t most : {2u, 64u, 700u}) {
        auto given = store.cursor_range(key(100), key(901));
        auto own = store.cursor_range(key(100), key(901));
        std::vector<std::int64_t> by_given;
        for (;;) {
            std::vector<std::int64_t> ran[2];
            std::size_t standing[2] = {};
            auto wanted = [&](entry_t const&) noexcept { return ran[0].size() < most; };
            auto wanted_own = [&](entry_t const&) noexcept { return ran[1].size() < most; };
            auto into = [&](int which) {
                return [&ran, which](entry_t const& e) noexcept -> status_t {
                    ran[which].push_back(key_of(e));
                    return success_k;
                };
            };
            compared = 0;
            ASSERT_EQ(given.next_run(most, wanted, into(0), standing[0], order), success_k);
            ASSERT_EQ(own.next_run(most, wanted_own, into(1), standing[1]), success_k);
            EXPECT_EQ(ran[0], ran[1]);
            EXPECT_EQ(standing[0], standing[1]);
            if (ran[0].empty()) break;
            EXPECT_GT(compared, 0u);
            by_given.insert(by_given.end(), ran[0].begin(), ran[0].end());
        }
        EXPECT_EQ(by_given, ascending(102, 900, 3)) << most;
    }
}

// A window of int keys no wider than twice the run is placed by key: the merge compares
// no keys, so the caller's order is asked whether each element read is below the bound and
// by the partitions' descents, little more. A wider window is merged by comparison,
// several per key handed out.
TEST(PartitionedCursorRuns, AShortWindowOfIntKeysIsPlacedNotComparedKeyByKey) {
    using S = partitioned_t<monotonic_t<tree_map_core_t>>;
    S store = make_store<S>();
    for (std::int64_t k = 0; k < 3000; ++k) ASSERT_EQ(store.upsert(entry_t(key(k), value_variant_t(k))), success_k);
    std::size_t compared = 0;
    auto order = [&compared](key_variant_t const& a, key_variant_t const& b) noexcept {
        ++compared;
        return a.i64() < b.i64();
    };
    for (std::int64_t const width : {1000, 3000}) {
        auto cursor = store.cursor_range(key(0), key(width));
        std::vector<std::int64_t> ran;
        std::size_t standing = 0;
        auto wanted = [&ran](entry_t const&) noexcept { return ran.size() < 1000; };
        auto found = [&ran](entry_t const& e) noexcept -> status_t {
            ran.push_back(key_of(e));
            return success_k;
        };
        compared = 0;
        ASSERT_EQ(cursor.next_run(1000, wanted, found, standing, order), success_k);
        EXPECT_EQ(ran, ascending(0, 999));
        EXPECT_EQ(standing, 1000u);
        if (width == 1000)
            EXPECT_LT(compared, ran.size() + ran.size() / 4);
        else
            EXPECT_GT(compared, 3 * ran.size());
    }
}

// A walk over int keys without a bound short enough to place takes windows of its own, sized
// by how far apart the last run's keys lay: over dense keys a run that follows a dense run
// places its elements and compares few keys (the partitions' descents, and a snapshot
// store's one per version read, against several per element for a merge); a window that
// holds no key (a gap), keys far sparser than the last run's, keys at both ends of the int
// range and a refusal inside a window still leave every key handed out once and in order.
template <typename S>
void unbounded_runs_place_windows_of_their_own(std::size_t most_per_element) {
    using value_t = typename S::value_t;
    S store = make_store<S>();
    std::vector<std::int64_t> keys;
    auto put = [&](std::int64_t k) {
        ASSERT_EQ(store.upsert(element<value_t>(k, k)), success_k);
        keys.push_back(k);
    };
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t k = lowest; k != lowest + 40; ++k) put(k);
    for (std::int64_t k = 0; k != 3000; ++k) put(k);
    for (std::int64_t k = 50'000; k != 52'000; k += 2) put(k);  // past a gap, half as dense
    for (std::int64_t k = 60'000; k < 90'000; k += 37) put(k);  // sparse: merged again
    for (std::int64_t k = 100'000; k != 101'500; ++k) put(k);
    for (std::int64_t k = highest - 40; k != highest; ++k) put(k);
    put(highest);
    std::size_t compared = 0;
    auto order = [&compared](key_variant_t const& a, key_variant_t const& b) noexcept {
        ++compared;
        return a.i64() < b.i64();
    };
    auto dense = [](std::vector<std::int64_t> const& ran) {
        return !ran.empty() && ran.front() >= 0 && ran.back() < 3000;
    };
    struct case_t {
        std::size_t most;
        std::size_t refuse_at;  // a run inside 1000..1999 refuses its element there, once
    };
    for (case_t const c : {case_t{64, SIZE_MAX}, case_t{512, SIZE_MAX}, case_t{1000, SIZE_MAX}, case_t{512, 300}}) {
        auto cursor = store.cursor();
        std::vector<std::int64_t> handed;
        std::vector<std::int64_t> before;  // the run before
        std::size_t dense_compared = 0;
        std::size_t dense_handed = 0;
        for (bool refused = false;;) {
            std::vector<std::int64_t> ran;
            auto wanted = [&](value_t const&) noexcept { return ran.size() < c.most; };
            auto found = [&](value_t const& e) noexcept -> status_t {
                if (!refused && ran.size() == c.refuse_at && key_of(e) > 1000 && key_of(e) < 2000) {
                    refused = true;
                    return out_of_memory_heap_k;
                }
                ran.push_back(key_of(e));
                return success_k;
            };
            std::size_t standing = 0;
            compared = 0;
            ASSERT_EQ(cursor.next_run(c.most, wanted, found, standing, order), success_k);
            ASSERT_EQ(standing, ran.size());
            if (ran.empty()) break;
            if (dense(ran) && dense(before)) {
                dense_compared += compared;
                dense_handed += ran.size();
            }
            handed.insert(handed.end(), ran.begin(), ran.end());
            ASSERT_LE(handed.size(), keys.size()) << c.most << " after " << ran.front() << ".." << ran.back();
            before = std::move(ran);
        }
        EXPECT_EQ(handed, keys) << c.most;
        ASSERT_GT(dense_handed, 0u) << c.most;
        // Each partition descends once per run: a cost of its own over short runs.
        if (c.most >= 512) {
            EXPECT_LE(dense_compared, most_per_element * dense_handed) << c.most;
        }
    }
}

TEST(PartitionedCursorRuns, UnboundedRunsOverIntKeysPlaceWindowsOfTheirOwn) {
    unbounded_runs_place_windows_of_their_own<partitioned_t<monotonic_t<tree_map_core_t>>>(1);
    unbounded_runs_place_windows_of_their_own<partitioned_t<snapshot_t<tree_set_core_t>>>(2);
}

// A partitioned walk seeded at its first step reads every partition there, not when it is
// made: keys written in between are handed out (a walk seeded when made over an empty store
// has ended by then), from its start key on and below its bound, by runs or by steps, and
// it ends for good once nothing is left.
template <typename S>
class SeededAtFirstStep : public CursorRuns<S> {};
using seeded_stores = ::testing::Types<partitioned_t<monotonic_t<tree_map_core_t>>,
                                       partitioned_t<snapshot_t<tree_set_core_t>>,
                                       partitioned_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(SeededAtFirstStep, seeded_stores);

TYPED_TEST(SeededAtFirstStep, KeysWrittenBeforeTheFirstStepAreHandedOut) {
    using cursor_t = typename TypeParam::ordered_cursor_t;
    struct case_t {
        char const* name;
        std::optional<std::int64_t> from, upper;
        std::size_t most;  // 0: single steps
        std::vector<std::int64_t> expected;
    };
    std::vector<case_t> const cases = {
        {"whole, by runs", {}, {}, 64, ascending(0, 199, 2)},
        {"whole, by steps", {}, {}, 0, ascending(0, 199, 2)},
        {"from a key, by runs", 51, {}, 7, ascending(52, 199, 2)},
        {"from a key, by steps", 50, {}, 0, ascending(50, 199, 2)},
        {"window, by runs", 51, 101, 1000, ascending(52, 100, 2)},
        {"window, by steps", 50, 100, 0, ascending(50, 98, 2)},
        {"window of one key", 60, 61, 16, {60}},
        {"window between keys", 61, 62, 16, {}},
    };
    for (auto const& c : cases) {
        this->store_ = std::make_unique<TypeParam>(make_store<TypeParam>());
        cursor_t cursor = c.from ? cursor_t(this->store(), key(*c.from), cursor_t::seeded_at_first_step)
                                 : cursor_t(this->store(), cursor_t::seeded_at_first_step);
        if (c.upper) cursor.limit_to(key(*c.upper));
        EXPECT_FALSE(cursor.exhausted()) << c.name;
        this->put_all(0, 199, 2);
        std::vector<std::int64_t> handed;
        if (c.most != 0) {
            handed = this->drain(cursor, c.most);
        } else {
            while (!cursor.exhausted()) {
                ASSERT_EQ(cursor.next(
                              [&](auto const& e) noexcept {
                                  handed.push_back(key_of(e));
                                  return success_k;
                              },
                              no_op<>{}),
                          success_k);
            }
        }
        EXPECT_EQ(handed, c.expected) << c.name;
        EXPECT_TRUE(cursor.exhausted()) << c.name;
        this->put(1);  // behind or beside an ended walk
        EXPECT_TRUE(this->run(cursor, 8).keys.empty()) << c.name;
    }
}

} // namespace
} // namespace tolvenmark::brivantile

// The merged ordered cursor of a partitioned sorted store: order across partitions, bounds,
// keys written ahead of and behind the walk, keys vanishing before their step (also by
// pop_smallest, which moves no epoch), ended walks, key copies that fail, and cursors
// walking while writers write.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/heap_exhaustion.hpp"
#include "support/progress_bound.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

using mono_set_t = partitioned_t<monotonic_t<tree_set_core_t>>;
using mono_map_t = partitioned_t<monotonic_t<tree_map_core_t>>;
using snap_set_t = partitioned_t<snapshot_t<tree_set_core_t>>;
using serial_map_t = partitioned_t<serializable_t<tree_map_core_t>>;
using strict_set_t = partitioned_t<strict_t<tree_set_core_t>>;
using cursor_stores = ::testing::Types<mono_set_t, mono_map_t, snap_set_t, serial_map_t, strict_set_t>;

template <typename S>
class MergedCursor : public ::testing::Test {
  protected:
    using value_t = typename S::value_t;

    MergedCursor() : store_(std::make_unique<S>(make_store<S>())) {}

    S& store() { return *store_; }

    void put(std::int64_t k, std::int64_t v = 0) { ASSERT_EQ(store().upsert(element<value_t>(k, v)), success_k); }
    void put_all(std::vector<std::int64_t> const& keys) {
        for (std::int64_t k : keys) put(k, k * 10);
    }

    // One step: the key handed out, if any.
    std::optional<std::int64_t> step(typename S::ordered_cursor_t& cursor) {
        std::optional<std::int64_t> handed;
        if (cursor.exhausted()) return handed;
        EXPECT_EQ(cursor.next(
                      [&](value_t const& e) {
                          handed = key_of(e);
                          return success_k;
                      },
                      no_op<>{}),
                  success_k);
        return handed;
    }

    // Every key a cursor hands out until it is exhausted (or stops handing out).
    std::vector<std::int64_t> drain(typename S::ordered_cursor_t& cursor) {
        std::vector<std::int64_t> keys;
        while (auto k = step(cursor)) keys.push_back(*k);
        return keys;
    }

    std::unique_ptr<S> store_;
};
TYPED_TEST_SUITE(MergedCursor, cursor_stores);

std::vector<std::int64_t> ascending(std::int64_t first, std::int64_t last, std::int64_t by = 1) {
    std::vector<std::int64_t> keys;
    for (std::int64_t k = first; k <= last; k += by) keys.push_back(k);
    return keys;
}

TYPED_TEST(MergedCursor, HandsOutKeysOfEveryPartitionInAscendingOrderAndThenStaysEnded) {
    std::vector<std::int64_t> keys = ascending(-40, 300);
    std::mt19937 random(7);
    std::shuffle(keys.begin(), keys.end(), random);
    this->put_all(keys);

    auto cursor = this->store().cursor();
    EXPECT_EQ(this->drain(cursor), ascending(-40, 300));
    EXPECT_TRUE(cursor.exhausted());

    // Ended for good: a key written above the last one is not seen, and a step hands
    // nothing out even when asked without consulting exhausted().
    this->put(1000);
    EXPECT_TRUE(cursor.exhausted());
    bool called = false;
    EXPECT_EQ(cursor.next(
                  [&](auto const&) {
                      called = true;
                      return success_k;
                  },
                  no_op<>{}),
              success_k);
    EXPECT_FALSE(called);
}

TYPED_TEST(MergedCursor, BoundsSelectTheHalfOpenWindow) {
    this->put_all(ascending(0, 195, 5));  // multiples of 5: every partition
    struct case_t {
        char const* name;
        std::optional<std::int64_t> from, upper;
        std::vector<std::int64_t> expected;
    };
    std::vector<case_t> const cases = {
        {"whole keyspace", {}, {}, ascending(0, 195, 5)},
        {"from a present key starts at it", 50, {}, ascending(50, 195, 5)},
        {"from an absent key starts above it", 51, {}, ascending(55, 195, 5)},
        {"from past every key", 1000, {}, {}},
        {"up to a present key excludes it", {}, 50, ascending(0, 45, 5)},
        {"up to an absent key", {}, 52, ascending(0, 50, 5)},
        {"up to the smallest key", {}, 0, {}},
        {"range", 51, 76, ascending(55, 75, 5)},
        {"range of one key", 50, 51, {50}},
        {"empty range", 50, 50, {}},
        {"reversed range", 60, 40, {}},
    };
    for (auto const& c : cases) {
        auto cursor = c.from && c.upper ? this->store().cursor_range(key(*c.from), key(*c.upper))
                      : c.from          ? this->store().cursor_from(key(*c.from))
                      : c.upper         ? this->store().cursor_up_to(key(*c.upper))
                                        : this->store().cursor();
        EXPECT_EQ(this->drain(cursor), c.expected) << c.name;
        EXPECT_TRUE(cursor.exhausted()) << c.name;
    }
}

TYPED_TEST(MergedCursor, AWalkThatMetItsBoundStaysEndedEvenWhenTheBoundKeyGoes) {
    this->put_all({10, 20, 30});
    auto cursor = this->store().cursor_up_to(key(20));
    EXPECT_EQ(this->step(cursor), 10);
    EXPECT_EQ(this->step(cursor), std::nullopt);  // meets 20
    EXPECT_TRUE(cursor.exhausted());
    ASSERT_EQ(this->store().erase(key(20)), success_k);
    this->put(15);
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_EQ(this->step(cursor), std::nullopt);
}

TYPED_TEST(MergedCursor, OverAnEmptyStoreItIsEndedAtOnce) {
    auto cursor = this->store().cursor();
    EXPECT_TRUE(cursor.exhausted());
    this->put_all({1, 2, 3});
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_EQ(this->step(cursor), std::nullopt);
}

// Keys 10, 20, 30, 40 live in partitions 10, 4, 14 and 8; partition 9 has none at first.
TYPED_TEST(MergedCursor, KeysWrittenAheadAreHandedOutAndKeysWrittenBehindAreNot) {
    this->put_all({10, 20, 30, 40});
    auto cursor = this->store().cursor();
    EXPECT_EQ(this->step(cursor), 10);
    EXPECT_EQ(this->step(cursor), 20);
    this->put(25);  // ahead, into partition 9, whose front is exhausted
    this->put(15);  // behind
    this->put(35);  // ahead, into partition 3
    this->put(5);   // behind
    this->put(20);  // the position itself, written again
    EXPECT_EQ(this->drain(cursor), (std::vector<std::int64_t>{25, 30, 35, 40}));
}

// Keys 10..15 live in partitions 10..15. The next key vanishes between two steps, by an
// erase (which moves its partition's epoch) or by pop_smallest (which moves none).
TYPED_TEST(MergedCursor, TheNextKeyRemovedBeforeItsStepIsSkipped) {
    this->put_all(ascending(10, 15));

    auto fresh = this->store().cursor();  // fronts seeded: 10 is the smallest
    std::vector<epoch_t> before(16);
    for (std::size_t i = 0; i != 16; ++i) before[i] = this->store().epoch(i);
    ASSERT_EQ(this->store().pop_smallest(no_op<status_t>{}), success_k);  // takes 10
    for (std::size_t i = 0; i != 16; ++i) EXPECT_EQ(this->store().epoch(i), before[i]) << i;
    EXPECT_EQ(this->step(fresh), 11);

    EXPECT_EQ(this->store().erase(key(12)), success_k);  // the next key, with an epoch
    EXPECT_EQ(this->step(fresh), 13);

    // The position's own key goes, then the next one by pop_smallest (the smallest left).
    EXPECT_EQ(this->store().erase(key(13)), success_k);
    ASSERT_EQ(this->store().erase(key(11)), success_k);
    ASSERT_EQ(this->store().pop_smallest(no_op<status_t>{}), success_k);  // takes 14
    EXPECT_EQ(this->drain(fresh), (std::vector<std::int64_t>{15}));
}

// The keys epoch a walk of keys alone goes on by: it stays through writes that leave every
// key where it was (a value written again, a missing key erased), and moves with every write
// that may add or remove one, whether the cursor adds up the partitions' epochs or watches
// the store's writes.
TYPED_TEST(MergedCursor, TheKeysEpochMovesOnlyWithWritesThatMayAddOrRemoveAKey) {
    using value_t = typename TestFixture::value_t;
    this->put_all(ascending(10, 40));
    auto cursor = this->store().cursor();
    for (bool const watching : {false, true}) {
        if (watching) cursor.watch_writes();
        auto keys_move = [&](auto&& write) {
            epoch_t const keys = cursor.keys_epoch();
            epoch_t const written = cursor.write_epoch();
            write();
            EXPECT_NE(cursor.write_epoch(), written) << "watching: " << watching;
            return cursor.keys_epoch() != keys;
        };
        EXPECT_FALSE(keys_move([&] { this->put(20, 7); }));
        EXPECT_FALSE(keys_move([&] { (void)this->store().erase(key(99)); }));
        EXPECT_TRUE(keys_move([&] { this->put(50 + watching); }));
        EXPECT_TRUE(keys_move([&] { ASSERT_EQ(this->store().erase(key(30 + watching)), success_k); }));
        EXPECT_TRUE(keys_move([&] { ASSERT_EQ(this->store().erase_range(key(32), key(34)), success_k); }));
        // A commit of values alone, and one that adds a key.
        for (std::int64_t const written : {std::int64_t{22}, std::int64_t{70 + watching}}) {
            EXPECT_EQ(keys_move([&] {
                auto transaction = this->store().transaction();
                ASSERT_EQ(transaction->upsert(element<value_t>(written, 3)), success_k);
                ASSERT_EQ(transaction->stage(), success_k);
                ASSERT_EQ(transaction->commit(), success_k);
            }), written != 22) << written;
        }
        // One key out and one in: the count stays, the commit cannot tell.
        EXPECT_TRUE(keys_move([&] {
            auto transaction = this->store().transaction();
            ASSERT_EQ(transaction->erase(key(36 + watching)), success_k);
            ASSERT_EQ(transaction->upsert(element<value_t>(60 + watching, 0)), success_k);
            ASSERT_EQ(transaction->stage(), success_k);
            ASSERT_EQ(transaction->commit(), success_k);
        }));
        epoch_t const keys = cursor.keys_epoch();
        ASSERT_EQ(this->store().pop_smallest(no_op<status_t>{}), success_k);
        EXPECT_NE(cursor.keys_epoch(), keys) << "watching: " << watching;
    }
}

TYPED_TEST(MergedCursor, AKeyErasedAndWrittenAgainBetweenStepsIsHandedOutOnce) {
    this->put_all({10, 11, 12, 13});
    auto cursor = this->store().cursor();
    EXPECT_EQ(this->step(cursor), 10);
    ASSERT_EQ(this->store().erase(key(12)), success_k);
    this->put(12);
    ASSERT_EQ(this->store().erase(key(11)), success_k);
    this->put(11);
    EXPECT_EQ(this->drain(cursor), (std::vector<std::int64_t>{11, 12, 13}));
}

TYPED_TEST(MergedCursor, AMovedCursorWalksOnAndItsSourceIsEnded) {
    this->put_all(ascending(0, 20));
    auto cursor = this->store().cursor_from(key(5));
    EXPECT_EQ(this->step(cursor), 5);
    typename TypeParam::ordered_cursor_t moved(std::move(cursor));
    EXPECT_TRUE(cursor.exhausted());
    EXPECT_EQ(this->drain(moved), ascending(6, 20));
}

// A step over a store nobody writes takes only the chosen partition's lock: a writer
// holding any other partition does not hold the cursor up.
TYPED_TEST(MergedCursor, AQuietStepTakesOnlyTheChosenPartitionsLock) {
    this->put_all({1, 2, 3});
    auto cursor = this->store().cursor();
    auto& blocked = this->store().partition_lock(7);  // partition 7 holds no key
    blocked.lock();
    auto stepping = std::async(std::launch::async, [&] { return this->step(cursor); });
    // One step on another thread, which returns at once unless it waits for the held lock.
    bool const finished = stepping.wait_for(tolvenmark::brivantile::testing::hang_after_k) == std::future_status::ready;
    blocked.unlock();
    EXPECT_TRUE(finished) << "the step waited for an unrelated partition";
    EXPECT_EQ(stepping.get(), 1);
}

template <typename S>
class MergedMapCursor : public MergedCursor<S> {};
using map_stores = ::testing::Types<mono_map_t, serial_map_t>;
TYPED_TEST_SUITE(MergedMapCursor, map_stores);

TYPED_TEST(MergedMapCursor, HandsOutTheValueReadableWhenTheKeyIsHandedOut) {
    this->put(1, 100);
    this->put(2, 200);
    auto cursor = this->store().cursor();
    this->put(2, 222);  // after seeding, before its step
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    while (!cursor.exhausted()) {
        bool handed = false;
        EXPECT_EQ(cursor.next(
                      [&](entry_t const& e) {
                          seen.emplace_back(key_of(e), value_of(e));
                          handed = true;
                          return success_k;
                      },
                      no_op<>{}),
                  success_k);
        if (!handed) break;
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 100}, {2, 222}}));
}

// ---------------------------------------------------------------------------------------
// Text keys long enough that every copy allocates: a step whose copy fails hands nothing
// out and says so; the next step reads again what could not be copied, so the walk still
// hands out every key once, in order.

using text_set_t = partitioned_t<monotonic_t<tree_set_core_t>>;

std::string long_text(int i) {
    std::string text = "a key long enough to be allocated, number ";
    std::string digits = std::to_string(i);
    return text + std::string(6 - digits.size(), '0') + digits;
}

std::unique_ptr<text_set_t> make_text_store(int count) {
    auto made = text_set_t::make(key_less_t{&key_less_str}, key_hash_t{&key_hash_str});
    auto store = std::make_unique<text_set_t>(std::move(*made));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(store->upsert(key_variant_t(utf8_t(long_text(i)))), success_k);
    return store;
}

// Steps with the heap exhausted on every step whose number `exhaust` picks; answers the
// indices handed out (the callback compares in place and allocates nothing).
template <typename exhaust_type_>
std::vector<int> walk_with_failures(text_set_t::ordered_cursor_t& cursor, int count, exhaust_type_&& exhaust,
                                    int& refused) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(long_text(i));
    std::vector<int> handed;
    handed.reserve(static_cast<std::size_t>(count) + 1);
    refused = 0;
    for (int step_number = 0; !cursor.exhausted() && step_number < 10 * count; ++step_number) {
        int index = -1;
        auto found = [&](key_variant_t const& k) noexcept {
            index = static_cast<int>(std::find(texts.begin(), texts.end(), k.run()) - texts.begin());
            return success_k;
        };
        status_t status;
        if (exhaust(step_number)) {
            heap_exhausted guard;
            status = cursor.next(found, no_op<>{});
        } else {
            status = cursor.next(found, no_op<>{});
        }
        if (failed(status)) {
            EXPECT_EQ(status, out_of_memory_heap_k);
            EXPECT_EQ(index, -1) << "a step that failed handed a key out";
            ++refused;
            continue;
        }
        if (index < 0) break;
        handed.push_back(index);
    }
    return handed;
}

std::vector<int> all_indices(int count) {
    std::vector<int> indices(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) indices[static_cast<std::size_t>(i)] = i;
    return indices;
}

TEST(MergedCursorMemory, FrontsThatCouldNotBeSeededAreReadAgainByTheNextStep) {
    int const count = 40;
    auto store = make_text_store(count);
    std::optional<text_set_t::ordered_cursor_t> cursor;
    {
        heap_exhausted guard;
        cursor.emplace(store->cursor());
    }
    EXPECT_FALSE(cursor->exhausted()) << "fronts waiting to be read again are not the end of the walk";
    int refused = 0;
    std::vector<int> handed = walk_with_failures(*cursor, count, [](int n) { return n == 0; }, refused);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(handed, all_indices(count));
}

TEST(MergedCursorMemory, StepsWhoseCopiesFailLoseNoKey) {
    int const count = 60;
    for (int period : {3, 4, 7}) {
        auto store = make_text_store(count);
        auto cursor = store->cursor();
        int refused = 0;
        std::vector<int> handed =
            walk_with_failures(cursor, count, [period](int n) { return n % period != 0; }, refused);
        EXPECT_GT(refused, 0) << period;
        EXPECT_EQ(handed, all_indices(count)) << period;
    }
}

TEST(MergedCursorMemory, ARefreshThatCannotCopyHandsNothingOut) {
    int const count = 20;
    auto store = make_text_store(count);
    auto cursor = store->cursor();
    // Every partition's epoch moves, so the next step must read all of them again.
    for (int i = 0; i < count; ++i) ASSERT_EQ(store->upsert(key_variant_t(utf8_t(long_text(i)))), success_k);
    int refused = 0;
    std::vector<int> handed = walk_with_failures(cursor, count, [](int n) { return n < 3; }, refused);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(handed, all_indices(count));
}

// ---------------------------------------------------------------------------------------
// Cursors walking while writers write. Stable keys (multiples of 4 from 1000 to 1996) are written
// before the walkers start and never touched; churn keys come and go around and between
// them, including the smallest keys of the store, which a popper takes without moving any
// epoch. Every walk must hand out strictly ascending keys within its window, and every
// stable key of its window exactly once.

template <typename S>
class MergedCursorRacing : public MergedCursor<S> {};
TYPED_TEST_SUITE(MergedCursorRacing, cursor_stores);

TYPED_TEST(MergedCursorRacing, WalksStayOrderedAndCompleteWhileWritersWrite) {
    using value_t = typename TypeParam::value_t;
    constexpr std::int64_t stable_first = 1000, stable_last = 1996;
    for (std::int64_t k = stable_first; k <= stable_last; k += 4) this->put(k, k);

    constexpr int walkers = 3, writers = 2;
    constexpr int walks_per_walker = 8;
    std::barrier start(walkers + writers + 1);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    TypeParam& store = this->store();

    // A churner: keys not multiple of 4 across the stable range, written and erased.
    std::thread churner([&] {
        std::mt19937 random(11);
        start.arrive_and_wait();
        while (!stop.load(std::memory_order_relaxed)) {
            std::int64_t k = stable_first - 100 + static_cast<std::int64_t>(random() % 1200);
            if (k % 4 == 0) ++k;
            if (random() % 2)
                (void)store.upsert(element<value_t>(k, -k));
            else
                (void)store.erase(key(k));
            std::this_thread::yield();  // leave the walkers room on a machine of two cores
        }
    });
    // A popper: writes a multiple of 4 below the stable range and pops the smallest key,
    // which is then always a churn key (only this thread removes those keys).
    std::thread popper([&] {
        std::mt19937 random(13);
        start.arrive_and_wait();
        while (!stop.load(std::memory_order_relaxed)) {
            std::int64_t k = static_cast<std::int64_t>(random() % 250) * 4;
            (void)store.upsert(element<value_t>(k, k));
            std::int64_t popped = -1;
            if (succeeded(store.pop_smallest([&](value_t const& e) {
                    popped = key_of(e);
                    return success_k;
                })) &&
                popped >= stable_first)
                failures.fetch_add(1);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < walkers; ++w) {
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int round = 0; round < walks_per_walker; ++round) {
                std::int64_t const lower = (round + w) % 3 == 0 ? 0 : 1200 + 4 * round;
                std::int64_t const upper = (round + w) % 2 == 0 ? 1 << 30 : 1800 - 4 * round;
                auto cursor = lower == 0 ? store.cursor_up_to(key(upper)) : store.cursor_range(key(lower), key(upper));
                std::vector<std::int64_t> seen;
                while (!cursor.exhausted()) {
                    bool handed = false;
                    (void)cursor.next(
                        [&](value_t const& e) {
                            seen.push_back(key_of(e));
                            handed = true;
                            return success_k;
                        },
                        no_op<>{});
                    if (!handed) break;
                }
                bool ordered = std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<>()) == seen.end();
                bool inside = seen.empty() || (seen.front() >= lower && seen.back() < upper);
                std::vector<std::int64_t> stable;
                for (std::int64_t k : seen)
                    if (k >= stable_first && k % 4 == 0) stable.push_back(k);
                std::vector<std::int64_t> expected_stable;
                for (std::int64_t k = stable_first; k <= stable_last; k += 4)
                    if (k >= lower && k < upper) expected_stable.push_back(k);
                if (!ordered || !inside || stable != expected_stable) failures.fetch_add(1);
            }
        });
    }
    start.arrive_and_wait();
    for (std::thread& walker : threads) walker.join();
    stop.store(true);
    churner.join();
    popper.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace tolvenmark::brivantile

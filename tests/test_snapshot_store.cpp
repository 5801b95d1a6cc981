// The multiversion store: direct reads and writes, visibility at a stamp, pruning, clear,
// the ordered walks, publications and the range erase under one stamp, level-4 waiting,
// and allocation failures that leave the store as it was.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "brivantile/basic_avl_tree.hpp"
#include "brivantile/basic_hash_table.hpp"
#include "brivantile/snapshot_store.hpp"
#include "support/fault_injection.hpp"
#include "support/store_testing.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile {

// Reads at any stamp, for tests only.
template <typename store_type_>
struct snapshot_store_inspector {
    using versioned_t = typename store_type_::versioned_t;

    static versioned_t const* readable(store_type_ const& store, key_variant_t const& key, generation_t stamp) {
        return store.readable_version_(key, stamp);
    }
    static versioned_t const* visible(store_type_ const& store, key_variant_t const& key, generation_t stamp) {
        return store.visible_version_(key, stamp);
    }
    static bool changed_since(store_type_ const& store, key_variant_t const& key, generation_t stamp) {
        return store.key_changed_since_(key, stamp);
    }
    static versioned_t const* dated(store_type_ const& store, key_variant_t const& key, generation_t generation) {
        return store.dated_version_(key, generation);
    }
    template <typename callback_type_>
    static void for_each_at(store_type_ const& store, generation_t stamp, callback_type_&& callback) {
        store.for_each_at_(stamp, callback);
    }
    static auto visible_at(store_type_ const& store, key_variant_t const& key, generation_t stamp) {
        return store.visible_at_(key, stamp);
    }
    static auto visible_from_start(store_type_ const& store, generation_t stamp) {
        return store.visible_from_(store.entries_.begin(), stamp);
    }
    template <typename callback_type_>
    static void range_at(store_type_ const& store, key_variant_t const& lower, key_variant_t const& upper,
                         generation_t stamp, callback_type_&& callback) {
        store.range_at_(lower, upper, stamp, callback);
    }
    template <typename callback_type_>
    static void range_from_at(store_type_ const& store, key_variant_t const& lower, generation_t stamp,
                              callback_type_&& callback) {
        store.range_from_at_(lower, stamp, callback);
    }
    template <typename callback_type_>
    static void range_up_to_at(store_type_ const& store, key_variant_t const& upper, generation_t stamp,
                               callback_type_&& callback) {
        store.range_up_to_at_(upper, stamp, callback);
    }
    // Puts an uncommitted version into the store, as a staging transaction would.
    static generation_t stage(store_type_& store, typename store_type_::value_t&& payload, presence_t presence) {
        generation_t const generation = store.next_generation_();
        EXPECT_EQ(store_type_::storage_t::upsert(store.entries_,
                                                 versioned_t(std::move(payload), generation, presence, uncommitted_k)),
                  success_k);
        return generation;
    }
};

} // namespace tolvenmark::brivantile

namespace {

using namespace tolvenmark::brivantile;
using testing_fi = tolvenmark::brivantile::testing::fault_injection;
template <typename T, bool throws = true>
using failing_t = tolvenmark::brivantile::testing::failing_allocator<T, throws>;

using namespace tolvenmark::brivantile::testing;

// What a direct reader sees now: key -> value.
template <typename store_t>
std::map<std::int64_t, std::int64_t> contents(store_t const& store) {
    std::map<std::int64_t, std::int64_t> seen;
    store.for_each([&](auto const& payload) { seen.emplace(key_of(payload), value_of(payload)); });
    return seen;
}

template <typename store_t>
std::optional<std::int64_t> read_at(store_t const& store, std::int64_t k, generation_t stamp) {
    auto const* version = snapshot_store_inspector<store_t>::readable(store, key(k), stamp);
    if (!version) return std::nullopt;
    return value_of(version->payload);
}

template <typename store_t>
std::optional<std::int64_t> find(store_t const& store, std::int64_t k) {
    std::optional<std::int64_t> found;
    status_t status = store.find(key(k), [&](auto const& payload) { found = value_of(payload); }, no_op<>{});
    EXPECT_EQ(status, found ? success_k : key_not_found_k);
    return found;
}

template <typename store_t>
status_t erase(store_t& store, std::int64_t k) {
    return store.erase(key(k), no_op<>{}, no_op<>{});
}

// ---------------------------------------------------------------------------------------
// Direct operations, over all four cores and the three levels.

template <typename store_t>
class SnapshotStoreTyped : public ::testing::Test {};

using all_stores = ::testing::Types<snapshot_store<hash_map_core_t, snapshot_k>, snapshot_store<hash_set_core_t, serializable_k>,
                                    snapshot_store<tree_map_core_t, strict_serializable_k>,
                                    snapshot_store<tree_set_core_t, snapshot_k>>;
TYPED_TEST_SUITE(SnapshotStoreTyped, all_stores);

TYPED_TEST(SnapshotStoreTyped, WritesReadBackAndLeaveOneVersionWithNoSnapshotOpen) {
    auto store = make_store<TypeParam>();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(*store.contains(key(7)));
    EXPECT_EQ(store.upsert(element<TypeParam>(7, 1)), success_k);
    EXPECT_TRUE(*store.contains(key(7)));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.upsert(element<TypeParam>(7, 2)), success_k);
    EXPECT_EQ(find(store, 7), std::optional<std::int64_t>(TypeParam::is_associative_k ? 2 : 0));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.version_count(key(7)), 1u);
    // The first write is a commit; the overwrite, which nobody can watch, joins its stamp.
    EXPECT_EQ(store.published_stamp(), 1);
    EXPECT_EQ(store.clock().drawn_stamp(), 1);

    // upsert, erase, upsert of one key: one live key.
    EXPECT_EQ(erase(store, 7), success_k);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.entries().size(), 0u);  // the tombstone went too: no reader needs it
    EXPECT_FALSE(find(store, 7));
    EXPECT_EQ(store.upsert(element<TypeParam>(7, 3)), success_k);
    EXPECT_EQ(store.size(), 1u);
}

TYPED_TEST(SnapshotStoreTyped, EraseOfAnAbsentKeyDrawsNothing) {
    auto store = make_store<TypeParam>();
    store.upsert(element<TypeParam>(1, 1));
    generation_t const generation_before = store.clock().next_generation();
    generation_t const stamp_before = store.clock().drawn_stamp();
    bool missing_called = false;
    EXPECT_EQ(store.erase(key(2), [](auto const&) { FAIL(); }, [&] { missing_called = true; }), key_not_found_k);
    EXPECT_TRUE(missing_called);
    EXPECT_EQ(store.clock().next_generation(), generation_before + 1);
    EXPECT_EQ(store.clock().drawn_stamp(), stamp_before);
}

TYPED_TEST(SnapshotStoreTyped, EraseHandsTheEntryOverBeforeTheTombstone) {
    auto store = make_store<TypeParam>();
    store.upsert(element<TypeParam>(4, 40));
    std::optional<std::int64_t> handed;
    EXPECT_EQ(store.erase(key(4),
                          [&](auto const& payload) {
                              handed = value_of(payload);
                              EXPECT_EQ(key_of(payload), 4);
                          },
                          no_op<>{}),
              success_k);
    EXPECT_EQ(handed, std::optional<std::int64_t>(TypeParam::is_associative_k ? 40 : 0));
    EXPECT_FALSE(*store.contains(key(4)));
}

TYPED_TEST(SnapshotStoreTyped, InsertIfMissingWritesOnlyAbsentKeys) {
    auto store = make_store<TypeParam>();
    store.upsert(element<TypeParam>(1, 10));
    generation_t const generation_before = store.clock().next_generation();
    std::optional<std::int64_t> existing, inserted;
    auto on_inserted = [&](auto const& payload) { inserted = value_of(payload); };
    auto on_existing = [&](auto const& payload) { existing = value_of(payload); };

    EXPECT_EQ(store.insert_if_missing(element<TypeParam>(1, 11), on_inserted, on_existing), success_k);
    EXPECT_EQ(existing, std::optional<std::int64_t>(TypeParam::is_associative_k ? 10 : 0));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(store.clock().next_generation(), generation_before + 1);  // nothing drawn
    EXPECT_EQ(find(store, 1), existing);

    existing.reset();
    EXPECT_EQ(store.insert_if_missing(element<TypeParam>(2, 20), on_inserted, on_existing), success_k);
    EXPECT_EQ(inserted, std::optional<std::int64_t>(TypeParam::is_associative_k ? 20 : 0));
    EXPECT_FALSE(existing);
    EXPECT_TRUE(*store.contains(key(2)));
    EXPECT_EQ(store.size(), 2u);

    // A key whose newest version is a tombstone counts as missing.
    erase(store, 2);
    inserted.reset();
    EXPECT_EQ(store.insert_if_missing(element<TypeParam>(2, 21), on_inserted, on_existing), success_k);
    EXPECT_EQ(inserted, std::optional<std::int64_t>(TypeParam::is_associative_k ? 21 : 0));
}

// Pruning keeps every version an open snapshot can read and nothing else.
TYPED_TEST(SnapshotStoreTyped, PruningFollowsTheOpenSnapshots) {
    auto store = make_store<TypeParam>();
    store.upsert(element<TypeParam>(5, 1));
    snapshot_clock_t::snapshot_lease_t lease;
    generation_t const snapshot = store.clock().take_snapshot(lease);

    store.upsert(element<TypeParam>(5, 2));
    EXPECT_EQ(store.version_count(key(5)), 2u);
    EXPECT_EQ(read_at(store, 5, snapshot), std::optional<std::int64_t>(TypeParam::is_associative_k ? 1 : 0));
    EXPECT_EQ(find(store, 5), std::optional<std::int64_t>(TypeParam::is_associative_k ? 2 : 0));

    // More writes while the snapshot is open: versions nobody can read any more go at once,
    // so an old snapshot does not make one key's versions grow with its writes.
    for (std::int64_t value = 3; value < 100; ++value) store.upsert(element<TypeParam>(5, value));
    EXPECT_EQ(store.version_count(key(5)), 2u);
    EXPECT_EQ(read_at(store, 5, snapshot), std::optional<std::int64_t>(TypeParam::is_associative_k ? 1 : 0));

    // A second snapshot keeps the version it reads, and only that one besides.
    snapshot_clock_t::snapshot_lease_t second;
    generation_t const later = store.clock().take_snapshot(second);
    store.upsert(element<TypeParam>(5, 100));
    store.upsert(element<TypeParam>(5, 101));
    EXPECT_EQ(store.version_count(key(5)), 3u);
    EXPECT_EQ(read_at(store, 5, snapshot), std::optional<std::int64_t>(TypeParam::is_associative_k ? 1 : 0));
    EXPECT_EQ(read_at(store, 5, later), std::optional<std::int64_t>(TypeParam::is_associative_k ? 99 : 0));
    second.retire();

    lease.retire();
    EXPECT_EQ(store.version_count(key(5)), 3u);  // no sweep: pruning waits for the next write
    store.upsert(element<TypeParam>(5, 4));
    EXPECT_EQ(store.version_count(key(5)), 1u);

    // An erased key leaves nothing behind once no snapshot is open; with one open, the
    // snapshot still reads it.
    generation_t const before_erase = store.clock().take_snapshot(lease);
    EXPECT_EQ(erase(store, 5), success_k);
    EXPECT_EQ(store.version_count(key(5)), 2u);
    EXPECT_TRUE(read_at(store, 5, before_erase));
    lease.retire();
    store.upsert(element<TypeParam>(5, 5));
    EXPECT_EQ(erase(store, 5), success_k);
    EXPECT_EQ(store.version_count(key(5)), 0u);
    EXPECT_EQ(store.entries().size(), 0u);
}

TYPED_TEST(SnapshotStoreTyped, MemoryDoesNotGrowWithWritesToOneKey) {
    auto store = make_store<TypeParam>();
    for (std::int64_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(store.upsert(element<TypeParam>(3, i)), success_k);
        if (i % 7 == 0) {
            ASSERT_EQ(erase(store, 3), success_k);
        }
    }
    EXPECT_EQ(store.entries().size(), 1u);
    if constexpr (!TypeParam::is_ordered_k) {
        EXPECT_LE(store.entries().slots_count(), 64u);
    }
}

TYPED_TEST(SnapshotStoreTyped, ClearIsRefusedWhileALeaseIsOpen) {
    auto store = make_store<TypeParam>();
    for (std::int64_t k = 0; k < 10; ++k) store.upsert(element<TypeParam>(k, k));
    generation_t const published = store.published_stamp();
    {
        snapshot_clock_t::snapshot_lease_t lease;
        store.clock().take_snapshot(lease);
        EXPECT_EQ(store.clear(), operation_not_permitted_k);
        EXPECT_EQ(store.size(), 10u);
        EXPECT_EQ(contents(store).size(), 10u);
    }
    EXPECT_EQ(store.clear(), success_k);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.entries().size(), 0u);
    EXPECT_TRUE(contents(store).empty());
    EXPECT_EQ(store.published_stamp(), published);  // the clock keeps counting from there
    store.upsert(element<TypeParam>(1, 1));
    EXPECT_EQ(store.published_stamp(), published + 1);
}

TYPED_TEST(SnapshotStoreTyped, MovingKeepsTheOwnClocksCountersOrTheAttachedClock) {
    auto store = make_store<TypeParam>();
    store.upsert(element<TypeParam>(1, 1));
    store.upsert(element<TypeParam>(2, 2));
    TypeParam moved(std::move(store));
    EXPECT_EQ(&moved.clock() == &store.clock(), false);
    EXPECT_EQ(moved.published_stamp(), 2);
    EXPECT_EQ(moved.low_water_mark(), 2);
    EXPECT_EQ(moved.clock().drawn_stamp(), 2);
    EXPECT_EQ(moved.clock().next_generation(), 3);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(contents(moved).size(), 2u);

    auto assigned = make_store<TypeParam>();
    assigned.upsert(element<TypeParam>(5, 5));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), 2u);
    EXPECT_EQ(contents(assigned).size(), 2u);
    EXPECT_EQ(assigned.published_stamp(), 2);

    snapshot_clock_t shared;
    auto partition = make_store<TypeParam>();
    partition.attach_clock(shared);
    partition.upsert(element<TypeParam>(9, 9));
    TypeParam moved_partition(std::move(partition));
    EXPECT_EQ(&moved_partition.clock(), &shared);
    EXPECT_EQ(shared.published_stamp(), 1);
}

// ---------------------------------------------------------------------------------------
// Visibility at a stamp.

template <typename store_t>
class SnapshotVisibility : public ::testing::Test {};
using visibility_stores = ::testing::Types<snapshot_store<hash_map_core_t, snapshot_k>, snapshot_store<tree_map_core_t, snapshot_k>>;
TYPED_TEST_SUITE(SnapshotVisibility, visibility_stores);

// One key's history, kept whole by a lease at every stamp: present at 1 (value 10), present
// at 2 (20), tombstone at 3, present at 4 (40), and a staged version (99) that no stamp sees.
TYPED_TEST(SnapshotVisibility, AReaderSeesTheNewestVersionAtOrBelowItsStamp) {
    using inspector = snapshot_store_inspector<TypeParam>;
    auto store = make_store<TypeParam>();
    std::list<snapshot_clock_t::snapshot_lease_t> leases;
    auto hold_snapshot = [&] { store.clock().take_snapshot(leases.emplace_back()); };
    hold_snapshot();
    store.upsert(element<TypeParam>(1, 10));
    hold_snapshot();
    store.upsert(element<TypeParam>(1, 20));
    hold_snapshot();
    erase(store, 1);
    hold_snapshot();
    store.upsert(element<TypeParam>(1, 40));
    generation_t const staged = inspector::stage(store, element<TypeParam>(1, 99), present_k);
    ASSERT_EQ(store.version_count(key(1)), 5u);

    struct case_t {
        generation_t stamp;
        std::optional<std::int64_t> readable;
        bool tombstone_visible;
        bool changed_since;
    };
    case_t const cases[] = {
        {0, std::nullopt, false, true},  {1, 10, false, true},  {2, 20, false, true},
        {3, std::nullopt, true, true},   {4, 40, false, false}, {TypeParam::newest_committed_k, 40, false, false},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.stamp);
        EXPECT_EQ(read_at(store, 1, c.stamp), c.readable);
        auto const* visible = inspector::visible(store, key(1), c.stamp);
        EXPECT_EQ(visible && visible->presence == erased_k, c.tombstone_visible);
        EXPECT_EQ(inspector::changed_since(store, key(1), c.stamp), c.changed_since);
    }
    // The staged version is found by its generation, committed or not, and is never read.
    auto const* version = inspector::dated(store, key(1), staged);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->committed, uncommitted_k);
    EXPECT_EQ(find(store, 1), std::optional<std::int64_t>(40));
    EXPECT_EQ(store.size(), 1u);

    // A key with only a staged version is absent everywhere and never "changed".
    inspector::stage(store, element<TypeParam>(2, 5), present_k);
    EXPECT_FALSE(read_at(store, 2, TypeParam::newest_committed_k));
    EXPECT_FALSE(inspector::changed_since(store, key(2), 0));
    EXPECT_EQ(contents(store).size(), 1u);

    // The walk meets every stored version but hands each present key over once.
    int calls = 0;
    inspector::for_each_at(store, 2, [&](auto const& v) {
        ++calls;
        EXPECT_EQ(value_of(v.payload), 20);
    });
    EXPECT_EQ(calls, 1);
    calls = 0;
    inspector::for_each_at(store, 3, [&](auto const&) { ++calls; });
    EXPECT_EQ(calls, 0);
    inspector::for_each_at(store, 0, [&](auto const&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

static_assert(snapshot_store<hash_map_core_t, snapshot_k>::newest_committed_k == 0x7ffffffffffffffe);

// ---------------------------------------------------------------------------------------
// Ordered walks at a stamp.

using tree_set_store = snapshot_store<tree_set_core_t, snapshot_k>;
using tree_map_store = snapshot_store<tree_map_core_t, snapshot_k>;

template <typename cursor_t>
std::vector<std::int64_t> drain(cursor_t cursor) {
    std::vector<std::int64_t> keys;
    while (!cursor.exhausted()) {
        cursor.peek([&](auto const& version) { keys.push_back(key_of(version.payload)); }, [] { FAIL(); });
        cursor.advance();
    }
    return keys;
}

// Keys at stamp S = 6: 1, 3, 5 and 6 present; 2 erased; 4 only staged. After S: 7 added
// and 5 erased, so the published state holds 1, 3, 6 and 7.
class OrderedWalks : public ::testing::Test {
  protected:
    using inspector = snapshot_store_inspector<tree_set_store>;
    using list = std::vector<std::int64_t>;

    void SetUp() override {
        store.clock().take_snapshot(lease);  // keeps every version at 0
        for (std::int64_t k : {1, 2, 3, 5, 6}) store.upsert(key(k));
        erase(store, 2);
        s = store.published_stamp();
        ASSERT_EQ(s, 6);
        store.clock().take_snapshot(lease_at_s);  // keeps what a reader at S sees
        store.upsert(key(7));
        inspector::stage(store, key(4), present_k);
        erase(store, 5);
    }

    list range(std::int64_t lower, std::int64_t upper, generation_t stamp) {
        list keys;
        inspector::range_at(store, key(lower), key(upper), stamp, [&](auto const& version) {
            keys.push_back(key_of(version.payload));
            return true;
        });
        return keys;
    }

    tree_set_store store = make_store<tree_set_store>();
    snapshot_clock_t::snapshot_lease_t lease;
    snapshot_clock_t::snapshot_lease_t lease_at_s;
    generation_t s = 0;
};

TEST_F(OrderedWalks, CursorsStandOnlyOnKeysPresentAtTheirStamp) {
    EXPECT_EQ(drain(inspector::visible_from_start(store, s)), (list{1, 3, 5, 6}));
    EXPECT_EQ(drain(store.visible_keys()), (list{1, 3, 6, 7}));
    EXPECT_TRUE(inspector::visible_from_start(store, 0).exhausted());  // nothing before the first commit
    EXPECT_EQ(drain(inspector::visible_at(store, key(2), s)), (list{3, 5, 6}));
    EXPECT_EQ(drain(inspector::visible_at(store, key(4), s)), (list{5, 6}));  // staged 4 skipped
    EXPECT_EQ(drain(inspector::visible_at(store, key(4), store.published_stamp())), (list{6, 7}));

    auto cursor = inspector::visible_at(store, key(6), s);
    ASSERT_FALSE(cursor.exhausted());
    cursor.advance();
    EXPECT_TRUE(cursor.exhausted());
    cursor.advance();
    EXPECT_TRUE(cursor.exhausted());
    bool missing = false;
    cursor.peek([](auto const&) { FAIL(); }, [&] { missing = true; });
    EXPECT_TRUE(missing);
}

TEST_F(OrderedWalks, WindowsAreHalfOpen) {
    EXPECT_EQ(range(2, 6, s), (list{3, 5}));
    EXPECT_EQ(range(1, 7, store.published_stamp()), (list{1, 3, 6}));
    EXPECT_EQ(range(6, 2, s), list{});
    EXPECT_EQ(range(3, 3, s), list{});
    list keys;
    auto collect = [&](auto const& version) {
        keys.push_back(key_of(version.payload));
        return true;
    };
    inspector::range_from_at(store, key(5), s, collect);
    EXPECT_EQ(keys, (list{5, 6}));
    keys.clear();
    inspector::range_from_at(store, key(100), s, collect);
    EXPECT_EQ(keys, list{});
    inspector::range_up_to_at(store, key(5), s, collect);
    EXPECT_EQ(keys, (list{1, 3}));
    keys.clear();
    // The callback ends the walk by answering false.
    inspector::range_up_to_at(store, key(100), s, [&](auto const& version) {
        keys.push_back(key_of(version.payload));
        return keys.size() < 2;
    });
    EXPECT_EQ(keys, (list{1, 3}));
}

TEST_F(OrderedWalks, PublicReadsUseThePublishedStamp) {
    struct case_t {
        char const* what;
        status_t status;
        std::int64_t found;
    };
    std::int64_t found = -1;
    auto on_found = [&](auto const& payload) { found = key_of(payload); };
    auto expect = [&](case_t c, status_t status) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(status, c.status);
        if (c.status == success_k) {
            EXPECT_EQ(found, c.found);
        }
        found = -1;
    };
    expect({"smallest", success_k, 1}, store.smallest(on_found, no_op<>{}));
    expect({"lower_bound 2", success_k, 3}, store.lower_bound(key(2), on_found, no_op<>{}));
    expect({"lower_bound 4", success_k, 6}, store.lower_bound(key(4), on_found, no_op<>{}));
    expect({"upper_bound 3", success_k, 6}, store.upper_bound(key(3), on_found, no_op<>{}));
    expect({"upper_bound 7", key_not_found_k, 0}, store.upper_bound(key(7), on_found, no_op<>{}));
    std::vector<std::int64_t> walked;
    store.for_each([&](auto const& payload) { walked.push_back(key_of(payload)); });
    EXPECT_EQ(walked, (list{1, 3, 6, 7}));
}

TEST(SnapshotStoreOrdered, EmptyStoreAndPopSmallest) {
    auto store = make_store<tree_map_store>();
    EXPECT_TRUE(store.visible_keys().exhausted());
    bool missing = false;
    EXPECT_EQ(store.smallest([](auto const&) { FAIL(); }, [&] { missing = true; }), key_not_found_k);
    EXPECT_TRUE(missing);
    EXPECT_EQ(store.pop_smallest(
                  [](auto const&) {
                      ADD_FAILURE();
                      return success_k;
                  },
                  no_op<>{}),
              key_not_found_k);

    for (std::int64_t k : {5, 2, 9}) store.upsert(element<tree_map_store>(k, k * 10));
    erase(store, 2);
    std::optional<std::pair<std::int64_t, std::int64_t>> popped;
    auto on_found = [&](entry_t const& entry) {
        popped.emplace(entry.key.i64(), value_of(entry));
        return success_k;
    };
    EXPECT_EQ(store.pop_smallest(on_found, no_op<>{}), success_k);
    EXPECT_EQ(popped, (std::pair<std::int64_t, std::int64_t>{5, 50}));
    EXPECT_EQ(contents(store), (std::map<std::int64_t, std::int64_t>{{9, 90}}));
    EXPECT_EQ(store.pop_smallest(on_found, no_op<>{}), success_k);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.entries().size(), 0u);
}

// ---------------------------------------------------------------------------------------
// Publications and the range erase.

TEST(SnapshotPublication, StagesTombstonesThatOnlyPublishMakesVisible) {
    auto store = make_store<tree_map_store>();
    for (std::int64_t k = 1; k <= 3; ++k) store.upsert(element<tree_map_store>(k, k));
    generation_t const drawn = store.clock().drawn_stamp();

    auto batch = store.publication();
    ASSERT_TRUE(batch.has_value());
    generation_t const first_generation = batch->generation();
    EXPECT_EQ(batch->publish(), success_k);  // nothing staged: nothing drawn
    EXPECT_EQ(store.clock().drawn_stamp(), drawn);
    EXPECT_EQ(batch->generation(), first_generation);

    EXPECT_EQ(batch->erase(key(2)), success_k);
    EXPECT_EQ(batch->erase(key(2)), success_k);  // listed twice, one staged version
    EXPECT_EQ(batch->erase(key(8)), success_k);  // absent: staged all the same
    EXPECT_EQ(batch->staged_count(), 3u);
    EXPECT_EQ(store.version_count(key(2)), 2u);
    EXPECT_TRUE(*store.contains(key(2)));  // staged: nobody sees it
    EXPECT_EQ(store.size(), 3u);

    EXPECT_EQ(batch->publish(), success_k);
    EXPECT_EQ(store.clock().drawn_stamp(), drawn + 1);  // one stamp for the batch
    EXPECT_FALSE(*store.contains(key(2)));
    EXPECT_EQ(store.size(), 2u);  // key 2 counted once, key 8 not at all
    EXPECT_EQ(store.version_count(key(2)), 0u);  // pruned: no snapshot open
    EXPECT_EQ(store.version_count(key(8)), 0u);
    EXPECT_EQ(batch->staged_count(), 0u);
    generation_t const second_generation = batch->generation();
    EXPECT_NE(second_generation, first_generation);

    // Rollback removes the staged versions and keeps the generation.
    EXPECT_EQ(batch->erase(key(1)), success_k);
    EXPECT_EQ(batch->erase(key(1)), success_k);
    batch->rollback();
    EXPECT_EQ(batch->generation(), second_generation);
    EXPECT_EQ(store.version_count(key(1)), 1u);
    EXPECT_TRUE(*store.contains(key(1)));
    EXPECT_EQ(store.clock().drawn_stamp(), drawn + 1);

    // Destruction rolls back too; a moved-from batch is detached.
    EXPECT_EQ(batch->erase(key(3)), success_k);
    {
        auto owner = std::move(*batch);
        EXPECT_FALSE(batch->attached());
        EXPECT_EQ(batch->reserve(1), operation_not_permitted_k);
        EXPECT_EQ(batch->erase(key(1)), operation_not_permitted_k);
        EXPECT_EQ(batch->publish(), operation_not_permitted_k);
        batch->rollback();
        EXPECT_EQ(store.version_count(key(3)), 2u);
    }
    EXPECT_EQ(store.version_count(key(3)), 1u);
    EXPECT_EQ(contents(store), (std::map<std::int64_t, std::int64_t>{{1, 1}, {3, 3}}));
}

TEST(SnapshotRangeErase, TombstonesTheWholeWindowUnderOneStamp) {
    auto store = make_store<tree_map_store>();
    for (std::int64_t k = 0; k < 10; ++k) store.upsert(element<tree_map_store>(k, k));
    erase(store, 4);
    snapshot_clock_t::snapshot_lease_t lease;
    generation_t const before = store.clock().take_snapshot(lease);

    EXPECT_EQ(store.erase_range(key(3), key(7)), success_k);
    EXPECT_EQ(store.clock().drawn_stamp(), before + 1);
    EXPECT_EQ(store.published_stamp(), before + 1);
    EXPECT_EQ(contents(store), (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 1}, {2, 2}, {7, 7}, {8, 8}, {9, 9}}));
    EXPECT_EQ(store.size(), 6u);
    // The older snapshot still reads the whole window, the new stamp none of it.
    for (std::int64_t k : {3, 5, 6}) {
        EXPECT_EQ(read_at(store, k, before), std::optional<std::int64_t>(k));
        EXPECT_FALSE(read_at(store, k, before + 1));
        EXPECT_EQ(store.version_count(key(k)), 2u);
    }
    lease.retire();

    EXPECT_EQ(store.erase_from(key(8)), success_k);
    EXPECT_EQ(store.erase_up_to(key(1)), success_k);
    EXPECT_EQ(contents(store), (std::map<std::int64_t, std::int64_t>{{1, 1}, {2, 2}, {7, 7}}));
    EXPECT_EQ(store.version_count(key(9)), 0u);

    // Windows with nothing present: no generation, no stamp.
    generation_t const generation = store.clock().next_generation();
    generation_t const drawn = store.clock().drawn_stamp();
    EXPECT_EQ(store.erase_range(key(3), key(7)), success_k);  // only tombstones there
    EXPECT_EQ(store.erase_range(key(7), key(1)), success_k);  // reversed
    EXPECT_EQ(store.erase_from(key(50)), success_k);
    EXPECT_EQ(store.clock().next_generation(), generation + 1);
    EXPECT_EQ(store.clock().drawn_stamp(), drawn);
    EXPECT_EQ(store.size(), 3u);
}

// ---------------------------------------------------------------------------------------
// Allocation failures: the failing operation reports out_of_memory_heap_k and the store is
// exactly as it was (same readable contents, same versions, no stamp drawn, nothing leaked).

template <typename store_t>
struct fingerprint_t {
    std::map<std::int64_t, std::int64_t> seen;
    std::size_t size;
    std::uint64_t versions;
    generation_t drawn;
    std::int64_t live_blocks;
    bool operator==(fingerprint_t const&) const = default;
};

template <typename store_t>
fingerprint_t<store_t> fingerprint(store_t const& store) {
    return {contents(store), store.size(), store.entries().size(), store.clock().drawn_stamp(),
            testing_fi::live_blocks()};
}

// Runs `op` with the n-th allocation failing, n = 0, 1, ..., until it runs without a failure.
template <typename store_t, typename op_t>
void expect_all_or_nothing(store_t& store, op_t&& op, status_t expected_status = success_k) {
    for (int n = 0;; ++n) {
        auto const before = fingerprint(store);
        testing_fi::arm(n);
        status_t const status = op();
        bool const fired = testing_fi::fired();
        testing_fi::disarm();
        if (!fired) {
            EXPECT_EQ(status, expected_status);
            return;
        }
        EXPECT_EQ(status, out_of_memory_heap_k) << "failure at allocation " << n;
        EXPECT_TRUE(fingerprint(store) == before) << "failure at allocation " << n;
    }
}

using failing_hash_map = snapshot_store<basic_hash_table<entry_t, key_variant_hash_t, key_variant_equal_t, failing_t<std::byte>>,
                                       serializable_k>;
using failing_tree_map = snapshot_store<basic_avl_tree<entry_t, key_less_t, failing_t<entry_t>>, snapshot_k>;
using failing_tree_set = snapshot_store<basic_avl_tree<key_variant_t, key_less_t, failing_t<key_variant_t, false>>,
                                        strict_serializable_k>;

template <typename store_t>
class SnapshotStoreFaults : public ::testing::Test {};
using failing_stores = ::testing::Types<failing_hash_map, failing_tree_map, failing_tree_set>;
TYPED_TEST_SUITE(SnapshotStoreFaults, failing_stores);

TYPED_TEST(SnapshotStoreFaults, PointWritesFailWholly) {
    auto store = make_store<TypeParam>();
    snapshot_clock_t::snapshot_lease_t lease;
    // Enough keys to make the hash core grow twice, with a snapshot keeping old versions.
    for (std::int64_t k = 0; k < 60; ++k) {
        if (k == 30) store.clock().take_snapshot(lease);
        expect_all_or_nothing(store, [&] { return store.upsert(element<TypeParam>(k % 40, k)); });
    }
    for (std::int64_t k = 0; k < 40; k += 3) expect_all_or_nothing(store, [&] { return erase(store, k); });
    for (std::int64_t k = 35; k < 45; ++k) {
        expect_all_or_nothing(store, [&] {
            return store.insert_if_missing(element<TypeParam>(k, -k), no_op<>{}, no_op<>{});
        });
    }
    lease.retire();
    if constexpr (TypeParam::is_ordered_k)
        for (int i = 0; i < 5; ++i)
            expect_all_or_nothing(store, [&] { return store.pop_smallest(no_op<status_t>{}, no_op<>{}); });
    EXPECT_GT(store.size(), 20u);
}

TEST(SnapshotStoreFaultsOrdered, RangeErasuresFailWholly) {
    auto store = make_store<failing_tree_map>();
    for (std::int64_t k = 0; k < 40; ++k) store.upsert(element<failing_tree_map>(k, k));
    snapshot_clock_t::snapshot_lease_t lease;
    generation_t const snapshot = store.clock().take_snapshot(lease);
    expect_all_or_nothing(store, [&] { return store.erase_range(key(5), key(25)); });
    expect_all_or_nothing(store, [&] { return store.erase_from(key(35)); });
    expect_all_or_nothing(store, [&] { return store.erase_up_to(key(3)); });
    EXPECT_EQ(store.size(), 40u - 20u - 5u - 3u);
    for (std::int64_t k = 0; k < 40; ++k) EXPECT_EQ(read_at(store, k, snapshot), std::optional<std::int64_t>(k));

    // A publication's erase stages nothing for its key when either its list or the core
    // fails (the list may keep a larger capacity); reserve leaves the list as it was.
    auto batch = store.publication();
    for (int n = 0;; ++n) {
        std::uint64_t const versions = store.entries().size();
        testing_fi::arm(n);
        status_t const status = batch->erase(key(30));
        bool const fired = testing_fi::fired();
        testing_fi::disarm();
        if (!fired) {
            EXPECT_EQ(status, success_k);
            break;
        }
        EXPECT_EQ(status, out_of_memory_heap_k);
        EXPECT_EQ(batch->staged_count(), 0u);
        EXPECT_EQ(store.entries().size(), versions);
    }
    expect_all_or_nothing(store, [&] { return batch->reserve(100); });
    EXPECT_EQ(batch->erase(key(29)), success_k);
    EXPECT_EQ(batch->staged_count(), 2u);
    EXPECT_EQ(batch->publish(), success_k);
    EXPECT_FALSE(*store.contains(key(29)));
    EXPECT_FALSE(*store.contains(key(30)));
}

// ---------------------------------------------------------------------------------------
// Bulk upsert: one store transaction, one commit.

TYPED_TEST(SnapshotStoreTyped, BulkUpsertIsOneCommitAndTheLaterElementWins) {
    auto store = make_store<TypeParam>();
    std::vector<typename TypeParam::value_t> none;
    generation_t const generation = store.clock().next_generation();
    EXPECT_EQ(store.upsert(none.begin(), none.end()), success_k);
    EXPECT_EQ(store.clock().next_generation(), generation + 1);  // nothing drawn

    store.upsert(element<TypeParam>(1, 1));
    std::vector<typename TypeParam::value_t> batch;
    for (std::int64_t k : {1, 2, 3, 2}) batch.push_back(element<TypeParam>(k, k * 10 + static_cast<std::int64_t>(batch.size())));
    generation_t const drawn = store.clock().drawn_stamp();
    EXPECT_EQ(store.upsert(batch.begin(), batch.end()), success_k);
    EXPECT_EQ(store.clock().drawn_stamp(), drawn + 1);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.open_snapshots(), 0u);  // the private transaction's lease is gone
    if constexpr (TypeParam::is_associative_k)
        EXPECT_EQ(contents(store), (std::map<std::int64_t, std::int64_t>{{1, 10}, {2, 23}, {3, 32}}));
    else
        EXPECT_EQ(contents(store).size(), 3u);
    EXPECT_EQ(store.entries().size(), 3u);  // pruned
}

TYPED_TEST(SnapshotStoreFaults, BulkUpsertFailsWholly) {
    auto store = make_store<TypeParam>();
    for (std::int64_t k = 0; k < 10; ++k) store.upsert(element<TypeParam>(k, k));
    for (int round = 0; round < 3; ++round) {
        expect_all_or_nothing(store, [&] {
            std::vector<typename TypeParam::value_t> batch;
            for (std::int64_t k = 5; k < 40; ++k) batch.push_back(element<TypeParam>(k + round * 7, -k));
            return store.upsert(batch.begin(), batch.end());
        });
        EXPECT_EQ(store.open_snapshots(), 0u);
    }
    EXPECT_EQ(store.size(), 54u);  // keys 0 to 53
}

// ---------------------------------------------------------------------------------------
// Levels: a direct write at level 4 on a store with a clock of its own returns published
// (nothing else draws on that clock); a partition of a shared clock returns at once and names
// the stamp it wrote at, and its sharing layer waits for that stamp once it has let go of the
// partition's lock (test_partitioned_store). Two stores on one clock stand for two
// partitions; a commit held open on the clock stands for the other's commit, and a snapshot
// held open makes the write draw a stamp of its own instead of joining the published one.

TEST(SnapshotStoreLevels, StrictDirectWritesOnASharedClockNameTheStampTheirLayerWaitsFor) {
    using strict_store = snapshot_store<tree_map_core_t, strict_serializable_k>;
    snapshot_clock_t shared;
    auto store = make_store<strict_store>();
    store.attach_clock(shared);
    store.upsert(element<strict_store>(1, 1));
    snapshot_clock_t::snapshot_lease_t lease;
    shared.take_snapshot(lease);
    snapshot_clock_t::commit_in_flight_t other;
    shared.begin_commit(other);

    EXPECT_EQ(store.upsert(element<strict_store>(2, 2)), success_k);
    EXPECT_EQ(store.decided_stamp(), 3) << "drawn after the commit held open";
    EXPECT_EQ(shared.published_stamp(), 1);
    shared.end_commit(other);
    EXPECT_EQ(shared.published_stamp(), 3);
    lease.retire();
    EXPECT_TRUE(*store.contains(key(2)));
    EXPECT_TRUE(*store.contains(key(1)));
}

TEST(SnapshotStoreLevels, SnapshotLevelWritesReturnAtOnceAndShowOnceEarlierCommitsEnd) {
    using store_t = snapshot_store<hash_map_core_t, snapshot_k>;
    snapshot_clock_t shared;
    auto store = make_store<store_t>();
    store.attach_clock(shared);
    snapshot_clock_t::commit_in_flight_t other;
    shared.begin_commit(other);

    EXPECT_EQ(store.upsert(element<store_t>(1, 10)), success_k);
    EXPECT_FALSE(*store.contains(key(1)));  // stamped, not yet published
    EXPECT_EQ(store.size(), 1u);            // counted from the moment it is stamped
    std::optional<std::int64_t> inserted;
    EXPECT_EQ(store.insert_if_missing(element<store_t>(2, 20), [&](auto const& e) { inserted = value_of(e); },
                                      [](auto const&) { FAIL(); }),
              success_k);
    EXPECT_EQ(inserted, std::optional<std::int64_t>(20));
    EXPECT_FALSE(*store.contains(key(2)));

    shared.end_commit(other);
    EXPECT_EQ(contents(store), (std::map<std::int64_t, std::int64_t>{{1, 10}, {2, 20}}));
}

// ---------------------------------------------------------------------------------------
// A direct write nobody can watch (no snapshot open, no commit in flight) is done in place;
// it must leave exactly what the insert, stamp and prune would.

TYPED_TEST(SnapshotStoreTyped, UnwatchedWritesInPlaceKeepStagedVersionsAndCounts) {
    using inspector = snapshot_store_inspector<TypeParam>;
    auto store = make_store<TypeParam>();
    store.upsert(element<TypeParam>(1, 1));
    generation_t const staged = inspector::stage(store, element<TypeParam>(1, 50), present_k);
    store.upsert(element<TypeParam>(2, 2));
    generation_t const staged_older = inspector::stage(store, element<TypeParam>(2, 60), present_k);
    store.upsert(element<TypeParam>(2, 3));  // the staged version is older than the committed one

    for (std::int64_t value = 4; value < 40; ++value) {
        ASSERT_EQ(store.upsert(element<TypeParam>(1, value)), success_k);
        ASSERT_EQ(store.upsert(element<TypeParam>(2, value)), success_k);
    }
    EXPECT_EQ(find(store, 1), std::optional<std::int64_t>(TypeParam::is_associative_k ? 39 : 0));
    EXPECT_EQ(store.version_count(key(1)), 2u);
    EXPECT_EQ(store.version_count(key(2)), 2u);
    for (auto [k, generation] : {std::pair{1, staged}, std::pair{2, staged_older}}) {
        auto const* version = inspector::dated(store, key(k), generation);
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->committed, uncommitted_k);
    }
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(store.published_stamp(), store.clock().drawn_stamp());
    EXPECT_EQ(store.low_water_mark(), store.published_stamp());

    // Erasing leaves only the staged versions; the key reads as absent at every stamp.
    EXPECT_EQ(erase(store, 1), success_k);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.version_count(key(1)), 1u);
    EXPECT_FALSE(find(store, 1));
    EXPECT_EQ(erase(store, 1), key_not_found_k);
    EXPECT_EQ(store.upsert(element<TypeParam>(1, 70)), success_k);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(find(store, 1), std::optional<std::int64_t>(TypeParam::is_associative_k ? 70 : 0));

    // Writes to live keys leave no deleted slot behind in the hash table.
    if constexpr (!TypeParam::is_ordered_k) {
        std::uint64_t const deleted = store.entries().deleted_count();
        for (int round = 0; round < 20; ++round)
            for (std::int64_t k = 10; k < 30; ++k) ASSERT_EQ(store.upsert(element<TypeParam>(k, round)), success_k);
        EXPECT_LE(store.entries().deleted_count(), deleted);
    }
}

TYPED_TEST(SnapshotStoreTyped, AKeptTombstoneIsReplacedOnceNoSnapshotReadsAroundIt) {
    auto store = make_store<TypeParam>();
    snapshot_clock_t::snapshot_lease_t lease;
    generation_t const before = store.clock().take_snapshot(lease);
    store.upsert(element<TypeParam>(2, 20));
    EXPECT_EQ(erase(store, 2), success_k);
    EXPECT_EQ(store.version_count(key(2)), 1u);  // the tombstone alone: the lease predates the key
    EXPECT_FALSE(read_at(store, 2, before));
    lease.retire();

    std::optional<std::int64_t> inserted;
    EXPECT_EQ(store.insert_if_missing(element<TypeParam>(2, 21), [&](auto const& e) { inserted = value_of(e); },
                                      [](auto const&) { FAIL(); }),
              success_k);
    EXPECT_EQ(inserted, std::optional<std::int64_t>(TypeParam::is_associative_k ? 21 : 0));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.version_count(key(2)), 1u);
    EXPECT_EQ(find(store, 2), inserted);
}

// With another partition's commit in flight on the clock and no snapshot open, a write joins
// the published stamp in place: it reads as part of the state before that commit. With a
// snapshot open the old version stays readable at the published stamp until that commit
// ends, so the write is not done in place.
TEST(SnapshotStoreLevels, WritesBesideACommitInFlightJoinThePublishedStampUnlessASnapshotIsOpen) {
    using store_t = snapshot_store<tree_map_core_t, serializable_k>;
    snapshot_clock_t shared;
    auto store = make_store<store_t>();
    store.attach_clock(shared);
    store.upsert(element<store_t>(1, 10));
    snapshot_clock_t::commit_in_flight_t other;
    shared.begin_commit(other);
    EXPECT_EQ(store.upsert(element<store_t>(1, 11)), success_k);
    EXPECT_EQ(find(store, 1), std::optional<std::int64_t>(11));
    EXPECT_EQ(store.version_count(key(1)), 1u);

    snapshot_clock_t::snapshot_lease_t lease;
    shared.take_snapshot(lease);
    EXPECT_EQ(store.upsert(element<store_t>(1, 12)), success_k);
    EXPECT_EQ(erase(store, 1), success_k);
    EXPECT_EQ(find(store, 1), std::optional<std::int64_t>(11));
    EXPECT_EQ(store.size(), 0u);
    shared.end_commit(other);
    EXPECT_FALSE(find(store, 1));
    lease.retire();
    EXPECT_EQ(store.upsert(element<store_t>(1, 13)), success_k);
    EXPECT_EQ(find(store, 1), std::optional<std::int64_t>(13));
}

// ---------------------------------------------------------------------------------------
// Real threads under a store lock, as a sharing layer would run them.

TEST(SnapshotStoreThreads, ReadersSeeWholeWindowsAndStableSnapshots) {
    constexpr std::int64_t window_k = 16;
    constexpr int rounds_k = 300;
    auto store = make_store<tree_map_store>();
    spin_shared_mutex_t mutex;
    using inspector = snapshot_store_inspector<tree_map_store>;
    {
        unique_lock guard(mutex);
        for (std::int64_t k = 0; k < window_k; ++k) store.upsert(element<tree_map_store>(k, 0));
    }
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::barrier start(4);

    std::thread writer([&] {
        start.arrive_and_wait();
        for (int round = 1; round <= rounds_k; ++round) {
            unique_lock guard(mutex);
            if (failed(store.erase_range(key(0), key(window_k)))) ++failures;
            for (std::int64_t k = 0; k < window_k; ++k)
                if (round % 2 == 0 && failed(store.upsert(element<tree_map_store>(k, round)))) ++failures;
        }
        done.store(true);
    });
    auto direct_reader = [&] {
        start.arrive_and_wait();
        while (!done.load()) {
            shared_lock guard(mutex);
            auto seen = contents(store);
            if (!seen.empty() && seen.size() != static_cast<std::size_t>(window_k)) ++failures;
        }
    };
    std::thread reader_a(direct_reader);
    std::thread snapshot_reader([&] {
        start.arrive_and_wait();
        snapshot_clock_t::snapshot_lease_t lease;
        while (!done.load()) {
            // Snapshots are taken under the store lock, as store transactions are made, so
            // one never falls between the single-key commits of one writer's lock hold.
            generation_t snapshot = 0;
            std::map<std::int64_t, std::int64_t> first, second;
            {
                shared_lock guard(mutex);
                snapshot = store.clock().take_snapshot(lease);
                inspector::for_each_at(store, snapshot,
                                       [&](auto const& v) { first.emplace(key_of(v.payload), value_of(v.payload)); });
            }
            std::this_thread::yield();
            {
                shared_lock guard(mutex);
                inspector::for_each_at(store, snapshot,
                                       [&](auto const& v) { second.emplace(key_of(v.payload), value_of(v.payload)); });
            }
            if (first != second) ++failures;  // pruning kept what the open snapshot reads
            if (!first.empty() && first.size() != static_cast<std::size_t>(window_k)) ++failures;
        }
    });
    start.arrive_and_wait();
    writer.join();
    reader_a.join();
    snapshot_reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(contents(store).size(), static_cast<std::size_t>(window_k));
    EXPECT_EQ(store.open_snapshots(), 0u);
    // With the snapshot gone, one more round of writes leaves one version per key.
    for (std::int64_t k = 0; k < window_k; ++k) store.upsert(element<tree_map_store>(k, -1));
    EXPECT_EQ(store.entries().size(), static_cast<std::size_t>(window_k));
}

// Two partitions on one clock, each written under its own lock at level 4 and waited for with
// the lock let go, as the sharing layer does: once a write returns, the writer reads it back,
// whatever the other partition has in flight.
TEST(SnapshotStoreThreads, StrictWritesOnSharedClockAreReadableOnReturn) {
    using strict_store = snapshot_store<hash_map_core_t, strict_serializable_k>;
    constexpr int writes_k = 2000;
    snapshot_clock_t shared;
    strict_store partitions[2] = {make_store<strict_store>(), make_store<strict_store>()};
    spin_shared_mutex_t locks[2];
    for (auto& partition : partitions) partition.attach_clock(shared);
    std::atomic<int> failures{0};
    std::barrier start(2);
    auto writer = [&](int p) {
        start.arrive_and_wait();
        for (std::int64_t i = 0; i < writes_k; ++i) {
            generation_t decided = 0;
            {
                unique_lock guard(locks[p]);
                if (failed(partitions[p].upsert(element<strict_store>(i % 64, i)))) ++failures;
                decided = partitions[p].decided_stamp();
            }
            // As the sharing layer does: the wait for publication with the lock let go.
            if (shared.published_stamp() < decided) shared.await_published(static_cast<commit_stamp_t>(decided));
            {
                unique_lock guard(locks[p]);
                if (find(partitions[p], i % 64) != std::optional<std::int64_t>(i)) ++failures;
                if (i % 5 == 0 && failed(erase(partitions[p], i % 64))) ++failures;
                decided = partitions[p].decided_stamp();
            }
            if (shared.published_stamp() < decided) shared.await_published(static_cast<commit_stamp_t>(decided));
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared.published_stamp(), shared.drawn_stamp());
}

// Snapshots taken on a shared clock without the partition's lock, racing direct writes
// that are done in place whenever nobody watches: every value read at a held snapshot stays
// the same until the lease is retired.
TEST(SnapshotStoreThreads, SnapshotsTakenWithoutThePartitionLockStayStable) {
    using store_t = snapshot_store<hash_map_core_t, snapshot_k>;
    constexpr std::int64_t keys_k = 8;
    constexpr int writes_k = 4000;
    snapshot_clock_t shared;
    store_t partitions[2] = {make_store<store_t>(), make_store<store_t>()};
    spin_shared_mutex_t locks[2];
    for (auto& partition : partitions) partition.attach_clock(shared);
    std::atomic<int> writers_left{2};
    std::atomic<int> failures{0};
    std::barrier start(3);
    auto writer = [&](int p) {
        start.arrive_and_wait();
        for (std::int64_t i = 0; i < writes_k; ++i) {
            unique_lock guard(locks[p]);
            if (failed(partitions[p].upsert(element<store_t>(i % keys_k, i)))) ++failures;
            if (i % 9 != 0 || i < keys_k) continue;
            // The key was written 7 rounds ago, but at this level a direct erase reads at the
            // published stamp, which stays behind while the other partition's commit is in
            // flight (its writer may be descheduled for a while). The key must be found once
            // every stamp drawn so far is published: drawn is read before published.
            generation_t const drawn = shared.drawn_stamp();
            bool const own_writes_published = shared.published_stamp() >= drawn;
            status_t const erased = erase(partitions[p], (i + 1) % keys_k);
            if (erased != success_k && (erased != key_not_found_k || own_writes_published)) ++failures;
        }
        --writers_left;
    };
    std::thread reader([&] {
        start.arrive_and_wait();
        snapshot_clock_t::snapshot_lease_t lease;
        while (writers_left.load() != 0) {
            generation_t const snapshot = shared.take_snapshot(lease);
            std::map<std::int64_t, std::int64_t> first, second;
            auto read_all = [&](std::map<std::int64_t, std::int64_t>& into) {
                shared_lock guard(locks[0]);
                for (std::int64_t k = 0; k < keys_k; ++k)
                    if (auto value = read_at(partitions[0], k, snapshot)) into.emplace(k, *value);
            };
            read_all(first);
            std::this_thread::yield();
            read_all(second);
            if (first != second) ++failures;
            lease.retire();
        }
    });
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared.open_snapshots(), 0u);
    for (std::int64_t k = 0; k < keys_k; ++k) {
        partitions[0].upsert(element<store_t>(k, -1));
        EXPECT_EQ(partitions[0].version_count(key(k)), 1u);
    }
}

} // namespace

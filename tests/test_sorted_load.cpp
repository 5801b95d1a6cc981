// Filling an empty sorted store from ascending keys through its sharing layer's loader (one
// commit, no search): in every isolation store and both sharings, a loaded store reads, is
// written, is changed by a transaction and keeps a snapshot's view like a store filled by
// ordinary writes; a store that holds keys refuses a load; and a load that runs out of memory
// is abandoned to an empty store that leaks nothing and works on, as is one loaded from the
// merge of two held stores, or of a store and the caller's keys, that runs out of heap.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "stores/store_pair_walks.hpp"
#include "support/fault_injection.hpp"
#include "support/heap_exhaustion.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

template <typename S>
constexpr bool is_partitioned_v = requires { S::partitions_k; };

// Appends `keys` (ascending) to the loader of `store`, each into its own partition; the first
// failure is answered.
template <typename S>
status_t load(S& store, typename S::sorted_loader_t& loader, std::vector<std::int64_t> const& keys) {
    for (std::int64_t k : keys) {
        status_t status;
        if constexpr (is_partitioned_v<S>)
            status = loader.append(store.partition_of(key(k)), key(k));
        else
            status = loader.append(key(k));
        if (failed(status)) return status;
    }
    return success_k;
}

template <typename S>
status_t load(S& store, std::vector<std::int64_t> const& keys) {
    auto loader = store.sorted_loader();
    return load(store, loader, keys);
}

template <typename S>
std::set<std::int64_t> members(S const& store) {
    std::set<std::int64_t> out;
    EXPECT_EQ(store.for_each([&out](key_variant_t const& member) noexcept { out.insert(member.i64()); }), success_k);
    return out;
}

std::vector<std::int64_t> evens(std::int64_t count) {
    std::vector<std::int64_t> out;
    for (std::int64_t k = 0; k < count; ++k) out.push_back(2 * k);
    return out;
}

template <typename S>
class SortedLoad : public ::testing::Test {};

using Stores = ::testing::Types<locked_t<monotonic_t<tree_set_core_t>>, locked_t<snapshot_t<tree_set_core_t>>,
                                locked_t<strict_t<tree_set_core_t>>, partitioned_t<monotonic_t<tree_set_core_t>>,
                                partitioned_t<serializable_t<tree_set_core_t>>,
                                partitioned_t<strict_t<tree_set_core_t>>>;
TYPED_TEST_SUITE(SortedLoad, Stores);

TYPED_TEST(SortedLoad, ALoadedStoreReadsAndChangesAsAnyOther) {
    using S = TypeParam;
    for (std::int64_t count : {0, 1, 2, 17, 1000}) {
        S store = make_store<S>();
        std::vector<std::int64_t> const keys = evens(count);
        ASSERT_EQ(load(store, keys), success_k);
        EXPECT_EQ(store.size(), keys.size());
        EXPECT_EQ(members(store), std::set<std::int64_t>(keys.begin(), keys.end()));
        for (std::int64_t k : keys) EXPECT_TRUE(*store.contains(key(k))) << k;
        EXPECT_FALSE(*store.contains(key(1)));

        // Direct writes and a transaction's commit, on loaded keys and new ones.
        std::set<std::int64_t> expected(keys.begin(), keys.end());
        ASSERT_EQ(store.upsert(key(1)), success_k);
        ASSERT_EQ(store.upsert(key(-3)), success_k);
        expected.insert({1, -3});
        if (count > 0) {
            ASSERT_EQ(store.erase(key(0)), success_k);
            expected.erase(0);
        }
        auto transaction = store.transaction();
        ASSERT_TRUE(transaction.has_value());
        ASSERT_EQ(transaction->upsert(key(5)), success_k);
        if (count > 1) {
            ASSERT_EQ(transaction->erase(key(2)), success_k);
        }
        ASSERT_EQ(transaction->stage(), success_k);
        ASSERT_EQ(transaction->commit(), success_k);
        expected.insert(5);
        expected.erase(2);
        EXPECT_EQ(members(store), expected);
        EXPECT_EQ(store.size(), expected.size());
    }
}

// A transaction opened on a loaded snapshot-level store reads the loaded keys at its snapshot
// after later direct writes change them.
TYPED_TEST(SortedLoad, ASnapshotTakenAfterTheLoadKeepsItsView) {
    using S = TypeParam;
    if constexpr (S::isolation_k >= snapshot_k) {
        S store = make_store<S>();
        ASSERT_EQ(load(store, evens(100)), success_k);
        auto reader = store.transaction();
        ASSERT_TRUE(reader.has_value());
        ASSERT_EQ(store.erase(key(10)), success_k);
        ASSERT_EQ(store.upsert(key(11)), success_k);
        EXPECT_TRUE(*reader->contains(key(10)));
        EXPECT_FALSE(*reader->contains(key(11)));
        EXPECT_FALSE(*store.contains(key(10)));
        EXPECT_TRUE(*store.contains(key(11)));
    }
}

TYPED_TEST(SortedLoad, AStoreThatHoldsKeysRefusesALoad) {
    using S = TypeParam;
    S store = make_store<S>();
    ASSERT_EQ(store.upsert(key(7)), success_k);
    for (std::vector<std::int64_t> const& keys : {std::vector<std::int64_t>{1, 2, 3}, evens(50)}) {
        {
            auto loader = store.sorted_loader();
            EXPECT_EQ(load(store, loader, keys), operation_not_permitted_k);
            loader.abandon();
        }
        EXPECT_EQ(members(store), std::set<std::int64_t>{7});
    }
}

template <typename S>
using walks_t = py::store_pair_walks<S, is_partitioned_v<S>>;

// Every merge road runs out of heap: against a second held store, and against runs of the
// caller's keys (which cannot be made either).
TYPED_TEST(SortedLoad, AMergeWithoutHeapIsAbandonedToAnEmptyStore) {
    using S = TypeParam;
    S first = make_store<S>();
    S second = make_store<S>();
    ASSERT_EQ(load(first, evens(300)), success_k);
    std::vector<std::int64_t> const thirds = {0, 3, 6, 9, 12, 15, 300, 303, 900};
    ASSERT_EQ(load(second, thirds), success_k);
    std::vector<key_variant_t> keys;
    for (auto k = thirds.rbegin(); k != thirds.rend(); ++k) keys.emplace_back(*k);
    std::array<py::key_run_t, walks_t<S>::parts_k> runs;
    {
        heap_exhausted exhausted;
        EXPECT_EQ(walks_t<S>::runs_of_keys(first, keys.data(), keys.size(), runs), out_of_memory_heap_k);
    }
    for (auto& run : runs) run.clear();
    ASSERT_EQ(walks_t<S>::runs_of_keys(first, keys.data(), keys.size(), runs), success_k);
    for (bool against_store : {true, false}) {
        S result = make_store<S>();
        {
            typename walks_t<S>::both_held_t held(first, second, false);
            auto loader = result.sorted_loader();
            status_t merged;
            {
                heap_exhausted exhausted;
                merged = walks_t<S>::merge_held(first, against_store ? &second : nullptr, py::union_k,
                                                against_store ? nullptr : &runs, loader);
            }
            EXPECT_EQ(merged, out_of_memory_heap_k);
            loader.abandon();
        }
        EXPECT_TRUE(members(result).empty());
        EXPECT_EQ(result.size(), 0u);
        ASSERT_EQ(load(result, {1, 2}), success_k);
        EXPECT_EQ(members(result), (std::set<std::int64_t>{1, 2}));
        EXPECT_EQ(members(first).size(), 300u);
        EXPECT_EQ(members(second).size(), thirds.size());
    }
}

// The same stores over a core whose allocations fail on demand.
template <typename S>
class SortedLoadOutOfMemory : public ::testing::Test {};

using failing_tree_t = tree_core_t<key_variant_t, failing_allocator<key_variant_t>>;
using FailingStores = ::testing::Types<locked_t<monotonic_t<failing_tree_t>>, locked_t<strict_t<failing_tree_t>>,
                                       partitioned_t<monotonic_t<failing_tree_t>>,
                                       partitioned_t<snapshot_t<failing_tree_t>>>;
TYPED_TEST_SUITE(SortedLoadOutOfMemory, FailingStores);

// Every allocation of the load fails in turn (however many the store makes for 200 keys),
// until a load makes them all.
TYPED_TEST(SortedLoadOutOfMemory, AFailedLoadIsAbandonedToAnEmptyStore) {
    using S = TypeParam;
    std::vector<std::int64_t> const keys = evens(200);
    for (int successes = 0;; ++successes) {
        std::int64_t const baseline = fault_injection::live_blocks();
        {
            S store = make_store<S>();
            {
                auto loader = store.sorted_loader();
                fault_injection::arm(successes);
                status_t const status = load(store, loader, keys);
                bool const fired = fault_injection::fired();
                fault_injection::disarm();
                if (!fired) {
                    ASSERT_GT(successes, 0);
                    EXPECT_EQ(status, success_k);
                    break;
                }
                EXPECT_EQ(status, out_of_memory_heap_k);
                loader.abandon();
            }
            EXPECT_EQ(store.size(), 0u);
            EXPECT_TRUE(members(store).empty());
            // Emptied, it takes a load again, and ordinary writes.
            ASSERT_EQ(load(store, keys), success_k);
            ASSERT_EQ(store.upsert(key(1)), success_k);
            EXPECT_EQ(store.size(), keys.size() + 1);
        }
        EXPECT_EQ(fault_injection::live_blocks(), baseline) << successes;
    }
}

} // namespace
} // namespace tolvenmark::brivantile

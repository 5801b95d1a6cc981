// The collector's walks over all 32 compositions: a store's for_each_version together with
// every live transaction's for_each_held meets each version exactly once, whatever its
// state (committed, kept for open snapshots, staged, buffered, taken back by a rollback),
// and each Python reference the engine owns exactly once (audited against counting
// reference hooks). Closing snapshots and transactions and writing again shrinks the walk.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "support/reference_ledger.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

// What one collector pass met: versions per key, and references per object.
struct tally_t {
    std::map<std::int64_t, int> per_key;
    reference_counts_t per_object;

    template <typename payload_type_>
    void operator()(payload_type_ const& payload) {
        ++per_key[key_of(payload)];
        if (PyObject* object = object_of(payload)) ++per_object[object];
    }
};

template <typename S>
class CollectorWalks : public ::testing::Test {
  protected:
    using store_t = S;
    using value_t = typename S::value_t;
    using transaction_t = typename S::transaction_t;
    static constexpr bool is_map_k = is_map_v<value_t>;
    // The multiversion stores keep older versions for open snapshots; monotonic ones do not.
    static constexpr bool keeps_history_k = shares_a_clock<typename S::inner_store_t>;
    static constexpr bool is_partitioned_k = requires { S::partitions_k; };

    ledger_scope hooks_;
    std::size_t next_object_ = 0;

    // An element of key k; a map's value holds a fresh object, so every write is told apart.
    value_t fresh(std::int64_t k) {
        if constexpr (is_map_k)
            return object_entry(k, next_object_++);
        else
            return key(k);
    }

    transaction_t open(S& store) { return std::move(*store.transaction()); }

    // One collector pass: the store, then every live transaction.
    template <typename... transactions_types_>
    static tally_t walk(S const& store, transactions_types_ const&... transactions) {
        tally_t tally;
        store.for_each_version(tally);
        (transactions.for_each_held(tally), ...);
        return tally;
    }

    // Every version met as expected, and every reference the engine owns met once.
    static void expect_exact(tally_t const& tally, std::map<std::int64_t, int> const& expected) {
        EXPECT_EQ(tally.per_key, expected);
        if constexpr (is_map_k) {
            EXPECT_EQ(tally.per_object, reference_ledger::held());
        }
    }
};

using compositions = ::testing::Types<
    locked_t<monotonic_t<hash_map_core_t>>, locked_t<snapshot_t<hash_map_core_t>>,
    locked_t<serializable_t<hash_map_core_t>>, locked_t<strict_t<hash_map_core_t>>,
    locked_t<monotonic_t<hash_set_core_t>>, locked_t<snapshot_t<hash_set_core_t>>,
    locked_t<serializable_t<hash_set_core_t>>, locked_t<strict_t<hash_set_core_t>>,
    locked_t<monotonic_t<tree_map_core_t>>, locked_t<snapshot_t<tree_map_core_t>>,
    locked_t<serializable_t<tree_map_core_t>>, locked_t<strict_t<tree_map_core_t>>,
    locked_t<monotonic_t<tree_set_core_t>>, locked_t<snapshot_t<tree_set_core_t>>,
    locked_t<serializable_t<tree_set_core_t>>, locked_t<strict_t<tree_set_core_t>>,
    partitioned_t<monotonic_t<hash_map_core_t>>, partitioned_t<snapshot_t<hash_map_core_t>>,
    partitioned_t<serializable_t<hash_map_core_t>>, partitioned_t<strict_t<hash_map_core_t>>,
    partitioned_t<monotonic_t<hash_set_core_t>>, partitioned_t<snapshot_t<hash_set_core_t>>,
    partitioned_t<serializable_t<hash_set_core_t>>, partitioned_t<strict_t<hash_set_core_t>>,
    partitioned_t<monotonic_t<tree_map_core_t>>, partitioned_t<snapshot_t<tree_map_core_t>>,
    partitioned_t<serializable_t<tree_map_core_t>>, partitioned_t<strict_t<tree_map_core_t>>,
    partitioned_t<monotonic_t<tree_set_core_t>>, partitioned_t<snapshot_t<tree_set_core_t>>,
    partitioned_t<serializable_t<tree_set_core_t>>, partitioned_t<strict_t<tree_set_core_t>>>;
TYPED_TEST_SUITE(CollectorWalks, compositions);

int visits(tally_t const& tally) {
    int total = 0;
    for (auto const& [k, count] : tally.per_key) total += count;
    return total;
}

// Keys 0..31 fill every partition twice (the partition is the key's low four bits); keys
// 41..56 are one per partition.
TYPED_TEST(CollectorWalks, EveryVersionAndReferenceIsMetOnce) {
    using F = TestFixture;
    using transaction_t = typename F::transaction_t;
    {
        auto store = make_store<typename F::store_t>();
        std::map<std::int64_t, int> expected;
        for (std::int64_t k = 0; k < 32; ++k) {
            ASSERT_EQ(store.upsert(this->fresh(k)), success_k);
            expected[k] = 1;
        }
        F::expect_exact(F::walk(store), expected);

        // Snapshots held open: the versions they read stay beside the newer ones.
        std::optional<transaction_t> first_reader(this->open(store));
        for (std::int64_t k = 0; k < 4; ++k) ASSERT_EQ(store.upsert(this->fresh(k)), success_k);
        std::optional<transaction_t> second_reader(this->open(store));
        ASSERT_EQ(store.upsert(this->fresh(0)), success_k);
        ASSERT_EQ(store.erase(key(4)), success_k);
        if constexpr (F::keeps_history_k) {
            expected[0] = 3;
            for (std::int64_t k = 1; k < 4; ++k) expected[k] = 2;
            expected[4] = 2;  // the erased version, read by both snapshots, and its tombstone
        } else {
            expected.erase(4);
        }

        // Staged versions are in the store, once; buffered writes (a tombstone among them)
        // and versions taken back by a rollback are the transactions' own.
        std::optional<transaction_t> staged(this->open(store));
        ASSERT_EQ(staged->upsert(this->fresh(5)), success_k);
        ASSERT_EQ(staged->upsert(this->fresh(40)), success_k);
        ASSERT_EQ(staged->stage(), success_k);
        std::optional<transaction_t> buffered(this->open(store));
        for (std::int64_t k = 41; k <= 56; ++k) ASSERT_EQ(buffered->upsert(this->fresh(k)), success_k);
        ASSERT_EQ(buffered->erase(key(7)), success_k);
        std::optional<transaction_t> taken_back(this->open(store));
        ASSERT_EQ(taken_back->upsert(this->fresh(8)), success_k);
        ASSERT_EQ(taken_back->stage(), success_k);
        ASSERT_EQ(taken_back->rollback(), success_k);
        expected[5] = 2;
        expected[40] = 1;
        for (std::int64_t k = 41; k <= 56; ++k) expected[k] = 1;
        expected[7] = 2;
        expected[8] = 2;

        tally_t const all = F::walk(store, *first_reader, *second_reader, *staged, *buffered, *taken_back);
        F::expect_exact(all, expected);

        if constexpr (F::is_partitioned_k) {
            std::set<std::size_t> stored_parts, buffered_parts;
            store.for_each_version([&](auto const& payload) { stored_parts.insert(store.partition_of(payload)); });
            buffered->for_each_held([&](auto const& payload) { buffered_parts.insert(store.partition_of(payload)); });
            EXPECT_EQ(stored_parts.size(), store.partitions_k);
            EXPECT_EQ(buffered_parts.size(), store.partitions_k);
        }

        // Snapshots closed, buffers dropped, the staged writes committed (pruned as the last
        // lease moves past them); writing the kept keys again prunes what no reader can
        // reach any more.
        first_reader.reset();
        second_reader.reset();
        buffered.reset();
        taken_back.reset();
        ASSERT_EQ(staged->commit(), success_k);
        staged.reset();
        for (std::int64_t k = 0; k < 5; ++k) ASSERT_EQ(store.upsert(this->fresh(k)), success_k);
        expected.clear();
        for (std::int64_t k = 0; k < 32; ++k) expected[k] = 1;
        expected[40] = 1;
        tally_t const settled = F::walk(store);
        F::expect_exact(settled, expected);
        EXPECT_LT(visits(settled), visits(all));
    }
    EXPECT_TRUE(reference_ledger::held().empty());
}

} // namespace
} // namespace tolvenmark::brivantile

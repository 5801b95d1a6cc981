// Store-level transactions of the snapshot store: reads at the snapshot over a private
// buffer, the two phases and their states, conflict validation in its fixed order at the
// three levels, the access log each read writes, ordered reads and range erasure inside a
// transaction, the commit split for layers that commit several stores together, the bulk
// upsert, and allocation failures that leave transaction and store as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brivantile/basic_avl_tree.hpp"
#include "brivantile/basic_hash_table.hpp"
#include "brivantile/snapshot_store.hpp"
#include "brivantile/snapshot_transaction.hpp"
#include "support/fault_injection.hpp"
#include "support/store_testing.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile {

// Reaches a store's private steps, for tests only.
template <typename store_type_>
struct snapshot_store_inspector {
    static bool drop_version(store_type_& store, key_variant_t const& key, generation_t generation) {
        return store.drop_version_(key, generation);
    }
};

} // namespace tolvenmark::brivantile

namespace {

using namespace tolvenmark::brivantile;
using fault = tolvenmark::brivantile::testing::fault_injection;
template <typename T>
using failing_t = tolvenmark::brivantile::testing::failing_allocator<T, true>;

using namespace tolvenmark::brivantile::testing;

template <isolation_t level_k>
using sorted_map = snapshot_store<tree_map_core_t, level_k>;
template <isolation_t level_k>
using hashed_map = snapshot_store<hash_map_core_t, level_k>;

using view_t = std::map<std::int64_t, std::int64_t>;
using walk_t = std::vector<std::pair<std::int64_t, std::int64_t>>;

// What a direct reader sees now.
template <typename store_t>
view_t contents(store_t const& store) {
    view_t seen;
    store.for_each([&](auto const& payload) { seen.emplace(key_of(payload), value_of(payload)); });
    return seen;
}

// What a transaction reads of one key.
template <typename transaction_t>
std::optional<std::int64_t> read(transaction_t const& transaction, std::int64_t k) {
    std::optional<std::int64_t> found;
    EXPECT_EQ(transaction.find(key(k), [&](auto const& payload) { found = value_of(payload); }), success_k);
    return found;
}

// Every stored version, as (key, generation, presence, committed, value), in core order
// made canonical: a failed operation must leave exactly this unchanged.
template <typename store_t>
std::vector<std::tuple<std::int64_t, generation_t, int, std::int64_t, std::int64_t>> versions(store_t const& store) {
    std::vector<std::tuple<std::int64_t, generation_t, int, std::int64_t, std::int64_t>> all;
    for (auto const& version : store.entries())
        all.emplace_back(key_of(version.payload), version.generation, static_cast<int>(version.presence),
                         static_cast<std::int64_t>(version.committed), value_of(version.payload));
    std::sort(all.begin(), all.end());
    return all;
}

template <typename store_t>
typename store_t::transaction_t begin(store_t& store) {
    auto made = store.transaction();
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
}

// Stage and commit; the first failure.
template <typename transaction_t>
status_t stage_and_commit(transaction_t& transaction) {
    if (status_t status = transaction.stage(); failed(status)) return status;
    return transaction.commit();
}

// ---------------------------------------------------------------------------------------
// Life of one transaction, over both cores, maps and sets, the three levels.

template <typename store_t>
class SnapshotTransactionTyped : public ::testing::Test {};

using typed_stores = ::testing::Types<snapshot_store<hash_map_core_t, snapshot_k>, snapshot_store<hash_set_core_t, serializable_k>,
                                      snapshot_store<tree_map_core_t, strict_serializable_k>,
                                      snapshot_store<tree_set_core_t, serializable_k>>;
TYPED_TEST_SUITE(SnapshotTransactionTyped, typed_stores);

TYPED_TEST(SnapshotTransactionTyped, ReadsSeeTheBufferOverTheSnapshotAndCommitPublishesOnce) {
    auto store = make_store<TypeParam>();
    ASSERT_EQ(store.upsert(element<TypeParam>(1, 10)), success_k);
    ASSERT_EQ(store.upsert(element<TypeParam>(2, 20)), success_k);
    auto t = begin(store);
    generation_t const first_generation = t.generation();
    EXPECT_EQ(t.snapshot(), store.published_stamp());
    EXPECT_TRUE(t.holds_lease());

    EXPECT_EQ(t.upsert(element<TypeParam>(3, 30)), success_k);
    EXPECT_EQ(t.upsert(element<TypeParam>(3, 31)), success_k);  // buffered once, logged twice
    EXPECT_EQ(t.erase(key(2)), success_k);
    EXPECT_EQ(t.erase(key(2)), key_not_found_k);  // tombstoned in the buffer
    EXPECT_EQ(t.erase(key(9)), key_not_found_k);  // absent from the snapshot
    EXPECT_EQ(t.changes().size(), 2u);
    EXPECT_EQ(t.logged_count(), 3u);
    EXPECT_EQ(read(t, 3), std::optional<std::int64_t>(TypeParam::is_associative_k ? 31 : 0));
    EXPECT_FALSE(read(t, 2));
    EXPECT_FALSE(*t.contains(key(2)));
    EXPECT_TRUE(*t.contains(key(1)));
    EXPECT_EQ(contents(store).size(), 2u);  // nothing published yet

    EXPECT_EQ(t.stage(), success_k);
    EXPECT_EQ(t.changes().size(), 0u);
    EXPECT_EQ(contents(store).size(), 2u);  // staged versions are invisible
    EXPECT_EQ(store.version_count(key(3)), 1u);  // one placeholder for the key written twice
    generation_t const drawn_before = store.clock().drawn_stamp();
    EXPECT_EQ(t.commit(), success_k);
    EXPECT_EQ(store.clock().drawn_stamp(), drawn_before + 1);  // one stamp for the whole commit
    EXPECT_EQ(store.published_stamp(), drawn_before + 1);
    EXPECT_EQ(t.snapshot(), store.published_stamp());
    EXPECT_EQ(t.logged_count(), 0u);
    EXPECT_NE(t.generation(), first_generation);  // a kept transaction writes under a new one
    EXPECT_EQ(t.staging(), pending_k);

    view_t expected{{1, TypeParam::is_associative_k ? 10 : 0}, {3, TypeParam::is_associative_k ? 31 : 0}};
    EXPECT_EQ(contents(store), expected);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(read(t, 3), std::optional<std::int64_t>(TypeParam::is_associative_k ? 31 : 0));
    EXPECT_FALSE(read(t, 2));
    // The lease moved past the commit, so nothing older is needed: the erased key is gone.
    EXPECT_EQ(store.version_count(key(2)), 0u);
    EXPECT_EQ(store.version_count(key(3)), 1u);
}


TYPED_TEST(SnapshotTransactionTyped, StatesRefuseWhatTheyCannotServe) {
    auto store = make_store<TypeParam>();
    ASSERT_EQ(store.upsert(element<TypeParam>(1, 10)), success_k);
    auto t = begin(store);
    ASSERT_EQ(t.upsert(element<TypeParam>(2, 20)), success_k);

    // Pending: no second phase without the first.
    EXPECT_EQ(t.commit(), operation_not_permitted_k);
    EXPECT_EQ(t.rollback(), operation_not_permitted_k);
    EXPECT_EQ(t.validate_for_commit(), operation_not_permitted_k);
    EXPECT_EQ(t.staging(), pending_k);

    ASSERT_EQ(t.stage(), success_k);
    EXPECT_EQ(t.stage(), operation_not_permitted_k);

    // Staged: writes are refused and change nothing.
    auto const before = versions(store);
    std::uint64_t const accesses_before = t.accesses().size();
    EXPECT_EQ(t.upsert(element<TypeParam>(3, 30)), operation_not_permitted_k);
    EXPECT_EQ(t.erase(key(1)), operation_not_permitted_k);
    if constexpr (TypeParam::is_ordered_k) {
        EXPECT_EQ(t.erase_range(key(0), key(9)), operation_not_permitted_k);
        EXPECT_EQ(t.erase_from(key(0)), operation_not_permitted_k);
        EXPECT_EQ(t.erase_up_to(key(9)), operation_not_permitted_k);
    }
    EXPECT_EQ(versions(store), before);
    EXPECT_EQ(t.logged_count(), 1u);
    EXPECT_EQ(t.changes().size(), 0u);
    EXPECT_EQ(t.accesses().size(), accesses_before);

    // Staged reads show the snapshot, not the transaction's own writes.
    EXPECT_FALSE(read(t, 2));
    EXPECT_TRUE(read(t, 1));
    EXPECT_EQ(t.watch(key(7)), success_k);  // watches are served while staged

    // Rollback brings the writes back into the buffer under a new generation.
    generation_t const staged_generation = t.generation();
    EXPECT_EQ(t.rollback(), success_k);
    EXPECT_EQ(t.staging(), pending_k);
    EXPECT_NE(t.generation(), staged_generation);
    EXPECT_EQ(store.version_count(key(2)), 0u);
    EXPECT_EQ(read(t, 2), std::optional<std::int64_t>(TypeParam::is_associative_k ? 20 : 0));
    EXPECT_EQ(t.changes().begin()->generation, t.generation());

    // Reset from staged withdraws and starts over.
    ASSERT_EQ(t.stage(), success_k);
    EXPECT_EQ(store.version_count(key(2)), 1u);
    EXPECT_EQ(t.reset(), success_k);
    EXPECT_EQ(t.staging(), pending_k);
    EXPECT_EQ(store.version_count(key(2)), 0u);
    EXPECT_EQ(t.logged_count(), 0u);
    EXPECT_EQ(t.changes().size(), 0u);
    EXPECT_EQ(t.accesses().size(), 0u);
    EXPECT_FALSE(read(t, 2));

    // Destroying a staged transaction withdraws its versions and retires its lease.
    {
        auto u = begin(store);
        ASSERT_EQ(u.upsert(element<TypeParam>(4, 40)), success_k);
        ASSERT_EQ(u.stage(), success_k);
        EXPECT_EQ(store.version_count(key(4)), 1u);
        EXPECT_EQ(store.open_snapshots(), 2u);
    }
    EXPECT_EQ(store.version_count(key(4)), 0u);
    EXPECT_EQ(store.open_snapshots(), 1u);

    // Destroying a moved-from transaction does nothing; the move keeps everything.
    {
        std::optional<typename TypeParam::transaction_t> u(begin(store));
        ASSERT_EQ(u->upsert(element<TypeParam>(5, 50)), success_k);
        ASSERT_EQ(u->stage(), success_k);
        typename TypeParam::transaction_t moved(std::move(*u));
        EXPECT_FALSE(u->attached());
        EXPECT_FALSE(u->holds_lease());
        u.reset();
        EXPECT_EQ(store.version_count(key(5)), 1u);
        EXPECT_EQ(store.open_snapshots(), 2u);
        EXPECT_EQ(moved.commit(), success_k);
    }
    EXPECT_TRUE(*store.contains(key(5)));
    EXPECT_EQ(store.open_snapshots(), 1u);
}

TYPED_TEST(SnapshotTransactionTyped, AnEmptyCommitStillDrawsAStamp) {
    auto store = make_store<TypeParam>();
    auto t = begin(store);
    EXPECT_EQ(t.stage(), success_k);
    EXPECT_EQ(t.staging(), staged_k);
    EXPECT_EQ(t.commit(), success_k);
    EXPECT_EQ(store.published_stamp(), 1);
    EXPECT_EQ(t.snapshot(), 1);
}

// A kept transaction that committed a key and writes it again must not touch the committed
// version: staging, rolling back, resetting or dropping the new write leaves it readable.
TYPED_TEST(SnapshotTransactionTyped, AKeptTransactionNeverWithdrawsWhatItCommitted) {
    auto store = make_store<TypeParam>();
    auto t = begin(store);
    ASSERT_EQ(t.upsert(element<TypeParam>(1, 10)), success_k);
    ASSERT_EQ(stage_and_commit(t), success_k);

    auto const committed = std::optional<std::int64_t>(TypeParam::is_associative_k ? 10 : 0);
    auto const direct = [&] { return store.find(key(1), no_op<>{}, no_op<>{}); };
    ASSERT_EQ(t.upsert(element<TypeParam>(1, 11)), success_k);
    ASSERT_EQ(t.stage(), success_k);
    EXPECT_EQ(direct(), success_k);
    EXPECT_EQ(t.rollback(), success_k);
    EXPECT_EQ(direct(), success_k);
    EXPECT_EQ(read(t, 1), std::optional<std::int64_t>(TypeParam::is_associative_k ? 11 : 0));
    ASSERT_EQ(t.stage(), success_k);
    EXPECT_EQ(t.reset(), success_k);
    EXPECT_EQ(direct(), success_k);
    EXPECT_EQ(read(t, 1), committed);

    ASSERT_EQ(t.erase(key(1)), success_k);
    ASSERT_EQ(t.stage(), success_k);
    EXPECT_EQ(direct(), success_k);
    {
        auto dropped = std::move(t);  // destroyed staged
    }
    EXPECT_EQ(direct(), success_k);
    EXPECT_EQ(contents(store).size(), 1u);
}

// A transaction ended by a commit that gave its snapshot up may be kept and opened again,
// on its own store or another of the type: it then reads from a snapshot of its own, held by
// a lease, and remembers nothing of its earlier life (an old watch would refuse the commit).
TEST(SnapshotKeptTransaction, IsKeptOnlyWhenItHoldsNothingAndReopensAsNew) {
    using store_t = hashed_map<serializable_k>;
    auto a = make_store<store_t>();
    auto b = make_store<store_t>();
    {
        auto seed = begin(b);
        ASSERT_EQ(seed.upsert(element<store_t>(1, 10)), success_k);
        ASSERT_EQ(stage_and_commit(seed), success_k);
    }
    auto t = begin(a);
    ASSERT_EQ(t.upsert(element<store_t>(1, 5)), success_k);
    ASSERT_EQ(t.watch(key(2)), success_k);
    EXPECT_FALSE(t.ready_to_keep(64));  // a lease is held
    ASSERT_EQ(t.stage(), success_k);
    EXPECT_FALSE(t.ready_to_keep(64));  // staged
    ASSERT_EQ(t.validate_for_commit(), success_k);
    ASSERT_EQ(t.commit_and_give_up_snapshot(), success_k);
    EXPECT_EQ(a.open_snapshots(), 0u);
    ASSERT_TRUE(t.ready_to_keep(64));
    EXPECT_EQ(contents(a), (view_t{{1, 5}}));

    t.reopen(b);
    EXPECT_EQ(b.open_snapshots(), 1u);
    EXPECT_EQ(t.snapshot(), b.published_stamp());
    EXPECT_EQ(read(t, 1), std::optional<std::int64_t>(10));
    generation_t const opened = t.snapshot();
    {
        auto other = begin(b);  // commits over key 2, watched only before the reopening
        ASSERT_EQ(other.upsert(element<store_t>(2, 20)), success_k);
        ASSERT_EQ(stage_and_commit(other), success_k);
    }
    EXPECT_EQ(t.snapshot(), opened);
    EXPECT_LT(opened, b.published_stamp());
    ASSERT_EQ(t.upsert(element<store_t>(3, 30)), success_k);
    ASSERT_EQ(stage_and_commit(t), success_k);
    EXPECT_FALSE(t.ready_to_keep(64));  // an ordinary commit keeps its lease
    EXPECT_EQ(contents(b), (view_t{{1, 10}, {2, 20}, {3, 30}}));
    EXPECT_EQ(contents(a), (view_t{{1, 5}}));
}

// Only small buffers are kept.
TEST(SnapshotKeptTransaction, LargeBuffersAreNotKept) {
    using store_t = hashed_map<snapshot_k>;
    auto store = make_store<store_t>();
    auto t = begin(store);
    for (std::int64_t k = 0; k != 100; ++k) ASSERT_EQ(t.upsert(element<store_t>(k, k)), success_k);
    ASSERT_EQ(t.stage(), success_k);
    ASSERT_EQ(t.commit_and_give_up_snapshot(), success_k);
    EXPECT_FALSE(t.ready_to_keep(64));
    EXPECT_TRUE(t.ready_to_keep(1024));
}

TYPED_TEST(SnapshotTransactionTyped, WritesOverWritesAndTombstonesOfAbsentKeys) {
    auto store = make_store<TypeParam>();
    auto t = begin(store);
    // Upsert then erase of a key absent from the snapshot: a buffered tombstone.
    ASSERT_EQ(t.upsert(element<TypeParam>(6, 60)), success_k);
    ASSERT_EQ(t.erase(key(6)), success_k);
    EXPECT_FALSE(*t.contains(key(6)));
    EXPECT_EQ(t.changes().size(), 1u);
    EXPECT_EQ(t.changes().begin()->presence, erased_k);
    ASSERT_EQ(stage_and_commit(t), success_k);
    EXPECT_FALSE(*store.contains(key(6)));
    EXPECT_EQ(store.version_count(key(6)), 0u);  // pruned at once: no reader needs it
    EXPECT_EQ(store.size(), 0u);

    // An upsert over an erase in one transaction: the key is present with the later value.
    ASSERT_EQ(store.upsert(element<TypeParam>(7, 70)), success_k);
    auto u = begin(store);
    ASSERT_EQ(u.erase(key(7)), success_k);
    ASSERT_EQ(u.upsert(element<TypeParam>(7, 71)), success_k);
    ASSERT_EQ(stage_and_commit(u), success_k);
    EXPECT_EQ(contents(store), (view_t{{7, TypeParam::is_associative_k ? 71 : 0}}));
    EXPECT_EQ(store.size(), 1u);
}

// A commit keeps the live count whatever the key held before: no version, a present one, a
// tombstone, or several kept for an older open snapshot; size() is what a direct reader sees.
TYPED_TEST(SnapshotTransactionTyped, CommitsKeepTheLiveCountOverEveryHistoryOfTheKey) {
    // Earlier commits of key 1 (true: an upsert, false: an erasure), then the last commit.
    std::vector<std::vector<bool>> const histories = {{},           {true},       {false},
                                                      {true, false}, {true, true}, {true, false, true}};
    for (bool const reader_open : {false, true}) {
        for (std::vector<bool> const& history : histories) {
            for (bool const last_writes : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "reader " << reader_open << ", history of " << history.size()
                                                  << ", last " << (last_writes ? "upsert" : "erase"));
                auto store = make_store<TypeParam>();
                ASSERT_EQ(store.upsert(element<TypeParam>(2, 20)), success_k);  // a neighbour that stays
                std::optional<typename TypeParam::transaction_t> reader;
                if (reader_open) reader.emplace(begin(store));  // keeps every version from here on
                std::int64_t value = 10;
                // An erasure of a key the snapshot lacks answers key_not_found_k.
                auto write = [&](auto& t, bool writes) {
                    status_t const status = writes ? t.upsert(element<TypeParam>(1, ++value)) : t.erase(key(1));
                    EXPECT_TRUE(status == success_k || (!writes && status == key_not_found_k)) << status;
                };
                for (bool const writes : history) {
                    auto t = begin(store);
                    write(t, writes);
                    ASSERT_EQ(stage_and_commit(t), success_k);
                    ASSERT_EQ(store.size(), contents(store).size());
                }
                auto last = begin(store);
                write(last, last_writes);
                ASSERT_EQ(stage_and_commit(last), success_k);
                EXPECT_EQ(*store.contains(key(1)), last_writes);
                EXPECT_EQ(store.size(), last_writes ? 2u : 1u);
                if (reader_open) {
                    EXPECT_FALSE(*reader->contains(key(1)));  // still at its snapshot
                }
            }
        }
    }
}

// A commit prunes each written key down to what some reader can still read, whatever the
// commit's shape: keys overwritten or erased, one written twice, more keys than a commit
// notes for its prune, a reader holding the old state, and a long run of commits whose
// pruned versions leave the table full of tombstones.
TYPED_TEST(SnapshotTransactionTyped, CommitsPruneEveryWrittenKeyToWhatReadersNeed) {
    constexpr std::int64_t keys = 40;
    std::int64_t const mapped = TypeParam::is_associative_k ? 1 : 0;
    auto store = make_store<TypeParam>();
    for (std::int64_t k = 0; k < keys; ++k) ASSERT_EQ(store.upsert(element<TypeParam>(k, 0)), success_k);
    view_t model;
    for (std::int64_t k = 0; k < keys; ++k) model[k] = 0;
    // Every present key has exactly its one readable version; an erased key none.
    auto expect_pruned = [&] {
        EXPECT_EQ(contents(store), model);
        for (std::int64_t k = 0; k < keys; ++k) EXPECT_EQ(store.version_count(key(k)), model.count(k)) << k;
    };
    struct shape_t {
        char const* name;
        std::vector<std::int64_t> upserts;
        std::vector<std::int64_t> erasures;
    };
    std::vector<shape_t> const shapes = {
        {"two keys", {3, 4}, {}},
        {"an erasure", {5}, {6}},
        {"a key written twice", {7, 7, 8}, {}},
        {"more keys than are noted", {1, 2, 9, 10, 11, 12}, {13}},
        {"an erased key written again", {6}, {}},
    };
    std::int64_t value = 0;
    for (shape_t const& shape : shapes) {
        SCOPED_TRACE(shape.name);
        auto t = begin(store);
        for (std::int64_t k : shape.upserts) {
            ASSERT_EQ(t.upsert(element<TypeParam>(k, ++value)), success_k);
            model[k] = mapped * value;
        }
        for (std::int64_t k : shape.erasures) {
            ASSERT_EQ(t.erase(key(k)), success_k);
            model.erase(k);
        }
        ASSERT_EQ(stage_and_commit(t), success_k);
        expect_pruned();
    }
    // A reader keeps the state it opened at; its departure lets the next commit prune it.
    {
        auto reader = begin(store);
        auto t = begin(store);
        ASSERT_EQ(t.upsert(element<TypeParam>(3, ++value)), success_k);
        ASSERT_EQ(t.erase(key(4)), success_k);
        ASSERT_EQ(stage_and_commit(t), success_k);
        EXPECT_EQ(store.version_count(key(3)), 2u);
        EXPECT_EQ(store.version_count(key(4)), 2u);
        EXPECT_EQ(read(reader, 3), model[3]);
        EXPECT_EQ(read(reader, 4), model[4]);
        model[3] = mapped * value;
        model.erase(4);
    }
    for (std::int64_t k : {3, 4}) {
        auto t = begin(store);
        ASSERT_EQ(t.upsert(element<TypeParam>(k, ++value)), success_k);
        model[k] = mapped * value;
        ASSERT_EQ(stage_and_commit(t), success_k);
    }
    expect_pruned();
    // Transfers round the keys, some ending their transaction with its commit.
    for (std::int64_t round = 0; round < 400; ++round) {
        std::int64_t const a = round % keys;
        std::int64_t const b = (round * 7 + 3) % keys == a ? (a + 1) % keys : (round * 7 + 3) % keys;
        auto t = begin(store);
        for (std::int64_t k : {a, b}) {
            ASSERT_EQ(t.upsert(element<TypeParam>(k, ++value)), success_k);
            model[k] = mapped * value;
        }
        ASSERT_EQ(t.stage(), success_k);
        ASSERT_EQ(round % 2 ? t.commit() : t.commit_and_give_up_snapshot(), success_k);
    }
    expect_pruned();
}

TYPED_TEST(SnapshotTransactionTyped, TransactionsAtTheCallersSnapshotHoldNoLease) {
    auto store = make_store<TypeParam>();
    ASSERT_EQ(store.upsert(element<TypeParam>(1, 10)), success_k);
    snapshot_clock_t::snapshot_lease_t lease;
    generation_t const snapshot = store.clock().take_snapshot(lease);
    generation_t const generation = store.clock().next_generation();
    {
        auto made = store.transaction_at(generation, snapshot);
        ASSERT_TRUE(made.has_value());
        auto& t = *made;
        EXPECT_FALSE(t.holds_lease());
        EXPECT_EQ(t.generation(), generation);
        EXPECT_EQ(t.snapshot(), snapshot);
        EXPECT_EQ(store.open_snapshots(), 1u);
        ASSERT_EQ(store.upsert(element<TypeParam>(2, 20)), success_k);
        EXPECT_FALSE(read(t, 2));
        EXPECT_EQ(t.reset_at(snapshot), success_k);
        EXPECT_EQ(t.snapshot(), snapshot);
        EXPECT_NE(t.generation(), generation);
        EXPECT_FALSE(t.holds_lease());
        EXPECT_FALSE(read(t, 2));
        t.adopt_snapshot(store.published_stamp());
        EXPECT_TRUE(read(t, 2));
    }
    EXPECT_EQ(store.open_snapshots(), 1u);  // the caller's lease is untouched
}

// ---------------------------------------------------------------------------------------
// Conflicts between transactions.

template <typename store_t>
void seed(store_t& store, std::initializer_list<std::int64_t> keys) {
    for (std::int64_t k : keys) ASSERT_EQ(store.upsert(element<store_t>(k, k)), success_k);
}

template <typename store_t>
class SnapshotConflicts : public ::testing::Test {};
using conflict_stores = ::testing::Types<sorted_map<snapshot_k>, sorted_map<serializable_k>, hashed_map<strict_serializable_k>,
                                         hashed_map<snapshot_k>>;
TYPED_TEST_SUITE(SnapshotConflicts, conflict_stores);

TYPED_TEST(SnapshotConflicts, KeepsReadingItsSnapshotAfterAConcurrentCommit) {
    auto store = make_store<TypeParam>();
    seed(store, {1, 2});
    auto t = begin(store);
    EXPECT_EQ(read(t, 1), std::optional<std::int64_t>(1));
    auto other = begin(store);
    ASSERT_EQ(other.upsert(element<TypeParam>(1, 100)), success_k);
    ASSERT_EQ(other.erase(key(2)), success_k);
    ASSERT_EQ(other.upsert(element<TypeParam>(3, 300)), success_k);
    ASSERT_EQ(stage_and_commit(other), success_k);
    ASSERT_EQ(store.upsert(element<TypeParam>(4, 400)), success_k);
    EXPECT_EQ(read(t, 1), std::optional<std::int64_t>(1));
    EXPECT_EQ(read(t, 2), std::optional<std::int64_t>(2));
    EXPECT_FALSE(read(t, 3));
    EXPECT_FALSE(read(t, 4));
    EXPECT_EQ(store.version_count(key(1)), 2u);  // kept for t's snapshot
    EXPECT_EQ(read(other, 1), std::optional<std::int64_t>(100));
}

TYPED_TEST(SnapshotConflicts, FirstCommitterWinsAWriteWriteConflict) {
    auto store = make_store<TypeParam>();
    seed(store, {1});
    // Refused at stage: the other commit came first.
    {
        auto t1 = begin(store);
        auto t2 = begin(store);
        ASSERT_EQ(t1.upsert(element<TypeParam>(1, 11)), success_k);
        ASSERT_EQ(t2.upsert(element<TypeParam>(1, 12)), success_k);
        ASSERT_EQ(stage_and_commit(t1), success_k);
        EXPECT_EQ(t2.stage(), write_conflict_k);
        EXPECT_EQ(t2.staging(), pending_k);
        EXPECT_EQ(read(t2, 1), std::optional<std::int64_t>(12));  // its buffer is intact
    }
    EXPECT_EQ(contents(store), (view_t{{1, 11}}));
    // Refused at commit: both staged, the first to commit wins; the loser stays staged with
    // its version in the store, invisible, until it rolls back.
    {
        auto t1 = begin(store);
        auto t2 = begin(store);
        ASSERT_EQ(t1.upsert(element<TypeParam>(1, 21)), success_k);
        ASSERT_EQ(t2.upsert(element<TypeParam>(1, 22)), success_k);
        ASSERT_EQ(t2.stage(), success_k);
        ASSERT_EQ(t1.stage(), success_k);  // another's staged version is no conflict
        ASSERT_EQ(t1.commit(), success_k);
        EXPECT_EQ(t2.commit(), write_conflict_k);
        EXPECT_EQ(t2.staging(), staged_k);
        EXPECT_EQ(contents(store), (view_t{{1, 21}}));
        EXPECT_EQ(store.version_count(key(1)), 3u);  // t2's snapshot's, t1's and t2's staged
        EXPECT_EQ(t2.commit(), write_conflict_k);     // validation changed nothing
        EXPECT_EQ(t2.rollback(), success_k);
        EXPECT_EQ(read(t2, 1), std::optional<std::int64_t>(22));
        EXPECT_EQ(store.version_count(key(1)), 2u);
        EXPECT_EQ(t2.stage(), write_conflict_k);
    }
    EXPECT_EQ(contents(store), (view_t{{1, 21}}));
    // A direct write over a written key refuses the same way.
    auto t = begin(store);
    ASSERT_EQ(t.erase(key(1)), success_k);
    ASSERT_EQ(store.upsert(element<TypeParam>(1, 31)), success_k);
    EXPECT_EQ(t.stage(), write_conflict_k);
}

// T1 reads x and writes y, T2 reads y and writes x: both commit at the snapshot level; a
// serializable store refuses the second, at stage or, when the first commits in between,
// at commit, leaving it staged with its versions invisible.
TYPED_TEST(SnapshotConflicts, WriteSkewCommitsOnlyBelowSerializable) {
    constexpr bool serializable = TypeParam::isolation_k >= serializable_k;
    constexpr status_t second = serializable ? read_conflict_k : success_k;
    for (bool stage_both_first : {false, true}) {
        auto store = make_store<TypeParam>();
        seed(store, {1, 2});
        auto t1 = begin(store);
        auto t2 = begin(store);
        ASSERT_TRUE(read(t1, 1));
        ASSERT_EQ(t1.upsert(element<TypeParam>(2, 0)), success_k);
        ASSERT_TRUE(read(t2, 2));
        ASSERT_EQ(t2.upsert(element<TypeParam>(1, 0)), success_k);
        if (stage_both_first) {
            ASSERT_EQ(t1.stage(), success_k);
            ASSERT_EQ(t2.stage(), success_k);
            ASSERT_EQ(t1.commit(), success_k);
            EXPECT_EQ(t2.commit(), second);
            if (serializable) {
                EXPECT_EQ(t2.staging(), staged_k);
                EXPECT_EQ(contents(store), (view_t{{1, 1}, {2, 0}}));
                EXPECT_EQ(store.version_count(key(1)), 2u);
            }
        } else {
            ASSERT_EQ(stage_and_commit(t1), success_k);
            EXPECT_EQ(t2.stage(), second);
            if (serializable) {
                EXPECT_EQ(t2.staging(), pending_k);
            } else {
                EXPECT_EQ(t2.commit(), success_k);
            }
        }
        EXPECT_EQ(contents(store), serializable ? (view_t{{1, 1}, {2, 0}}) : (view_t{{1, 0}, {2, 0}}));
    }
}

TYPED_TEST(SnapshotConflicts, WatchesAreCheckedAtEveryLevelAndReadsOnlyAboveSnapshot) {
    auto store = make_store<TypeParam>();
    seed(store, {1, 2});
    auto t = begin(store);
    ASSERT_TRUE(read(t, 2));
    EXPECT_EQ(t.accesses().size(), TypeParam::isolation_k >= serializable_k ? 1u : 0u);
    ASSERT_EQ(t.watch(key(1)), success_k);
    ASSERT_EQ(t.watch(key(9)), success_k);  // absent keys are watched too
    ASSERT_EQ(t.upsert(element<TypeParam>(5, 5)), success_k);
    // Unrelated commits do not refuse.
    ASSERT_EQ(store.upsert(element<TypeParam>(3, 3)), success_k);
    EXPECT_EQ(t.stage(), success_k);
    ASSERT_EQ(t.rollback(), success_k);
    // A read key rewritten: refused above the snapshot level only.
    ASSERT_EQ(store.upsert(element<TypeParam>(2, 2)), success_k);
    EXPECT_EQ(t.stage(), TypeParam::isolation_k >= serializable_k ? read_conflict_k : success_k);
    if (t.staging() == staged_k) {
        ASSERT_EQ(t.rollback(), success_k);
    }
    // A watched key rewritten with the same value: refused at every level; likewise a
    // watched absent key that appears.
    auto u = begin(store);
    ASSERT_EQ(u.watch(key(1)), success_k);
    ASSERT_EQ(store.upsert(element<TypeParam>(1, 1)), success_k);
    EXPECT_EQ(u.stage(), read_conflict_k);
    auto w = begin(store);
    ASSERT_EQ(w.watch(key(9)), success_k);
    ASSERT_EQ(store.upsert(element<TypeParam>(9, 9)), success_k);
    EXPECT_EQ(w.stage(), read_conflict_k);
}

TYPED_TEST(SnapshotConflicts, OnlyStampedVersionsRefuse) {
    auto store = make_store<TypeParam>();
    seed(store, {1});
    auto reader = begin(store);
    ASSERT_EQ(reader.watch(key(1)), success_k);
    ASSERT_TRUE(read(reader, 1));
    ASSERT_EQ(reader.upsert(element<TypeParam>(2, 2)), success_k);
    auto writer = begin(store);
    ASSERT_EQ(writer.upsert(element<TypeParam>(1, 10)), success_k);
    ASSERT_EQ(writer.upsert(element<TypeParam>(2, 20)), success_k);
    ASSERT_EQ(writer.stage(), success_k);  // staged over the reader's read and written keys
    EXPECT_EQ(stage_and_commit(reader), success_k);
    EXPECT_EQ(writer.commit(), write_conflict_k);  // the reader published key 2 first
}

// The split commit: several stores on one clock (partitions, or containers of one
// transaction) are all validated under their locks before any of them is published.
TEST(SnapshotSplitCommit, ValidatesEveryStoreBeforePublishingAny) {
    auto a = make_store<sorted_map<serializable_k>>();
    auto b = make_store<sorted_map<serializable_k>>();
    b.attach_clock(a.clock());
    snapshot_clock_t& clock = a.clock();
    seed(a, {1});
    seed(b, {2});

    auto open = [&](snapshot_clock_t::snapshot_lease_t& lease) {
        generation_t const snapshot = clock.take_snapshot(lease);
        generation_t const generation = clock.next_generation();
        return std::make_pair(std::move(*a.transaction_at(generation, snapshot)),
                              std::move(*b.transaction_at(generation, snapshot)));
    };
    auto commit_both = [&](auto& ta, auto& tb, snapshot_clock_t::snapshot_lease_t& lease) {
        if (status_t s = ta.validate_for_commit(); failed(s)) return s;
        if (status_t s = tb.validate_for_commit(); failed(s)) return s;
        snapshot_clock_t::commit_in_flight_t record;
        clock.begin_commit(record);
        ta.publish_under(record.stamp());
        tb.publish_under(record.stamp());
        clock.end_commit(record);
        generation_t const moved = clock.take_snapshot(lease);
        ta.adopt_snapshot(moved);
        tb.adopt_snapshot(moved);
        ta.prune_committed(record.stamp());
        tb.prune_committed(record.stamp());
        return success_k;
    };

    snapshot_clock_t::snapshot_lease_t lease;
    auto [ta, tb] = open(lease);
    ASSERT_EQ(ta.upsert(element<sorted_map<serializable_k>>(1, 10)), success_k);
    ASSERT_TRUE(read(tb, 2));
    ASSERT_EQ(tb.upsert(element<sorted_map<serializable_k>>(3, 30)), success_k);
    ASSERT_EQ(ta.stage(), success_k);
    ASSERT_EQ(tb.stage(), success_k);
    ASSERT_EQ(b.upsert(element<sorted_map<serializable_k>>(2, 20)), success_k);  // over tb's read

    generation_t const drawn = clock.drawn_stamp();
    EXPECT_EQ(commit_both(ta, tb, lease), read_conflict_k);
    EXPECT_EQ(clock.drawn_stamp(), drawn);  // nothing drawn, nothing published
    EXPECT_EQ(contents(a), (view_t{{1, 1}}));
    EXPECT_EQ(ta.staging(), staged_k);
    EXPECT_EQ(tb.staging(), staged_k);

    // Start over at a new shared snapshot and commit both under one stamp.
    generation_t const snapshot = clock.take_snapshot(lease);
    ASSERT_EQ(ta.reset_at(snapshot), success_k);
    ASSERT_EQ(tb.reset_at(snapshot), success_k);
    ASSERT_EQ(ta.upsert(element<sorted_map<serializable_k>>(1, 11)), success_k);
    ASSERT_TRUE(read(tb, 2));
    ASSERT_EQ(tb.upsert(element<sorted_map<serializable_k>>(3, 31)), success_k);
    ASSERT_EQ(ta.stage(), success_k);
    ASSERT_EQ(tb.stage(), success_k);
    EXPECT_EQ(commit_both(ta, tb, lease), success_k);
    generation_t const stamp = clock.published_stamp();
    EXPECT_EQ(stamp, drawn + 1);
    EXPECT_EQ(contents(a), (view_t{{1, 11}}));
    EXPECT_EQ(contents(b), (view_t{{2, 20}, {3, 31}}));
    EXPECT_EQ(ta.snapshot(), stamp);
    EXPECT_EQ(read(tb, 3), std::optional<std::int64_t>(31));
    EXPECT_EQ(a.version_count(key(1)), 1u);
}

// ---------------------------------------------------------------------------------------
// Serializable window reads: which concurrent commit refuses which read.

enum class window_read_t { range_15_35, range_from_25, range_up_to_25, lower_bound_15, upper_bound_20,
                           lower_bound_45, smallest, for_each, inverted_range };
enum class change_t { insert_17, insert_27, erase_20, update_30, insert_50, insert_5, update_10, insert_35, insert_15 };

template <typename transaction_t>
void run_window_read(transaction_t& t, window_read_t read) {
    std::vector<std::int64_t> seen;
    auto collect = [&](auto const& payload) { seen.push_back(key_of(payload)); };
    switch (read) {
    case window_read_t::range_15_35: t.range(key(15), key(35), collect); break;
    case window_read_t::range_from_25: t.range_from(key(25), collect); break;
    case window_read_t::range_up_to_25: t.range_up_to(key(25), collect); break;
    case window_read_t::lower_bound_15: t.lower_bound(key(15), collect); break;
    case window_read_t::upper_bound_20: t.upper_bound(key(20), collect); break;
    case window_read_t::lower_bound_45: t.lower_bound(key(45), collect); break;
    case window_read_t::smallest: t.smallest(collect); break;
    case window_read_t::for_each: t.for_each(collect); break;
    case window_read_t::inverted_range: t.range(key(30), key(20), collect); break;
    }
}

template <typename store_t>
void apply_change(store_t& store, change_t change) {
    auto put = [&](std::int64_t k) { ASSERT_EQ(store.upsert(element<store_t>(k, -k)), success_k); };
    switch (change) {
    case change_t::insert_17: put(17); break;
    case change_t::insert_27: put(27); break;
    case change_t::erase_20: ASSERT_EQ(store.erase(key(20), no_op<>{}, no_op<>{}), success_k); break;
    case change_t::update_30: put(30); break;
    case change_t::insert_50: put(50); break;
    case change_t::insert_5: put(5); break;
    case change_t::update_10: put(10); break;
    case change_t::insert_35: put(35); break;
    case change_t::insert_15: put(15); break;
    }
}

TEST(SnapshotPhantoms, EachWindowReadIsRefusedByCommitsInsideItsWindowOnly) {
    constexpr status_t ok = success_k, ph = phantom_conflict_k, rd = read_conflict_k;
    // Store keys 10, 20, 30, 40. Columns follow change_t.
    struct row_t {
        window_read_t read;
        std::vector<status_t> outcomes;
    };
    std::vector<row_t> const table = {
        //                                 +17 +27 -20 ~30 +50 +5  ~10 +35 +15
        {window_read_t::range_15_35, {ph, ph, ph, ph, ok, ok, ok, ok, ph}},
        {window_read_t::range_from_25, {ok, ph, ok, ph, ph, ok, ok, ph, ok}},
        {window_read_t::range_up_to_25, {ph, ok, ph, ok, ok, ph, ph, ok, ph}},
        {window_read_t::lower_bound_15, {ph, ok, rd, ok, ok, ok, ok, ok, ph}},   // [15, 20) and 20
        {window_read_t::upper_bound_20, {ok, ph, ph, rd, ok, ok, ok, ok, ok}},   // [20, 30) and 30
        {window_read_t::lower_bound_45, {ok, ok, ok, ok, ph, ok, ok, ok, ok}},   // [45, end)
        {window_read_t::smallest, {ok, ok, ok, ok, ok, ph, rd, ok, ok}},         // [start, 10) and 10
        {window_read_t::for_each, {ph, ph, ph, ph, ph, ph, ph, ph, ph}},
        {window_read_t::inverted_range, {ok, ok, ok, ok, ok, ok, ok, ok, ok}},
    };
    for (row_t const& row : table) {
        for (std::size_t c = 0; c < row.outcomes.size(); ++c) {
            change_t const change = static_cast<change_t>(c);
            // Serializable and strict serializable record; snapshot records nothing.
            auto check = [&](auto store) {
                using store_t = decltype(store);
                seed(store, {10, 20, 30, 40});
                auto t = begin(store);
                run_window_read(t, row.read);
                ASSERT_EQ(t.upsert(element<store_t>(1000, 0)), success_k);
                apply_change(store, change);
                status_t const expected = store_t::isolation_k >= serializable_k ? row.outcomes[c] : success_k;
                EXPECT_EQ(t.stage(), expected) << "read " << static_cast<int>(row.read) << " change " << c
                                               << " level " << static_cast<int>(store_t::isolation_k);
            };
            check(make_store<sorted_map<serializable_k>>());
            check(make_store<sorted_map<strict_serializable_k>>());
            check(make_store<sorted_map<snapshot_k>>());
        }
    }
}

// The fixed order: a whole-keyspace read before everything, an unrecorded read next (see
// the fault tests), written keys before read keys, and no stamp since the snapshot first of all.
TEST(SnapshotPhantoms, ValidationRunsInItsFixedOrder) {
    using store_t = sorted_map<serializable_k>;
    {
        auto store = make_store<store_t>();
        seed(store, {1, 2});
        auto t = begin(store);
        ASSERT_TRUE(read(t, 1));
        ASSERT_EQ(t.upsert(element<store_t>(1, 5)), success_k);
        ASSERT_EQ(store.upsert(element<store_t>(1, 9)), success_k);
        EXPECT_EQ(t.stage(), write_conflict_k);  // written and read: the write check first
        ASSERT_EQ(t.for_each(no_op<>{}), success_k);
        EXPECT_EQ(t.read_set(), store_t::transaction_t::covers_everything_k);
        EXPECT_EQ(t.stage(), phantom_conflict_k);  // the whole key space first of all
    }
    {
        // Whole key space read, but nothing drawn since: passes.
        auto store = make_store<store_t>();
        seed(store, {1, 2});
        auto t = begin(store);
        ASSERT_EQ(t.smallest(no_op<>{}), success_k);
        ASSERT_EQ(t.for_each(no_op<>{}), success_k);
        ASSERT_EQ(t.upsert(element<store_t>(3, 3)), success_k);
        EXPECT_EQ(stage_and_commit(t), success_k);
        // Smallest of an empty view covers the whole key space too.
        auto empty_store = make_store<store_t>();
        auto u = begin(empty_store);
        bool missing = false;
        ASSERT_EQ(u.smallest(no_op<>{}, [&] { missing = true; }), success_k);
        EXPECT_TRUE(missing);
        EXPECT_EQ(u.read_set(), store_t::transaction_t::covers_everything_k);
        ASSERT_EQ(empty_store.upsert(element<store_t>(7, 7)), success_k);
        EXPECT_EQ(u.stage(), phantom_conflict_k);
    }
    {
        // A reset forgets the reads.
        auto store = make_store<store_t>();
        seed(store, {1});
        auto t = begin(store);
        ASSERT_EQ(t.for_each(no_op<>{}), success_k);
        ASSERT_EQ(store.upsert(element<store_t>(1, 2)), success_k);
        ASSERT_EQ(t.reset(), success_k);
        EXPECT_EQ(t.read_set(), store_t::transaction_t::names_every_key_k);
        ASSERT_EQ(store.upsert(element<store_t>(1, 3)), success_k);
        EXPECT_EQ(t.stage(), success_k);
    }
}

// ---------------------------------------------------------------------------------------
// What each read writes into the access log, at levels 3 and 4 (level 2: watches only).

using log_t = std::vector<std::pair<std::int64_t, int>>;

template <typename transaction_t>
log_t log_of(transaction_t const& t) {
    log_t entries;
    for (auto const& entry : t.accesses()) entries.emplace_back(entry.identifier.i64(), static_cast<int>(entry.access));
    return entries;
}

TEST(SnapshotAccessLog, EveryReadRecordsWhatTheTableSays) {
    constexpr int r = read_k, o = opens_k, c = closes_k, lo = from_the_lowest_k, hi = to_the_highest_k;
    struct row_t {
        char const* name;
        std::function<status_t(sorted_map<serializable_k>::transaction_t&)> op;
        log_t expected;
    };
    auto nothing = [](auto const&) {};
    std::vector<row_t> const table = {
        {"find", [](auto& t) { return t.find(key(5), no_op<>{}); }, {{5, r}}},
        {"contains", [](auto& t) { return t.contains(key(20)).status(); }, {{20, r}}},
        {"erase of an absent key", [](auto& t) { return t.erase(key(5)) == key_not_found_k ? success_k : unknown_k; },
         {{5, r}}},
        {"watch", [](auto& t) { return t.watch(key(5)); }, {{5, r}}},
        {"upsert", [](auto& t) { return t.upsert(element<sorted_map<serializable_k>>(5, 5)); }, {}},
        {"range", [&](auto& t) { return t.range(key(10), key(20), nothing); }, {{10, o}, {20, c}}},
        {"range_from", [&](auto& t) { return t.range_from(key(10), nothing); }, {{10, o}, {10, c | hi}}},
        {"range_up_to", [&](auto& t) { return t.range_up_to(key(20), nothing); }, {{20, o | lo}, {20, c}}},
        {"lower_bound hit", [&](auto& t) { return t.lower_bound(key(15), nothing); }, {{15, o}, {20, c}, {20, r}}},
        {"lower_bound on a key", [&](auto& t) { return t.lower_bound(key(20), nothing); },
         {{20, o}, {20, c}, {20, r}}},
        {"lower_bound miss", [&](auto& t) { return t.lower_bound(key(45), nothing); }, {{45, o}, {45, c | hi}}},
        {"upper_bound hit", [&](auto& t) { return t.upper_bound(key(20), nothing); }, {{20, o}, {30, c}, {30, r}}},
        {"upper_bound miss", [&](auto& t) { return t.upper_bound(key(40), nothing); }, {{40, o}, {40, c | hi}}},
        {"smallest", [&](auto& t) { return t.smallest(nothing); }, {{10, o | lo}, {10, c}, {10, r}}},
        {"for_each", [&](auto& t) { return t.for_each(nothing); }, {}},
        {"erase_range", [](auto& t) { return t.erase_range(key(10), key(25)); }, {{10, o}, {25, c}, {10, r}, {20, r}}},
        {"erase_from", [](auto& t) { return t.erase_from(key(35)); }, {{35, o}, {35, c | hi}, {40, r}}},
        {"erase_up_to", [](auto& t) { return t.erase_up_to(key(15)); }, {{15, o | lo}, {15, c}, {10, r}}},
    };
    for (row_t const& row : table) {
        auto serializable = make_store<sorted_map<serializable_k>>();
        seed(serializable, {10, 20, 30, 40});
        auto t = begin(serializable);
        EXPECT_EQ(row.op(t), success_k) << row.name;
        EXPECT_EQ(log_of(t), row.expected) << row.name;
        bool const whole = std::string(row.name) == "for_each";
        EXPECT_EQ(t.read_set(), whole ? sorted_map<serializable_k>::transaction_t::covers_everything_k
                                      : sorted_map<serializable_k>::transaction_t::names_every_key_k)
            << row.name;
    }
    // The snapshot level records watches only.
    auto store = make_store<sorted_map<snapshot_k>>();
    seed(store, {10, 20, 30, 40});
    auto t = begin(store);
    t.find(key(10), no_op<>{});
    t.contains(key(20));
    t.erase(key(5));
    t.range(key(0), key(100), nothing);
    t.lower_bound(key(15), nothing);
    t.smallest(nothing);
    t.for_each(nothing);
    t.erase_range(key(30), key(35));
    EXPECT_TRUE(log_of(t).empty());
    EXPECT_EQ(t.read_set(), sorted_map<snapshot_k>::transaction_t::names_every_key_k);
    t.watch(key(10));
    EXPECT_EQ(log_of(t), (log_t{{10, r}}));
}

// ---------------------------------------------------------------------------------------
// Ordered reads inside a transaction: the view is the own changes over the snapshot.

class SnapshotOrderedView : public ::testing::Test {
  protected:
    using store_t = sorted_map<snapshot_k>;

    static store_t seeded() {
        auto made = make_store<store_t>();
        seed(made, {1, 3, 5, 7});  // values equal keys
        return made;
    }

    void SetUp() override {
        ASSERT_EQ(t.upsert(element<store_t>(2, 20)), success_k);
        ASSERT_EQ(t.upsert(element<store_t>(3, 33)), success_k);
        ASSERT_EQ(t.erase(key(5)), success_k);
        ASSERT_EQ(t.upsert(element<store_t>(8, 80)), success_k);
        ASSERT_EQ(t.upsert(element<store_t>(6, 60)), success_k);
        ASSERT_EQ(t.erase(key(6)), success_k);
    }

    template <typename walk_type_>
    walk_t walk(walk_type_&& run) {
        walk_t seen;
        EXPECT_EQ(run([&](auto const& payload) { seen.emplace_back(key_of(payload), value_of(payload)); }), success_k);
        return seen;
    }
    template <typename search_type_>
    std::optional<std::int64_t> search(search_type_&& run) {
        std::optional<std::int64_t> found;
        bool missing = false;
        EXPECT_EQ(run([&](auto const& payload) { found = key_of(payload); }, [&] { missing = true; }), success_k);
        EXPECT_NE(found.has_value(), missing);
        return found;
    }

    store_t store = seeded();
    store_t::transaction_t t = begin(store);
};

TEST_F(SnapshotOrderedView, WalksMergeOwnChangesOverTheSnapshotInKeyOrder) {
    walk_t const all{{1, 1}, {2, 20}, {3, 33}, {7, 7}, {8, 80}};
    EXPECT_EQ(walk([&](auto cb) { return t.range(key(0), key(100), cb); }), all);
    EXPECT_EQ(walk([&](auto cb) { return t.for_each(cb); }), all);
    EXPECT_EQ(walk([&](auto cb) { return t.range(key(2), key(7), cb); }), (walk_t{{2, 20}, {3, 33}}));
    EXPECT_EQ(walk([&](auto cb) { return t.range(key(5), key(5), cb); }), walk_t{});
    EXPECT_EQ(walk([&](auto cb) { return t.range(key(7), key(2), cb); }), walk_t{});
    EXPECT_EQ(walk([&](auto cb) { return t.range_from(key(3), cb); }), (walk_t{{3, 33}, {7, 7}, {8, 80}}));
    EXPECT_EQ(walk([&](auto cb) { return t.range_from(key(9), cb); }), walk_t{});
    EXPECT_EQ(walk([&](auto cb) { return t.range_up_to(key(7), cb); }), (walk_t{{1, 1}, {2, 20}, {3, 33}}));
    EXPECT_EQ(walk([&](auto cb) { return t.range_up_to(key(1), cb); }), walk_t{});

    EXPECT_EQ(search([&](auto f, auto m) { return t.lower_bound(key(5), f, m); }), 7);  // own tombstone skipped
    EXPECT_EQ(search([&](auto f, auto m) { return t.lower_bound(key(3), f, m); }), 3);
    EXPECT_EQ(search([&](auto f, auto m) { return t.lower_bound(key(6), f, m); }), 7);
    EXPECT_EQ(search([&](auto f, auto m) { return t.upper_bound(key(3), f, m); }), 7);
    EXPECT_EQ(search([&](auto f, auto m) { return t.upper_bound(key(1), f, m); }), 2);
    EXPECT_EQ(search([&](auto f, auto m) { return t.upper_bound(key(8), f, m); }), std::nullopt);
    EXPECT_EQ(search([&](auto f, auto m) { return t.smallest(f, m); }), 1);
}

TEST_F(SnapshotOrderedView, LaterAndStagedVersionsStayOutOfTheView) {
    ASSERT_EQ(store.upsert(element<store_t>(4, 4)), success_k);  // committed after the snapshot
    auto other = begin(store);
    ASSERT_EQ(other.upsert(element<store_t>(0, 0)), success_k);
    ASSERT_EQ(other.stage(), success_k);  // staged, uncommitted
    walk_t const all{{1, 1}, {2, 20}, {3, 33}, {7, 7}, {8, 80}};
    EXPECT_EQ(walk([&](auto cb) { return t.range(key(-10), key(100), cb); }), all);
    EXPECT_EQ(search([&](auto f, auto m) { return t.smallest(f, m); }), 1);
    EXPECT_EQ(search([&](auto f, auto m) { return t.lower_bound(key(4), f, m); }), 7);

    // Staged, the transaction's own versions are in the store uncommitted: its walks show
    // the snapshot alone until a rollback brings the writes back.
    ASSERT_EQ(t.stage(), success_k);
    EXPECT_EQ(walk([&](auto cb) { return t.for_each(cb); }), (walk_t{{1, 1}, {3, 3}, {5, 5}, {7, 7}}));
    EXPECT_EQ(search([&](auto f, auto m) { return t.lower_bound(key(2), f, m); }), 3);
    ASSERT_EQ(t.rollback(), success_k);
    EXPECT_EQ(walk([&](auto cb) { return t.for_each(cb); }), all);
}

TEST_F(SnapshotOrderedView, RangeErasureBuffersTombstonesForTheViewKeysOfItsWindow) {
    EXPECT_EQ(t.erase_range(key(2), key(8)), success_k);  // 2 and 3 (own), 7 (store); 5 is already gone
    EXPECT_EQ(walk([&](auto cb) { return t.for_each(cb); }), (walk_t{{1, 1}, {8, 80}}));
    EXPECT_EQ(contents(store), (view_t{{1, 1}, {3, 3}, {5, 5}, {7, 7}}));  // nothing published yet
    EXPECT_EQ(t.erase_range(key(2), key(8)), success_k);  // nothing left to erase
    EXPECT_EQ(t.erase_range(key(8), key(2)), success_k);
    EXPECT_EQ(t.erase_from(key(8)), success_k);
    EXPECT_EQ(t.erase_up_to(key(1)), success_k);
    EXPECT_EQ(walk([&](auto cb) { return t.for_each(cb); }), (walk_t{{1, 1}}));
    ASSERT_EQ(stage_and_commit(t), success_k);
    EXPECT_EQ(contents(store), (view_t{{1, 1}}));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(t.erase_up_to(key(2)), success_k);
    EXPECT_EQ(walk([&](auto cb) { return t.for_each(cb); }), walk_t{});
    ASSERT_EQ(stage_and_commit(t), success_k);
    EXPECT_TRUE(contents(store).empty());
    EXPECT_EQ(store.entries().size(), 0u);
}

TEST(SnapshotOrderedEmpty, AnEmptyViewHandsOutNothingAndStillRecords) {
    auto store = make_store<sorted_map<serializable_k>>();
    auto t = begin(store);
    int calls = 0;
    auto count = [&](auto const&) { ++calls; };
    EXPECT_EQ(t.range(key(1), key(5), count), success_k);
    EXPECT_EQ(t.range_from(key(1), count), success_k);
    EXPECT_EQ(t.range_up_to(key(5), count), success_k);
    EXPECT_EQ(t.lower_bound(key(1), count), success_k);
    EXPECT_EQ(t.upper_bound(key(1), count), success_k);
    EXPECT_EQ(t.erase_range(key(1), key(5)), success_k);
    EXPECT_EQ(t.erase_from(key(1)), success_k);
    EXPECT_EQ(t.erase_up_to(key(5)), success_k);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(t.logged_count(), 0u);
    EXPECT_EQ(t.accesses().size(), 16u);  // eight windows
    EXPECT_EQ(t.read_set(), sorted_map<serializable_k>::transaction_t::names_every_key_k);
}

// ---------------------------------------------------------------------------------------
// Commit waits until its stamp is published. In a locked store nothing else is in flight;
// a commit held open on the clock stands for another partition's commit of a shared clock.

TEST(SnapshotCommitWait, CommitReturnsOnlyOnceItsStampIsPublished) {
    auto store = make_store<sorted_map<strict_serializable_k>>();
    seed(store, {1});
    auto t = begin(store);
    ASSERT_EQ(t.upsert(element<sorted_map<strict_serializable_k>>(2, 2)), success_k);
    ASSERT_EQ(t.stage(), success_k);

    snapshot_clock_t::commit_in_flight_t earlier;
    store.clock().begin_commit(earlier);  // an earlier stamp, still in flight
    std::atomic<bool> returned{false};
    std::thread committer([&] {
        EXPECT_EQ(t.commit(), success_k);
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    store.clock().end_commit(earlier);
    committer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(store.published_stamp(), static_cast<generation_t>(earlier.stamp()) + 1);
    EXPECT_EQ(t.snapshot(), store.published_stamp());
    EXPECT_EQ(read(t, 2), std::optional<std::int64_t>(2));
}

// ---------------------------------------------------------------------------------------
// The bulk upsert runs one private transaction: one stamp, the later element of a key wins.

TYPED_TEST(SnapshotTransactionTyped, BulkUpsertPublishesUnderOneStamp) {
    auto store = make_store<TypeParam>();
    std::vector<typename TypeParam::value_t> none;
    EXPECT_EQ(store.upsert(none.begin(), none.end()), success_k);
    EXPECT_EQ(store.clock().drawn_stamp(), 0);

    ASSERT_EQ(store.upsert(element<TypeParam>(1, 1)), success_k);
    std::vector<typename TypeParam::value_t> batch;
    for (std::int64_t k : {3, 4, 3, 1}) batch.push_back(element<TypeParam>(k, 10 * k + static_cast<std::int64_t>(batch.size())));
    EXPECT_EQ(store.upsert(batch.begin(), batch.end()), success_k);
    EXPECT_EQ(store.clock().drawn_stamp(), 2);
    EXPECT_EQ(store.published_stamp(), 2);
    EXPECT_EQ(store.open_snapshots(), 0u);
    bool const map = TypeParam::is_associative_k;
    EXPECT_EQ(contents(store), (view_t{{1, map ? 13 : 0}, {3, map ? 32 : 0}, {4, map ? 41 : 0}}));
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.entries().size(), 3u);
}


// ---------------------------------------------------------------------------------------
// Allocation failures leave the transaction and the store as they were.

using failing_tree_map =
    snapshot_store<basic_avl_tree<entry_t, key_less_t, failing_t<entry_t>>, serializable_k>;
using failing_hash_map =
    snapshot_store<basic_hash_table<entry_t, key_variant_hash_t, key_variant_equal_t, failing_t<std::byte>>,
                   strict_serializable_k>;

// Runs `operation` with the n-th allocation failing, for n = 0, 1, ... until none fails;
// `on_failure` checks each failed attempt, and the successful run's status is returned.
template <typename operation_type_, typename check_type_>
status_t fail_each_allocation(operation_type_&& operation, check_type_&& on_failure) {
    for (int n = 0;; ++n) {
        fault::arm(n);
        status_t const status = operation();
        bool const fired = fault::fired();
        fault::disarm();
        if (!fired) return status;
        on_failure(status, n);
    }
}

template <typename store_t>
class SnapshotTransactionFaults : public ::testing::Test {};
using failing_stores = ::testing::Types<failing_tree_map, failing_hash_map>;
TYPED_TEST_SUITE(SnapshotTransactionFaults, failing_stores);

TYPED_TEST(SnapshotTransactionFaults, FailedWritesAndStagesChangeNothing) {
    std::int64_t const live_before = fault::live_blocks();
    {
        auto store = make_store<TypeParam>();
        for (std::int64_t k = 0; k < 20; ++k) ASSERT_EQ(store.upsert(element<TypeParam>(k, k)), success_k);
        auto t = begin(store);
        for (std::int64_t k = 15; k < 45; ++k) {
            status_t const status = fail_each_allocation(
                [&] { return t.upsert(element<TypeParam>(k, 100 + k)); },
                [&](status_t failure, int n) {
                    EXPECT_EQ(failure, out_of_memory_heap_k) << n;
                    EXPECT_EQ(t.logged_count(), static_cast<std::uint64_t>(k - 15));
                    EXPECT_EQ(t.changes().size(), static_cast<std::uint64_t>(k - 15));
                    EXPECT_FALSE(read(t, k) == std::optional<std::int64_t>(100 + k));
                });
            ASSERT_EQ(status, success_k);
        }
        ASSERT_EQ(t.erase(key(3)), success_k);
        ASSERT_EQ(t.upsert(element<TypeParam>(16, 7)), success_k);  // logged twice

        auto const before = versions(store);
        std::uint64_t const buffered = t.changes().size();
        status_t const staged = fail_each_allocation([&] { return t.stage(); }, [&](status_t failure, int n) {
            EXPECT_EQ(failure, out_of_memory_heap_k) << n;
            EXPECT_EQ(t.staging(), pending_k);
            EXPECT_EQ(t.changes().size(), buffered);
            EXPECT_EQ(versions(store), before) << "failure at allocation " << n;
        });
        ASSERT_EQ(staged, success_k);
        ASSERT_EQ(t.commit(), success_k);

        view_t expected;
        for (std::int64_t k = 0; k < 45; ++k) expected[k] = k < 15 ? k : 100 + k;
        expected.erase(3);
        expected[16] = 7;
        EXPECT_EQ(contents(store), expected);
        EXPECT_EQ(store.size(), expected.size());

        // The bulk upsert fails wholly: no version, no lease left behind.
        auto const settled = versions(store);
        status_t const bulk = fail_each_allocation(
            [&] {
                std::vector<typename TypeParam::value_t> batch;
                for (std::int64_t k = 40; k < 80; ++k) batch.push_back(element<TypeParam>(k, -k));
                return store.upsert(batch.begin(), batch.end());
            },
            [&](status_t failure, int n) {
                EXPECT_EQ(failure, out_of_memory_heap_k) << n;
                EXPECT_EQ(versions(store), settled) << "failure at allocation " << n;
                EXPECT_EQ(store.open_snapshots(), 1u);  // t's alone: the batch retired its lease
            });
        EXPECT_EQ(bulk, success_k);
        EXPECT_EQ(store.size(), 80u - 1u);
    }
    EXPECT_EQ(fault::live_blocks(), live_before);
}

// A key whose staged version cannot go back into the buffer is dropped from the key log
// too: a later stage must not place, and commit publish, a bare placeholder for it.
TEST(SnapshotTransactionFaultsTree, ARollbackThatLosesAWriteForgetsItsKey) {
    auto store = make_store<failing_tree_map>();
    seed(store, {1});
    auto t = begin(store);
    ASSERT_EQ(t.upsert(element<failing_tree_map>(50, 5)), success_k);
    ASSERT_EQ(t.upsert(element<failing_tree_map>(1, 2)), success_k);
    ASSERT_EQ(t.upsert(element<failing_tree_map>(50, 6)), success_k);
    ASSERT_EQ(t.stage(), success_k);
    fault::arm(0);  // the buffer's node for key 50
    status_t const status = t.rollback();
    EXPECT_TRUE(fault::fired());
    fault::disarm();
    EXPECT_EQ(status, out_of_memory_heap_k);
    EXPECT_EQ(t.staging(), pending_k);
    EXPECT_EQ(t.logged_count(), 1u);
    EXPECT_FALSE(read(t, 50));
    EXPECT_EQ(read(t, 1), std::optional<std::int64_t>(2));
    EXPECT_EQ(store.version_count(key(50)), 0u);
    ASSERT_EQ(stage_and_commit(t), success_k);
    EXPECT_EQ(contents(store), (view_t{{1, 2}}));
}

TEST(SnapshotTransactionFaultsTree, AFailedRecordingRefusesOnceAnyCommitHappened) {
    using transaction_t = failing_tree_map::transaction_t;
    auto store = make_store<failing_tree_map>();
    seed(store, {1, 2, 3});

    // A failed watch reports and leaves the log and the read set as they were.
    auto w = begin(store);
    fault::arm(0);
    EXPECT_EQ(w.watch(key(1)), out_of_memory_heap_k);
    fault::disarm();
    EXPECT_EQ(w.read_set(), transaction_t::names_every_key_k);
    EXPECT_EQ(w.accesses().size(), 0u);

    // A failed read recording: the lookup ran, the failure is reported, and the read set
    // says the log is incomplete.
    auto t = begin(store);
    std::optional<std::int64_t> found;
    fault::arm(0);
    EXPECT_EQ(t.find(key(1), [&](auto const& payload) { found = value_of(payload); }), out_of_memory_heap_k);
    fault::disarm();
    EXPECT_EQ(found, std::optional<std::int64_t>(1));
    EXPECT_EQ(t.read_set(), transaction_t::unrecorded_k);
    EXPECT_EQ(t.accesses().size(), 0u);
    ASSERT_EQ(t.upsert(element<failing_tree_map>(2, 20)), success_k);
    EXPECT_EQ(t.stage(), success_k);  // no commit since the snapshot: passes
    ASSERT_EQ(t.rollback(), success_k);
    ASSERT_EQ(store.upsert(element<failing_tree_map>(2, 22)), success_k);  // over t's written key
    EXPECT_EQ(t.stage(), read_conflict_k);  // the incomplete log comes before the write check

    // Failed recordings of contains, erase and walks; a range erasure keeps going.
    auto u = begin(store);
    fault::arm(0);
    EXPECT_EQ(u.contains(key(1)).status(), out_of_memory_heap_k);
    fault::arm(0);
    EXPECT_EQ(u.erase(key(1)), out_of_memory_heap_k);
    fault::arm(0);
    EXPECT_EQ(u.erase(key(99)), out_of_memory_heap_k);  // outranks key_not_found_k
    EXPECT_EQ(u.logged_count(), 0u);
    walk_t seen;
    fault::arm(0);
    EXPECT_EQ(u.range(key(0), key(9), [&](auto const& p) { seen.emplace_back(key_of(p), value_of(p)); }),
              out_of_memory_heap_k);
    EXPECT_EQ(seen, (walk_t{{1, 1}, {2, 22}, {3, 3}}));
    std::optional<std::int64_t> bound;
    fault::arm(0);
    EXPECT_EQ(u.lower_bound(key(2), [&](auto const& p) { bound = key_of(p); }), out_of_memory_heap_k);
    EXPECT_EQ(bound, std::optional<std::int64_t>(2));
    fault::disarm();
    auto v = begin(store);
    fault::arm(0);  // a fresh log: its first growth is the window's
    EXPECT_EQ(v.erase_range(key(2), key(9)), success_k);  // the window's failure is not reported
    fault::disarm();
    EXPECT_EQ(v.logged_count(), 2u);
    EXPECT_EQ(v.read_set(), transaction_t::unrecorded_k);
}

TEST(SnapshotTransactionFaultsTree, RangeErasuresFailWithoutHalfCopiedKeys) {
    auto store = make_store<failing_tree_map>();
    for (std::int64_t k = 0; k < 30; ++k) ASSERT_EQ(store.upsert(element<failing_tree_map>(k, k)), success_k);
    for (int n = 0;; ++n) {
        auto t = begin(store);
        fault::arm(n);
        status_t const status = t.erase_range(key(5), key(25));
        bool const fired = fault::fired();
        fault::disarm();
        walk_t left;
        t.range(key(0), key(30), [&](auto const& p) { left.emplace_back(key_of(p), value_of(p)); });
        if (!fired) {
            EXPECT_EQ(status, success_k);
            EXPECT_EQ(left.size(), 10u);
            break;
        }
        // Copying the keys failed (nothing erased), or an erasure failed (the earlier ones
        // stay buffered), or only the window's recording failed (not reported).
        if (failed(status)) {
            EXPECT_EQ(status, out_of_memory_heap_k);
            EXPECT_EQ(left.size(), 30u - t.changes().size());
        } else {
            EXPECT_EQ(t.read_set(), failing_tree_map::transaction_t::unrecorded_k);
        }
    }
    EXPECT_EQ(contents(store).size(), 30u);
}


// A staged version that went missing from the store is reported by rollback, and its key
// leaves the key log, so the next commit does not publish a bare placeholder for it.
TYPED_TEST(SnapshotTransactionTyped, ARollbackReportsAMissingVersionAndForgetsItsKey) {
    auto store = make_store<TypeParam>();
    ASSERT_EQ(store.upsert(element<TypeParam>(1, 1)), success_k);
    auto t = begin(store);
    ASSERT_EQ(t.upsert(element<TypeParam>(50, 5)), success_k);
    ASSERT_EQ(t.upsert(element<TypeParam>(1, 2)), success_k);
    ASSERT_EQ(t.erase(key(50)), success_k);
    ASSERT_EQ(t.upsert(element<TypeParam>(50, 6)), success_k);
    ASSERT_EQ(t.stage(), success_k);
    ASSERT_TRUE(snapshot_store_inspector<TypeParam>::drop_version(store, key(50), t.generation()));
    EXPECT_EQ(t.rollback(), consistency_k);
    EXPECT_EQ(t.staging(), pending_k);
    EXPECT_EQ(t.logged_count(), 1u);
    EXPECT_FALSE(read(t, 50));
    ASSERT_EQ(stage_and_commit(t), success_k);
    EXPECT_EQ(contents(store), (view_t{{1, TypeParam::is_associative_k ? 2 : 0}}));
    EXPECT_EQ(store.size(), 1u);
}

} // namespace

// The locked store: one isolation store behind one reader-writer lock. What it shares with
// the partitioned store is tested over both in test_sharing_layers.cpp; here, what is its
// own: a staged inner transaction refuses further writes, the ordered cursor holds no lock
// between steps, and the keys epoch it reads moves with every commit that may add or remove
// a key.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "support/fault_injection.hpp"
#include "support/sharing_layer_fixture.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

template <typename S>
class LockedStore : public SharingLayer<S> {};

using locked_stores = ::testing::Types<locked_t<monotonic_t<hash_map_core_t>>, locked_t<monotonic_t<tree_set_core_t>>
                                       ,
                                       locked_t<snapshot_t<hash_set_core_t>>, locked_t<serializable_t<tree_map_core_t>>,
                                       locked_t<strict_t<tree_map_core_t>>
                                       >;
TYPED_TEST_SUITE(LockedStore, locked_stores);

TYPED_TEST(LockedStore, RefusalsOfTheInnerTransactionPassThrough) {
    using value_t = typename TestFixture::value_t;
    auto transaction = this->store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(1, 1)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    EXPECT_EQ(transaction->upsert(element<value_t>(2, 2)), operation_not_permitted_k);
    EXPECT_EQ(transaction->erase(key(9)), operation_not_permitted_k);
}

// ---------------------------------------------------------------------------------------
// Ordered cursor.

template <typename S>
class LockedCursor : public LockedStore<S> {
  public:
    // Steps `cursor` to its end; the keys handed out.
    template <typename cursor_type_>
    std::vector<std::int64_t> walk(cursor_type_& cursor) {
        std::vector<std::int64_t> keys;
        while (!cursor.exhausted()) {
            EXPECT_EQ(cursor.next([&](auto const& e) {
                keys.push_back(key_of(e));
                return success_k;
            }),
                      success_k);
            EXPECT_EQ(this->store.mutex().state(), 0u);  // no lock between steps
        }
        return keys;
    }
};

using ordered_locked_stores = ::testing::Types<locked_t<monotonic_t<tree_map_core_t>>
                                               ,
                                               locked_t<snapshot_t<tree_set_core_t>>,
                                               locked_t<strict_t<tree_map_core_t>>
                                               >;
TYPED_TEST_SUITE(LockedCursor, ordered_locked_stores);

TYPED_TEST(LockedCursor, WalksEveryWindowInKeyOrder) {
    auto& store = this->store;
    {
        auto cursor = store.cursor();
        EXPECT_TRUE(this->walk(cursor).empty());
        EXPECT_TRUE(cursor.exhausted());
    }
    for (std::int64_t k : {40, 10, 30, 20, 50}) this->put(k);
    struct case_t {
        char const* name;
        std::int64_t from;  // -1: none
        std::int64_t upper; // -1: none
        std::vector<std::int64_t> expected;
    };
    std::vector<case_t> const cases = {
        {"everything", -1, -1, {10, 20, 30, 40, 50}},
        {"from a present key", 30, -1, {30, 40, 50}},
        {"from an absent key", 25, -1, {30, 40, 50}},
        {"from past the end", 60, -1, {}},
        {"up to a present key, excluded", -1, 40, {10, 20, 30}},
        {"up to below everything", -1, 10, {}},
        {"a window", 15, 45, {20, 30, 40}},
        {"an empty window", 30, 30, {}},
    };
    for (case_t const& c : cases) {
        auto cursor = c.from < 0 && c.upper < 0 ? store.cursor()
                      : c.upper < 0            ? store.cursor_from(key(c.from))
                      : c.from < 0             ? store.cursor_up_to(key(c.upper))
                                               : store.cursor_range(key(c.from), key(c.upper));
        EXPECT_EQ(this->walk(cursor), c.expected) << c.name;
    }
}

// Each step sees the store as of that step: a key written ahead of the position is met, one
// behind it is not, and an erased position does not disturb the walk.
TYPED_TEST(LockedCursor, StepsSeeWritesMadeBetweenThem) {
    auto& store = this->store;
    for (std::int64_t k : {10, 20, 30}) this->put(k);
    auto cursor = store.cursor();
    std::vector<std::int64_t> keys;
    auto step = [&] {
        EXPECT_EQ(cursor.next([&](auto const& e) {
            keys.push_back(key_of(e));
            return success_k;
        }),
                  success_k);
    };
    step();                                  // 10
    step();                                  // 20
    this->put(5);                            // behind
    this->put(25);                           // ahead
    ASSERT_EQ(store.erase(key(20)), success_k);  // the position itself
    while (!cursor.exhausted()) step();
    EXPECT_EQ(keys, (std::vector<std::int64_t>{10, 20, 25, 30}));
}

// A commit that removes one key and adds another leaves the count as it was, yet moves the
// keys epoch however its erasure reached it: staged at once, or taken back by rollbacks and
// staged again. One that only writes a key's value again moves the write epoch alone.
TYPED_TEST(LockedCursor, KeysEpochMovesForACommitThatTradesKeysAfterRollbacks) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    for (std::int64_t k : {10, 20, 30}) this->put(k);
    auto cursor = store.cursor();
    // The epochs (keys, writes) the commit moved across, after `rollbacks` rollbacks.
    auto commit_moves = [&](auto& transaction, int rollbacks) {
        for (int i = 0; i != rollbacks; ++i) {
            EXPECT_EQ(transaction->stage(), success_k);
            EXPECT_EQ(transaction->rollback(), success_k);
        }
        EXPECT_EQ(transaction->stage(), success_k);
        std::size_t const keys = cursor.keys_epoch();
        std::size_t const writes = cursor.write_epoch();
        EXPECT_EQ(transaction->commit(), success_k);
        return std::pair(cursor.keys_epoch() != keys, cursor.write_epoch() != writes);
    };
    for (int rollbacks : {0, 1, 2}) {
        auto transaction = store.transaction();
        ASSERT_EQ(transaction->erase(key(20 + rollbacks)), success_k);
        ASSERT_EQ(transaction->upsert(element<value_t>(21 + rollbacks, 0)), success_k);
        EXPECT_EQ(commit_moves(transaction, rollbacks), std::pair(true, true)) << rollbacks << " rollbacks";
        EXPECT_EQ(store.size(), 3u);
        EXPECT_TRUE(this->has(21 + rollbacks) && !this->has(20 + rollbacks));
    }
    auto transaction = store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(30, 7)), success_k);
    EXPECT_EQ(commit_moves(transaction, 1), std::pair(false, true));
}

} // namespace
} // namespace tolvenmark::brivantile

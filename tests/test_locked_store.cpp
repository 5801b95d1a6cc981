// The locked store: one isolation store behind one reader-writer lock. These tests check
// the lock mode of each operation (through the lock word, seen from inside the callbacks
// that run under it), the transaction wrapper with its two-step commit and its destruction,
// and the ordered cursor that holds no lock between steps.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/fault_injection.hpp"
#include "support/sharing_compositions.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

constexpr std::uint32_t writer_bit = spin_shared_mutex_t::writer_held_k;

template <typename S>
class LockedStore : public ::testing::Test {
  public:
    using store_t = S;
    using value_t = typename S::value_t;
    S store = make_store<S>();

    void put(std::int64_t k, std::int64_t v = 0) { ASSERT_EQ(store.upsert(element<value_t>(k, v)), success_k); }
    bool has(std::int64_t k) { return *store.contains(key(k)); }
};

using locked_stores = ::testing::Types<locked_t<monotonic_t<hash_map_core_t>>, locked_t<monotonic_t<tree_set_core_t>>
#ifdef BRIVANTILE_TEST_SNAPSHOT
                                       ,
                                       locked_t<snapshot_t<hash_set_core_t>>, locked_t<serializable_t<tree_map_core_t>>,
                                       locked_t<strict_t<tree_map_core_t>>
#endif
                                       >;
TYPED_TEST_SUITE(LockedStore, locked_stores);

TYPED_TEST(LockedStore, EmptyStoreAnswersWithoutFailing) {
    EXPECT_EQ(this->store.size(), 0u);
    auto present = this->store.contains(key(7));
    ASSERT_TRUE(present.has_value());
    EXPECT_FALSE(*present);
    EXPECT_EQ(this->store.erase(key(7)), key_not_found_k);
    EXPECT_EQ(this->store.mutex().state(), 0u);
}

// Readers run their callbacks under the shared lock (one reader on the word), writers under
// the exclusive one; every operation leaves the word free.
TYPED_TEST(LockedStore, CallbacksRunUnderTheLockModeOfTheirOperation) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(1, 10);
    this->put(2, 20);
    std::vector<std::uint32_t> seen;
    auto word = [&](auto const&) { seen.push_back(store.mutex().state()); };

    EXPECT_EQ(store.find(key(1), word), success_k);
    EXPECT_EQ(store.for_each(word), success_k);
    EXPECT_EQ(store.insert_if_missing(element<value_t>(1, 11), word, word), success_k);  // existing
    EXPECT_EQ(store.insert_if_missing(element<value_t>(3, 30), word, word), success_k);  // inserted
    EXPECT_EQ(store.erase(key(2), word), success_k);
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i], 1u) << i;
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(seen[i], writer_bit) << i;

    seen.clear();
    auto transaction = store.transaction();
    ASSERT_TRUE(transaction.has_value());
    EXPECT_EQ(transaction->find(key(1), word), success_k);
    EXPECT_EQ(transaction->erase(key(3), word), success_k);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], 1u);
    EXPECT_EQ(seen[1], 1u);  // a buffered erase only reads the store
    EXPECT_EQ(store.mutex().state(), 0u);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_TRUE(this->has(1));
    EXPECT_FALSE(this->has(2));
}

TYPED_TEST(LockedStore, DirectWritesForwardTheirOutcomes) {
    this->put(5, 50);
    this->put(5, 55);
    EXPECT_EQ(this->store.size(), 1u);
    EXPECT_EQ(this->store.erase(key(6)), key_not_found_k);
    EXPECT_EQ(this->store.erase(key(5)), success_k);
    EXPECT_EQ(this->store.size(), 0u);
    this->put(8);
    EXPECT_EQ(this->store.clear(), success_k);
    EXPECT_EQ(this->store.size(), 0u);
    EXPECT_FALSE(this->has(8));
}

// A buffered upsert takes no lock: it goes through while the store is held exclusively.
TYPED_TEST(LockedStore, BufferedUpsertTakesNoLock) {
    using value_t = typename TestFixture::value_t;
    auto transaction = this->store.transaction();
    this->store.mutex().lock();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_EQ(transaction->upsert(element<value_t>(4, 40)), success_k);
        done = true;
    });
    writer.join();
    EXPECT_TRUE(done);
    this->store.mutex().unlock();
}

TYPED_TEST(LockedStore, CommittedTransactionIsVisibleAndStagedOneIsNot) {
    using value_t = typename TestFixture::value_t;
    auto transaction = this->store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(1, 1)), success_k);
    ASSERT_EQ(transaction->upsert(element<value_t>(2, 2)), success_k);
    EXPECT_EQ(transaction->commit(), operation_not_permitted_k);  // not staged
    ASSERT_EQ(transaction->stage(), success_k);
    EXPECT_EQ(transaction->stage(), operation_not_permitted_k);
    EXPECT_EQ(this->store.size(), 0u);
    EXPECT_FALSE(this->has(1));
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_EQ(this->store.size(), 2u);
    EXPECT_TRUE(this->has(1));
    EXPECT_TRUE(this->has(2));
    EXPECT_EQ(this->store.mutex().state(), 0u);

    // Used again after its commit: a rolled-back write leaves the committed key in place.
    ASSERT_EQ(transaction->upsert(element<value_t>(2, 3)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->rollback(), success_k);
    EXPECT_TRUE(this->has(2));
    EXPECT_EQ(this->store.size(), 2u);
}

// Destroying a staged transaction withdraws its versions under the exclusive lock; the
// store is as if it had been rolled back, and can be cleared once no transaction is left.
TYPED_TEST(LockedStore, DestroyingAStagedTransactionWithdrawsItsVersions) {
    using value_t = typename TestFixture::value_t;
    this->put(1, 1);
    {
        auto transaction = this->store.transaction();
        ASSERT_EQ(transaction->upsert(element<value_t>(1, 100)), success_k);
        ASSERT_EQ(transaction->upsert(element<value_t>(2, 200)), success_k);
        ASSERT_EQ(transaction->stage(), success_k);
        EXPECT_EQ(this->store.clear(), operation_not_permitted_k);
        // A moved transaction carries its staged versions; the source withdraws nothing.
        auto moved = std::move(*transaction);
        EXPECT_EQ(moved.store(), &this->store);
        EXPECT_EQ(transaction->store(), nullptr);
    }
    EXPECT_EQ(this->store.size(), 1u);
    EXPECT_FALSE(this->has(2));
    EXPECT_EQ(this->store.mutex().state(), 0u);
    EXPECT_EQ(this->store.clear(), success_k);
    EXPECT_EQ(this->store.size(), 0u);
}

TYPED_TEST(LockedStore, RollbackAndResetGoThroughTheWrapper) {
    using value_t = typename TestFixture::value_t;
    auto transaction = this->store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(3, 3)), success_k);
    EXPECT_EQ(transaction->rollback(), operation_not_permitted_k);
    ASSERT_EQ(transaction->stage(), success_k);
    EXPECT_EQ(transaction->rollback(), success_k);
    EXPECT_TRUE(*transaction->contains(key(3)));  // the write is buffered again
    EXPECT_EQ(transaction->reset(), success_k);
    EXPECT_FALSE(*transaction->contains(key(3)));
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_EQ(this->store.size(), 0u);
}

// The two commit steps: a refusal in the first leaves the lock free and the transaction
// staged; a prepared commit holds the store exclusively until it is published or dropped.
TYPED_TEST(LockedStore, CommitRunsInTwoSteps) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(1, 1);

    auto watcher = store.transaction();
    ASSERT_EQ(watcher->watch(key(1)), success_k);
    ASSERT_EQ(watcher->upsert(element<value_t>(2, 2)), success_k);
    ASSERT_EQ(watcher->stage(), success_k);
    this->put(1, 11);  // published over the watched key
    auto refused = watcher->prepare_commit();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.status(), read_conflict_k);
    EXPECT_EQ(store.mutex().state(), 0u);
    EXPECT_EQ(watcher->rollback(), success_k);  // still staged until now

    auto transaction = store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(3, 3)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    {
        auto prepared = transaction->prepare_commit();
        ASSERT_TRUE(prepared.has_value());
        EXPECT_EQ(store.mutex().state(), writer_bit);
    }  // dropped unpublished
    EXPECT_EQ(store.mutex().state(), 0u);
    EXPECT_FALSE(this->has(3));

    auto prepared = transaction->prepare_commit();
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(transaction->publish(std::move(*prepared)), success_k);
    EXPECT_EQ(store.mutex().state(), 0u);
    EXPECT_TRUE(this->has(3));
}

// A spent hold (published already) no longer holds the lock: publishing with it again
// would commit unlocked, so it is refused and nothing is published.
TYPED_TEST(LockedStore, SpentPreparedCommitIsRefused) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    auto transaction = store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(3, 3)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    auto prepared = transaction->prepare_commit();
    ASSERT_TRUE(prepared.has_value());
    ASSERT_EQ(transaction->publish(std::move(*prepared)), success_k);

    ASSERT_EQ(transaction->upsert(element<value_t>(4, 4)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    EXPECT_EQ(transaction->publish(std::move(*prepared)), invalid_argument_k);
    EXPECT_EQ(store.mutex().state(), 0u);
    EXPECT_FALSE(this->has(4));
    EXPECT_EQ(transaction->commit(), success_k);
    EXPECT_TRUE(this->has(4));
}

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
            EXPECT_EQ(cursor.next([&](auto const& e) { keys.push_back(key_of(e)); }), success_k);
            EXPECT_EQ(this->store.mutex().state(), 0u);  // no lock between steps
        }
        return keys;
    }
};

using ordered_locked_stores = ::testing::Types<locked_t<monotonic_t<tree_map_core_t>>
#ifdef BRIVANTILE_TEST_SNAPSHOT
                                               ,
                                               locked_t<snapshot_t<tree_set_core_t>>,
                                               locked_t<strict_t<tree_map_core_t>>
#endif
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
    auto step = [&] { cursor.next([&](auto const& e) { keys.push_back(key_of(e)); }); };
    step();                                  // 10
    step();                                  // 20
    this->put(5);                            // behind
    this->put(25);                           // ahead
    ASSERT_EQ(store.erase(key(20)), success_k);  // the position itself
    while (!cursor.exhausted()) step();
    EXPECT_EQ(keys, (std::vector<std::int64_t>{10, 20, 25, 30}));
}

} // namespace
} // namespace tolvenmark::brivantile

// What both sharing layers do alike: the lock each operation takes (seen from inside the
// callbacks that run under it), the transaction wrapper with its two-step commit, rollback,
// reset and destruction. Over the partitioned store the same tests also check how far each
// step moves the epochs of the partitions it touches; the locked store has none.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "support/sharing_layer_fixture.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

using sharing_layers = ::testing::Types<
    locked_t<monotonic_t<hash_map_core_t>>, locked_t<monotonic_t<tree_set_core_t>>,
    partitioned_t<monotonic_t<hash_map_core_t>>, partitioned_t<monotonic_t<tree_set_core_t>>
    ,
    locked_t<snapshot_t<hash_set_core_t>>, locked_t<serializable_t<tree_map_core_t>>, locked_t<strict_t<tree_map_core_t>>,
    partitioned_t<snapshot_t<hash_set_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>,
    partitioned_t<strict_t<hash_map_core_t>>
    >;
TYPED_TEST_SUITE(SharingLayer, sharing_layers);

TYPED_TEST(SharingLayer, EmptyStoreAnswersWithoutFailing) {
    EXPECT_EQ(this->store.size(), 0u);
    auto present = this->store.contains(key(7));
    ASSERT_TRUE(present.has_value());
    EXPECT_FALSE(*present);
    EXPECT_EQ(this->store.erase(key(7)), key_not_found_k);
    EXPECT_TRUE(this->all_unlocked());
}

TYPED_TEST(SharingLayer, DirectWritesForwardTheirOutcomes) {
    this->put(5, 50);
    this->put(5, 55);
    EXPECT_EQ(this->store.size(), 1u);
    EXPECT_EQ(this->value(5), is_map_v<TypeParam> ? 55 : 0);
    EXPECT_EQ(this->store.erase(key(6)), key_not_found_k);
    EXPECT_EQ(this->store.erase(key(5)), success_k);
    EXPECT_EQ(this->store.size(), 0u);
    this->put(8);
    EXPECT_EQ(this->store.clear(), success_k);
    EXPECT_EQ(this->store.size(), 0u);
    EXPECT_FALSE(this->has(8));
}

// Readers run their callbacks holding their key's lock shared (one reader on the word),
// writers holding it exclusively, a walk each element's lock shared; no other lock is held,
// and every operation leaves every lock free.
TYPED_TEST(SharingLayer, CallbacksRunUnderTheLockOfTheirKeyInTheModeOfTheirOperation) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(5, 50);
    this->put(22, 220);  // partition 6
    int calls = 0;
    auto under = [&](std::int64_t k, std::uint32_t word) {
        return [this, &calls, k, word](auto const&) { this->expect_only(k, word), ++calls; };
    };

    EXPECT_EQ(store.find(key(5), under(5, 1u)), success_k);
    EXPECT_EQ(store.for_each([&](auto const& e) { this->expect_only(key_of(e), 1u), ++calls; }), success_k);
    EXPECT_EQ(store.insert_if_missing(element<value_t>(5, 51), under(5, writer_bit), under(5, writer_bit)),
              success_k);  // existing
    EXPECT_EQ(store.insert_if_missing(element<value_t>(7, 70), under(7, writer_bit), under(7, writer_bit)),
              success_k);  // inserted
    EXPECT_EQ(store.erase(key(22), under(22, writer_bit)), success_k);
    EXPECT_EQ(calls, 6);

    auto transaction = store.transaction();
    ASSERT_TRUE(transaction.has_value());
    EXPECT_EQ(transaction->find(key(5), under(5, 1u)), success_k);
    EXPECT_EQ(transaction->erase(key(7), under(7, 1u)), success_k);  // a buffered erase only reads the store
    EXPECT_EQ(calls, 8);
    EXPECT_TRUE(this->all_unlocked());
    EXPECT_EQ(store.size(), 2u);
    EXPECT_TRUE(this->has(5));
    EXPECT_TRUE(this->has(7));
    EXPECT_FALSE(this->has(22));
}

// A buffered upsert takes no lock: it goes through while its key's lock is held exclusively.
TYPED_TEST(SharingLayer, BufferedUpsertTakesNoLock) {
    using value_t = typename TestFixture::value_t;
    auto transaction = this->store.transaction();
    auto& held = this->lock(this->lock_of(4));
    held.lock();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_EQ(transaction->upsert(element<value_t>(4, 40)), success_k);
        done = true;
    });
    writer.join();
    EXPECT_TRUE(done);
    held.unlock();
    if constexpr (TestFixture::partitioned_k) {
        EXPECT_TRUE(transaction->touched().holds(4));
    }
}

// Staged versions are invisible; the commit publishes them (moving each touched partition's
// epoch at staging, and again at the commit); the transaction is usable again afterwards.
TYPED_TEST(SharingLayer, CommitPublishesTheStagedWritesAndTheTransactionGoesOn) {
    using value_t = typename TestFixture::value_t;
    constexpr bool map = is_map_v<value_t>;
    auto& store = this->store;
    this->put(2, 1);
    auto transaction = store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(2, 20)), success_k);
    ASSERT_EQ(transaction->upsert(element<value_t>(9, 90)), success_k);
    EXPECT_EQ(transaction->commit(), operation_not_permitted_k);  // not staged
    EXPECT_EQ(this->value(2), map ? 1 : 0);
    EXPECT_FALSE(this->has(9));

    auto before = this->epochs();
    ASSERT_EQ(transaction->stage(), success_k);
    EXPECT_EQ(this->grown_since(before), this->growth({{2, 1}, {9, 1}}));
    EXPECT_EQ(transaction->stage(), operation_not_permitted_k);
    EXPECT_FALSE(this->has(9));  // staged versions are invisible
    EXPECT_EQ(store.size(), 1u);

    before = this->epochs();
    ASSERT_EQ(transaction->commit(), success_k);
    // Snapshot levels prune after the release: a second bump per touched partition.
    epoch_t const per_partition = TypeParam::inner_store_t::isolation_k >= snapshot_k ? 2 : 1;
    EXPECT_EQ(this->grown_since(before), this->growth({{2, per_partition}, {9, per_partition}}));
    EXPECT_TRUE(this->has(9));
    EXPECT_EQ(this->value(2), map ? 20 : 0);
    EXPECT_EQ(store.size(), 2u);
    if constexpr (TestFixture::partitioned_k) {
        EXPECT_TRUE(transaction->touched().empty());
    }
    EXPECT_TRUE(this->all_unlocked());

    // The transaction is usable again and sees its own committed writes. It writes under a
    // new generation, so rolling back its next write leaves the committed value in place.
    EXPECT_TRUE(*transaction->contains(key(9)));
    ASSERT_EQ(transaction->upsert(element<value_t>(9, 91)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->rollback(), success_k);
    EXPECT_TRUE(this->has(9));
    EXPECT_EQ(this->value(9), map ? 90 : 0);
    EXPECT_EQ(store.size(), 2u);
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_EQ(this->value(9), map ? 91 : 0);
    EXPECT_EQ(store.size(), 2u);
}

// A rollback puts the writes back in the buffers (keeping a partitioned transaction's marks),
// and the next stage and commit publish them.
TYPED_TEST(SharingLayer, RollbackPutsTheWritesBackSoTheyCanBeStagedAgain) {
    using value_t = typename TestFixture::value_t;
    auto transaction = this->store.transaction();
    if constexpr (TestFixture::partitioned_k) {
        EXPECT_EQ(transaction->rollback(), success_k);  // nothing touched
    }
    ASSERT_EQ(transaction->upsert(element<value_t>(6, 6)), success_k);
    ASSERT_EQ(transaction->upsert(element<value_t>(13, 13)), success_k);
    EXPECT_EQ(transaction->rollback(), operation_not_permitted_k);  // not staged
    ASSERT_EQ(transaction->stage(), success_k);
    // A partitioned transaction's marks (a locked one has none).
    auto marks = [&] {
        if constexpr (TestFixture::partitioned_k)
            return transaction->touched();
        else
            return 0;
    };
    auto const marked = marks();
    auto const before = this->epochs();
    ASSERT_EQ(transaction->rollback(), success_k);
    EXPECT_EQ(this->grown_since(before), this->growth({{6, 1}, {13, 1}}));
    EXPECT_EQ(marks(), marked);
    if constexpr (TestFixture::partitioned_k) {
        EXPECT_TRUE(transaction->staged().empty());
    }
    EXPECT_TRUE(*transaction->contains(key(6)));  // the write is buffered again
    EXPECT_FALSE(this->has(6));
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_TRUE(this->has(6));
    EXPECT_TRUE(this->has(13));
}

// A reset forgets every write, staged (withdrawn under every lock) or buffered.
TYPED_TEST(SharingLayer, ResetForgetsEverything) {
    using value_t = typename TestFixture::value_t;
    auto transaction = this->store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(3, 3)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->rollback(), success_k);
    EXPECT_EQ(transaction->reset(), success_k);  // buffered writes only
    EXPECT_FALSE(*transaction->contains(key(3)));

    ASSERT_EQ(transaction->upsert(element<value_t>(5, 5)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    auto const before = this->epochs();
    ASSERT_EQ(transaction->reset(), success_k);  // staged writes
    EXPECT_EQ(this->grown_since(before), this->growth({}, 1));
    if constexpr (TestFixture::partitioned_k) {
        EXPECT_TRUE(transaction->touched().empty());
    }
    EXPECT_FALSE(*transaction->contains(key(5)));
    ASSERT_EQ(transaction->stage(), success_k);
    ASSERT_EQ(transaction->commit(), success_k);
    EXPECT_EQ(this->store.size(), 0u);
    EXPECT_TRUE(this->all_unlocked());
}

// Destroying a staged transaction withdraws its versions, locking (and bumping) only the
// partitions that hold them; the store is as if it had been rolled back, and can be cleared
// once no transaction is left. A moved-from transaction does nothing.
TYPED_TEST(SharingLayer, DestroyingAStagedTransactionWithdrawsItsVersions) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store;
    this->put(10, 1);
    typename TestFixture::epochs_t before;
    {
        auto transaction = store.transaction();
        ASSERT_EQ(transaction->upsert(element<value_t>(10, 100)), success_k);
        ASSERT_EQ(transaction->upsert(element<value_t>(27, 270)), success_k);  // partition 11
        ASSERT_EQ(transaction->upsert(element<value_t>(1, 1)), success_k);
        ASSERT_EQ(transaction->stage(), success_k);
        EXPECT_EQ(store.clear(), operation_not_permitted_k);
        if constexpr (TestFixture::partitioned_k) {
            // A write after the stage, in a partition the stage did not visit, is buffered only.
            ASSERT_EQ(transaction->upsert(element<value_t>(30, 30)), success_k);  // partition 14
            this->expect_staged_record(*transaction);
        }
        // A moved transaction carries its staged versions; the source withdraws nothing.
        auto moved = std::move(*transaction);
        EXPECT_EQ(moved.store(), &store);
        EXPECT_EQ(transaction->store(), nullptr);
        before = this->epochs();
        { auto dropped = std::move(*transaction); }
        EXPECT_EQ(this->grown_since(before), this->growth({}));
    }
    EXPECT_EQ(this->grown_since(before), this->growth({{1, 1}, {10, 1}, {11, 1}}));
    EXPECT_EQ(this->value(10), is_map_v<value_t> ? 1 : 0);
    EXPECT_FALSE(this->has(27));
    EXPECT_FALSE(this->has(1));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_TRUE(this->all_unlocked());
    EXPECT_EQ(store.clear(), success_k);
    EXPECT_EQ(store.size(), 0u);
}

// The two commit steps: a refusal in the first leaves every lock free and the transaction
// staged; a prepared commit holds the touched locks exclusively until it is published or
// dropped, and dropping it leaves the transaction staged. A preparation is published only by
// its own transaction.
TYPED_TEST(SharingLayer, CommitRunsInTwoSteps) {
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
    EXPECT_TRUE(this->all_unlocked());
    EXPECT_FALSE(this->has(2));
    EXPECT_EQ(watcher->rollback(), success_k);  // still staged until now

    auto first = store.transaction();
    auto second = store.transaction();
    ASSERT_EQ(first->upsert(element<value_t>(3, 3)), success_k);
    ASSERT_EQ(first->upsert(element<value_t>(12, 12)), success_k);
    ASSERT_EQ(second->upsert(element<value_t>(6, 6)), success_k);
    ASSERT_EQ(first->stage(), success_k);
    ASSERT_EQ(second->stage(), success_k);
    {
        auto prepared = first->prepare_commit();
        ASSERT_TRUE(prepared.has_value());
        auto const words = this->lock_words();
        for (std::size_t i = 0; i < words.size(); ++i)
            EXPECT_EQ(words[i], i == this->lock_of(3) || i == this->lock_of(12) ? writer_bit : 0u) << i;
    }  // dropped unpublished
    EXPECT_TRUE(this->all_unlocked());
    EXPECT_FALSE(this->has(3));

    auto prepared = first->prepare_commit();
    ASSERT_TRUE(prepared.has_value());
    if constexpr (TestFixture::partitioned_k) {
        auto others = second->prepare_commit();  // disjoint partitions: both held at once
        ASSERT_TRUE(others.has_value());
        EXPECT_EQ(first->publish(std::move(*others)), invalid_argument_k);  // not its own: dropped
        EXPECT_EQ(this->lock_words()[this->lock_of(6)], 0u);
        EXPECT_FALSE(this->has(6));
    }
    EXPECT_EQ(first->publish(std::move(*prepared)), success_k);
    EXPECT_TRUE(this->all_unlocked());
    EXPECT_TRUE(this->has(3));
    EXPECT_TRUE(this->has(12));
    EXPECT_EQ(second->commit(), success_k);
    EXPECT_TRUE(this->has(6));
}

// A spent preparation (published already) holds no lock: publishing it again would write
// unlocked, so it is refused and nothing is published or moved.
TYPED_TEST(SharingLayer, SpentPreparedCommitIsRefused) {
    using value_t = typename TestFixture::value_t;
    auto transaction = this->store.transaction();
    ASSERT_EQ(transaction->upsert(element<value_t>(3, 3)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    auto prepared = transaction->prepare_commit();
    ASSERT_TRUE(prepared.has_value());
    ASSERT_EQ(transaction->publish(std::move(*prepared)), success_k);

    ASSERT_EQ(transaction->upsert(element<value_t>(4, 4)), success_k);
    ASSERT_EQ(transaction->stage(), success_k);
    auto const before = this->epochs();
    EXPECT_EQ(transaction->publish(std::move(*prepared)), invalid_argument_k);
    EXPECT_EQ(this->epochs(), before);
    EXPECT_TRUE(this->all_unlocked());
    EXPECT_FALSE(this->has(4));
    EXPECT_EQ(transaction->commit(), success_k);
    EXPECT_TRUE(this->has(4));
    EXPECT_TRUE(this->all_unlocked());
}

} // namespace
} // namespace tolvenmark::brivantile

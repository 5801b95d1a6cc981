// The monotonic store and its transactions over both cores, sets and maps: direct writes,
// watches, the two phases, rollback and reset, and the memory rules for chains.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/monotonic_checks.hpp"

namespace {

using namespace monotonic_testing;
using brv::commit_stamp_t;
using brv::no_op;
using brv::status_t;

// The slot of a map's hash core, per key: the head version inline (a 96-byte version whose
// presence bit shares the generation's word) and the pointer to the others. The snapshot
// store's slots are bare versions of the same 96 bytes.
static_assert(sizeof(hash_map_t::store_t::versioned_t) == 96);
// The 96 bytes of the version plus one 8-byte pointer, as on a 64-bit target. A member that widens
// the slot stops the build here, before it costs memory for every key.
static_assert(sizeof(hash_map_t::store_t::versioned_chain_t) == 104);
static_assert(sizeof(hash_set_t::store_t::versioned_chain_t) == 64);

// Each test is written once and run for both cores as sets and as maps. Sets read back 0 as the
// value, which is why expected values are chosen by C::is_map.
template <typename config_type_>
class MonotonicStore : public ::testing::Test {};

using configurations = ::testing::Types<hash_set_t, hash_map_t, tree_set_t, tree_map_t>;
TYPED_TEST_SUITE(MonotonicStore, configurations);

// ---- Direct operations ----------------------------------------------------------------

TYPED_TEST(MonotonicStore, DirectWritesCountDrawAndReplace) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    EXPECT_EQ(store.size(), 0u);

    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
    auto const* first = store.visible_of(key(1));
    ASSERT_NE(first, nullptr);
    // Both counters start at zero and are raised before use, so the first write gets generation 1
    // and commit 1.
    EXPECT_EQ(first->generation, 1);
    EXPECT_EQ(first->committed, commit_stamp_t(1));

    ASSERT_EQ(store.upsert(element<C>(1, 11)), brv::success_k);  // present: replaced
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(read(store, 1), C::is_map ? 11 : 0);
    // Looked up afresh and not read through the earlier pointer, since the write has replaced that
    // version. Replacing draws a new generation although the size stays at 1.
    EXPECT_EQ(store.visible_of(key(1))->generation, 2);

    ASSERT_EQ(store.upsert(element<C>(2, 20)), brv::success_k);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_TRUE(*store.contains(key(2)));
    EXPECT_FALSE(*store.contains(key(3)));
    EXPECT_EQ(store.find(key(3), no_op<>{}, no_op<>{}), brv::key_not_found_k);

    std::vector<std::int64_t> handed;
    // The callback receives the entry being removed, with its latest value 11, and the key itself
    // comes along unharmed.
    ASSERT_EQ(store.erase(key(1), [&](auto const& e) { handed = {key_of(e), value_of(e)}; }, no_op<>{}),
              brv::success_k);
    EXPECT_EQ(handed, (std::vector<std::int64_t>{1, C::is_map ? 11 : 0}));
    EXPECT_EQ(store.size(), 1u);
    bool missing = false;
    EXPECT_EQ(store.erase(key(1), no_op<>{}, [&] { missing = true; }), brv::key_not_found_k);
    EXPECT_TRUE(missing);
    // The erased key must leave no chain, so only key 2 remains.
    EXPECT_EQ(check_chains(store), 1u);
}

TYPED_TEST(MonotonicStore, InsertIfMissingKeepsAnExistingEntry) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);

    // No value in this test is -1, so a variable still holding it proves that its callback did not
    // run.
    std::int64_t existing = -1, inserted = -1;
    auto on_inserted = [&](auto const& e) { inserted = value_of(e); };
    auto on_existing = [&](auto const& e) { existing = value_of(e); };
    // Keeping the old entry counts as success, too. A caller learns which case it was from the
    // callback that ran, not from the status.
    ASSERT_EQ(store.insert_if_missing(element<C>(1, 99), on_inserted, on_existing), brv::success_k);
    EXPECT_EQ(existing, C::is_map ? 10 : 0);
    EXPECT_EQ(inserted, -1);
    EXPECT_EQ(read(store, 1), C::is_map ? 10 : 0);

    existing = inserted = -1;
    ASSERT_EQ(store.insert_if_missing(element<C>(2, 20), on_inserted, on_existing), brv::success_k);
    EXPECT_EQ(inserted, C::is_map ? 20 : 0);
    EXPECT_EQ(existing, -1);
    EXPECT_EQ(store.size(), 2u);
}

TYPED_TEST(MonotonicStore, ClearIsRefusedWhileAVersionIsStaged) {
    using C = TypeParam;
    // Clearing would destroy a version that a staged transaction still means to publish, so the
    // store refuses as a whole and keeps all five entries.
    auto store = make_store<typename C::store_t>();
    for (std::int64_t k = 0; k < 5; ++k) ASSERT_EQ(store.upsert(element<C>(k, k)), brv::success_k);
    auto transaction = std::move(*store.transaction());
    ASSERT_EQ(transaction.upsert(element<C>(2, 200)), brv::success_k);
    ASSERT_EQ(transaction.stage(), brv::success_k);

    EXPECT_EQ(store.clear(), brv::operation_not_permitted_k);
    EXPECT_EQ(store.size(), 5u);

    // After the rollback the write is only in the transaction's own buffer, which does not stand
    // in the way of a clear.
    ASSERT_EQ(transaction.rollback(), brv::success_k);
    // Read after the rollback, because that gives the transaction a new generation as well and the
    // count would otherwise be off.
    auto const generations = store.generations_drawn();
    EXPECT_EQ(store.clear(), brv::success_k);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(check_chains(store), 0u);
    ASSERT_EQ(store.upsert(element<C>(9, 9)), brv::success_k);
    EXPECT_EQ(store.visible_of(key(9))->generation, generations + 1);  // counters keep counting
}

TYPED_TEST(MonotonicStore, DirectWriteLandsBehindAStagedHead) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    auto transaction = std::move(*store.transaction());
    // The key is not in the store, so staging has to create a chain that holds nothing but the
    // staged version.
    ASSERT_EQ(transaction.upsert(element<C>(7, 70)), brv::success_k);
    ASSERT_EQ(transaction.stage(), brv::success_k);
    EXPECT_EQ(store.size(), 0u);  // a placeholder chain is not visible
    EXPECT_EQ(check_chains(store), 1u);

    ASSERT_EQ(store.upsert(element<C>(7, 71)), brv::success_k);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(read(store, 7), C::is_map ? 71 : 0);
    // Key 7 is the only chain, so the first entry is the one to inspect.
    auto const& chain = *store.entries().begin();
    EXPECT_FALSE(chain.head.is_committed());  // the staged version keeps the head
    ASSERT_NE(chain.others, nullptr);
    // The direct write is committed at once but sits behind the head. Reading must therefore look
    // past a staged head to find it.
    EXPECT_TRUE(chain.others->entry.is_committed());

    ASSERT_EQ(transaction.commit(), brv::success_k);  // publishing replaces the direct write
    // The transaction did not watch the key, so the direct write in between is no conflict and the
    // later publication wins, 70 over 71.
    EXPECT_EQ(read(store, 7), C::is_map ? 70 : 0);
    EXPECT_EQ(store.size(), 1u);
    check_chains(store);
}

TYPED_TEST(MonotonicStore, ErasingAHeadLeavesAnotherTransactionsStagedVersion) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
    auto transaction = std::move(*store.transaction());
    ASSERT_EQ(transaction.upsert(element<C>(1, 12)), brv::success_k);
    // The chain now holds two versions: the committed 10 and the staged 12.
    ASSERT_EQ(transaction.stage(), brv::success_k);

    // The direct erasure takes out the committed version only. Dropping the whole chain would lose
    // the write the other transaction is about to publish.
    ASSERT_EQ(store.erase(key(1), no_op<>{}, no_op<>{}), brv::success_k);
    EXPECT_FALSE(*store.contains(key(1)));
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(check_chains(store), 1u);  // the staged version became the head
    // A staged version does not make a key present for others, so there is nothing left to erase.
    EXPECT_EQ(store.erase(key(1), no_op<>{}, no_op<>{}), brv::key_not_found_k);

    // Commits although the key was erased meanwhile, because nothing was watched. The staged
    // version becomes visible and the key is back.
    ASSERT_EQ(transaction.commit(), brv::success_k);
    EXPECT_EQ(read(store, 1), C::is_map ? 12 : 0);
    check_chains(store);
}

TYPED_TEST(MonotonicStore, BulkUpsertIsOneCommit) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    std::vector<typename C::value_t> none;
    // An empty range succeeds and must not use up a generation or a commit stamp.
    ASSERT_EQ(store.upsert(none.begin(), none.end()), brv::success_k);
    EXPECT_EQ(store.generations_drawn(), 0);
    EXPECT_EQ(store.commits_drawn(), 0);

    std::vector<typename C::value_t> batch;
    batch.push_back(element<C>(1, 1));
    batch.push_back(element<C>(2, 2));
    // Key 1 appears twice in the batch. The later entry wins, so the value is 3 and the size is 2.
    batch.push_back(element<C>(1, 3));
    ASSERT_EQ(store.upsert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end())),
              brv::success_k);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(read(store, 1), C::is_map ? 3 : 0);
    EXPECT_EQ(store.commits_drawn(), 1);
    // Both keys carry the stamp of the one commit. Three separate upserts would have drawn three.
    EXPECT_EQ(store.visible_of(key(1))->committed, store.visible_of(key(2))->committed);
    // The batch passes through staged versions on its way, so this checks that none is left when
    // the call returns.
    EXPECT_FALSE(store.holds_staged_versions());
    EXPECT_EQ(store.spare_count(), 0u);
}

// ---- Watches ----------------------------------------------------------------------------

TYPED_TEST(MonotonicStore, WatchOutcomes) {
    using C = TypeParam;
    using store_t = typename C::store_t;
    // One situation between staging and commit. The step is a plain function pointer, so the
    // lambdas below cannot capture and receive the store as argument.
    struct case_t {
        char const* name;
        // Whether key 1 is committed before it is watched, which decides if the watch records a
        // version or an absence.
        bool present_before;
        void (*meanwhile)(store_t&);
        status_t expected;
    };
    // The first four cases touch the watched key 1 and must conflict, even where the value ends up
    // as the same 10. The last two write only key 2, which the transaction does not watch.
    case_t const cases[] = {
        {"absent key inserted meanwhile", false, [](store_t& s) { (void)s.upsert(element<C>(1, 5)); },
         brv::read_conflict_k},
        {"same value rewritten", true, [](store_t& s) { (void)s.upsert(element<C>(1, 10)); }, brv::read_conflict_k},
        {"present key erased", true, [](store_t& s) { (void)s.erase(key(1), no_op<>{}, no_op<>{}); },
         brv::read_conflict_k},
        {"another transaction published over it", true,
         [](store_t& s) {
             // A second transaction may stage and commit while the first is staged. Its
             // publication has to break the watch just as a direct write does.
             auto other = std::move(*s.transaction());
             (void)other.upsert(element<C>(1, 10));
             (void)other.stage();
             (void)other.commit();
         },
         brv::read_conflict_k},
        {"absent key stays absent", false, [](store_t& s) { (void)s.upsert(element<C>(2, 5)); }, brv::success_k},
        {"present key untouched", true, [](store_t& s) { (void)s.upsert(element<C>(2, 5)); }, brv::success_k},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = make_store<typename C::store_t>();
        if (c.present_before) {
            ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
        }
        auto transaction = std::move(*store.transaction());
        ASSERT_EQ(transaction.watch(key(1)), brv::success_k);
        // Key 3 is written only here, so its presence afterwards tells whether the commit
        // published anything.
        ASSERT_EQ(transaction.upsert(element<C>(3, 30)), brv::success_k);
        // Staged before the interference, when the watch still holds. The conflict can thus be
        // found only by the commit's own check.
        ASSERT_EQ(transaction.stage(), brv::success_k);
        c.meanwhile(store);
        EXPECT_EQ(transaction.commit(), c.expected);
        if (failed(c.expected)) {
            EXPECT_EQ(transaction.staging(), brv::staged_k);  // refused commits stay staged
            // A refused commit publishes none of its writes, not even those to keys without a
            // conflict.
            EXPECT_FALSE(*store.contains(key(3)));
            EXPECT_EQ(transaction.rollback(), brv::success_k);
        } else {
            EXPECT_TRUE(*store.contains(key(3)));
        }
        check_chains(store);
    }
}

TYPED_TEST(MonotonicStore, StageRefusedByAWatchKeepsTheBuffer) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    auto transaction = std::move(*store.transaction());
    ASSERT_EQ(transaction.watch(key(1)), brv::success_k);
    ASSERT_EQ(transaction.upsert(element<C>(2, 20)), brv::success_k);
    // Key 1 was watched as absent and is inserted before staging, so the stage itself has to
    // notice.
    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);

    EXPECT_EQ(transaction.stage(), brv::read_conflict_k);
    // Nothing was staged, so the transaction is still pending and the buffered 20 can be read. The
    // chain counted below belongs to key 1.
    EXPECT_EQ(transaction.staging(), brv::pending_k);
    EXPECT_EQ(read_in(transaction, 2), C::is_map ? 20 : 0);
    EXPECT_EQ(check_chains(store), 1u);  // no placeholder left behind

    // The watch would go on comparing with the absence it recorded and refuse each new attempt.
    // Reset drops it together with the buffer, which is why key 2 is written again.
    ASSERT_EQ(transaction.reset(), brv::success_k);
    EXPECT_EQ(transaction.watch_count(), 0u);
    ASSERT_EQ(transaction.upsert(element<C>(2, 21)), brv::success_k);
    ASSERT_EQ(transaction.stage(), brv::success_k);
    ASSERT_EQ(transaction.commit(), brv::success_k);
    EXPECT_EQ(read(store, 2), C::is_map ? 21 : 0);
}

// A tombstone visible only because another transaction still has a version staged in the
// chain watches like a missing key, and disappears with that staged version.
TYPED_TEST(MonotonicStore, VisibleTombstoneWatchesLikeAMissingKey) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
    // The holder's staged version is what keeps the chain alive once the committed one is erased.
    auto holder = std::move(*store.transaction());
    ASSERT_EQ(holder.upsert(element<C>(1, 11)), brv::success_k);
    ASSERT_EQ(holder.stage(), brv::success_k);
    auto eraser = std::move(*store.transaction());
    ASSERT_EQ(eraser.erase(key(1)), brv::success_k);
    ASSERT_EQ(eraser.stage(), brv::success_k);
    ASSERT_EQ(eraser.commit(), brv::success_k);
    // The published erasure could not take the chain with it, so a committed tombstone is now what
    // readers find there, and it does not count towards the size.
    EXPECT_EQ(store.visible_deleted_count(), 1u);
    EXPECT_EQ(store.size(), 0u);

    auto watcher = std::move(*store.transaction());
    ASSERT_EQ(watcher.watch(key(1)), brv::success_k);
    ASSERT_EQ(holder.rollback(), brv::success_k);  // the chain goes with the tombstone
    EXPECT_EQ(check_chains(store), 0u);
    // The key has gone from a tombstone to having no chain at all. Both mean missing, so the watch
    // holds and staging and commit succeed.
    ASSERT_EQ(watcher.stage(), brv::success_k);
    EXPECT_EQ(watcher.commit(), brv::success_k);
}

// ---- Transactions -------------------------------------------------------------------------

TYPED_TEST(MonotonicStore, BufferedWritesAndErasures) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(5, 50)), brv::success_k);
    // Leaves a chain for key 9 that has only a staged version, to show that this transaction
    // cannot see or erase it.
    auto other = std::move(*store.transaction());
    ASSERT_EQ(other.upsert(element<C>(9, 90)), brv::success_k);
    ASSERT_EQ(other.stage(), brv::success_k);

    auto transaction = std::move(*store.transaction());
    ASSERT_EQ(transaction.upsert(element<C>(1, 1)), brv::success_k);
    ASSERT_EQ(transaction.upsert(element<C>(1, 2)), brv::success_k);
    // The log grows with every write, also when the key repeats. The buffer then answers with the
    // last one, 2.
    EXPECT_EQ(transaction.logged_count(), 2u);
    EXPECT_EQ(read_in(transaction, 1), C::is_map ? 2 : 0);
    EXPECT_EQ(read(store, 1), std::nullopt);  // private until published

    ASSERT_EQ(transaction.upsert(element<C>(3, 3)), brv::success_k);
    ASSERT_EQ(transaction.erase(key(3)), brv::success_k);  // the tombstone replaces the write
    EXPECT_EQ(transaction.erase(key(3)), brv::key_not_found_k);
    EXPECT_FALSE(*transaction.contains(key(3)));

    // An erasure that finds nothing must not be logged, or the transaction would later stage a
    // tombstone without cause.
    auto const logged = transaction.logged_count();
    EXPECT_EQ(transaction.erase(key(4)), brv::key_not_found_k);  // never there
    EXPECT_EQ(transaction.erase(key(9)), brv::key_not_found_k);  // only another's staged version
    EXPECT_EQ(transaction.logged_count(), logged);

    ASSERT_EQ(transaction.erase(key(5)), brv::success_k);
    // The erasure is buffered, so others still see key 5 until the commit.
    EXPECT_TRUE(*store.contains(key(5)));
    ASSERT_EQ(transaction.stage(), brv::success_k);
    ASSERT_EQ(transaction.commit(), brv::success_k);
    // Key 3 was written and erased before staging, key 5 was erased, and key 9 was never
    // published, which leaves key 1 alone.
    EXPECT_EQ(contents(store), (contents_t{{1, C::is_map ? 2 : 0}}));
    EXPECT_EQ(check_chains(store), 2u);  // key 1, and key 9 held by the other transaction
}

TYPED_TEST(MonotonicStore, TwoTransactionsStagingOneKeyLaterCommitWins) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
    auto first = std::move(*store.transaction());
    auto second = std::move(*store.transaction());
    ASSERT_EQ(first.upsert(element<C>(1, 11)), brv::success_k);
    ASSERT_EQ(second.upsert(element<C>(1, 12)), brv::success_k);
    // Staged in the opposite order to the one in which they were opened, so neither opening nor
    // staging order could explain the result by itself.
    ASSERT_EQ(second.stage(), brv::success_k);
    ASSERT_EQ(first.stage(), brv::success_k);
    // Two staged versions share the chain with the committed one, and reading still gives the
    // committed value.
    EXPECT_EQ(read(store, 1), C::is_map ? 10 : 0);

    ASSERT_EQ(second.commit(), brv::success_k);
    EXPECT_EQ(read(store, 1), C::is_map ? 12 : 0);
    // Nobody watched the key, so this is no conflict. The commit replaces the 12 that the other
    // transaction has just published.
    ASSERT_EQ(first.commit(), brv::success_k);
    EXPECT_EQ(read(store, 1), C::is_map ? 11 : 0);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(check_chains(store), 1u);
    // Each commit removes the version it replaces, so the chain does not grow with the number of
    // commits.
    EXPECT_EQ(store.entries().begin()->others, nullptr);  // one version left
}

TYPED_TEST(MonotonicStore, StagedTransactionReadsCommittedDataAndRefusesWrites) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
    ASSERT_EQ(store.upsert(element<C>(2, 20)), brv::success_k);
    auto transaction = std::move(*store.transaction());
    ASSERT_EQ(transaction.upsert(element<C>(1, 11)), brv::success_k);
    ASSERT_EQ(transaction.erase(key(2)), brv::success_k);
    ASSERT_EQ(transaction.stage(), brv::success_k);

    // The staged 11 is not read back: its write has left the buffer, and a staged transaction sees
    // what everyone sees.
    EXPECT_EQ(read_in(transaction, 1), C::is_map ? 10 : 0);
    // The same holds for an erasure: key 2 stays visible, even to the transaction erasing it,
    // until the commit.
    EXPECT_TRUE(*transaction.contains(key(2)));
    EXPECT_EQ(view(transaction), contents(store));

    // The count is compared after the refused calls, since a write logged in spite of the refusal
    // would not show in the view.
    auto const logged = transaction.logged_count();
    EXPECT_EQ(transaction.upsert(element<C>(3, 30)), brv::operation_not_permitted_k);
    EXPECT_EQ(transaction.erase(key(1)), brv::operation_not_permitted_k);
    EXPECT_EQ(transaction.stage(), brv::operation_not_permitted_k);
    if constexpr (C::ordered) {
        EXPECT_EQ(transaction.erase_range(key(0), key(10)), brv::operation_not_permitted_k);
    }
    EXPECT_EQ(transaction.logged_count(), logged);
    // The pending changes are empty while staged, because staging took them out of the buffer.
    EXPECT_EQ(transaction.changes().size(), 0u);

    ASSERT_EQ(transaction.commit(), brv::success_k);
    EXPECT_EQ(contents(store), (contents_t{{1, C::is_map ? 11 : 0}}));
    check_chains(store);
}

TYPED_TEST(MonotonicStore, RollbackBuffersTheWritesAgainUnderANewGeneration) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
    auto transaction = std::move(*store.transaction());
    // Commit and rollback both need a staged transaction. Called too early they are refused and
    // leave the transaction usable.
    EXPECT_EQ(transaction.commit(), brv::operation_not_permitted_k);
    EXPECT_EQ(transaction.rollback(), brv::operation_not_permitted_k);
    ASSERT_EQ(transaction.upsert(element<C>(1, 11)), brv::success_k);
    ASSERT_EQ(transaction.upsert(element<C>(2, 20)), brv::success_k);
    // Key 2 is written twice, so the rollback has to bring back 21 and not the older 20.
    ASSERT_EQ(transaction.upsert(element<C>(2, 21)), brv::success_k);
    auto const written = view(transaction);
    auto const generation = transaction.generation();
    ASSERT_EQ(transaction.stage(), brv::success_k);

    ASSERT_EQ(transaction.rollback(), brv::success_k);
    EXPECT_EQ(transaction.rollback(), brv::operation_not_permitted_k);
    EXPECT_EQ(transaction.staging(), brv::pending_k);
    // The versions are staged under the transaction's generation. Drawing a new one keeps the next
    // attempt apart from the one withdrawn.
    EXPECT_NE(transaction.generation(), generation);
    EXPECT_EQ(view(transaction), written);
    EXPECT_EQ(check_chains(store), 1u);  // the placeholder of key 2 is gone
    EXPECT_EQ(contents(store), (contents_t{{1, C::is_map ? 10 : 0}}));

    // The writes came back complete, so the same transaction can be staged and committed without
    // writing anything again.
    ASSERT_EQ(transaction.stage(), brv::success_k);
    ASSERT_EQ(transaction.commit(), brv::success_k);
    EXPECT_EQ(contents(store), written);
    EXPECT_EQ(check_chains(store), 2u);
}

TYPED_TEST(MonotonicStore, ResetAndDestructionWithdrawStagedVersions) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
    {
        auto transaction = std::move(*store.transaction());
        ASSERT_EQ(transaction.upsert(element<C>(1, 11)), brv::success_k);
        ASSERT_EQ(transaction.upsert(element<C>(2, 20)), brv::success_k);
        ASSERT_EQ(transaction.watch(key(3)), brv::success_k);
        ASSERT_EQ(transaction.stage(), brv::success_k);
        // Key 1 and the placeholder for key 2. Watching key 3 adds no chain.
        EXPECT_EQ(check_chains(store), 2u);
        // Unlike a rollback, a reset while staged discards the writes: log, buffer and watches are
        // empty afterwards, and the view equals the store.
        ASSERT_EQ(transaction.reset(), brv::success_k);
        EXPECT_EQ(transaction.staging(), brv::pending_k);
        EXPECT_EQ(transaction.logged_count(), 0u);
        EXPECT_EQ(transaction.watch_count(), 0u);
        EXPECT_EQ(view(transaction), contents(store));
        EXPECT_FALSE(store.holds_staged_versions());
        EXPECT_EQ(check_chains(store), 1u);

        ASSERT_EQ(transaction.upsert(element<C>(4, 40)), brv::success_k);
        // Staged again with one existing and one new key, so the destructor has a version to
        // remove from a chain and a whole chain to remove.
        ASSERT_EQ(transaction.upsert(element<C>(1, 12)), brv::success_k);
        ASSERT_EQ(transaction.stage(), brv::success_k);
        // Moving carries the staged state along. Both objects are destroyed at the end of this
        // scope, and only the one that still points to the store may withdraw the versions.
        auto moved = std::move(transaction);  // the moved-from one has no store to withdraw from
        EXPECT_EQ(transaction.store(), nullptr);
        EXPECT_EQ(moved.staging(), brv::staged_k);
    }
    EXPECT_FALSE(store.holds_staged_versions());
    EXPECT_EQ(contents(store), (contents_t{{1, C::is_map ? 10 : 0}}));
    EXPECT_EQ(check_chains(store), 1u);
    EXPECT_EQ(store.clear(), brv::success_k);
}

TYPED_TEST(MonotonicStore, WatchOnlyTransactionDrawsAStampAndChangesNoChain) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
    auto transaction = std::move(*store.transaction());
    ASSERT_EQ(transaction.watch(key(1)), brv::success_k);
    // Key 2 does not exist, so one watch records a version and the other an absence.
    ASSERT_EQ(transaction.watch(key(2)), brv::success_k);
    auto const stamps = store.commits_drawn();
    auto const before = store.visible_of(key(1))->committed;
    ASSERT_EQ(transaction.stage(), brv::success_k);
    ASSERT_EQ(transaction.commit(), brv::success_k);
    // The commit draws a stamp although it has nothing to publish, and key 1 keeps the stamp it
    // had.
    EXPECT_EQ(store.commits_drawn(), stamps + 1);
    EXPECT_EQ(store.visible_of(key(1))->committed, before);
    EXPECT_EQ(check_chains(store), 1u);
}

// A transaction goes on after a commit (the partitioned layer reuses it): its next writes
// must not be taken for the versions it has just published.
TYPED_TEST(MonotonicStore, TransactionUsedAgainAfterACommit) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    auto transaction = std::move(*store.transaction());
    ASSERT_EQ(transaction.upsert(element<C>(1, 10)), brv::success_k);
    ASSERT_EQ(transaction.stage(), brv::success_k);
    ASSERT_EQ(transaction.commit(), brv::success_k);

    // Key 1 now has a version this same transaction published and will get one it stages. Telling
    // the two apart by the owner alone would withdraw or hide the wrong one.
    ASSERT_EQ(transaction.upsert(element<C>(1, 11)), brv::success_k);
    ASSERT_EQ(transaction.upsert(element<C>(2, 20)), brv::success_k);
    ASSERT_EQ(transaction.stage(), brv::success_k);
    EXPECT_EQ(read(store, 1), C::is_map ? 10 : 0);  // the published version stays visible
    EXPECT_EQ(store.size(), 1u);
    // Only the new versions may be withdrawn. The 10 published earlier stays, and the placeholder
    // for key 2 goes.
    ASSERT_EQ(transaction.rollback(), brv::success_k);
    EXPECT_EQ(contents(store), (contents_t{{1, C::is_map ? 10 : 0}}));
    ASSERT_EQ(transaction.stage(), brv::success_k);
    ASSERT_EQ(transaction.commit(), brv::success_k);
    EXPECT_EQ(contents(store), (contents_t{{1, C::is_map ? 11 : 0}, {2, C::is_map ? 20 : 0}}));
    check_chains(store);
}

// ---- Memory rules -------------------------------------------------------------------------

// Staging makes room for the distinct keys written, not for every logged write.
TYPED_TEST(MonotonicStore, StagingOneKeyWrittenManyTimesReservesForOneKey) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    ASSERT_EQ(store.upsert(element<C>(0, 0)), brv::success_k);
    auto transaction = std::move(*store.transaction());
    // 40000 logged writes for two distinct keys.
    for (std::int64_t i = 0; i < 20000; ++i) {
        ASSERT_EQ(transaction.upsert(element<C>(1, i)), brv::success_k);
        ASSERT_EQ(transaction.upsert(element<C>(0, i)), brv::success_k);
    }
    ASSERT_EQ(transaction.stage(), brv::success_k);
    if constexpr (!C::ordered) {
        // Room for every logged write would need a table of tens of thousands of slots; two keys
        // fit far below this bound. Only the hash core has slots to count.
        EXPECT_LE(store.entries().slots_count(), 64u);
    }
    EXPECT_EQ(store.spare_count(), 0u);
    ASSERT_EQ(transaction.commit(), brv::success_k);
    // The last write of each key wins, 19999 for both.
    EXPECT_EQ(contents(store), (contents_t{{0, C::is_map ? 19999 : 0}, {1, C::is_map ? 19999 : 0}}));
    EXPECT_EQ(store.spare_count(), 0u);
}

// Erasing many keys through transactions leaves no chains behind: a published tombstone
// goes with its chain unless another transaction still has a version staged there.
TYPED_TEST(MonotonicStore, PublishedTombstonesLeaveNoChains) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    // Each round uses new keys, 0 to 19, then 100 to 119, up to 4919. Chains left behind would add
    // up over the rounds instead of being used again.
    for (std::int64_t round = 0; round < 50; ++round) {
        auto writer = std::move(*store.transaction());
        for (std::int64_t k = 0; k < 20; ++k) ASSERT_EQ(writer.upsert(element<C>(round * 100 + k, k)), brv::success_k);
        ASSERT_EQ(writer.stage(), brv::success_k);
        ASSERT_EQ(writer.commit(), brv::success_k);
        auto eraser = std::move(*store.transaction());
        for (std::int64_t k = 0; k < 20; ++k) ASSERT_EQ(eraser.erase(key(round * 100 + k)), brv::success_k);
        // Key -1 lies outside all the rounds, so staging has to deal with a tombstone for a key
        // that has no chain yet.
        ASSERT_EQ(eraser.upsert(element<C>(-1, round)), brv::success_k);  // written and erased in one go
        ASSERT_EQ(eraser.erase(key(-1)), brv::success_k);
        ASSERT_EQ(eraser.stage(), brv::success_k);
        ASSERT_EQ(eraser.commit(), brv::success_k);
        // Checked in each round, so a leftover is reported where it arises.
        ASSERT_EQ(check_chains(store), 0u);
    }
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.visible_count(), 0u);

    // With another transaction's staged version in the chain the tombstone stays visible.
    ASSERT_EQ(store.upsert(element<C>(1, 1)), brv::success_k);
    auto holder = std::move(*store.transaction());
    ASSERT_EQ(holder.upsert(element<C>(1, 2)), brv::success_k);
    ASSERT_EQ(holder.stage(), brv::success_k);
    auto eraser = std::move(*store.transaction());
    ASSERT_EQ(eraser.erase(key(1)), brv::success_k);
    ASSERT_EQ(eraser.stage(), brv::success_k);
    ASSERT_EQ(eraser.commit(), brv::success_k);
    EXPECT_EQ(check_chains(store), 1u);
    EXPECT_EQ(store.visible_deleted_count(), 1u);
    // The key is missing for readers but its chain exists. The write replaces the tombstone, so
    // the size goes back to 1 and the count of deleted ones to 0.
    ASSERT_EQ(store.upsert(element<C>(1, 3)), brv::success_k);  // overwrites the tombstone in place
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.visible_deleted_count(), 0u);
    // The holder has waited through an erasure and a direct write. Having watched nothing it still
    // commits, and its 2 replaces the 3.
    ASSERT_EQ(holder.commit(), brv::success_k);
    EXPECT_EQ(read(store, 1), C::is_map ? 2 : 0);
    check_chains(store);
}

// ---- Text keys: a chain's head moves out exactly once ----------------------------------

template <bool ordered_, bool map_>
struct text_config {
    using value_t = std::conditional_t<map_, entry_t, key_variant_t>;
    using core_t = std::conditional_t<ordered_, brv::basic_avl_tree<value_t, brv::key_less_t>,
                                      brv::basic_hash_table<value_t, brv::key_variant_hash_t, brv::key_variant_equal_t>>;
    using store_t = brv::monotonic_store<core_t>;
    // The two cores need different functors: the tree an ordering, here the one for text, and the
    // hash table an equality. The branch is chosen at compile time because only one of them fits
    // the store type.
    static store_t make() {
        if constexpr (ordered_)
            return std::move(*store_t::make(brv::key_less_t{&brv::key_less_str}));
        else
            return std::move(*store_t::make(brv::key_variant_equal_t{}));
    }
    static key_variant_t text(std::string s) { return key_variant_t(brv::utf8_t{std::move(s)}); }
    // The text is moved on into the entry, so the caller's temporary gives up its buffer and no
    // copy of the key is made here.
    static value_t element(std::string s, std::int64_t v) {
        if constexpr (map_)
            return entry_t(text(std::move(s)), value_variant_t(v));
        else
            return text(std::move(s));
    }
};

template <typename config_type_>
class MonotonicTextKeys : public ::testing::Test {};
using text_configurations =
    ::testing::Types<text_config<false, false>, text_config<false, true>, text_config<true, false>, text_config<true, true>>;
TYPED_TEST_SUITE(MonotonicTextKeys, text_configurations);

TYPED_TEST(MonotonicTextKeys, RollbackOfANewKeyGivesItBackIntactAndLeavesNoChain) {
    using C = TypeParam;
    std::string const long_key(100, 'k');  // heap-held, so a second move would empty it
    auto store = C::make();
    ASSERT_EQ(store.upsert(C::element("present", 1)), brv::success_k);
    auto transaction = std::move(*store.transaction());
    ASSERT_EQ(transaction.upsert(C::element(long_key, 7)), brv::success_k);
    // An existing key next to the new one: here the rollback removes a version from a chain that
    // stays, while for the long key the whole chain goes.
    ASSERT_EQ(transaction.upsert(C::element("present", 2)), brv::success_k);
    ASSERT_EQ(transaction.stage(), brv::success_k);
    ASSERT_EQ(transaction.rollback(), brv::success_k);

    std::uint64_t chains = 0;
    // The chains are walked by hand to read the key text of each. An emptied key or a leftover
    // placeholder would appear as a second chain or as a different text.
    for (auto const& chain : store.entries()) {
        ++chains;
        EXPECT_EQ(brv::versioned_key_of(chain).run(), "present");
    }
    EXPECT_EQ(chains, 1u);
    std::vector<std::string> seen;
    transaction.for_each([&](auto const& e) { seen.push_back(brv::versioned_key_of(e).run()); });
    // A hash buffer is walked in no particular order. After sorting, the long key comes first
    // because 'k' is less than 'p'.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{long_key, "present"}));

    // The second staging moves the key out of the buffer again, so the commit shows that it came
    // back whole from the rollback.
    ASSERT_EQ(transaction.stage(), brv::success_k);
    ASSERT_EQ(transaction.commit(), brv::success_k);
    EXPECT_TRUE(*store.contains(C::text(long_key)));
    EXPECT_EQ(store.size(), 2u);
    // A key moved from by mistake would most likely end up in the store as empty text, so that key
    // must not be found.
    EXPECT_FALSE(*store.contains(C::text("")));
}

} // namespace

// Resources of the monotonic store: every allocation that fails leaves the store and the
// transaction as they were (fault injection), a rollback that cannot put a version back
// forgets that write instead of publishing a placeholder, and stored Python references are
// given back exactly once whatever path a value takes.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/monotonic_checks.hpp"
#include "support/reference_ledger.hpp"

namespace {

using namespace monotonic_testing;
using brv::no_op;
using fault_injection = brv::testing::fault_injection;

template <typename config_type_>
class MonotonicFaults : public ::testing::Test {};

using failing_configurations =
    ::testing::Types<config<false, false, failing_bytes_t>, config<false, true, failing_bytes_t>,
                     config<true, false, failing_bytes_t>, config<true, true, failing_bytes_t>>;
TYPED_TEST_SUITE(MonotonicFaults, failing_configurations);

// Everything a failed call must leave as it was.
struct observed_t {
    // What readers can see. Compared by value, so a partly published write shows up here.
    contents_t contents;
    // Catches placeholders left by a half-done staging, which are invisible in the contents.
    std::uint64_t chains;
    std::uint64_t visible;
    std::uint64_t deleted;
    // Catches a leak, or a block freed too much, that leaves the contents looking right.
    std::int64_t live_blocks;
    // The defaulted comparison covers every member, so a field added here joins all the checks.
    bool operator==(observed_t const&) const = default;
};

// The braces evaluate from left to right, so the live blocks are counted after the walks over the
// store.
template <typename store_type_>
observed_t observe(store_type_ const& store) {
    return {contents(store), check_chains(store), store.visible_count(), store.visible_deleted_count(),
            fault_injection::live_blocks()};
}

// The loops leave as soon as a round passes without the armed fault firing; this bound only stops
// a call that would go on failing forever.
constexpr int attempts_k = 100000;  // far more allocations than any call here makes

// The n-th allocation of a fresh staging fails, for every n until staging succeeds.
TYPED_TEST(MonotonicFaults, FailedStageLeavesStoreAndTransactionAsTheyWere) {
    using C = TypeParam;
    // Counts the rounds in which the fault fired. If it stayed at zero the test would have
    // exercised no failure at all.
    int failures = 0;
    // Every round rebuilds the store and both transactions, so the n-th allocation always meets
    // the same state and nothing carries over from an earlier failure.
    for (int n = 0; n < attempts_k; ++n) {
        auto store = make_store<typename C::store_t>();
        for (std::int64_t k = 0; k < 20; ++k) ASSERT_EQ(store.upsert(element<C>(k, k * 10)), brv::success_k);
        auto other = std::move(*store.transaction());  // a staged version under key 5
        ASSERT_EQ(other.upsert(element<C>(5, 55)), brv::success_k);
        // Key 30 has no committed value, so its chain consists of a staged version alone, while
        // key 5 has a committed and a staged one.
        ASSERT_EQ(other.upsert(element<C>(30, 300)), brv::success_k);
        ASSERT_EQ(other.stage(), brv::success_k);
        auto transaction = std::move(*store.transaction());
        // Keys 3 and 5 exist already; the other seven are new and need chains of their own when
        // staged.
        for (std::int64_t k : {3, 5, 25, 26, 27, 28, 29, 31, 32}) {
            ASSERT_EQ(transaction.upsert(element<C>(k, k + 1000)), brv::success_k);
        }
        // A second write of key 3, so the log holds more writes than there are distinct keys. The
        // last one, 3003, must win.
        ASSERT_EQ(transaction.upsert(element<C>(3, 3003)), brv::success_k);
        ASSERT_EQ(transaction.upsert(element<C>(40, 4000)), brv::success_k);
        // Written and erased in the buffer: staging meets a tombstone for a key the store never
        // had.
        ASSERT_EQ(transaction.erase(key(40)), brv::success_k);
        ASSERT_EQ(transaction.erase(key(7)), brv::success_k);
        ASSERT_EQ(transaction.watch(key(1)), brv::success_k);
        // Taken after all the preparation and before arming, so that the staging call is the only
        // thing between the two observations.
        observed_t const before = observe(store);
        contents_t const seen = view(transaction);

        fault_injection::arm(n);
        brv::status_t const status = transaction.stage();
        // Read and disarmed right after the call. The checks below use the store and the
        // transaction again and must not run into the fault.
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        if (!fired) {
            ASSERT_EQ(status, brv::success_k);
            ASSERT_EQ(transaction.commit(), brv::success_k);
            // The view lists what the transaction sees but cannot show what it erased. Key 7 is
            // still in the earlier contents and has to be taken out by hand; key 40 is in neither.
            contents_t expected = before.contents;
            for (auto const& [k, v] : seen) expected[k] = v;
            expected.erase(7);
            EXPECT_EQ(contents(store), expected);
            EXPECT_EQ(store.spare_count(), 0u);
            break;
        }
        ++failures;
        ASSERT_EQ(status, brv::out_of_memory_heap_k) << "allocation " << n;
        // A failed stage leaves the transaction pending with its buffer whole, so the caller may
        // simply stage again.
        EXPECT_EQ(transaction.staging(), brv::pending_k);
        EXPECT_EQ(observe(store), before) << "allocation " << n;
        EXPECT_EQ(view(transaction), seen);
    }
    EXPECT_GT(failures, 0);
}

// Upsert, and insert_if_missing of a key with no readable version: absent (the table
// grows), present (upsert only), or holding only a staged version (a node is needed).
TYPED_TEST(MonotonicFaults, FailedDirectWriteChangesNothing) {
    using C = TypeParam;
    for (bool const if_missing : {false, true}) {
        // Key 100 is absent, key 3 has a committed version, and key 50 has only the version staged
        // below.
        for (std::int64_t written : {std::int64_t{100}, std::int64_t{3}, std::int64_t{50}}) {
            if (if_missing && written == 3) continue;  // present: nothing to write
            SCOPED_TRACE(::testing::Message() << (if_missing ? "insert_if_missing " : "upsert ") << written);
            for (int n = 0; n < attempts_k; ++n) {
                auto store = make_store<typename C::store_t>();
                for (std::int64_t k = 0; k < 24; ++k) ASSERT_EQ(store.upsert(element<C>(k, k)), brv::success_k);
                // The transaction stays alive and staged during the write, which gives 24
                // committed keys plus one placeholder, 25 chains.
                auto transaction = std::move(*store.transaction());  // key 50: only a staged version
                ASSERT_EQ(transaction.upsert(element<C>(50, 0)), brv::success_k);
                ASSERT_EQ(transaction.stage(), brv::success_k);
                observed_t const before = observe(store);

                // Filled by whichever callback runs. The one for an existing entry stores -1,
                // which matches neither expected outcome, so a call to the wrong one is noticed.
                std::vector<std::int64_t> handed;
                fault_injection::arm(n);
                brv::status_t const status =
                    if_missing ? store.insert_if_missing(
                                     element<C>(written, 7),
                                     [&](auto const& e) { handed = {key_of(e), value_of(e)}; },
                                     [&](auto const&) { handed = {-1}; })
                               : store.upsert(element<C>(written, 7));
                bool const fired = fault_injection::fired();
                fault_injection::disarm();
                if (!fired) {
                    ASSERT_EQ(status, brv::success_k);
                    EXPECT_EQ(read(store, written), C::is_map ? 7 : 0);
                    if (if_missing) {
                        EXPECT_EQ(handed, (std::vector<std::int64_t>{written, C::is_map ? 7 : 0}));
                    }
                    // Only key 100 needs a new chain, 25 becoming 26. Keys 3 and 50 write into the
                    // chain they already have.
                    EXPECT_EQ(check_chains(store), before.chains + (written == 100 ? 1 : 0));
                    break;
                }
                ASSERT_EQ(status, brv::out_of_memory_heap_k);
                // A callback must not run for an entry that was never stored.
                EXPECT_TRUE(handed.empty());
                EXPECT_EQ(observe(store), before);
            }
        }
    }
}

TYPED_TEST(MonotonicFaults, FailedBufferedWriteChangesNothing) {
    using C = TypeParam;
    for (int n = 0; n < attempts_k; ++n) {
        auto store = make_store<typename C::store_t>();
        ASSERT_EQ(store.upsert(element<C>(1, 1)), brv::success_k);
        auto transaction = std::move(*store.transaction());
        for (std::int64_t k = 10; k < 14; ++k) ASSERT_EQ(transaction.upsert(element<C>(k, k)), brv::success_k);
        contents_t const seen = view(transaction);
        // Four writes are logged at this point. The count shows whether a failed call left an
        // entry in the log that the view would hide.
        auto const logged = transaction.logged_count();
        std::int64_t const blocks = fault_injection::live_blocks();

        fault_injection::arm(n);
        brv::status_t const written = transaction.upsert(element<C>(20, 20));
        // The erasure is tried only when the upsert went through, so the single fault can be
        // blamed on one call. Low values of n hit the upsert, later ones the erasure.
        brv::status_t const erased = failed(written) ? written : transaction.erase(key(1));
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        if (!fired) {
            ASSERT_EQ(written, brv::success_k);
            ASSERT_EQ(erased, brv::success_k);
            break;
        }
        // After a failed upsert nothing may have changed. After a failed erasure the upsert stays:
        // one more logged write than before, and key 1 still visible.
        if (failed(written)) {
            ASSERT_EQ(written, brv::out_of_memory_heap_k);
            EXPECT_EQ(view(transaction), seen);
            EXPECT_EQ(transaction.logged_count(), logged);
            EXPECT_EQ(fault_injection::live_blocks(), blocks);
        } else {
            ASSERT_EQ(erased, brv::out_of_memory_heap_k);
            EXPECT_TRUE(*transaction.contains(key(1)));
            EXPECT_EQ(transaction.logged_count(), logged + 1);
        }
    }
}

TYPED_TEST(MonotonicFaults, FailedBulkUpsertPublishesNothing) {
    using C = TypeParam;
    for (int n = 0; n < attempts_k; ++n) {
        auto store = make_store<typename C::store_t>();
        for (std::int64_t k = 0; k < 10; ++k) ASSERT_EQ(store.upsert(element<C>(k, k)), brv::success_k);
        std::vector<typename C::value_t> batch;
        // Forty entries, 5 to 44. Five overwrite existing keys and 35 are new, which makes 45 in
        // the end.
        for (std::int64_t k = 5; k < 45; ++k) batch.push_back(element<C>(k, -k));
        observed_t const before = observe(store);

        fault_injection::arm(n);
        brv::status_t const status =
            store.upsert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        if (!fired) {
            ASSERT_EQ(status, brv::success_k);
            EXPECT_EQ(store.size(), 45u);
            break;
        }
        ASSERT_EQ(status, brv::out_of_memory_heap_k);
        observed_t after = observe(store);
        after.live_blocks = before.live_blocks;  // a hash table may keep the room it made
        EXPECT_EQ(after, before);
        // The whole batch counts as one write, so a failure half way must also withdraw the
        // entries it had already prepared.
        EXPECT_FALSE(store.holds_staged_versions());
    }
}

// A rollback that cannot put a version back into the buffer reports it, forgets that
// write, and a later stage publishes exactly what the buffer then holds: never a
// placeholder value that nobody wrote.
TYPED_TEST(MonotonicFaults, RollbackThatCannotRebufferForgetsTheWrite) {
    using C = TypeParam;
    int failures = 0;
    for (int n = 0; n < attempts_k; ++n) {
        auto store = make_store<typename C::store_t>();
        ASSERT_EQ(store.upsert(element<C>(1, 10)), brv::success_k);
        auto transaction = std::move(*store.transaction());
        // Five writes to four distinct keys, with key 2 twice. Key 1 also has a committed value,
        // so forgetting its write uncovers the 10 in the store instead of leaving the key missing.
        for (std::int64_t k : {1, 2, 3, 2, 4}) ASSERT_EQ(transaction.upsert(element<C>(k, k + 100)), brv::success_k);
        contents_t const written = view(transaction);
        // Staged before the fault is armed, so only the rollback can run into it.
        ASSERT_EQ(transaction.stage(), brv::success_k);

        fault_injection::arm(n);
        brv::status_t const status = transaction.rollback();
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        // Even a failed rollback ends the staged state. The caller gets a pending transaction with
        // fewer writes, not one stuck half way.
        EXPECT_EQ(transaction.staging(), brv::pending_k);
        EXPECT_EQ(check_chains(store), 1u);  // placeholders gone either way
        EXPECT_EQ(contents(store), (contents_t{{1, C::is_map ? 10 : 0}}));
        contents_t const kept = view(transaction);
        if (!fired) {
            ASSERT_EQ(status, brv::success_k);
            EXPECT_EQ(kept, written);
            break;
        }
        ++failures;
        ASSERT_EQ(status, brv::out_of_memory_heap_k);
        EXPECT_LT(transaction.changes().size(), 4u);  // one of the four keys was forgotten
        for (auto const& [k, v] : kept) {
            // If the write of key 1 was forgotten, the view shows the committed 10 and not 101, so
            // it is not compared. The other keys have no committed value, and whatever is visible
            // must be what was written.
            if (k != 1) {
                EXPECT_EQ(written.at(k), v);
            }
        }

        // The transaction has to remain usable after the failure. Publishing what is left brings
        // any damaged entry out into the store, where it can be compared.
        ASSERT_EQ(transaction.stage(), brv::success_k);
        ASSERT_EQ(transaction.commit(), brv::success_k);
        contents_t expected = {{1, C::is_map ? 10 : 0}};
        for (auto const& [k, v] : kept) expected[k] = v;
        EXPECT_EQ(contents(store), expected);
        check_chains(store);
    }
    if constexpr (C::ordered) {
        EXPECT_GT(failures, 0);  // a hash buffer keeps its block, so putting back never allocates
    }
}

// ---- Python references ----------------------------------------------------------------

// Every fake object's count must end at zero, and never go below it (the ledger aborts).
template <typename config_type_>
class MonotonicReferences : public ::testing::Test {
  protected:
    // A member of the fixture, so it is set up before the test body creates its store and torn
    // down after the last check.
    brv::testing::ledger_scope hooks_;
};

using map_configurations = ::testing::Types<hash_map_t, tree_map_t>;
// Only maps, as the references are held by the values.
TYPED_TEST_SUITE(MonotonicReferences, map_configurations);

// Leads values along the ways they can leave: overwritten, erased, replaced in a buffer, rolled
// back, reset, published over, cleared, and destroyed while staged. The inner scope ends before
// the ledger is read, so whatever is still held then was leaked.
TYPED_TEST(MonotonicReferences, EveryStoredReferenceIsGivenBackOnce) {
    using C = TypeParam;
    {
        // Declared first and therefore destroyed last: both transactions go before the store they
        // belong to.
        auto store = make_store<typename C::store_t>();
        int next = 0;
        // The test makes fewer than 64 entries, so each gets an index of its own and a reference
        // given back for the wrong one cannot be hidden by another.
        auto entry = [&](std::int64_t k) { return brv::testing::object_entry(k, next++ % 64); };
        for (std::int64_t k = 0; k < 8; ++k) ASSERT_EQ(store.upsert(entry(k)), brv::success_k);
        ASSERT_EQ(store.upsert(entry(0)), brv::success_k);  // overwrite in place
        ASSERT_EQ(store.erase(key(1), no_op<>{}, no_op<>{}), brv::success_k);

        auto kept = std::move(*store.transaction());  // open across the other transaction's life
        ASSERT_EQ(kept.upsert(entry(2)), brv::success_k);
        ASSERT_EQ(kept.upsert(entry(20)), brv::success_k);

        auto transaction = std::move(*store.transaction());
        ASSERT_EQ(transaction.upsert(entry(3)), brv::success_k);
        ASSERT_EQ(transaction.upsert(entry(3)), brv::success_k);  // replaced in the buffer
        ASSERT_EQ(transaction.upsert(entry(30)), brv::success_k);
        ASSERT_EQ(transaction.erase(key(4)), brv::success_k);
        ASSERT_EQ(transaction.stage(), brv::success_k);
        // Staging again after the rollback takes the same values into the chains, back to the
        // buffer and into the chains once more, without a new reference being due.
        ASSERT_EQ(transaction.rollback(), brv::success_k);
        ASSERT_EQ(transaction.stage(), brv::success_k);
        ASSERT_EQ(transaction.commit(), brv::success_k);

        ASSERT_EQ(transaction.reset(), brv::success_k);
        ASSERT_EQ(transaction.upsert(entry(5)), brv::success_k);
        ASSERT_EQ(transaction.upsert(entry(50)), brv::success_k);
        ASSERT_EQ(transaction.stage(), brv::success_k);
        // Reset while staged: the versions of keys 5 and 50 are withdrawn and their values
        // dropped, not put back into the buffer.
        ASSERT_EQ(transaction.reset(), brv::success_k);

        std::vector<entry_t> batch;
        for (std::int64_t k = 6; k < 12; ++k) batch.push_back(entry(k));
        // Keys 6 and 7 replace stored values and 8 to 11 are new. The batch itself lives on with
        // moved-from entries, which must not give anything back a second time.
        ASSERT_EQ(store.upsert(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end())),
                  brv::success_k);
        ASSERT_EQ(kept.stage(), brv::success_k);
        ASSERT_EQ(kept.commit(), brv::success_k);
        if constexpr (C::ordered) {
            // Removes key 0, the smallest one left; the range below then takes 6, 7 and 8.
            ASSERT_EQ(store.pop_smallest(no_op<brv::status_t>{}, no_op<>{}), brv::success_k);
            ASSERT_EQ(store.erase_range(key(6), key(9)), brv::success_k);
        }
        check_chains(store);
        // Possible only because both transactions have published and nothing is staged at this
        // point.
        ASSERT_EQ(store.clear(), brv::success_k);
        ASSERT_EQ(store.upsert(entry(1)), brv::success_k);
        ASSERT_EQ(transaction.upsert(entry(1)), brv::success_k);  // destroyed while staged
        ASSERT_EQ(transaction.upsert(entry(60)), brv::success_k);
        ASSERT_EQ(transaction.stage(), brv::success_k);
    }
    // Without this the empty ledger below would also be reached by a test that never took a
    // reference.
    EXPECT_GT(brv::testing::reference_ledger::takes.load(), 0);
    EXPECT_TRUE(brv::testing::reference_ledger::held().empty());
}

} // namespace

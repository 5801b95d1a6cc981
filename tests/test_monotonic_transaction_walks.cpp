// Ordered reads inside monotonic transactions over the AVL core: the view merges the
// transaction's own writes and tombstones over the committed chains, in key order.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/monotonic_checks.hpp"

namespace {

using namespace monotonic_testing;
using brv::no_op;
using fault_injection = brv::testing::fault_injection;
using keys_t = std::vector<std::int64_t>;

// Each test starts from a fresh store with two open transactions: holder_ stays staged throughout,
// and own_ is left unstaged by SetUp, so its changes can be seen only through own_ until a test
// stages and commits it.
template <typename config_type_>
class MonotonicWalks : public ::testing::Test {
  protected:
    using C = config_type_;
    using store_t = typename C::store_t;
    using transaction_t = typename C::transaction_t;

    // Committed 10..50 (value k / 10), with:
    //   25  only staged by another transaction (absent)
    //   40  committed, also staged by another transaction; erased by the own transaction
    //   45  a visible tombstone (another transaction's version still staged in its chain)
    // and own changes: 15 and 60 written, 30 rewritten (33), 70 written then erased.
    // The view is then {10:1, 15:15, 20:2, 30:33, 50:5, 60:60}.
    void SetUp() override {
        // Integer division gives 45 the value 4. The committed values differ from the own ones, so
        // a map test can tell which version was read.
        for (std::int64_t k : {10, 20, 30, 40, 45, 50}) ASSERT_EQ(store_.upsert(element<C>(k, k / 10)), brv::success_k);
        ASSERT_EQ(holder_.upsert(element<C>(25, -1)), brv::success_k);
        ASSERT_EQ(holder_.upsert(element<C>(40, -1)), brv::success_k);
        ASSERT_EQ(holder_.upsert(element<C>(45, -1)), brv::success_k);
        // The holder stages before 45 is erased, because its staged version has to be in that
        // chain already when the erasure commits.
        ASSERT_EQ(holder_.stage(), brv::success_k);
        auto eraser = std::move(*store_.transaction());
        ASSERT_EQ(eraser.erase(key(45)), brv::success_k);
        ASSERT_EQ(eraser.stage(), brv::success_k);
        ASSERT_EQ(eraser.commit(), brv::success_k);
        // Confirms that erasing 45 left a tombstone behind. If the entry had vanished outright,
        // the cases around 45 would only repeat the test of an absent key.
        ASSERT_EQ(store_.visible_deleted_count(), 1u);

        // These writes are not staged here. 30 gets 33 over the committed 3, while 15, 60 and 70
        // have no committed version.
        for (std::int64_t k : {15, 30, 60, 70}) {
            ASSERT_EQ(own_.upsert(element<C>(k, k == 30 ? 33 : k)), brv::success_k);
        }
        // The two erasures differ in what they hide: 40 has a committed value underneath, while 70
        // has only this transaction's earlier write.
        ASSERT_EQ(own_.erase(key(40)), brv::success_k);
        ASSERT_EQ(own_.erase(key(70)), brv::success_k);
    }

    // Expected value for the configuration under test: sets carry no value and are compared as 0,
    // so one table of expectations serves both sets and maps.
    static std::int64_t v(std::int64_t value) { return C::is_map ? value : 0; }
    std::vector<std::pair<std::int64_t, std::int64_t>> full_view() const {
        return {{10, v(1)}, {15, v(15)}, {20, v(2)}, {30, v(33)}, {50, v(5)}, {60, v(60)}};
    }

    // Takes a callable that starts a walk with the given callback and returns its status. Keys are
    // kept in the order they arrive, so comparing the result also catches misordered or repeated
    // keys.
    template <typename walk_type_>
    static keys_t keys_of(walk_type_&& walk) {
        keys_t keys;
        EXPECT_EQ(walk([&](auto const& e) { keys.push_back(key_of(e)); }), brv::success_k);
        return keys;
    }

    // Runs one search on own_: 0 is smallest (the bound is ignored), 1 is lower_bound, and any
    // other number is upper_bound. An empty result means the missing callback ran.
    std::optional<std::int64_t> first(int which, std::int64_t bound = 0) const {
        std::optional<std::int64_t> found;
        bool missing = false;
        auto on_found = [&](auto const& e) {
            EXPECT_FALSE(found.has_value()) << "handed out twice";
            found = key_of(e);
        };
        auto on_missing = [&] { missing = true; };
        brv::status_t status = which == 0   ? own_.smallest(on_found, on_missing)
                               : which == 1 ? own_.lower_bound(key(bound), on_found, on_missing)
                                            : own_.upper_bound(key(bound), on_found, on_missing);
        // A transaction's search reports success even when no key qualifies; the callbacks alone
        // tell the two outcomes apart.
        EXPECT_EQ(status, brv::success_k);
        // Exactly one of the two callbacks must have run: neither or both fails here.
        EXPECT_NE(found.has_value(), missing);
        return found;
    }

    // Members are built in declaration order and destroyed in reverse, so the store has to stay
    // first: the transactions are opened from it and go away before it.
    store_t store_ = make_store<store_t>();
    transaction_t holder_ = std::move(*store_.transaction());
    transaction_t own_ = std::move(*store_.transaction());
};

using tree_configurations = ::testing::Types<tree_set_t, tree_map_t>;
TYPED_TEST_SUITE(MonotonicWalks, tree_configurations);

// Compares values as well as keys, so 30 has to appear once, with the own value 33, and not a
// second time with the committed 3.
TYPED_TEST(MonotonicWalks, UnboundedWalkIsTheMergedViewInKeyOrder) {
    EXPECT_EQ(walked(this->own_), this->full_view());
}

TYPED_TEST(MonotonicWalks, WindowsAreHalfOpen) {
    struct case_t {
        std::int64_t lower, upper;
        keys_t expected;
    };
    // The windows cover both the bounds and each reason for a key to be hidden. In [16, 31), 15
    // falls below the window and 30 is still inside, which leaves 20 and 30. Empty and reversed
    // windows must succeed without handing anything out, since keys_of also expects success.
    case_t const cases[] = {
        {0, 100, {10, 15, 20, 30, 50, 60}},
        {15, 50, {15, 20, 30}},  // lower included, upper excluded
        {16, 31, {20, 30}},
        {30, 30, {}},            // empty
        {50, 20, {}},            // reversed
        {40, 41, {}},            // own tombstone over a committed key
        {25, 26, {}},            // another transaction's staged version only
        {45, 46, {}},            // a visible tombstone
        {70, 71, {}},            // written and erased by the transaction
        {61, 1000, {}},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(::testing::Message() << "[" << c.lower << ", " << c.upper << ")");
        auto& own = this->own_;
        EXPECT_EQ(this->keys_of([&](auto cb) { return own.range(key(c.lower), key(c.upper), cb); }), c.expected);
    }
    auto& own = this->own_;
    // The one-sided walks keep the same bounds: range_from includes its key, so 30 is handed out,
    // and range_up_to excludes its key, so the walk stops at 20.
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.range_from(key(30), cb); }), (keys_t{30, 50, 60}));
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.range_from(key(61), cb); }), keys_t{});
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.range_up_to(key(30), cb); }), (keys_t{10, 15, 20}));
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.range_up_to(key(10), cb); }), keys_t{});

    // keys_of drops the values, so this window is read by hand. For a set it still checks that 30
    // is handed out once although it exists in two versions.
    std::vector<std::int64_t> values;
    own.range(key(30), key(31), [&](auto const& e) { values.push_back(value_of(e)); });
    EXPECT_EQ(values, (std::vector<std::int64_t>{this->v(33)}));  // the own value wins
}

TYPED_TEST(MonotonicWalks, SearchesForOneKey) {
    EXPECT_EQ(this->first(0), 10);
    EXPECT_EQ(this->first(1, 15), 15);
    // 25 exists only as the holder's staged version, so the search moves on to 30.
    EXPECT_EQ(this->first(1, 25), 30);
    // The search has to pass two hidden keys in a row, the own tombstone at 40 and the committed
    // one at 45, before it reaches 50.
    EXPECT_EQ(this->first(1, 40), 50);  // own tombstone over a committed 40
    EXPECT_EQ(this->first(1, 45), 50);  // visible tombstone
    EXPECT_EQ(this->first(2, 15), 20);
    EXPECT_EQ(this->first(2, 50), 60);
    // The only later key is 70, which the transaction erased itself, so nothing follows 60.
    EXPECT_EQ(this->first(2, 60), std::nullopt);
    EXPECT_EQ(this->first(1, 61), std::nullopt);

    auto smallest = this->own_.smallest_copy();
    ASSERT_TRUE(smallest.has_value());
    EXPECT_EQ(key_of(*smallest), 10);
}

TYPED_TEST(MonotonicWalks, RangeErasuresBufferTombstonesForTheWindow) {
    auto& own = this->own_;
    // The window holds one key of each kind: 15 is only in the transaction, 20 only in the store,
    // and 30 in both.
    ASSERT_EQ(own.erase_range(key(15), key(35)), brv::success_k);
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.for_each(cb); }), (keys_t{10, 50, 60}));
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.range(key(0), key(100), cb); }), (keys_t{10, 50, 60}));
    EXPECT_TRUE(*this->store_.contains(key(20)));  // the store still reads them
    EXPECT_TRUE(*this->store_.contains(key(30)));
    // The erasure works on the merged view, so a second pass finds no keys in the window and must
    // not log further tombstones.
    auto const logged = own.logged_count();
    ASSERT_EQ(own.erase_range(key(15), key(35)), brv::success_k);  // nothing left to erase there
    EXPECT_EQ(own.logged_count(), logged);

    // Stage must precede commit. It succeeds although the holder still has a staged version of 40,
    // a key this transaction erases.
    ASSERT_EQ(own.stage(), brv::success_k);
    ASSERT_EQ(own.commit(), brv::success_k);
    EXPECT_EQ(contents(this->store_), (contents_t{{10, this->v(1)}, {50, this->v(5)}, {60, this->v(60)}}));
    check_chains(this->store_);
}

TYPED_TEST(MonotonicWalks, OpenEndedRangeErasures) {
    auto& own = this->own_;
    // The lower bound is included, so 50 goes together with 60.
    ASSERT_EQ(own.erase_from(key(50)), brv::success_k);
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.for_each(cb); }), (keys_t{10, 15, 20, 30}));
    // The upper bound is excluded: 10 and 15 go, and 20 stays.
    ASSERT_EQ(own.erase_up_to(key(20)), brv::success_k);
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.for_each(cb); }), (keys_t{20, 30}));
    ASSERT_EQ(own.erase_up_to(key(20)), brv::success_k);  // upper not above the smallest key
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.for_each(cb); }), (keys_t{20, 30}));
}

TYPED_TEST(MonotonicWalks, StagedTransactionWalksTheCommittedDataOnly) {
    auto& own = this->own_;
    ASSERT_EQ(own.stage(), brv::success_k);
    // Once staged, the transaction's own changes drop out of its walks: 15 and 60 disappear and
    // the erased 40 is back. 25 and 45 stay hidden, as they are not readable in the store either.
    EXPECT_EQ(this->keys_of([&](auto cb) { return own.for_each(cb); }), (keys_t{10, 20, 30, 40, 50}));
    EXPECT_EQ(this->first(1, 35), 40);
    // Range erasure is refused while staged, even though walks and searches still work.
    EXPECT_EQ(own.erase_from(key(0)), brv::operation_not_permitted_k);
    // Rollback undoes the staging but keeps the buffered changes, so the full merged view returns.
    ASSERT_EQ(own.rollback(), brv::success_k);
    EXPECT_EQ(walked(own), this->full_view());
}

TYPED_TEST(MonotonicWalks, EmptyViewCallsNothing) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    auto transaction = std::move(*store.transaction());
    // Any call to this callback fails the test, so the checks below cover silence as well as
    // status.
    auto never = [](auto const&) { ADD_FAILURE() << "nothing to hand out"; };
    EXPECT_EQ(transaction.for_each(never), brv::success_k);
    EXPECT_EQ(transaction.range(key(0), key(9), never), brv::success_k);
    EXPECT_EQ(transaction.range_from(key(0), never), brv::success_k);
    EXPECT_EQ(transaction.range_up_to(key(9), never), brv::success_k);
    EXPECT_EQ(transaction.smallest(never), brv::success_k);
    EXPECT_EQ(transaction.lower_bound(key(0), never), brv::success_k);
    EXPECT_EQ(transaction.upper_bound(key(0), never), brv::success_k);
    // With no element to return, the copying form reports the missing key through its status,
    // unlike the callback searches above, which succeed.
    EXPECT_EQ(transaction.smallest_copy().status(), brv::key_not_found_k);
    EXPECT_EQ(transaction.erase_range(key(0), key(9)), brv::success_k);
    EXPECT_EQ(transaction.erase_from(key(0)), brv::success_k);
    EXPECT_EQ(transaction.erase_up_to(key(9)), brv::success_k);
    // Erasing from an empty view must not buffer tombstones for keys that were never there.
    EXPECT_EQ(transaction.logged_count(), 0u);
}

// A range erasure that runs out of memory either buffers nothing (collecting the keys
// failed) or stops part way: the erased keys are then a prefix of the window.
TEST(MonotonicWalkFaults, RangeErasureFailsWholeOrAsAnAscendingPrefix) {
    using C = config<true, true, failing_bytes_t>;
    keys_t const window = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    int failures = 0;
    // Each round builds a fresh store and arms the fault with a larger n, until the erasure
    // finishes before the fault fires.
    for (int n = 0; n < 1000; ++n) {
        auto store = make_store<typename C::store_t>();
        for (std::int64_t k = 0; k < 30; ++k) ASSERT_EQ(store.upsert(element<C>(k, k)), brv::success_k);
        auto transaction = std::move(*store.transaction());
        // Armed only after the setup, and disarmed before the walk below, so that only the erasure
        // can hit the fault.
        fault_injection::arm(n);
        brv::status_t const status = transaction.erase_range(key(10), key(20));
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        keys_t left;
        transaction.range(key(10), key(20), [&](auto const& e) { left.push_back(key_of(e)); });
        if (!fired) {
            ASSERT_EQ(status, brv::success_k);
            EXPECT_TRUE(left.empty());
            break;
        }
        ++failures;
        ASSERT_EQ(status, brv::out_of_memory_heap_k);
        // A failed erasure must leave at least one key of the window in view.
        ASSERT_FALSE(left.empty());
        // The survivors must be the tail of the window. If 7 keys are left, 3 were erased, and
        // those left have to be 13 to 19. When nothing was buffered, all 10 are left and the tail
        // is the whole window.
        EXPECT_EQ(left, keys_t(window.end() - static_cast<std::ptrdiff_t>(left.size()), window.end()));
        // Keys outside the window must be untouched: with 7 survivors the view holds 30 - (10 - 7)
        // = 27 keys.
        EXPECT_EQ(view(transaction).size(), 30u - (window.size() - left.size()));
    }
    // Guards against a run in which the fault hardly ever fired and the checks on failure were
    // skipped.
    EXPECT_GT(failures, 1);
}

// ---- Ordered operations of the store itself ------------------------------------------------

template <typename config_type_>
class MonotonicOrderedStore : public ::testing::Test {};
TYPED_TEST_SUITE(MonotonicOrderedStore, tree_configurations);

// The same rules on the store itself, without a transaction's buffered changes: staged versions
// and tombstones are passed over by searches, and staged versions survive erasures until their
// transaction commits.
TYPED_TEST(MonotonicOrderedStore, SearchesAndErasuresPassOverUnreadableChains) {
    using C = TypeParam;
    auto store = make_store<typename C::store_t>();
    // 10 only staged, 20 a visible tombstone, 30 readable, 40 readable.
    for (std::int64_t k : {20, 30, 40}) ASSERT_EQ(store.upsert(element<C>(k, k)), brv::success_k);
    auto holder = std::move(*store.transaction());
    ASSERT_EQ(holder.upsert(element<C>(10, 1)), brv::success_k);
    ASSERT_EQ(holder.upsert(element<C>(20, 2)), brv::success_k);
    // Staged before 20 is erased, so that the chain of 20 holds a staged version when the
    // tombstone is committed.
    ASSERT_EQ(holder.stage(), brv::success_k);
    auto eraser = std::move(*store.transaction());
    ASSERT_EQ(eraser.erase(key(20)), brv::success_k);
    ASSERT_EQ(eraser.stage(), brv::success_k);
    ASSERT_EQ(eraser.commit(), brv::success_k);

    auto first = [&](int which, std::int64_t bound) {
        std::optional<std::int64_t> found;
        auto on_found = [&](auto const& e) { found = key_of(e); };
        brv::status_t const status = which == 0   ? store.smallest(on_found, no_op<>{})
                                     : which == 1 ? store.lower_bound(key(bound), on_found, no_op<>{})
                                                  : store.upper_bound(key(bound), on_found, no_op<>{});
        // Unlike a transaction's search, the store's search returns key_not_found_k when no
        // readable key qualifies.
        EXPECT_EQ(status, found ? brv::success_k : brv::key_not_found_k);
        return found;
    };
    // The smallest readable key is 30: 10 is only staged and 20 is a tombstone.
    EXPECT_EQ(first(0, 0), 30);
    EXPECT_EQ(first(1, 10), 30);
    EXPECT_EQ(first(1, 30), 30);
    EXPECT_EQ(first(2, 30), 40);
    EXPECT_EQ(first(2, 40), std::nullopt);

    EXPECT_EQ(store.erase_range(key(35), key(5)), brv::success_k);  // reversed: nothing
    EXPECT_EQ(store.erase_range(key(30), key(30)), brv::success_k);  // empty: nothing
    // The size counts readable keys only, here 30 and 40; neither the staged 10 nor the tombstone
    // at 20 adds to it.
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(store.visible_deleted_count(), 1u);

    // The window [0, 31) spans 10, 20 and 30. Only 30 was readable, so the size drops from 2 to 1,
    // leaving 40.
    ASSERT_EQ(store.erase_range(key(0), key(31)), brv::success_k);  // the tombstone goes too
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.visible_deleted_count(), 0u);
    EXPECT_EQ(check_chains(store), 3u);  // 10 and 20 keep their staged versions
    // Pops 40, although 10 and 20 sort before it, because those two are still only staged. The
    // next pop therefore finds nothing and reports it through both the status and the callback.
    ASSERT_EQ(store.pop_smallest(no_op<brv::status_t>{}, no_op<>{}), brv::success_k);
    bool missing = false;
    EXPECT_EQ(store.pop_smallest(no_op<brv::status_t>{}, [&] { missing = true; }), brv::key_not_found_k);
    EXPECT_TRUE(missing);

    // The holder's versions outlived the erasure and the pop, so the commit makes 10 and 20
    // readable with the holder's values.
    ASSERT_EQ(holder.commit(), brv::success_k);
    EXPECT_EQ(contents(store), (contents_t{{10, C::is_map ? 1 : 0}, {20, C::is_map ? 2 : 0}}));
    // Removes 10 but not 20. With 50 added, erase_from(20) then includes its bound and clears both
    // remaining keys. Nothing is staged any more, so no chain may be left over.
    ASSERT_EQ(store.erase_up_to(key(15)), brv::success_k);
    ASSERT_EQ(store.upsert(element<C>(50, 5)), brv::success_k);
    ASSERT_EQ(store.erase_from(key(20)), brv::success_k);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(check_chains(store), 0u);
}

} // namespace

// A commit over three containers of different sharing and isolation: every participant is
// prepared (locked and validated) before any is published, and published in the reverse
// order. When one refuses, dropping the holds leaves all three staged, nothing published,
// every lock free and no stamp drawn; the refused one reset and redone, the group commits.
// Threads running such group commits over one key never deadlock, and every container ends
// with the same count of commits. Last, a transaction over two multiversion stores reads
// them from one cut (see the section at the end).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

using snapshot_locked_t = locked_t<snapshot_t<hash_map_core_t>>;
using serializable_partitioned_t = partitioned_t<serializable_t<tree_map_core_t>>;
using monotonic_partitioned_t = partitioned_t<monotonic_t<hash_map_core_t>>;

template <typename S>
constexpr bool is_partitioned_v = requires { S::partitions_k; };

// Commit stamps the store has drawn (a monotonic partitioned store: over all partitions).
template <typename S>
generation_t stamps_drawn(S const& store) {
    if constexpr (!is_partitioned_v<S>) {
        if constexpr (shares_a_clock<typename S::inner_store_t>)
            return store.inner_store().clock().drawn_stamp();
        else
            return store.inner_store().commits_drawn();
    } else if constexpr (S::inner_shares_clock_k) {
        return store.clock().drawn_stamp();
    } else {
        generation_t total = 0;
        for (std::size_t i = 0; i != S::partitions_k; ++i) total += store.partition(i).commits_drawn();
        return total;
    }
}

// Whether any of the store's locks is held.
template <typename S>
bool any_lock_held(S const& store) {
    if constexpr (is_partitioned_v<S>) {
        for (std::size_t i = 0; i != S::partitions_k; ++i)
            if (store.partition_lock(i).state() != 0) return true;
        return false;
    } else {
        return store.mutex().state() != 0;
    }
}

// Whether the transaction has versions staged for key k.
template <typename S, typename T>
bool staged_for(S const& store, T const& transaction, std::int64_t k) {
    if constexpr (is_partitioned_v<S>)
        return transaction.partition(store.partition_of(key(k))).staging() == staged_k;
    else
        return transaction.inner().staging() == staged_k;
}

template <typename S>
std::int64_t read(S const& store, std::int64_t k = 0) {
    std::int64_t v = -1;
    store.find(key(k), [&](auto const& e) { v = value_of(e); });
    return v;
}

// The three participants, in the order the group locks them.
struct group_t {
    snapshot_locked_t first = make_store<snapshot_locked_t>();
    serializable_partitioned_t second = make_store<serializable_partitioned_t>();
    monotonic_partitioned_t third = make_store<monotonic_partitioned_t>();

    std::array<generation_t, 3> stamps() const {
        return {stamps_drawn(first), stamps_drawn(second), stamps_drawn(third)};
    }
    std::array<std::int64_t, 3> values(std::int64_t k) const { return {read(first, k), read(second, k), read(third, k)}; }
    bool any_lock_held() const {
        return brivantile::any_lock_held(first) || brivantile::any_lock_held(second) ||
               brivantile::any_lock_held(third);
    }
};

// The writes of each participant: key 1 set to 20, after a read the commit validates: a
// written key (snapshot level), a read key (serializable) or a watched key (monotonic).
template <typename T>
void write_first(T& t) {
    ASSERT_EQ(t.upsert(element<entry_t>(1, 20)), success_k);
}
template <typename T>
void write_second(T& t) {
    ASSERT_EQ(t.find(key(2), no_op<>{}), success_k);
    ASSERT_EQ(t.upsert(element<entry_t>(1, 20)), success_k);
}
template <typename T>
void write_third(T& t) {
    ASSERT_EQ(t.watch(key(2)), success_k);
    ASSERT_EQ(t.upsert(element<entry_t>(1, 20)), success_k);
}

struct refusal_case {
    int refuser;       // the participant a direct write makes refuse
    status_t refusal;  // what its prepare answers
};

class GroupCommitRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(GroupCommitRefusal, DroppedHoldsLeaveEveryoneStagedAndNothingDrawn) {
    refusal_case const c = GetParam();
    group_t g;
    for (std::int64_t k : {1, 2}) {
        ASSERT_EQ(g.first.upsert(element<entry_t>(k, 10)), success_k);
        ASSERT_EQ(g.second.upsert(element<entry_t>(k, 10)), success_k);
        ASSERT_EQ(g.third.upsert(element<entry_t>(k, 10)), success_k);
    }
    auto a = std::move(*g.first.transaction());
    auto b = std::move(*g.second.transaction());
    auto t = std::move(*g.third.transaction());
    write_first(a);
    write_second(b);
    write_third(t);
    ASSERT_EQ(a.stage(), success_k);
    ASSERT_EQ(b.stage(), success_k);
    ASSERT_EQ(t.stage(), success_k);

    // The refuser's validated key is written over after its stage.
    switch (c.refuser) {
    case 0: ASSERT_EQ(g.first.upsert(element<entry_t>(1, 30)), success_k); break;
    case 1: ASSERT_EQ(g.second.upsert(element<entry_t>(2, 30)), success_k); break;
    default: ASSERT_EQ(g.third.upsert(element<entry_t>(2, 30)), success_k); break;
    }
    auto const stamps_before = g.stamps();
    auto const values_before = g.values(1);

    // Prepared in order up to the refusal; the ones before it hold their locks.
    auto pa = a.prepare_commit();
    std::optional<decltype(b.prepare_commit())> pb;
    std::optional<decltype(t.prepare_commit())> pt;
    if (pa) pb.emplace(b.prepare_commit());
    if (pb && *pb) pt.emplace(t.prepare_commit());
    // unknown_k: not asked, after the refusal.
    std::array<status_t, 3> const statuses{pa.status(), pb ? pb->status() : unknown_k,
                                           pt ? pt->status() : unknown_k};
    std::array<status_t, 3> wanted{};
    for (int i = 0; i < 3; ++i) wanted[i] = i < c.refuser ? success_k : i == c.refuser ? c.refusal : unknown_k;
    EXPECT_EQ(statuses, wanted);
    EXPECT_EQ(g.stamps(), stamps_before) << "a stamp was drawn before every participant was held";
    EXPECT_EQ(any_lock_held(g.first), c.refuser > 0);
    EXPECT_EQ(any_lock_held(g.second), c.refuser > 1);
    EXPECT_FALSE(any_lock_held(g.third));

    // The holds dropped, in reverse: nothing published, all unlocked, all still staged, and
    // a dropped hold cannot publish.
    if (pb && *pb) (*pb)->release();
    if (pa) pa->release();
    EXPECT_FALSE(g.any_lock_held());
    if (pa) {
        EXPECT_EQ(a.publish(std::move(*pa)), invalid_argument_k);
    }
    if (pb && *pb) {
        EXPECT_EQ(b.publish(std::move(**pb)), invalid_argument_k);
    }
    EXPECT_EQ(g.values(1), values_before);
    EXPECT_EQ(g.stamps(), stamps_before);
    EXPECT_TRUE(staged_for(g.first, a, 1));
    EXPECT_TRUE(staged_for(g.second, b, 1));
    EXPECT_TRUE(staged_for(g.third, t, 1));

    // The refuser starts over; then the whole group commits, published in reverse.
    switch (c.refuser) {
    case 0: ASSERT_EQ(a.reset(), success_k); write_first(a); ASSERT_EQ(a.stage(), success_k); break;
    case 1: ASSERT_EQ(b.reset(), success_k); write_second(b); ASSERT_EQ(b.stage(), success_k); break;
    default: ASSERT_EQ(t.reset(), success_k); write_third(t); ASSERT_EQ(t.stage(), success_k); break;
    }
    auto qa = a.prepare_commit();
    ASSERT_TRUE(qa);
    auto qb = b.prepare_commit();
    ASSERT_TRUE(qb);
    auto qt = t.prepare_commit();
    ASSERT_TRUE(qt);
    EXPECT_EQ(g.stamps(), stamps_before);
    EXPECT_EQ(t.publish(std::move(*qt)), success_k);
    EXPECT_EQ(b.publish(std::move(*qb)), success_k);
    EXPECT_EQ(a.publish(std::move(*qa)), success_k);
    EXPECT_FALSE(g.any_lock_held());
    EXPECT_EQ(g.values(1), (std::array<std::int64_t, 3>{20, 20, 20}));
    // One stamp per snapshot clock; a monotonic partition draws its own for each touched one.
    std::size_t const third_touched = g.third.partition_of(key(1)) == g.third.partition_of(key(2)) ? 1 : 2;
    auto const stamps_after = g.stamps();
    EXPECT_EQ(stamps_after[0], stamps_before[0] + 1);
    EXPECT_EQ(stamps_after[1], stamps_before[1] + 1);
    EXPECT_EQ(stamps_after[2], stamps_before[2] + static_cast<generation_t>(third_touched));
    EXPECT_FALSE(staged_for(g.first, a, 1));
    EXPECT_FALSE(staged_for(g.second, b, 1));
    EXPECT_FALSE(staged_for(g.third, t, 1));
}

INSTANTIATE_TEST_SUITE_P(EachParticipant, GroupCommitRefusal,
                         ::testing::Values(refusal_case{0, write_conflict_k}, refusal_case{1, read_conflict_k},
                                           refusal_case{2, read_conflict_k}),
                         [](auto const& info) { return "refuser_" + std::to_string(info.param.refuser); });

// Each thread adds 1 to a counter in all three containers in one group commit, retrying on
// a refusal: on even rounds its own counter, on odd rounds the shared one (key 0). The own
// counters lie in one partition of the partitioned stores, so commits that never conflict
// still wait for each other's partitions. A partitioned store locks its partitions again
// when it publishes, so the reverse publication order is what keeps them from deadlocking.
// A publish that ends its transaction gives its snapshot up; one that continues moves it past
// the commit. Either way the commit's prune leaves the key one version. A transaction used
// after an ending publish all the same takes a snapshot again at its next operation and reads
// its own commit.
TEST(GroupCommitEnd, AnEndingPublishGivesTheSnapshotUpAtOnce) {
    using store_t = serializable_partitioned_t;
    for (after_publish_t const after : {after_publish_t::continues_k, after_publish_t::ends_k}) {
        bool const ends = after == after_publish_t::ends_k;
        SCOPED_TRACE(ends ? "ends" : "continues");
        store_t store = make_store<store_t>();
        ASSERT_EQ(store.upsert(element<store_t::value_t>(1, 10)), success_k);
        {
            auto t = store.transaction();
            ASSERT_TRUE(t);
            generation_t const opened_at = t->lease().snapshot();
            ASSERT_EQ(t->upsert(element<store_t::value_t>(1, 11)), success_k);
            ASSERT_EQ(t->stage(), success_k);
            auto prepared = t->prepare_commit();
            ASSERT_TRUE(prepared) << prepared.status();
            ASSERT_EQ(t->publish(std::move(*prepared), after), success_k);
            generation_t const committed = store.clock().drawn_stamp();
            EXPECT_GT(committed, opened_at);
            EXPECT_EQ(t->lease().held(), !ends);
            EXPECT_EQ(store.clock().low_water_mark(), committed);
            EXPECT_EQ(store.clock().open_snapshots(), ends ? 0u : 1u);
            EXPECT_EQ(store.partition(store.partition_of(key(1))).version_count(key(1)), 1u);

            std::optional<std::int64_t> seen;
            ASSERT_EQ(t->find(key(1), [&](auto const& e) { seen = value_of(e); }, no_op<>{}), success_k);
            EXPECT_EQ(seen, std::optional<std::int64_t>(11));
            EXPECT_TRUE(t->lease().held());
            EXPECT_EQ(t->lease().snapshot(), committed);
        }
        EXPECT_EQ(store.clock().open_snapshots(), 0u);
        EXPECT_EQ(store.clock().low_water_mark(), store.clock().published_stamp());
    }
}

// The same for a locked snapshot store, whose transaction holds its own lease: an ending
// publish gives the snapshot up at once instead of renewing it, and the prune under the same
// hold leaves the key one version. A read afterwards takes a snapshot again and sees the
// commit; a watch taken afterwards is checked from that snapshot, so the transaction's own
// commit is no conflict.
TEST(GroupCommitEnd, ALockedEndingPublishGivesTheSnapshotUpAtOnce) {
    using store_t = snapshot_locked_t;
    for (after_publish_t const after : {after_publish_t::continues_k, after_publish_t::ends_k}) {
        bool const ends = after == after_publish_t::ends_k;
        SCOPED_TRACE(ends ? "ends" : "continues");
        store_t store = make_store<store_t>();
        auto const& inner = store.inner_store();
        ASSERT_EQ(store.upsert(element<store_t::value_t>(1, 10)), success_k);
        {
            auto t = store.transaction();
            ASSERT_TRUE(t);
            ASSERT_EQ(t->upsert(element<store_t::value_t>(1, 11)), success_k);
            ASSERT_EQ(t->stage(), success_k);
            auto prepared = t->prepare_commit();
            ASSERT_TRUE(prepared) << prepared.status();
            ASSERT_EQ(t->publish(std::move(*prepared), after), success_k);
            generation_t const committed = inner.clock().drawn_stamp();
            EXPECT_EQ(inner.open_snapshots(), ends ? 0u : 1u);
            EXPECT_EQ(inner.low_water_mark(), committed);
            EXPECT_EQ(inner.version_count(key(1)), 1u);
            EXPECT_FALSE(any_lock_held(store));

            std::optional<std::int64_t> seen;
            ASSERT_EQ(t->find(key(1), [&](auto const& e) { seen = value_of(e); }, no_op<>{}), success_k);
            EXPECT_EQ(seen, std::optional<std::int64_t>(11));
            EXPECT_EQ(inner.open_snapshots(), 1u);
            ASSERT_EQ(t->watch(key(1)), success_k);
            ASSERT_EQ(t->upsert(element<store_t::value_t>(1, 12)), success_k);
            EXPECT_EQ(t->stage(), success_k);
            EXPECT_EQ(t->commit(), success_k);
        }
        EXPECT_EQ(inner.open_snapshots(), 0u);
        EXPECT_EQ(inner.version_count(key(1)), 1u);
        EXPECT_FALSE(any_lock_held(store));
        std::optional<std::int64_t> now;
        ASSERT_EQ(store.find(key(1), [&](auto const& e) { now = value_of(e); }, no_op<>{}), success_k);
        EXPECT_EQ(now, std::optional<std::int64_t>(12));
    }
}

// A transaction destroyed right after an ending publish leaves the store as the publish left
// it, and one destroyed while staged still withdraws its versions.
TEST(GroupCommitEnd, ALockedTransactionEndsCleanlyEitherWay) {
    using store_t = snapshot_locked_t;
    store_t store = make_store<store_t>();
    auto const& inner = store.inner_store();
    ASSERT_EQ(store.upsert(element<store_t::value_t>(1, 10)), success_k);
    {
        auto t = store.transaction();
        ASSERT_TRUE(t);
        ASSERT_EQ(t->upsert(element<store_t::value_t>(2, 20)), success_k);
        ASSERT_EQ(t->stage(), success_k);
        auto prepared = t->prepare_commit();
        ASSERT_TRUE(prepared);
        ASSERT_EQ(t->publish(std::move(*prepared), after_publish_t::ends_k), success_k);
    }
    EXPECT_EQ(inner.version_count(key(2)), 1u);
    EXPECT_EQ(inner.open_snapshots(), 0u);
    {
        auto t = store.transaction();
        ASSERT_TRUE(t);
        ASSERT_EQ(t->upsert(element<store_t::value_t>(3, 30)), success_k);
        ASSERT_EQ(t->stage(), success_k);
        EXPECT_EQ(inner.version_count(key(3)), 1u);  // staged, uncommitted
    }
    EXPECT_EQ(inner.version_count(key(3)), 0u);
    EXPECT_EQ(inner.open_snapshots(), 0u);
    EXPECT_FALSE(any_lock_held(store));
}

TEST(GroupCommitRaces, CountersMoveTogetherWithoutDeadlock) {
    constexpr int threads_k = 4;
    constexpr int rounds_k = 300;
    constexpr std::int64_t shared_k = 0;
    auto own_key = [](int thread) { return std::int64_t{16} * (thread + 1); };  // partition 0
    group_t g;
    for (std::int64_t k = 0; k <= own_key(threads_k - 1); k += 16) {
        ASSERT_EQ(g.first.upsert(element<entry_t>(k, 0)), success_k);
        ASSERT_EQ(g.second.upsert(element<entry_t>(k, 0)), success_k);
        ASSERT_EQ(g.third.upsert(element<entry_t>(k, 0)), success_k);
    }
    std::barrier start(threads_k);

    auto increment = [](auto& transaction, std::int64_t k) {
        std::int64_t v = -1;
        (void)transaction.watch(key(k));
        (void)transaction.find(key(k), [&](auto const& e) { v = value_of(e); });
        (void)transaction.upsert(element<entry_t>(k, v + 1));
    };
    auto worker = [&](int thread) {
        start.arrive_and_wait();
        for (int round = 0; round < rounds_k;) {
            std::int64_t const k = round % 2 == 0 ? own_key(thread) : shared_k;
            auto a = std::move(*g.first.transaction());
            auto b = std::move(*g.second.transaction());
            auto t = std::move(*g.third.transaction());
            increment(a, k);
            increment(b, k);
            increment(t, k);
            // A refusal anywhere: the holds go first, then the transactions, which withdraw
            // whatever they staged.
            if (failed(a.stage()) || failed(b.stage()) || failed(t.stage())) continue;
            auto pa = a.prepare_commit();
            if (!pa) continue;
            auto pb = b.prepare_commit();
            if (!pb) continue;
            auto pt = t.prepare_commit();
            if (!pt) continue;
            EXPECT_EQ(t.publish(std::move(*pt)), success_k);
            EXPECT_EQ(b.publish(std::move(*pb)), success_k);
            EXPECT_EQ(a.publish(std::move(*pa)), success_k);
            ++round;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < threads_k; ++i) threads.emplace_back(worker, i);
    for (std::thread& th : threads) th.join();

    std::int64_t const shared_total = threads_k * (rounds_k / 2);
    EXPECT_EQ(g.values(shared_k), (std::array<std::int64_t, 3>{shared_total, shared_total, shared_total}));
    for (int i = 0; i < threads_k; ++i) {
        std::int64_t const own_total = rounds_k - rounds_k / 2;
        EXPECT_EQ(g.values(own_key(i)), (std::array<std::int64_t, 3>{own_total, own_total, own_total})) << i;
    }
    EXPECT_FALSE(g.any_lock_held());
}

// ---- One cut across stores ------------------------------------------------------------------
//
// A transaction over two multiversion stores reads both from one cut: right after opening,
// each store transaction takes its hold (the store's lock, or every partition's, shared) in
// the group's order, then each moves its snapshot to its clock's published stamp and lets
// the hold go. A group commit between the two openings is then read whole; a hold keeps
// writers out until it is taken or dropped, and a refused one leaves the snapshot where it
// was. Threads moving one unit between the two stores in group commits, against readers
// taking cuts (after opening and after a reset), never let a reader see the unit in both
// stores or in neither.

using partitioned_snapshot_t = partitioned_t<snapshot_t<tree_map_core_t>>;
using locked_serializable_t = locked_t<serializable_t<tree_map_core_t>>;
using partitioned_strict_t = partitioned_t<strict_t<hash_map_core_t>>;

template <typename first_type_, typename second_type_>
struct pair_of {
    using first_t = first_type_;
    using second_t = second_type_;
};

template <typename S>
generation_t published(S const& store) {
    if constexpr (is_partitioned_v<S>)
        return store.clock().published_stamp();
    else
        return store.inner_store().clock().published_stamp();
}

// The snapshot a transaction reads at; a partitioned one's 16 inner snapshots must agree with
// its lease.
template <typename T>
generation_t snapshot_of(T const& t) {
    if constexpr (requires { t.lease(); }) {
        for (std::size_t i = 0; i != T::partitions_k; ++i) EXPECT_EQ(t.partition(i).snapshot(), t.lease().snapshot());
        return t.lease().snapshot();
    } else {
        return t.inner().snapshot();
    }
}

template <typename S>
auto open_on(S& store) {
    auto opened = store.transaction();
    EXPECT_TRUE(opened);
    return std::move(*opened);
}

// Both holds first, in the group's order, then both taken.
template <typename A, typename B>
void cut(A& a, B& b) {
    auto held_a = a.hold_for_cut();
    auto held_b = b.hold_for_cut();
    EXPECT_EQ(a.take_cut(std::move(held_a)), success_k);
    EXPECT_EQ(b.take_cut(std::move(held_b)), success_k);
}

// One unit from the first store's key 0 to the second's (or back) in one group commit over a
// cut, retried until it commits: every participant prepared in order, then published in
// reverse.
template <typename A, typename B>
void move_unit(A& first, B& second, bool forward) {
    std::int64_t const step = forward ? 1 : -1;
    for (;;) {
        auto a = open_on(first);
        auto b = open_on(second);
        cut(a, b);
        std::int64_t const in_a = read(a);
        std::int64_t const in_b = read(b);
        ASSERT_EQ(a.upsert(element<typename A::value_t>(0, in_a - step)), success_k);
        ASSERT_EQ(b.upsert(element<typename B::value_t>(0, in_b + step)), success_k);
        if (failed(a.stage()) || failed(b.stage())) continue;
        auto prepared_a = a.prepare_commit();
        if (!prepared_a) continue;
        auto prepared_b = b.prepare_commit();
        if (!prepared_b) continue;
        ASSERT_EQ(b.publish(std::move(*prepared_b)), success_k);
        ASSERT_EQ(a.publish(std::move(*prepared_a)), success_k);
        return;
    }
}

template <typename P>
class GroupSnapshotCut : public ::testing::Test {
  protected:
    using first_t = typename P::first_t;
    using second_t = typename P::second_t;

    void SetUp() override {
        ASSERT_EQ(first.upsert(element<typename first_t::value_t>(0, 100)), success_k);
        ASSERT_EQ(second.upsert(element<typename second_t::value_t>(0, 100)), success_k);
    }

    first_t first = make_store<first_t>();
    second_t second = make_store<second_t>();
};

using pairs_t = ::testing::Types<pair_of<snapshot_locked_t, partitioned_snapshot_t>,
                                 pair_of<partitioned_snapshot_t, locked_serializable_t>,
                                 pair_of<snapshot_locked_t, snapshot_locked_t>,
                                 pair_of<partitioned_strict_t, partitioned_snapshot_t>>;
struct pair_names {
    template <typename P>
    static std::string GetName(int index) {
        static char const* const names[] = {"LockedSnapshotAndPartitionedSnapshot",
                                            "PartitionedSnapshotAndLockedSerializable",
                                            "LockedSnapshotTwice", "PartitionedStrictAndPartitionedSnapshot"};
        return names[index];
    }
};
TYPED_TEST_SUITE(GroupSnapshotCut, pairs_t, pair_names);

// A group commit lands between the two openings: read as they opened, the pair is torn;
// after the cut, both snapshots stand at their clocks' published stamps and read it whole.
TYPED_TEST(GroupSnapshotCut, ACommitBetweenTheOpeningsIsReadWhole) {
    auto torn_a = open_on(this->first);
    auto a = open_on(this->first);
    move_unit(this->first, this->second, true);
    auto torn_b = open_on(this->second);
    auto b = open_on(this->second);
    EXPECT_EQ(read(torn_a) + read(torn_b), 201) << "the stores opened apart should straddle the commit";

    cut(a, b);
    EXPECT_EQ(snapshot_of(a), published(this->first));
    EXPECT_EQ(snapshot_of(b), published(this->second));
    EXPECT_EQ(read(a), 99);
    EXPECT_EQ(read(b), 101);
    EXPECT_FALSE(any_lock_held(this->first));
    EXPECT_FALSE(any_lock_held(this->second));

    // A reset moves the snapshots apart again; a cut after it brings them together.
    move_unit(this->first, this->second, true);
    EXPECT_EQ(a.reset(), success_k);
    move_unit(this->first, this->second, true);
    EXPECT_EQ(b.reset(), success_k);
    cut(a, b);
    EXPECT_EQ(read(a), 97);
    EXPECT_EQ(read(b), 103);
}

// A hold keeps writers out (readers may still come) until it is taken or dropped; one dropped
// untaken, or taken by another transaction, moves nothing and is released all the same; a
// transaction that has written is refused and keeps its snapshot.
TYPED_TEST(GroupSnapshotCut, RefusedOrDroppedHoldsMoveNothingAndLetGo) {
    auto a = open_on(this->first);
    auto other = open_on(this->first);
    generation_t const opened_at = snapshot_of(a);
    move_unit(this->first, this->second, true);
    ASSERT_GT(published(this->first), opened_at);

    {
        auto held = a.hold_for_cut();
        EXPECT_TRUE(any_lock_held(this->first));
        EXPECT_EQ(read(other), 100);  // a reader passes a hold
        held.release();
        EXPECT_FALSE(any_lock_held(this->first));
        EXPECT_EQ(a.take_cut(std::move(held)), invalid_argument_k);
    }
    { auto dropped = a.hold_for_cut(); }
    EXPECT_FALSE(any_lock_held(this->first));
    EXPECT_EQ(a.take_cut(other.hold_for_cut()), invalid_argument_k);
    EXPECT_FALSE(any_lock_held(this->first));
    EXPECT_EQ(snapshot_of(a), opened_at);

    ASSERT_EQ(a.upsert(element<typename TestFixture::first_t::value_t>(5, 5)), success_k);
    EXPECT_EQ(a.take_cut(a.hold_for_cut()), operation_not_permitted_k);
    EXPECT_FALSE(any_lock_held(this->first));
    EXPECT_EQ(snapshot_of(a), opened_at);
    EXPECT_EQ(read(a), 100);
}

// Two threads move units in opposite directions between the stores, each move one group
// commit; two readers take cuts, after opening and again after resetting both transactions,
// and the unit is always in exactly one place: the two values sum to 200.
TYPED_TEST(GroupSnapshotCut, ReadersAtACutNeverSeeATransferHalfDone) {
    constexpr int movers_k = 2;
    constexpr int readers_k = 2;
    constexpr int moves_k = 1000;
    std::barrier start(movers_k + readers_k);
    std::atomic<int> movers_left{movers_k};
    std::atomic<std::int64_t> torn{0};
    std::atomic<std::int64_t> reads{0};

    auto mover = [&](bool forward) {
        start.arrive_and_wait();
        for (int i = 0; i < moves_k; ++i) move_unit(this->first, this->second, forward);
        movers_left.fetch_sub(1);
    };
    auto reader = [&] {
        start.arrive_and_wait();
        auto look = [&](auto const& a, auto const& b) {
            if (read(a) + read(b) != 200) torn.fetch_add(1);
            reads.fetch_add(1);
        };
        // At least one round, however soon the movers are done: a reader started late still
        // reads.
        do {
            auto a = open_on(this->first);
            auto b = open_on(this->second);
            cut(a, b);
            look(a, b);
            EXPECT_EQ(a.reset(), success_k);
            EXPECT_EQ(b.reset(), success_k);
            cut(a, b);
            look(a, b);
        } while (movers_left.load() != 0);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < movers_k; ++i) threads.emplace_back(mover, i % 2 == 0);
    for (int i = 0; i < readers_k; ++i) threads.emplace_back(reader);
    for (std::thread& thread : threads) thread.join();

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    auto a = open_on(this->first);
    auto b = open_on(this->second);
    EXPECT_EQ(read(a) + read(b), 200);
    EXPECT_FALSE(any_lock_held(this->first));
    EXPECT_FALSE(any_lock_held(this->second));
}

// Every lock of the store free: each one taken exclusively at once, without waiting. A reader
// counted on one stripe and let go on another leaves both stripes nonzero, so this fails
// where state(), a sum of the stripes, can wrap back to 0.
template <typename S>
bool every_lock_takes_a_writer(S const& store) {
    auto takes = [](auto& lock) {
        if (!lock.try_lock()) return false;
        lock.unlock();
        return true;
    };
    if constexpr (is_partitioned_v<S>) {
        bool all = true;
        for (std::size_t i = 0; i != S::partitions_k; ++i) all = takes(store.partition_lock(i)) && all;
        return all;
    } else {
        return takes(store.mutex());
    }
}

// Runs `work` on a new thread that counts its shared holds on other stripes than this one's
// (threads take stripe ordinals in turn as they first ask, so one of the next few differs),
// and waits for it.
template <typename F>
void on_a_thread_of_other_stripes(F&& work) {
    auto stripes_differ = [here = thread_stripe_ordinal()](std::uint32_t there) {
        return there % store_shared_mutex_t::stripes_k != here % store_shared_mutex_t::stripes_k &&
               there % partition_shared_mutex_t::stripes_k != here % partition_shared_mutex_t::stripes_k;
    };
    for (int attempt = 0; attempt != 64; ++attempt) {
        bool ran = false;
        std::thread([&] {
            if (!stripes_differ(thread_stripe_ordinal())) return;
            work();
            ran = true;
        }).join();
        if (ran) return;
    }
    FAIL() << "no thread of other stripes in 64";
}

// Stops the program: a lock that keeps a reader counted would hang every writer after it,
// the stores' own teardown included.
[[noreturn]] void stop_at_a_stuck_lock(char const* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A group commit on another thread, under a watchdog that stops the test rather than let it
// hang when the commit never gets its exclusive locks.
template <typename A, typename B>
void commit_under_watchdog(A& first, B& second) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        move_unit(first, second, true);
        done.store(true);
    });
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !done.load() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done.load()) stop_at_a_stuck_lock("a writer still waits for its locks after 60 s");
    writer.join();
}

// The two steps of a cut run on different threads: the hold is taken here and let go on a
// thread that counts its readers on other stripes, by each way a hold ends. Every lock is
// then free (a writer takes each at once, and a group commit on a third thread goes
// through), and a hold taken there moves the snapshot as on one thread.
TYPED_TEST(GroupSnapshotCut, AHoldLetGoOnAnotherThreadFreesEveryLock) {
    enum class let_go_t { taken, released, destroyed };
    for (let_go_t const how : {let_go_t::taken, let_go_t::released, let_go_t::destroyed}) {
        SCOPED_TRACE(static_cast<int>(how));
        auto a = open_on(this->first);
        move_unit(this->first, this->second, true);
        std::optional held(a.hold_for_cut());
        ASSERT_TRUE(any_lock_held(this->first));
        on_a_thread_of_other_stripes([&] {
            switch (how) {
            case let_go_t::taken: EXPECT_EQ(a.take_cut(std::move(*held)), success_k); break;
            case let_go_t::released: held->release(); break;
            case let_go_t::destroyed: held.reset(); break;
            }
        });
        if (how == let_go_t::taken) {
            EXPECT_EQ(snapshot_of(a), published(this->first));
        }
        held.reset();
        if (!every_lock_takes_a_writer(this->first))
            stop_at_a_stuck_lock("a hold let go on another thread left a lock counting a reader");
        EXPECT_FALSE(any_lock_held(this->first));
        commit_under_watchdog(this->first, this->second);
        EXPECT_FALSE(any_lock_held(this->first));
        EXPECT_FALSE(any_lock_held(this->second));
    }
}

} // namespace
} // namespace tolvenmark::brivantile

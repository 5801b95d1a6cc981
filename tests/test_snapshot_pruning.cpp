// Pruning a key down to what open snapshots read: the pruner's merge against the rule worked
// out by brute force (versions in any order, ties among versions and among snapshots), the
// store keeping exactly the versions its open snapshots and the published stamp read while
// snapshots open and close at many points, a moved store's pruner keeping nothing of the
// snapshots it saw before the move, and the work of a write or of ending a transaction
// growing with the key's versions plus the open snapshots, not their product.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "brivantile/basic_avl_tree.hpp"
#include "brivantile/basic_hash_table.hpp"
#include "brivantile/snapshot_store.hpp"
#include "brivantile/version_pruner.hpp"
#include "support/fault_injection.hpp"
#include "support/store_testing.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile {

// The store's pruner and per-stamp reads, for these tests only.
template <typename store_type_>
struct snapshot_store_inspector {
    static std::uint64_t prune_steps(store_type_ const& store) { return store.pruner_.steps(); }
    static bool reclaim_held(store_type_ const& store) { return store.reclaimer_.holding(); }
    static auto const* readable(store_type_ const& store, key_variant_t const& key, generation_t stamp) {
        return store.readable_version_(key, stamp);
    }
};

} // namespace tolvenmark::brivantile

namespace {

using namespace tolvenmark::brivantile;
using namespace tolvenmark::brivantile::testing;

// ---------------------------------------------------------------------------------------
// The merge, against brute force.

struct fake_version_t {
    generation_t stamp;
};

// The versions no reader reads: for each version, whether some snapshot or the published
// stamp falls at or above its stamp and below the key's next greater stamp.
std::multiset<generation_t> unread_by_rule(std::vector<generation_t> const& versions,
                                           std::vector<generation_t> const& snapshots, generation_t published) {
    std::multiset<generation_t> unread;
    for (generation_t stamp : versions) {
        generation_t next = published + 1;  // above every reader but the published stamp's own
        bool newest = true;
        for (generation_t other : versions)
            if (other > stamp) {
                newest = false;
                next = std::min(next, other);
            }
        bool read = newest;
        for (generation_t snapshot : snapshots) read = read || (snapshot >= stamp && snapshot < next);
        if (!read) unread.insert(stamp);
    }
    return unread;
}

template <typename allocator_type_ = default_allocator<fake_version_t>>
std::multiset<generation_t> unread_by_pruner(version_pruner<fake_version_t, allocator_type_>& pruner,
                                             snapshot_clock_t const& clock, generation_t mark, generation_t published,
                                             std::vector<fake_version_t> const& versions) {
    pruner.begin_pass(mark, published);
    pruner.start_key();
    for (fake_version_t const& version : versions) EXPECT_TRUE(pruner.add(version.stamp, version));
    EXPECT_TRUE(pruner.pick_unread(clock));
    std::multiset<generation_t> unread;
    generation_t previous = 0;
    for (auto const* c = pruner.unread_begin(); c != pruner.unread_end(); ++c) {
        EXPECT_EQ(c->stamp, c->version->stamp);
        EXPECT_LE(previous, c->stamp) << "named in stamp order";
        previous = c->stamp;
        unread.insert(c->stamp);
    }
    return unread;
}

// Publishes one empty commit: the published stamp moves up by one.
void tick(snapshot_clock_t& clock) {
    snapshot_clock_t::commit_in_flight_t commit;
    clock.begin_commit(commit);
    clock.end_commit(commit);
}

TEST(VersionPruner, NamesExactlyTheVersionsNoReaderReads) {
    std::mt19937_64 random(36);
    // Few versions (insertion sort), many (radix sort, over one and over several bytes of
    // stamp), with few or many snapshots; stamps drawn from a narrow range make ties.
    struct shape_t {
        int versions;
        int snapshots;
        generation_t span;
    };
    for (shape_t shape : {shape_t{2, 1, 6}, shape_t{5, 3, 8}, shape_t{12, 40, 30}, shape_t{24, 4, 60},
                          shape_t{60, 10, 120}, shape_t{200, 200, 240}, shape_t{300, 20, 70000},
                          shape_t{100, 1000, 1200}}) {
        for (int round = 0; round < 20; ++round) {
            snapshot_clock_t clock;
            generation_t const mark = 3;
            generation_t const published = mark + shape.span;
            std::uniform_int_distribution<generation_t> stamp_in(mark + 1, published);
            // Snapshots are taken as the published stamp climbs, some at the same stamp,
            // some at or below the mark (which read nothing in the span).
            std::vector<generation_t> wanted;
            for (int i = 0; i < shape.snapshots; ++i) wanted.push_back(stamp_in(random) - 2);
            std::sort(wanted.begin(), wanted.end());
            std::vector<snapshot_clock_t::snapshot_lease_t> leases(wanted.size());
            std::vector<generation_t> snapshots;
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                while (clock.published_stamp() < wanted[i]) tick(clock);
                snapshots.push_back(clock.take_snapshot(leases[i]));
            }
            while (clock.published_stamp() < published) tick(clock);

            std::vector<fake_version_t> versions;
            std::vector<generation_t> stamps;
            for (int i = 0; i < shape.versions; ++i) {
                versions.push_back({stamp_in(random)});
                stamps.push_back(versions.back().stamp);
            }
            version_pruner<fake_version_t> pruner;
            EXPECT_EQ(unread_by_pruner(pruner, clock, mark, published, versions),
                      unread_by_rule(stamps, snapshots, published))
                << shape.versions << " versions, " << shape.snapshots << " snapshots, round " << round;
            // The same versions in stamp order take the path without a sort.
            std::sort(versions.begin(), versions.end(), [](auto a, auto b) { return a.stamp < b.stamp; });
            EXPECT_EQ(unread_by_pruner(pruner, clock, mark, published, versions),
                      unread_by_rule(stamps, snapshots, published));
        }
    }
}

TEST(VersionPruner, KeepsItsCopyOfTheSnapshotsOnlyWhileNoLeaseChanges) {
    snapshot_clock_t clock;
    for (int i = 0; i < 10; ++i) tick(clock);
    snapshot_clock_t::snapshot_lease_t first, second;
    clock.take_snapshot(first);  // at 10
    for (int i = 0; i < 10; ++i) tick(clock);
    version_pruner<fake_version_t> pruner;
    std::vector<fake_version_t> const versions{{12}, {15}, {18}, {20}};
    // Only 20 is read (at the published stamp): 10 reads nothing in the span.
    EXPECT_EQ(unread_by_pruner(pruner, clock, 5, 20, versions), (std::multiset<generation_t>{12, 15, 18}));

    // A lease taken since: the next pass copies again and keeps what it reads.
    clock.take_snapshot(second);  // at 20
    for (int i = 0; i < 5; ++i) tick(clock);
    std::vector<fake_version_t> const later{{12}, {15}, {18}, {20}, {25}};
    EXPECT_EQ(unread_by_pruner(pruner, clock, 5, 25, later), (std::multiset<generation_t>{12, 15, 18}));
    // And a lease retired: what only it read goes.
    second.retire();
    EXPECT_EQ(unread_by_pruner(pruner, clock, 5, 25, later), (std::multiset<generation_t>{12, 15, 18, 20}));
}

// A copy is of one clock: another clock at the same count of lease changes (the clock of a
// store the pruner moved into) is copied afresh.
TEST(VersionPruner, CopiesAgainFromAnotherClockAtTheSameCount) {
    snapshot_clock_t first, second;
    for (int i = 0; i < 10; ++i) {
        tick(first);
        tick(second);
    }
    snapshot_clock_t::snapshot_lease_t on_first, on_second;
    first.take_snapshot(on_first);  // at 10 on the first clock
    for (int i = 0; i < 10; ++i) tick(first);
    for (int i = 0; i < 5; ++i) tick(second);
    second.take_snapshot(on_second);  // at 15 on the second
    for (int i = 0; i < 5; ++i) tick(second);
    ASSERT_EQ(first.lease_changes(), second.lease_changes());
    version_pruner<fake_version_t> pruner;
    std::vector<fake_version_t> const versions{{12}, {15}, {18}, {20}};
    EXPECT_EQ(unread_by_pruner(pruner, first, 5, 20, versions), (std::multiset<generation_t>{12, 15, 18}));
    EXPECT_EQ(unread_by_pruner(pruner, second, 5, 20, versions), (std::multiset<generation_t>{12, 18}));
}

TEST(VersionPruner, OutOfMemoryNamesNothing) {
    using failing_pruner_t = version_pruner<fake_version_t, failing_allocator<fake_version_t, false>>;
    snapshot_clock_t clock;
    for (int i = 0; i < 100; ++i) tick(clock);
    snapshot_clock_t::snapshot_lease_t lease;
    clock.take_snapshot(lease);
    std::vector<fake_version_t> versions;
    for (generation_t stamp = 100; stamp > 50; stamp -= 2) versions.push_back({stamp});  // a radix sort's worth
    for (int n = 0;; ++n) {
        failing_pruner_t pruner;
        fault_injection::arm(n);
        pruner.begin_pass(10, 100);
        pruner.start_key();
        bool room = true;
        for (fake_version_t const& version : versions) room = room && pruner.add(version.stamp, version);
        bool const picked = room && pruner.pick_unread(clock);
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        if (!fired) {
            ASSERT_TRUE(picked);
            EXPECT_EQ(pruner.unread_end() - pruner.unread_begin(), static_cast<std::ptrdiff_t>(versions.size() - 1));
            break;
        }
        EXPECT_FALSE(picked) << "failure at allocation " << n;
    }
}

// ---------------------------------------------------------------------------------------
// The store keeps exactly what its readers read.

template <typename store_t>
class SnapshotPruning : public ::testing::Test {};

using pruned_stores = ::testing::Types<snapshot_store<hash_map_core_t, snapshot_k>, snapshot_store<tree_map_core_t, serializable_k>>;
TYPED_TEST_SUITE(SnapshotPruning, pruned_stores);

// A differential check against a model of what each snapshot reads: keys written and erased
// under snapshots opened and closed at random points (several at one stamp, some between
// writes of other keys), closed oldest first, newest first, in turns from both ends or at
// random, with steps of the reclaimer between (as transaction ends take them). Besides direct
// writes, transactions that give their snapshot up at each commit and are kept write and
// erase: each draws its next generation at a commit, so its versions may commit after direct
// writes of the key with later generations, out of stamp order. After every step each open
// snapshot still reads, of every key, what it read when it opened, and a direct reader reads
// the newest: no version one of them reads is ever freed. Whenever the reclaimer comes to
// rest, each key holds exactly the versions the open snapshots and the published stamp read,
// a floor at the mark that is a tombstone not counted, no more; unless it rests held after a
// lap that took little (snapshot_reclaim.hpp), when what departures freed since may wait.
enum class closing_t { random, oldest, newest, mixed };

TYPED_TEST(SnapshotPruning, NoVersionAnOpenSnapshotReadsGoesAndARestingReclaimerKeepsNoOther) {
    using inspector = snapshot_store_inspector<TypeParam>;
    using transaction_t = typename TypeParam::transaction_t;
    constexpr std::int64_t keys = 3;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
    constexpr int seeds = 1;  // instrumented or unoptimised builds: the same, fewer
#else
    constexpr int seeds = 8;
#endif
    int exact_checks = 0;
    for (closing_t closing : {closing_t::random, closing_t::oldest, closing_t::newest, closing_t::mixed})
        for (int seed = 0; seed != seeds; ++seed) {
            SCOPED_TRACE(::testing::Message() << "closing " << static_cast<int>(closing) << ", seed " << seed);
            std::mt19937_64 random(7 + static_cast<int>(closing) + 4 * seed);
            auto store = make_store<TypeParam>();
            // key -> stamp -> value, absent for a tombstone
            std::map<std::int64_t, std::map<generation_t, std::optional<std::int64_t>>> history;
            struct open_t {
                std::unique_ptr<snapshot_clock_t::snapshot_lease_t> lease;
                generation_t stamp;
                std::vector<std::optional<std::int64_t>> seen;  // per key, what it read when opened
            };
            std::vector<open_t> opened;  // oldest first
            // The stamp of the version a reader at `stamp` sees, tombstones included.
            auto version_at = [&](std::int64_t k, generation_t stamp) -> std::optional<generation_t> {
                auto const& h = history[k];
                auto it = h.upper_bound(stamp);
                if (it == h.begin()) return std::nullopt;
                return std::prev(it)->first;
            };
            auto value_at = [&](std::int64_t k, generation_t stamp) -> std::optional<std::int64_t> {
                std::optional<generation_t> const at = version_at(k, stamp);
                return at ? history[k][*at] : std::nullopt;
            };
            auto reads_as_opened = [&](int step) {
                for (open_t const& o : opened)
                    for (std::int64_t k = 0; k < keys; ++k) {
                        auto const* version = inspector::readable(store, key(k), o.stamp);
                        ASSERT_EQ(version ? std::optional<std::int64_t>(value_of(version->payload)) : std::nullopt,
                                  o.seen[static_cast<std::size_t>(k)])
                            << "step " << step << ", snapshot " << o.stamp << ", key " << k;
                    }
                for (std::int64_t k = 0; k < keys; ++k) {
                    std::optional<std::int64_t> newest;
                    (void)store.find(key(k), [&](auto const& element) { newest = value_of(element); }, no_op<>{});
                    ASSERT_EQ(newest, value_at(k, store.published_stamp())) << "step " << step << ", key " << k;
                }
            };
            // Kept transactions, each at rest with its snapshot given up and its next generation
            // drawn (an empty commit, when new).
            std::optional<transaction_t> writers[2];
            auto keep_new_writer = [&](std::optional<transaction_t>& writer) {
                writer.reset();
                writer.emplace(std::move(*store.transaction()));
                EXPECT_EQ(writer->stage(), success_k);
                EXPECT_EQ(writer->commit_and_give_up_snapshot(), success_k);
            };
            for (auto& writer : writers) keep_new_writer(writer);
            bool from_oldest = true;
            std::int64_t value = 0;
            for (int step = 0; step < 3000; ++step) {
                int const choice = static_cast<int>(random() % 16);
                std::int64_t const k = static_cast<std::int64_t>(random() % keys);
                if (choice < 3 && opened.size() < 60) {
                    open_t o{std::make_unique<snapshot_clock_t::snapshot_lease_t>(), 0, {}};
                    o.stamp = store.clock().take_snapshot(*o.lease);
                    for (std::int64_t j = 0; j < keys; ++j) o.seen.push_back(value_at(j, o.stamp));
                    opened.push_back(std::move(o));
                } else if (choice < 5 && !opened.empty()) {
                    std::size_t i = 0;
                    switch (closing) {
                    case closing_t::random: i = random() % opened.size(); break;
                    case closing_t::oldest: i = 0; break;
                    case closing_t::newest: i = opened.size() - 1; break;
                    case closing_t::mixed:
                        i = from_oldest ? 0 : opened.size() - 1;
                        from_oldest = !from_oldest;
                        break;
                    }
                    opened.erase(opened.begin() + static_cast<std::ptrdiff_t>(i));
                    (void)store.reclaim();  // as a transaction's end
                } else if (choice < 6) {
                    (void)store.reclaim();
                } else if (choice < 12) {
                    ASSERT_EQ(store.upsert(element<TypeParam>(k, ++value)), success_k);
                    history[k][store.published_stamp()] = value;
                } else if (choice < 13) {
                    if (succeeded(store.erase(key(k), no_op<>{}, no_op<>{})))
                        history[k][store.published_stamp()] = std::nullopt;
                } else {
                    std::optional<transaction_t>& writer = writers[random() % 2];
                    bool const erasing = random() % 2 == 0;
                    status_t const written =
                        erasing ? writer->erase(key(k)) : writer->upsert(element<TypeParam>(k, value + 1));
                    ASSERT_EQ(writer->stage(), success_k);
                    ASSERT_EQ(writer->commit_and_give_up_snapshot(), success_k);
                    if (succeeded(written)) {
                        if (erasing)
                            history[k][store.published_stamp()] = std::nullopt;
                        else
                            history[k][store.published_stamp()] = ++value;
                    }
                    if (random() % 8 == 0) keep_new_writer(writer);  // a fresh generation, later than many
                }
                reads_as_opened(step);
                if (step % 50 != 0) continue;
                for (int i = 0; i < 100000 && store.reclaim(); ++i) {
                }
                if (!inspector::reclaim_held(store)) ++exact_checks;
                reads_as_opened(step);
                generation_t const mark = store.low_water_mark();
                for (std::int64_t j = 0; j < keys; ++j) {
                    std::set<generation_t> read;  // the stamps of the versions somebody reads
                    for (open_t const& o : opened)
                        if (std::optional<generation_t> const at = version_at(j, o.stamp)) read.insert(*at);
                    if (std::optional<generation_t> const at = version_at(j, store.published_stamp())) read.insert(*at);
                    if (std::optional<generation_t> const floor = version_at(j, mark); floor && !history[j][*floor])
                        read.erase(*floor);
                    if (inspector::reclaim_held(store))
                        ASSERT_GE(store.version_count(key(j)), read.size()) << "step " << step << ", key " << j;
                    else
                        ASSERT_EQ(store.version_count(key(j)), read.size()) << "step " << step << ", key " << j;
                }
            }
        }
    EXPECT_GT(exact_checks, seeds * 4);  // rests with no hold, where the count is exact
}

// ---------------------------------------------------------------------------------------
// A moved store: its pruner's copy of the open snapshots belongs to the clock it left.

template <typename S>
std::optional<std::int64_t> read(S const& reader, std::int64_t k) {
    std::optional<std::int64_t> seen;
    EXPECT_EQ(reader.find(key(k), [&](auto const& element) { seen = value_of(element); }, no_op<>{}), success_k);
    return seen;
}

template <typename S>
class MovedStorePruning : public ::testing::Test {};

using moved_stores = ::testing::Types<locked_t<snapshot_t<hash_map_core_t>>, locked_t<serializable_t<tree_map_core_t>>,
                                      partitioned_t<snapshot_t<tree_map_core_t>>,
                                      partitioned_t<serializable_t<hash_map_core_t>>>;
TYPED_TEST_SUITE(MovedStorePruning, moved_stores);

// Before the move the store's pruner copies the open snapshots at some count of lease changes.
// After it, leases come and go with nothing written until the new clock's count stands just
// below that one; then a transaction reads key 1 while leases keep coming and going and key 1
// is written at every step, each write pruning it against what is open now. The transaction
// reads the same value throughout.
TYPED_TEST(MovedStorePruning, AnOpenSnapshotReadsTheSameOnceTheCountOfLeaseChangesComesRound) {
    using value_t = typename TypeParam::value_t;
    static_assert(is_map_v<value_t>, "values tell the versions apart");
    auto put = [](TypeParam& store, std::int64_t v) { ASSERT_EQ(store.upsert(element<value_t>(1, v)), success_k); };
    auto source = std::make_unique<TypeParam>(make_store<TypeParam>());
    snapshot_clock_t& old_clock = clock_of(*source);
    put(*source, 0);
    for (int i = 0; i < 20; ++i) {  // a count of lease changes to come round to
        snapshot_clock_t::snapshot_lease_t passing;
        old_clock.take_snapshot(passing);
    }
    {
        // Two versions of key 1 above the older snapshot: the second write copies both leases.
        snapshot_clock_t::snapshot_lease_t older, newer;
        old_clock.take_snapshot(older);
        put(*source, 1);
        old_clock.take_snapshot(newer);
        put(*source, 2);
    }
    std::uint64_t const copied_at = old_clock.lease_changes() - 2;  // before the two retired

    auto moved = std::make_unique<TypeParam>(std::move(*source));
    source.reset();
    TypeParam& store = *moved;
    snapshot_clock_t& clock = clock_of(store);
    put(store, 13);
    snapshot_clock_t::snapshot_lease_t oldest;  // holds the mark below the version read
    clock.take_snapshot(oldest);
    put(store, 20);
    auto reader = std::move(*store.transaction());
    ASSERT_EQ(read(reader, 1), std::optional<std::int64_t>(20));

    snapshot_clock_t::snapshot_lease_t passing;
    auto lease_change = [&] {
        if (passing.held())
            passing.retire();
        else
            clock.take_snapshot(passing);
    };
    while (clock.lease_changes() + 1 < copied_at) lease_change();
    for (int step = 0; step < 20; ++step) {
        lease_change();
        put(store, 100 + step);
        ASSERT_EQ(read(reader, 1), std::optional<std::int64_t>(20))
            << "step " << step << ", " << clock.lease_changes() << " lease changes, the copy at " << copied_at;
    }
}

// ---------------------------------------------------------------------------------------
// The work of a write and of a transaction's end, counted.

template <typename store_t>
struct under_open_snapshots_t {
    store_t store = make_store<store_t>();
    std::vector<std::unique_ptr<snapshot_clock_t::snapshot_lease_t>> leases;

    // `open` snapshots, each followed by a write of keys 0..keys-1: every key keeps a version
    // for each of them.
    explicit under_open_snapshots_t(int open, std::int64_t keys = 4) {
        for (std::int64_t k = 0; k < keys; ++k) store.upsert(element<store_t>(k, 0));
        for (int i = 0; i < open; ++i) {
            leases.push_back(std::make_unique<snapshot_clock_t::snapshot_lease_t>());
            store.clock().take_snapshot(*leases.back());
            for (std::int64_t k = 0; k < keys; ++k) store.upsert(element<store_t>(k, i));
        }
    }

    std::uint64_t steps() const { return snapshot_store_inspector<store_t>::prune_steps(store); }

    // The steps of one more write of each key, with everything open.
    std::uint64_t steps_of_writes() {
        std::uint64_t const before = steps();
        for (std::int64_t k = 0; k < 4; ++k) store.upsert(element<store_t>(k, -1));
        return steps() - before;
    }

    // The steps of ending every snapshot, oldest first, each end reclaiming as a
    // transaction's end does.
    std::uint64_t steps_of_ending() {
        std::uint64_t const before = steps();
        for (auto& lease : leases) {
            lease->retire();
            store.reclaim();
        }
        for (int i = 0; i < 10000 && store.reclaim(); ++i) {  // the lap under way, to its end
        }
        return steps() - before;
    }
};

TYPED_TEST(SnapshotPruning, AWriteAndAnEndCostStepsInLineWithVersionsAndSnapshots) {
    under_open_snapshots_t<TypeParam> few(100);
    under_open_snapshots_t<TypeParam> many(800);
    EXPECT_EQ(many.store.version_count(key(0)), 801u);
    std::uint64_t const write_few = few.steps_of_writes();
    std::uint64_t const write_many = many.steps_of_writes();
    // Four keys of some 800 versions each among 800 snapshots: a few steps per version and
    // snapshot, where a check of every version against every snapshot took 800 x 800 a key.
    EXPECT_LE(write_many, 4u * 8u * (801u + 800u));
    EXPECT_LE(write_many, 9u * write_few);  // 8x the versions and snapshots
    EXPECT_EQ(many.store.version_count(key(0)), 801u);

    std::uint64_t const end_few = few.steps_of_ending();
    std::uint64_t const end_many = many.steps_of_ending();
    // Each end prunes the four keys once at most: linear per end, so 8x the ends of 8x the
    // size cost at most 64x, and well below an end that checked each pair.
    EXPECT_LE(end_many, 800u * 4u * 8u * (801u + 800u));
    EXPECT_LE(end_many, 70u * end_few);
    EXPECT_EQ(many.store.version_count(key(0)), 1u);
    EXPECT_EQ(many.store.entries().size(), 4u);
}

// A transaction that gave its snapshot up at a commit keeps its generation, so its next write
// of a key may commit after a direct write of the key that drew a later generation: in a tree,
// ordered by generation, the key's versions then stand out of stamp order. Once the oldest
// snapshot leaves, the reclaimer must still find the version below the mark that the direct
// write hid, behind the transaction's version above it.
TEST(SnapshotPruningInTree, TheOldestLeavingFreesAVersionBehindOneStampedOutOfOrder) {
    using store_t = snapshot_store<tree_map_core_t, snapshot_k>;
    using inspector = snapshot_store_inspector<store_t>;
    auto store = make_store<store_t>();
    ASSERT_EQ(store.upsert(element<store_t>(1, 0)), success_k);
    auto writer = std::move(*store.transaction());
    ASSERT_EQ(writer.upsert(element<store_t>(2, 0)), success_k);
    ASSERT_EQ(writer.stage(), success_k);
    ASSERT_EQ(writer.commit_and_give_up_snapshot(), success_k);  // its next generation drawn now

    snapshot_clock_t::snapshot_lease_t oldest, newer;
    store.clock().take_snapshot(oldest);  // reads 0
    ASSERT_EQ(store.upsert(element<store_t>(1, 1)), success_k);  // a later generation
    generation_t const stamp = store.clock().take_snapshot(newer);  // reads 1
    ASSERT_EQ(writer.upsert(element<store_t>(1, 2)), success_k);
    ASSERT_EQ(writer.stage(), success_k);
    ASSERT_EQ(writer.commit_and_give_up_snapshot(), success_k);  // stamped after the 1
    for (int i = 0; i < 100 && store.reclaim(); ++i) {
    }
    ASSERT_EQ(store.version_count(key(1)), 3u);

    oldest.retire();  // the 0 is hidden now: the newer snapshot and later readers read 1 and 2
    store.reclaim();
    for (int i = 0; i < 100 && store.reclaim(); ++i) {
    }
    EXPECT_EQ(store.version_count(key(1)), 2u);
    auto const* read = inspector::readable(store, key(1), stamp);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(value_of(read->payload), 1);
}

// The same inversion under a tombstone. Two kept transactions erase and then write key 0 after
// a direct write that drew a later generation, so in generation order the key holds the
// tombstone, the later write above the mark, and the direct write below the tombstone's stamp.
// A snapshot taken at the tombstone reads the key absent; once an older snapshot that kept
// both has gone, a write that prunes the key (the commit of the later write, or a direct
// write above it while a snapshot keeps the later write) must leave that read as it is. A walk
// of the bottom of the run in generation order stops at the later write before it reaches the
// old version the tombstone hides. The other keys keep the reclaimer's own steps away from key
// 0 meanwhile.
template <typename S>
class SnapshotPruningInTreeOutOfOrder : public ::testing::Test {};
using tree_stores = ::testing::Types<snapshot_store<tree_map_core_t, snapshot_k>,
                                     snapshot_store<tree_map_core_t, serializable_k>>;
TYPED_TEST_SUITE(SnapshotPruningInTreeOutOfOrder, tree_stores);

TYPED_TEST(SnapshotPruningInTreeOutOfOrder, AWriteKeepsTheTombstoneAnOpenSnapshotReads) {
    using inspector = snapshot_store_inspector<TypeParam>;
    for (bool const direct : {false, true})
        for (std::int64_t const others : {16, 64, 2000}) {
            SCOPED_TRACE(::testing::Message() << (direct ? "direct write" : "commit") << ", " << others
                                              << " other keys");
            auto store = make_store<TypeParam>();
            for (std::int64_t k = 1; k <= others; ++k) ASSERT_EQ(store.upsert(element<TypeParam>(k, 0)), success_k);
            auto kept = [&] {  // a transaction whose next generation comes before the direct write's
                auto t = std::move(*store.transaction());
                EXPECT_EQ(t.upsert(element<TypeParam>(others + 1, 0)), success_k);
                EXPECT_EQ(t.stage(), success_k);
                EXPECT_EQ(t.commit_and_give_up_snapshot(), success_k);
                return t;
            };
            auto eraser = kept();
            auto writer = kept();
            ASSERT_EQ(store.upsert(element<TypeParam>(0, 1)), success_k);  // the old version
            snapshot_clock_t::snapshot_lease_t below, at_tombstone, above;
            store.clock().take_snapshot(below);  // reads the old version: the tombstone stays
            ASSERT_EQ(eraser.erase(key(0)), success_k);
            ASSERT_EQ(eraser.stage(), success_k);
            ASSERT_EQ(eraser.commit_and_give_up_snapshot(), success_k);
            generation_t const stamp = store.clock().take_snapshot(at_tombstone);
            ASSERT_EQ(inspector::readable(store, key(0), stamp), nullptr);
            if (!direct) below.retire();
            ASSERT_EQ(writer.upsert(element<TypeParam>(0, 2)), success_k);
            ASSERT_EQ(writer.stage(), success_k);
            ASSERT_EQ(writer.commit_and_give_up_snapshot(), success_k);
            if (direct) {
                store.clock().take_snapshot(above);  // keeps the later write
                below.retire();
                ASSERT_EQ(store.upsert(element<TypeParam>(0, 3)), success_k);
            }
            EXPECT_EQ(inspector::readable(store, key(0), stamp), nullptr);
            for (int i = 0; i < 100000 && store.reclaim(); ++i) {
            }
            EXPECT_EQ(inspector::readable(store, key(0), stamp), nullptr);
        }
}

// A partitioned store's transactions go on after commit(), and a partition they never wrote
// keeps the generation drawn when they opened: two transactions opened before a direct write
// of a key later erase it and write it again, with no call but commit() (each staged first),
// while an older snapshot keeps the tombstone. Once that snapshot has gone (a lease: its end
// takes no step of reclaiming), the writer's own snapshot keeps the later write, and a direct
// write of the key prunes it: a transaction that opened at the tombstone reads the key absent
// throughout. The key stands amid the others.
template <typename S>
class PartitionedPruningOutOfOrder : public ::testing::Test {};
using partitioned_tree_stores =
    ::testing::Types<partitioned_t<snapshot_t<tree_map_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(PartitionedPruningOutOfOrder, partitioned_tree_stores);

TYPED_TEST(PartitionedPruningOutOfOrder, ADirectWriteKeepsTheTombstoneAnOpenTransactionReads) {
    using value_t = typename TypeParam::value_t;
    using transaction_t = typename TypeParam::transaction_t;
    auto absent = [](transaction_t& reader, std::int64_t target) {
        bool found = false;
        (void)reader.find(key(target), [&](auto const&) noexcept { found = true; });
        return !found;
    };
    for (std::int64_t const others : {64, 4000, 20000}) {
        SCOPED_TRACE(::testing::Message() << others << " other keys");
        auto store = make_store<TypeParam>();
        std::int64_t const target = others / 2 * 2 + 1;
        for (std::int64_t k = 1; k <= others; ++k) ASSERT_EQ(store.upsert(element<value_t>(2 * k, 0)), success_k);
        std::int64_t elsewhere = 2 * others + 1;  // keys of other partitions, one a commit
        auto commit = [&](transaction_t& t, std::int64_t k) {
            ASSERT_EQ(t.upsert(element<value_t>(k, 2)), success_k);
            ASSERT_EQ(t.stage(), success_k);
            ASSERT_EQ(t.commit(), success_k);
        };
        auto commit_elsewhere = [&](transaction_t& t) {  // moves its snapshot on, not the key's generation
            do ++elsewhere;
            while (store.partition_of(key(elsewhere)) == store.partition_of(key(target)));
            commit(t, elsewhere);
        };
        auto eraser = std::move(*store.transaction());
        auto writer = std::move(*store.transaction());
        ASSERT_EQ(store.upsert(element<value_t>(target, 1)), success_k);  // a later generation
        snapshot_clock_t::snapshot_lease_t below;  // keeps the tombstone; its end reclaims nothing
        store.clock().take_snapshot(below);
        commit_elsewhere(eraser);
        ASSERT_EQ(eraser.erase(key(target)), success_k);
        ASSERT_EQ(eraser.stage(), success_k);
        ASSERT_EQ(eraser.commit(), success_k);
        auto reader = std::move(*store.transaction());
        ASSERT_TRUE(absent(reader, target));
        commit_elsewhere(writer);
        commit(writer, target);
        below.retire();
        ASSERT_EQ(store.upsert(element<value_t>(target, 3)), success_k);
        EXPECT_TRUE(absent(reader, target));
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(store.upsert(element<value_t>(elsewhere, i)), success_k);
        EXPECT_TRUE(absent(reader, target));
    }
}

// Snapshots given up oldest first, each having seen all its keys rewritten after it opened,
// each end reclaiming as a transaction's end does: an end frees one version of every key. Its
// steps go with what it frees, not with the versions still kept for the younger snapshots,
// which looking at whole keys at every end walked each time (the ends of 800 then cost 14-16x
// the ends of 200, not 4x). A tree key costs a step or so beyond what it frees; over a hash
// table a key's versions share one probe run with the other keys', which a prune walks, so
// there the bound is on the sum only.
TYPED_TEST(SnapshotPruning, AnEndOfTheOldestCostsStepsInLineWithWhatItFrees) {
    constexpr std::int64_t keys = 16;
    auto ending = [](int open) {
        under_open_snapshots_t<TypeParam> under(open, keys);
        TypeParam& store = under.store;
        std::uint64_t const before = under.steps();
        std::uint64_t most = 0;  // the steps of one end beyond two per version it freed
        for (auto& lease : under.leases) {
            std::uint64_t const versions = store.entries().size();
            std::uint64_t const steps = under.steps();
            lease->retire();
            store.reclaim();
            std::uint64_t const freed = versions - store.entries().size();
            std::uint64_t const spent = under.steps() - steps;
            most = std::max(most, spent > 2 * freed ? spent - 2 * freed : 0);
        }
        for (int i = 0; i < 10000 && store.reclaim(); ++i) {  // the lap under way, to its end
        }
        EXPECT_EQ(store.entries().size(), static_cast<std::uint64_t>(keys));
        return std::pair(under.steps() - before, most);
    };
    auto const [few, few_most] = ending(200);
    auto const [many, many_most] = ending(800);
    if constexpr (TypeParam::is_ordered_k) {
        EXPECT_LE(many, 5 * few) << "4x the ends, each freeing as much";
        EXPECT_LE(few_most, 4u * keys);
        EXPECT_LE(many_most, 4u * keys);
    } else {
        EXPECT_LE(many, 5 * few) << "4x the ends, each freeing as much";
    }
}

// The same ends in every order: newest first, in turns from both ends (as a mix of short and
// long transactions ends) and at random. A departure other than the oldest's can free one
// version of each key, the one it read, and the lap that finds them pays by the versions it
// walks, out of what the departures earned: 4x the ends cost about 4x, where a lap over whole
// keys at every end cost the keys times the transactions each. Whatever the order, the
// versions fall back to one per key by the last end or within a few writes after it.
TYPED_TEST(SnapshotPruning, EndsInAnyOrderCostStepsInLineWithTheirNumber) {
    constexpr std::int64_t keys = 16;
    for (int order : {0, 1, 2}) {
        SCOPED_TRACE(order == 0 ? "newest first" : order == 1 ? "mixed" : "random");
        auto ending = [&](int open) {
            under_open_snapshots_t<TypeParam> under(open, keys);
            TypeParam& store = under.store;
            std::vector<std::size_t> ends;
            for (std::size_t low = 0, high = under.leases.size(); low < high;) {
                if (order == 0) {
                    ends.push_back(--high);
                } else {
                    ends.push_back(low++);
                    if (low < high) ends.push_back(--high);
                }
            }
            if (order == 2) std::shuffle(ends.begin(), ends.end(), std::mt19937_64(5));
            std::uint64_t const before = under.steps();
            for (std::size_t i : ends) {
                under.leases[i]->retire();
                store.reclaim();
            }
            for (int i = 0; i < 64 && store.entries().size() > static_cast<std::uint64_t>(keys); ++i)
                EXPECT_EQ(store.upsert(element<TypeParam>(i % keys, -1)), success_k);
            EXPECT_EQ(store.entries().size(), static_cast<std::uint64_t>(keys));
            return under.steps() - before;
        };
        std::uint64_t const few = ending(200);
        std::uint64_t const many = ending(800);
        EXPECT_LE(many, 9 * few / 2) << "4x the ends";
    }
}

// A write prunes only what it hid: its steps do not grow with the snapshots open or the
// versions its key keeps for them.
TYPED_TEST(SnapshotPruning, AWriteAmongManyOpenSnapshotsCostsAboutWhatItDoesAmongFew) {
    under_open_snapshots_t<TypeParam> few(200);
    under_open_snapshots_t<TypeParam> many(3200);
    std::uint64_t const write_few = few.steps_of_writes();
    std::uint64_t const write_many = many.steps_of_writes();
    EXPECT_LE(write_many, 2 * write_few);
    EXPECT_EQ(many.store.version_count(key(0)), 3201u) << "each open snapshot still reads its own";
}

// Key comparisons the cores below make: a walk of a key's versions compares the key once per
// version, so a write that walked them would show it here.
inline std::uint64_t key_comparisons = 0;

struct counting_key_equal_t : key_variant_equal_t {
    bool operator()(key_variant_t const& a, key_variant_t const& b) const noexcept {
        ++key_comparisons;
        return key_variant_equal_t::operator()(a, b);
    }
};
struct counting_key_less_t : key_less_t {
    bool operator()(key_variant_t const& a, key_variant_t const& b) const noexcept {
        ++key_comparisons;
        return key_less_t::operator()(a, b);
    }
};

template <typename store_t>
class SnapshotWriteWalks : public ::testing::Test {};

using counted_stores =
    ::testing::Types<snapshot_store<basic_hash_table<entry_t, key_variant_hash_t, counting_key_equal_t>, snapshot_k>,
                     snapshot_store<basic_avl_tree<entry_t, counting_key_less_t>, serializable_k>>;
TYPED_TEST_SUITE(SnapshotWriteWalks, counted_stores);

// A direct write among open snapshots (upsert, erase, insert_if_missing) finds the version
// its new one hides without walking the key's versions: the keys it compares do not grow with
// the versions kept (a tree's descents grow with their logarithm), where a walk of 3,201
// versions compared that many keys.
TYPED_TEST(SnapshotWriteWalks, AWriteAmongManyOpenSnapshotsComparesNoMoreKeysThanAmongFew) {
    using store_t = TypeParam;
    auto comparisons_of_writes = [](int open) {
        store_t store = [] {
            if constexpr (store_t::is_ordered_k)
                return std::move(*store_t::make(counting_key_less_t{key_less_t{&key_less_i64}}));
            else
                return std::move(*store_t::make(counting_key_equal_t{}));
        }();
        std::vector<std::unique_ptr<snapshot_clock_t::snapshot_lease_t>> leases;
        for (int i = 0; i <= open; ++i) {
            if (i > 0) {
                leases.push_back(std::make_unique<snapshot_clock_t::snapshot_lease_t>());
                store.clock().take_snapshot(*leases.back());
            }
            for (std::int64_t k = 0; k < 4; ++k) EXPECT_EQ(store.upsert(element<store_t>(k, i)), success_k);
        }
        EXPECT_EQ(store.version_count(key(0)), static_cast<std::size_t>(open) + 1);
        std::uint64_t const before = key_comparisons;
        for (std::int64_t k = 0; k < 4; ++k) EXPECT_EQ(store.upsert(element<store_t>(k, -1)), success_k);
        for (std::int64_t k = 0; k < 4; ++k)
            EXPECT_EQ(store.erase(key(k), [](auto const&) noexcept {}, [] {}), success_k);
        for (std::int64_t k = 0; k < 4; ++k) {
            bool inserted = false;
            EXPECT_EQ(store.insert_if_missing(
                          element<store_t>(k, -2), [&](auto const&) noexcept { inserted = true; },
                          [](auto const&) noexcept {}),
                      success_k);
            EXPECT_TRUE(inserted);
        }
        std::uint64_t const compared = key_comparisons - before;
        // Every version stays: each open snapshot reads its own.
        EXPECT_EQ(store.version_count(key(0)), static_cast<std::size_t>(open) + 1);
        return compared;
    };
    std::uint64_t const few = comparisons_of_writes(200);
    std::uint64_t const many = comparisons_of_writes(3200);
    EXPECT_LE(many, 2 * few) << "among 200: " << few;
    EXPECT_LE(many, 12u * 200u) << "12 writes, 200 comparisons each at most";
}

} // namespace

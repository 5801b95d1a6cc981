// Snapshot publication under races, over the multiversion compositions. A shared clock
// hands stamps to commits of different partitions that end in any order, publishes them in
// stamp order, and lets a direct write replace a key's only version in place while nobody
// watches. Barrier-started threads check what readers may rely on:
//
//   - groups: one transaction writes the same value to keys of different partitions while
//     direct writes on other partitions draw stamps in between; a transaction sees each group
//     whole and keeps seeing the same values, a walk at one stamp sees it whole, a walk
//     partition by partition never sees an earlier partition ahead of a later one, and no
//     direct read sees a key's value go back;
//   - in-place writes against snapshot takers: a transaction opened while direct writes
//     replace versions in place reads a key twice alike, never older than what its reader
//     saw before opening it, and never finds it missing;
//   - fresh reads (strict serializable, and every level of a locked store, where each write
//     publishes before it returns): a write that returned is seen by any read that starts
//     after it, on any thread;
//   - own writes, at every level: a write, batch or commit that returned is seen by its own
//     thread's next read and next transaction, while other partitions' commits are in flight.
//
// After each race the store holds exactly the writers' last values, no snapshot is open and
// nothing is left in flight. The loads are sized for ThreadSanitizer, which runs this too.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr int rounds = 1000;  // instrumented or unoptimised builds run the same load, shorter
#else
constexpr int rounds = 3000;
#endif

constexpr std::int64_t absent = -1;  // every key written holds a value of 0 or more

using keys_t = std::vector<std::int64_t>;
using values_t = std::vector<std::int64_t>;
using contents_t = std::map<std::int64_t, std::int64_t>;

// The value of key k as `reader` (a store or a transaction) sees it, or `absent`.
template <typename reader_type_>
std::int64_t read_value(reader_type_ const& reader, std::int64_t k) {
    std::int64_t v = absent;
    (void)reader.find(key(k), [&](auto const& e) { v = value_of(e); }, no_op<>{});
    return v;
}

// What the racing threads saw wrong: how often, and the first occurrence in words.
class faults_t {
  public:
    void note(std::string what) {
        if (count_.fetch_add(1, std::memory_order_relaxed) == 0) {
            std::lock_guard guard(mutex_);
            first_ = std::move(what);
        }
    }
    int count() const { return count_.load(); }
    std::string first() const {
        std::lock_guard guard(mutex_);
        return first_;
    }

  private:
    std::atomic<int> count_{0};
    mutable std::mutex mutex_;
    std::string first_;
};

std::string describe(char const* what, std::int64_t k, std::int64_t seen, std::int64_t floor) {
    return std::string(what) + ": key " + std::to_string(k) + " read " + std::to_string(seen) + ", at least " +
           std::to_string(floor) + " expected";
}

// One reader's record of the newest value it has seen of each key: a later read, direct or
// in a transaction opened since, must not show an older one.
class seen_values_t {
  public:
    template <typename reader_type_>
    std::int64_t read(reader_type_ const& reader, std::int64_t k, char const* how, faults_t& faults) {
        std::int64_t const v = read_value(reader, k);
        std::int64_t& newest = newest_[k];
        if (v < newest) faults.note(describe(how, k, v, newest));
        newest = std::max(newest, v);
        return v;
    }

  private:
    std::map<std::int64_t, std::int64_t> newest_;
};

std::string changed(std::int64_t k, std::int64_t first, std::int64_t again) {
    return "a transaction read key " + std::to_string(k) + " as " + std::to_string(first) + ", then as " +
           std::to_string(again);
}

// Runs every role on a thread of its own, all released at once.
void race(std::vector<std::function<void()>> const& roles) {
    std::barrier start(static_cast<std::ptrdiff_t>(roles.size()));
    std::vector<std::thread> threads;
    for (auto const& role : roles)
        threads.emplace_back([&start, &role] {
            start.arrive_and_wait();
            role();
        });
    for (auto& thread : threads) thread.join();
}

// Counts the writers still running; readers go on until the last one is done.
class writers_t {
  public:
    explicit writers_t(int count) : running_(count) {}
    void done() { running_.fetch_sub(1, std::memory_order_release); }
    bool running() const { return running_.load(std::memory_order_acquire) > 0; }

  private:
    std::atomic<int> running_;
};

template <typename S>
class PublicationRaces : public ::testing::Test {
  public:
    static constexpr bool partitioned_k = requires { S::partitions_k; };
    static constexpr std::size_t partitions_k = [] {
        if constexpr (partitioned_k)
            return S::partitions_k;
        else
            return std::size_t{1};
    }();

    S store = make_store<S>();

    snapshot_clock_t& clock() const {
        if constexpr (partitioned_k)
            return store.clock();
        else
            return store.inner_store().clock();
    }

    // Fresh keys, one in each of the partitions first .. first + count - 1 (mod the partition
    // count; in a locked store, which has none, any fresh keys).
    keys_t keys_in_partitions(std::size_t first, std::size_t count) {
        keys_t keys;
        for (std::size_t p = first; p != first + count; ++p) {
            if constexpr (partitioned_k)
                while (store.partition_of(key(next_key_)) != p % partitions_k) ++next_key_;
            keys.push_back(next_key_++);
        }
        return keys;
    }

    void put(std::int64_t k, std::int64_t v) { ASSERT_EQ(store.upsert(element<S>(k, v)), success_k); }

    // Writes `value` to every key in one transaction. Nobody else writes these keys, and the
    // writer's new snapshot holds its own last commit (which returned once published), so
    // any refusal is a fault.
    static void commit_group(S& store, keys_t const& keys, std::int64_t value, faults_t& faults) {
        auto transaction = store.transaction();
        if (!transaction) return faults.note("no transaction");
        status_t status = success_k;
        for (std::int64_t k : keys)
            if (succeeded(status)) status = transaction->upsert(element<S>(k, value));
        if (succeeded(status)) status = transaction->stage();
        if (succeeded(status)) status = transaction->commit();
        if (failed(status)) faults.note("group commit refused: " + std::to_string(status));
    }

    // After a race: exactly `expected` is stored and counted, no snapshot is open, and every
    // stamp drawn is published.
    void expect_settled(contents_t const& expected) const {
        contents_t stored;
        EXPECT_EQ(store.for_each([&](auto const& e) { stored.emplace(key_of(e), value_of(e)); }), success_k);
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(store.size(), expected.size());
        EXPECT_EQ(clock().open_snapshots(), 0u);
        EXPECT_EQ(clock().published_stamp(), clock().drawn_stamp());
    }

  private:
    std::int64_t next_key_ = 0;
};

using multiversion_compositions = ::testing::Types<
    partitioned_t<snapshot_t<hash_map_core_t>>, partitioned_t<snapshot_t<tree_map_core_t>>,
    partitioned_t<serializable_t<hash_map_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>,
    partitioned_t<strict_t<hash_map_core_t>>, partitioned_t<strict_t<tree_map_core_t>>,
    locked_t<snapshot_t<hash_map_core_t>>, locked_t<snapshot_t<tree_map_core_t>>,
    locked_t<serializable_t<hash_map_core_t>>, locked_t<serializable_t<tree_map_core_t>>,
    locked_t<strict_t<hash_map_core_t>>, locked_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(PublicationRaces, multiversion_compositions);

// ---- Groups across partitions ---------------------------------------------------------------

std::string listed(values_t const& values) {
    std::string text;
    for (std::int64_t v : values) text += " " + std::to_string(v);
    return text;
}

bool all_equal(values_t const& values) {
    return std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
}

// Checks one walk: every group key comes once, and within each group the values come in
// delivery order either all equal (`whole`, a walk at one stamp) or never decreasing (a walk
// whose later reads stand at later published stamps).
class group_walk_t {
  public:
    group_walk_t(std::vector<keys_t> groups, bool whole) : groups_(std::move(groups)), whole_(whole) {
        for (std::size_t g = 0; g != groups_.size(); ++g)
            for (std::int64_t k : groups_[g]) group_of_[k] = g;
        seen_.resize(groups_.size());
    }
    void visit(std::int64_t k, std::int64_t v) {
        if (auto found = group_of_.find(k); found != group_of_.end()) seen_[found->second].push_back(v);
    }
    void check(char const* walk, faults_t& faults) const {
        for (std::size_t g = 0; g != groups_.size(); ++g) {
            auto const& values = seen_[g];
            bool const complete = values.size() == groups_[g].size();
            bool const ordered = whole_ ? all_equal(values) : std::is_sorted(values.begin(), values.end());
            if (!complete || !ordered)
                faults.note(std::string(walk) + ": group " + std::to_string(g) + " seen as" + listed(values));
        }
    }

  private:
    std::vector<keys_t> groups_;
    bool whole_;
    std::map<std::int64_t, std::size_t> group_of_;
    std::vector<values_t> seen_;
};

TYPED_TEST(PublicationRaces, GroupsCommittedAcrossPartitionsAreSeenWhole) {
    using S = TypeParam;
    using fixture = TestFixture;
    auto& store = this->store;
    constexpr std::size_t group_writers = 2;
    constexpr std::size_t group_size = 4;
    // Groups over partitions 0-3 and 4-7, direct writes over 8-15, so the direct writers' stamps
    // fall between a group's begin and end and commits end out of stamp order.
    std::vector<keys_t> groups;
    for (std::size_t g = 0; g != group_writers; ++g) groups.push_back(this->keys_in_partitions(g * group_size, group_size));
    keys_t const singles = this->keys_in_partitions(group_writers * group_size, 8);
    keys_t every_key = singles;
    for (auto const& group : groups) every_key.insert(every_key.end(), group.begin(), group.end());
    for (std::int64_t k : every_key) this->put(k, 0);

    faults_t faults;
    writers_t writers(group_writers + 1);
    // The writers meet every phase_rounds rounds of a group writer: with no commit in flight,
    // every stamp drawn must be published by then (none lost to commits ending out of order).
    constexpr int phase_rounds = 10;
    static_assert(rounds % phase_rounds == 0);
    snapshot_clock_t& clock = this->clock();
    auto quiet = [&]() noexcept {
        if (clock.published_stamp() != clock.drawn_stamp())
            faults.note("writers quiet, published " + std::to_string(clock.published_stamp()) + " of " +
                        std::to_string(clock.drawn_stamp()) + " drawn");
    };
    std::barrier phase_end(group_writers + 1, quiet);
    std::vector<std::function<void()>> roles;
    for (std::size_t g = 0; g != group_writers; ++g)
        roles.push_back([&, g] {
            for (int round = 1; round <= rounds; ++round) {
                fixture::commit_group(store, groups[g], round, faults);
                if (round % phase_rounds == 0) phase_end.arrive_and_wait();
            }
            writers.done();
        });
    roles.push_back([&] {
        for (int round = 1; round <= 2 * rounds; ++round) {
            for (std::int64_t k : singles)
                if (store.upsert(element<S>(k, round)) != success_k) faults.note("direct write refused");
            if (round % (2 * phase_rounds) == 0) phase_end.arrive_and_wait();
        }
        writers.done();
    });

    // (a) point reads in a transaction: each group whole, read twice alike, never older than
    // what this reader saw in an earlier transaction.
    roles.push_back([&] {
        std::vector<std::int64_t> last(groups.size(), 0);
        do {
            auto transaction = store.transaction();
            for (std::size_t g = 0; g != groups.size(); ++g) {
                values_t first, again;
                for (std::int64_t k : groups[g]) first.push_back(read_value(*transaction, k));
                for (std::int64_t k : groups[g]) again.push_back(read_value(*transaction, k));
                if (first[0] == absent || !all_equal(first))
                    faults.note("transaction reads: group " + std::to_string(g) + " seen as" + listed(first));
                if (again != first) faults.note(changed(groups[g][0], first[0], again[0]) + " (group" + listed(again) + ")");
                if (first[0] < last[g]) faults.note(describe("later transaction", groups[g][0], first[0], last[g]));
                last[g] = first[0];
            }
        } while (writers.running());
    });

    // (b) whole walks: a transaction's at its snapshot sees each group whole; the store's own
    // (and its cursor) read each partition at the stamp published when they reach it.
    roles.push_back([&] {
        do {
            {
                auto transaction = store.transaction();
                group_walk_t walk(groups, true);
                (void)transaction->for_each([&](auto const& e) { walk.visit(key_of(e), value_of(e)); });
                walk.check("transaction for_each", faults);
                if constexpr (S::is_ordered_k) {
                    group_walk_t ordered(groups, true);
                    (void)transaction->for_each_in_order([&](auto const& e) { ordered.visit(key_of(e), value_of(e)); });
                    ordered.check("transaction for_each_in_order", faults);
                }
            }
            group_walk_t walk(groups, !fixture::partitioned_k);
            (void)store.for_each([&](auto const& e) { walk.visit(key_of(e), value_of(e)); });
            walk.check("store for_each", faults);
            if constexpr (S::is_ordered_k) {
                group_walk_t stepped(groups, false);
                auto cursor = store.cursor();
                while (!cursor.exhausted())
                    (void)cursor.next([&](auto const& e) {
                        stepped.visit(key_of(e), value_of(e));
                        return success_k;
                    });
                stepped.check("cursor", faults);
            }
        } while (writers.running());
    });

    // (c) direct reads: no key's value ever goes back.
    roles.push_back([&] {
        seen_values_t seen;
        do {
            for (std::int64_t k : every_key) seen.read(store, k, "direct read", faults);
        } while (writers.running());
    });

    race(roles);
    EXPECT_EQ(faults.count(), 0) << faults.first();
    contents_t expected;
    for (auto const& group : groups)
        for (std::int64_t k : group) expected[k] = rounds;
    for (std::int64_t k : singles) expected[k] = 2 * rounds;
    this->expect_settled(expected);
}

// ---- In-place writes against snapshot takers ----------------------------------------------------

TYPED_TEST(PublicationRaces, SnapshotTakersRacingInPlaceWritesReadAStableValue) {
    using S = TypeParam;
    auto& store = this->store;
    constexpr std::size_t writer_count = 2;
    constexpr std::size_t keys_per_writer = 4;
    // The window this race aims at (a snapshot taken just as a write publishes in place) is a
    // few instructions wide: many rounds.
    constexpr int in_place_rounds = 16 * rounds;
    std::vector<keys_t> owned;
    for (std::size_t w = 0; w != writer_count; ++w)
        owned.push_back(this->keys_in_partitions(w * keys_per_writer, keys_per_writer));
    keys_t every_key;
    for (auto const& keys : owned) every_key.insert(every_key.end(), keys.begin(), keys.end());
    for (std::int64_t k : every_key) this->put(k, 0);

    faults_t faults;
    writers_t writers(writer_count);
    std::atomic<std::int64_t> writes{0};
    std::atomic<std::int64_t> unwatched_writes{0};  // no snapshot open just before: in place likely
    std::vector<std::function<void()>> roles;
    for (std::size_t w = 0; w != writer_count; ++w)
        roles.push_back([&, w] {
            snapshot_clock_t& clock = this->clock();
            for (int round = 1; round <= in_place_rounds; ++round)
                for (std::int64_t k : owned[w]) {
                    if (clock.low_water_mark() == clock.published_stamp())
                        unwatched_writes.fetch_add(1, std::memory_order_relaxed);
                    if (store.upsert(element<S>(k, round)) != success_k) faults.note("direct write refused");
                    writes.fetch_add(1, std::memory_order_release);
                }
            writers.done();
        });
    for (int r = 0; r != 2; ++r)
        roles.push_back([&, r] {
            seen_values_t seen;
            std::size_t turn = static_cast<std::size_t>(r);
            do {
                std::int64_t const k = every_key[turn++ % every_key.size()];
                seen.read(store, k, "direct read", faults);
                // Snapshots only once a write has found none open, so that the race surely has
                // the writes it is about whatever the scheduler does.
                if (unwatched_writes.load(std::memory_order_relaxed) != 0) {
                    auto transaction = store.transaction();
                    std::int64_t const first = seen.read(*transaction, k, "transaction opened after a direct read", faults);
                    // Let some writes land between the two reads (bounded: the writers may be done).
                    std::int64_t const seen_writes = writes.load(std::memory_order_acquire);
                    for (int spin = 0; spin < 64 && writes.load(std::memory_order_acquire) == seen_writes; ++spin)
                        std::this_thread::yield();
                    std::int64_t const again = read_value(*transaction, k);
                    if (again != first) faults.note(changed(k, first, again));
                }
                // Direct reads only for a while, so that most writes find no snapshot open.
                for (std::int64_t other : every_key) seen.read(store, other, "direct read", faults);
            } while (writers.running());
        });

    race(roles);
    EXPECT_EQ(faults.count(), 0) << faults.first();
    // The race is about writes that find nobody watching; the readers waited for one.
    EXPECT_GT(unwatched_writes.load(), 0);
    contents_t expected;
    for (std::int64_t k : every_key) expected[k] = in_place_rounds;
    this->expect_settled(expected);
}

// ---- Fresh reads ------------------------------------------------------------------------------

// Where a write is published before it returns: strict serializable, and every level of a
// locked store (each commit holds the store's lock until it is published). At the lower
// levels a partitioned store promises it only to the writing thread (OwnWrites below).
template <typename S>
class FreshReads : public PublicationRaces<S> {};

using fresh_read_compositions = ::testing::Types<
    partitioned_t<strict_t<hash_map_core_t>>, partitioned_t<strict_t<tree_map_core_t>>,
    locked_t<snapshot_t<hash_map_core_t>>, locked_t<serializable_t<tree_map_core_t>>,
    locked_t<strict_t<hash_map_core_t>>, locked_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(FreshReads, fresh_read_compositions);

TYPED_TEST(FreshReads, AWriteThatReturnedIsSeenByEveryLaterRead) {
    using S = TypeParam;
    using fixture = TestFixture;
    auto& store = this->store;
    // Three direct writers and one transaction writer, each over partitions of its own. The
    // transaction writes several keys in each of its partitions, so that its stamp stays in
    // flight long enough for direct writes stamped after it to return meanwhile.
    constexpr std::size_t direct_writers = 3;
    std::vector<keys_t> owned;
    for (std::size_t w = 0; w != direct_writers; ++w) owned.push_back(this->keys_in_partitions(w, 1));
    keys_t group;
    for (int layer = 0; layer != 6; ++layer) {
        keys_t const more = this->keys_in_partitions(direct_writers, 4);
        group.insert(group.end(), more.begin(), more.end());
    }
    owned.push_back(group);
    keys_t every_key;
    for (auto const& keys : owned) every_key.insert(every_key.end(), keys.begin(), keys.end());
    for (std::int64_t k : every_key) this->put(k, 0);

    faults_t faults;
    writers_t writers(static_cast<int>(owned.size()));
    writers_t group_writer(1);
    // returned[w]: the last value writer w has written and seen its write return.
    std::vector<std::atomic<std::int64_t>> returned(owned.size());
    std::vector<std::function<void()>> roles;
    // The direct writers go on for as long as the transaction writer does.
    for (std::size_t w = 0; w != direct_writers; ++w)
        roles.push_back([&, w] {
            for (int round = 1; round <= rounds || group_writer.running(); ++round) {
                if (store.upsert(element<S>(owned[w][0], round)) != success_k) faults.note("direct write refused");
                returned[w].store(round, std::memory_order_release);
            }
            writers.done();
        });
    roles.push_back([&] {
        for (int round = 1; round <= rounds; ++round) {
            fixture::commit_group(store, owned.back(), round, faults);
            returned.back().store(round, std::memory_order_release);
        }
        group_writer.done();
        writers.done();
    });
    for (int r = 0; r != 2; ++r)
        roles.push_back([&, r] {
            std::size_t turn = static_cast<std::size_t>(r);
            do {
                ++turn;
                for (std::size_t w = 0; w != owned.size(); ++w) {
                    std::int64_t const floor = returned[w].load(std::memory_order_acquire);
                    std::int64_t const k = owned[w][turn % owned[w].size()];
                    std::int64_t const v = read_value(store, k);
                    if (v < floor) faults.note(describe("direct read after the write returned", k, v, floor));
                }
                // Every eighth pass, through transactions opened after the handoff.
                if (turn % 8 != 0) continue;
                for (std::size_t w = 0; w != owned.size(); ++w) {
                    std::int64_t const floor = returned[w].load(std::memory_order_acquire);
                    auto transaction = store.transaction();
                    for (std::int64_t k : owned[w]) {
                        std::int64_t const v = read_value(*transaction, k);
                        if (v < floor) faults.note(describe("transaction after the write returned", k, v, floor));
                    }
                }
            } while (writers.running());
        });

    race(roles);
    EXPECT_EQ(faults.count(), 0) << faults.first();
    contents_t expected;
    for (std::size_t w = 0; w != owned.size(); ++w)
        for (std::int64_t k : owned[w]) expected[k] = returned[w].load();
    EXPECT_EQ(returned.back().load(), rounds);
    this->expect_settled(expected);
}

// ---- Own writes -------------------------------------------------------------------------------

// What a thread wrote to `k`, as it reads it at once: directly, and through a transaction
// opened next. `expected` is `absent` after an erasure.
template <typename S>
void expect_own_write(S& store, std::int64_t k, std::int64_t expected, char const* how, faults_t& faults) {
    std::int64_t const direct = read_value(store, k);
    if (direct != expected) faults.note(describe(how, k, direct, expected) + ", read directly");
    auto transaction = store.transaction();
    if (!transaction) return faults.note("no transaction");
    std::int64_t const opened = read_value(*transaction, k);
    if (opened != expected) faults.note(describe(how, k, opened, expected) + ", in a transaction opened next");
}

// Where a commit of one partition can end while another's, stamped earlier, is in flight (a
// locked store publishes each commit under its lock: FreshReads covers it).
template <typename S>
class OwnWrites : public PublicationRaces<S> {};

using own_write_compositions = ::testing::Types<
    partitioned_t<snapshot_t<hash_map_core_t>>, partitioned_t<snapshot_t<tree_map_core_t>>,
    partitioned_t<serializable_t<hash_map_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>,
    partitioned_t<strict_t<hash_map_core_t>>, partitioned_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(OwnWrites, own_write_compositions);

TYPED_TEST(OwnWrites, AThreadSeesItsOwnWritesWhileOthersCommit) {
    using S = TypeParam;
    using fixture = TestFixture;
    auto& store = this->store;
    // The checker writes one key in each of partitions 0-3; three direct writers and one
    // transaction writer, over partitions of their own, keep stamps in flight meanwhile (the
    // transaction's several keys per partition keep it in flight a while).
    keys_t const mine = this->keys_in_partitions(0, 4);
    std::vector<keys_t> others;
    for (std::size_t w = 0; w != 3; ++w) others.push_back(this->keys_in_partitions(4 + w, 1));
    keys_t group;
    for (int layer = 0; layer != 4; ++layer) {
        keys_t const more = this->keys_in_partitions(8, 8);
        group.insert(group.end(), more.begin(), more.end());
    }

    faults_t faults;
    writers_t checker(1);
    std::vector<std::int64_t> last(others.size(), 0);
    std::int64_t last_group = 0;
    std::vector<std::function<void()>> roles;
    roles.push_back([&] {
        for (int round = 1; round <= rounds; ++round) {
            std::int64_t const k = mine[static_cast<std::size_t>(round) % mine.size()];
            std::int64_t const v = 4 * round;
            if (store.upsert(element<S>(k, v)) != success_k) faults.note("direct write refused");
            expect_own_write(store, k, v, "after a direct write", faults);
            if (store.erase(key(k), no_op<>{}, no_op<>{}) != success_k) faults.note("erasure refused");
            expect_own_write(store, k, absent, "after an erasure", faults);
            if (store.insert_if_missing(element<S>(k, v + 1), no_op<>{}, no_op<>{}) != success_k)
                faults.note("insertion refused");
            expect_own_write(store, k, is_map_v<S> ? v + 1 : 0, "after an insertion", faults);
            fixture::commit_group(store, keys_t{k}, v + 2, faults);
            expect_own_write(store, k, is_map_v<S> ? v + 2 : 0, "after a commit", faults);
            std::vector<element_of_t<S>> batch;
            batch.push_back(element<S>(k, v + 3));
            if (store.upsert(batch.begin(), batch.end()) != success_k) faults.note("batch refused");
            expect_own_write(store, k, is_map_v<S> ? v + 3 : 0, "after a batch", faults);
        }
        checker.done();
    });
    for (std::size_t w = 0; w != others.size(); ++w)
        roles.push_back([&, w] {
            for (std::int64_t round = 1; checker.running(); ++round) {
                if (store.upsert(element<S>(others[w][0], round)) != success_k) faults.note("direct write refused");
                last[w] = round;
            }
        });
    roles.push_back([&] {
        for (std::int64_t round = 1; checker.running(); ++round) {
            fixture::commit_group(store, group, round, faults);
            last_group = round;
        }
    });

    race(roles);
    EXPECT_EQ(faults.count(), 0) << faults.first();
    contents_t expected;
    for (std::size_t i = 0; i != mine.size(); ++i) {
        int const last_round = rounds - static_cast<int>((static_cast<std::size_t>(rounds) + mine.size() - i) % mine.size());
        expected[mine[i]] = is_map_v<S> ? 4 * last_round + 3 : 0;
    }
    for (std::size_t w = 0; w != others.size(); ++w) expected[others[w][0]] = is_map_v<S> ? last[w] : 0;
    for (std::int64_t k : group) expected[k] = is_map_v<S> ? last_group : 0;
    this->expect_settled(expected);
}

} // namespace
} // namespace tolvenmark::brivantile

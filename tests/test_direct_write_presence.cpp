// The direct writes that decide by what is there (erase, insert_if_missing, pop_smallest) of
// a partitioned store at the snapshot levels. The 16 partitions share one clock, so a write
// of one partition can be stamped while the published stamp still lags below it, held back
// by another partition's commit in flight. A writer holding the partition lock must still
// see a write of another thread stamped there: it judges a key by its newest committed
// version, published or not, while readers read at the published stamp.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <barrier>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr int rounds = 120;  // instrumented or unoptimised builds run the same races, fewer times
#else
constexpr int rounds = 600;
#endif

template <typename S>
class DirectWritePresence : public ::testing::Test {
  public:
    using value_t = typename S::value_t;
    static constexpr bool ordered_k = S::is_ordered_k;

    S& store() { return *store_; }
    snapshot_clock_t& clock() { return store_->clock(); }

    void put(std::int64_t k, std::int64_t v) { ASSERT_EQ(store().upsert(element<value_t>(k, v)), success_k); }

    // What a reader sees now, at the published stamp.
    std::optional<std::int64_t> read(std::int64_t k) {
        std::optional<std::int64_t> seen;
        (void)store().find(key(k), [&](value_t const& e) { seen = value_of(e); });
        return seen;
    }
    std::map<std::int64_t, std::int64_t> contents() {
        std::map<std::int64_t, std::int64_t> seen;
        (void)store().for_each([&](value_t const& e) { seen.emplace(key_of(e), value_of(e)); });
        return seen;
    }

    // What value_of reads from the element handed back: a map's value; a set's reads as 0.
    static std::int64_t expected_value(std::int64_t v) { return is_map_v<value_t> ? v : 0; }

  private:
    std::unique_ptr<S> store_ = std::make_unique<S>(make_store<S>());
};

// Every partitioned composition at the snapshot levels.
using snapshot_level_stores = ::testing::Types<
    partitioned_t<snapshot_t<hash_map_core_t>>, partitioned_t<snapshot_t<tree_map_core_t>>,
    partitioned_t<snapshot_t<hash_set_core_t>>, partitioned_t<snapshot_t<tree_set_core_t>>,
    partitioned_t<serializable_t<hash_map_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>,
    partitioned_t<serializable_t<hash_set_core_t>>, partitioned_t<serializable_t<tree_set_core_t>>,
    partitioned_t<strict_t<hash_map_core_t>>, partitioned_t<strict_t<tree_map_core_t>>,
    partitioned_t<strict_t<hash_set_core_t>>, partitioned_t<strict_t<tree_set_core_t>>>;

// ---------------------------------------------------------------------------------------
// Stamps held open on the shared clock, one after another, stand for another partition's
// commits in flight. Each write returns once published, so its writer reads it back.

template <typename S>
class WriterSeesItsOwnWrites : public DirectWritePresence<S> {};
TYPED_TEST_SUITE(WriterSeesItsOwnWrites, snapshot_level_stores);

TYPED_TEST(WriterSeesItsOwnWrites, WhileAnotherPartitionsCommitIsInFlight) {
    using value_t = typename TestFixture::value_t;
    auto& store = this->store();
    auto const v = [](std::int64_t value) { return TestFixture::expected_value(value); };
    this->put(1, 100);
    this->put(2, 200);

    // Another partition commits again and again meanwhile, so that the writes below mostly
    // end while an earlier stamp is still in flight: each returns once it is published.
    std::atomic<bool> stop{false};
    std::thread other_partition([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            snapshot_clock_t::commit_in_flight_t other;
            this->clock().begin_commit(other);
            for (int i = 0; i < 20; ++i) std::this_thread::yield();
            this->clock().end_commit(other);
        }
    });
    this->put(1, 101);
    EXPECT_EQ(this->read(1), std::optional<std::int64_t>(v(101))) << "the writer reads its own write";

    // erase hands back the newest value, and a second erase finds the key gone.
    std::vector<std::int64_t> erased;
    EXPECT_EQ(store.erase(key(1), [&](value_t const& e) { erased.push_back(value_of(e)); }), success_k);
    EXPECT_EQ(erased, (std::vector<std::int64_t>{v(101)}));
    EXPECT_EQ(store.erase(key(1), [&](value_t const& e) { erased.push_back(value_of(e)); }), key_not_found_k);
    EXPECT_EQ(erased.size(), 1u);

    // insert_if_missing: the first writes, the second finds the first's value; a key whose
    // newest version is a tombstone counts as missing although readers still see it.
    std::vector<std::int64_t> inserted, existing;
    auto on_inserted = [&](value_t const& e) { inserted.push_back(value_of(e)); };
    auto on_existing = [&](value_t const& e) { existing.push_back(value_of(e)); };
    EXPECT_EQ(store.insert_if_missing(element<value_t>(3, 300), on_inserted, on_existing), success_k);
    EXPECT_EQ(store.insert_if_missing(element<value_t>(3, 301), on_inserted, on_existing), success_k);
    EXPECT_EQ(store.insert_if_missing(element<value_t>(1, 102), on_inserted, on_existing), success_k);
    EXPECT_EQ(inserted, (std::vector<std::int64_t>{v(300), v(102)}));
    EXPECT_EQ(existing, (std::vector<std::int64_t>{v(300)}));
    EXPECT_EQ(this->read(3), std::optional<std::int64_t>(v(300)));

    // pop_smallest takes the smallest key, just written.
    if constexpr (TestFixture::ordered_k) {
        this->put(0, 7);
        std::vector<std::int64_t> popped;
        EXPECT_EQ(store.pop_smallest([&](value_t const& e) {
            popped.push_back(key_of(e));
            return success_k;
        }),
                  success_k);
        EXPECT_EQ(popped, (std::vector<std::int64_t>{0}));
    }

    EXPECT_EQ(store.size(), 3u);  // keys 1, 2 and 3
    stop.store(true, std::memory_order_relaxed);
    other_partition.join();
    EXPECT_EQ(this->contents(),
              (std::map<std::int64_t, std::int64_t>{{1, v(102)}, {2, v(200)}, {3, v(300)}}));
}

// ---------------------------------------------------------------------------------------
// A decision taken from another thread's committed but unpublished version (a removal that
// finds its tombstone, an insert that finds its key) is seen by the deciding thread's next
// reads, whatever the decision answered: at levels 2 and 3 the reads wait for that version's
// publication, at level 4 the decision itself waits before it returns. The first writer is a
// direct writer at levels 2 and 3 and a transaction at level 4 (whose commit waits for its
// stamp only after letting go of its partitions; a level-4 direct write waits holding its
// partition, so nobody could decide from it unpublished).

template <typename S>
class DecisionsFromUnpublishedVersions : public DirectWritePresence<S> {};
TYPED_TEST_SUITE(DecisionsFromUnpublishedVersions, snapshot_level_stores);

TYPED_TEST(DecisionsFromUnpublishedVersions, HoldTheDecidingThreadsLaterReads) {
    using value_t = typename TestFixture::value_t;
    constexpr bool strict = TypeParam::commit_awaits_publication_k;
    auto& store = this->store();
    auto const v = [](std::int64_t value) { return TestFixture::expected_value(value); };
    this->put(1, 100);
    this->put(4, 400);

    // A snapshot held open: direct writes then draw stamps of their own (with none open, a
    // write beside another partition's commit joins the published stamp in place instead).
    snapshot_clock_t::snapshot_lease_t held;
    this->clock().take_snapshot(held);
    snapshot_clock_t::commit_in_flight_t earlier;
    this->clock().begin_commit(earlier);  // another partition's commit, in flight
    // The first writer removes key 1 and writes key 2 and key 3: stamped, not yet published.
    std::thread first([&] {
        if constexpr (strict) {
            auto transaction = store.transaction();
            EXPECT_EQ(transaction->erase(key(1)), success_k);
            EXPECT_EQ(transaction->upsert(element<value_t>(2, 200)), success_k);
            EXPECT_EQ(transaction->upsert(element<value_t>(3, 300)), success_k);
            EXPECT_EQ(transaction->stage(), success_k);
            EXPECT_EQ(transaction->commit(), success_k);
        } else {
            EXPECT_EQ(store.erase(key(1)), success_k);
            this->put(2, 200);
            this->put(3, 300);
        }
    });
    // size() counts the newest committed state, published or not.
    for (int i = 0; i < 200000 && store.size() != 3; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
    ASSERT_EQ(store.size(), 3u);
    EXPECT_EQ(this->read(1), std::optional<std::int64_t>(v(100))) << "not yet published";

    std::atomic<int> phase{0};  // 1: decided (levels 2 and 3), 2: read
    status_t removed = success_k;
    std::optional<std::int64_t> handed;
    std::optional<bool> present;
    std::optional<std::int64_t> found;
    std::thread second([&] {
        removed = store.erase(key(1));
        (void)store.insert_if_missing(element<value_t>(2, 999), no_op<>{},
                                      [&](value_t const& e) { handed = value_of(e); });
        phase.store(1, std::memory_order_release);
        present = *store.contains(key(1));
        found = this->read(2);
        phase.store(2, std::memory_order_release);
    });
    if (!strict) {
        for (int i = 0; i < 200000 && phase.load(std::memory_order_acquire) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(phase.load(std::memory_order_acquire), strict ? 0 : 1) << "waits for the first writer's stamp";
    this->clock().end_commit(earlier);
    second.join();
    first.join();
    EXPECT_EQ(removed, key_not_found_k);
    EXPECT_EQ(handed, std::optional<std::int64_t>(v(200)));
    EXPECT_EQ(present, std::optional<bool>(false)) << "a removal that found the key gone, then the key read";
    EXPECT_EQ(found, std::optional<std::int64_t>(v(200))) << "an insert that found the key, then the key read";
    held.retire();
}

// ---------------------------------------------------------------------------------------
// Races: barrier-started writers on one key, while a thread keeps a stamp of another
// partition's commit in flight most of the time. Exactly one insert_if_missing writes and
// every caller is handed the value written; exactly one erase removes it and is handed that
// value; racing pop_smallest calls each take a different key.

template <typename S>
class OneWinner : public DirectWritePresence<S> {};
TYPED_TEST_SUITE(OneWinner, snapshot_level_stores);

TYPED_TEST(OneWinner, OfRacingInsertsErasesAndPops) {
    using value_t = typename TestFixture::value_t;
    constexpr int racers = 4;
    auto& store = this->store();

    // Per racer and round, written only by that racer and read by the main thread after the
    // round's closing barrier.
    struct outcome_t {
        bool inserted = false;
        std::int64_t handed = -1;  // the value insert_if_missing handed over, either way
        bool erased = false;
        std::int64_t erased_value = -1;
        std::int64_t popped = -1;
    };
    std::array<outcome_t, racers> outcomes{};

    std::atomic<bool> stop{false};
    std::thread other_partition([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            snapshot_clock_t::commit_in_flight_t commit;
            this->clock().begin_commit(commit);
            for (int i = 0; i < 20; ++i) std::this_thread::yield();
            this->clock().end_commit(commit);
        }
    });

    // Every phase of a round starts at a barrier that the main thread passes too, so a racer
    // never meets the previous phase of another.
    std::barrier sync(racers + 1);
    std::int64_t const pop_base = 1 << 20;
    std::vector<std::thread> threads;
    for (int r = 0; r < racers; ++r) {
        threads.emplace_back([&, r] {
            outcome_t& mine = outcomes[static_cast<std::size_t>(r)];
            for (int round = 0; round < rounds; ++round) {
                std::int64_t const k = round;
                sync.arrive_and_wait();
                (void)store.insert_if_missing(
                    element<value_t>(k, 1000 * round + r),
                    [&](value_t const& e) {
                        mine.inserted = true;
                        mine.handed = value_of(e);
                    },
                    [&](value_t const& e) { mine.handed = value_of(e); });
                sync.arrive_and_wait();
                mine.erased = succeeded(store.erase(key(k), [&](value_t const& e) { mine.erased_value = value_of(e); }));
                sync.arrive_and_wait();
                if constexpr (TestFixture::ordered_k)
                    (void)store.pop_smallest([&](value_t const& e) {
                        mine.popped = key_of(e);
                        return success_k;
                    });
                sync.arrive_and_wait();
            }
        });
    }

    int faulty_rounds = 0;
    for (int round = 0; round < rounds; ++round) {
        outcomes = {};
        // The keys to pop: above every raced key, so each racer's pop finds one of them.
        if constexpr (TestFixture::ordered_k)
            for (int r = 0; r < racers; ++r) this->put(pop_base + r, 0);
        for (int phase = 0; phase < 4; ++phase) sync.arrive_and_wait();

        int inserts = 0, erases = 0;
        std::optional<std::int64_t> written;
        for (outcome_t const& o : outcomes)
            if (o.inserted) {
                ++inserts;
                written = o.handed;
            }
        bool faulty = inserts != 1;
        for (outcome_t const& o : outcomes) {
            faulty = faulty || o.handed != written;
            if (o.erased) {
                ++erases;
                faulty = faulty || o.erased_value != written;
            }
        }
        faulty = faulty || erases != 1;
        std::vector<std::int64_t> popped, expected_popped;
        if constexpr (TestFixture::ordered_k) {
            for (outcome_t const& o : outcomes) popped.push_back(o.popped);
            std::sort(popped.begin(), popped.end());
            for (int r = 0; r < racers; ++r) expected_popped.push_back(pop_base + r);
        }
        faulty = faulty || popped != expected_popped || store.size() != 0;
        if (faulty && ++faulty_rounds <= 3) {
            ADD_FAILURE() << "round " << round << ": " << inserts << " inserts, " << erases << " erases, "
                          << store.size() << " keys left";
            EXPECT_EQ(popped, expected_popped);
        }
        // Whatever a faulty round left behind must not spill into the next.
        if (store.size() != 0) {
            EXPECT_EQ(store.clear(), success_k);
        }
    }
    for (std::thread& t : threads) t.join();
    stop.store(true);
    other_partition.join();
    EXPECT_EQ(faulty_rounds, 0);
}

} // namespace
} // namespace tolvenmark::brivantile

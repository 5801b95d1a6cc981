// Every composed store under concurrent load: 2 cores x 4 isolation levels x 2 sharings.
// Barrier-started threads run transactions that move value between counters and add to
// others, batches that insert pairs of fresh keys in two partitions, transactions that stage
// and are then dropped, and readers; afterwards (and, where the level promises it, during
// the run) the invariants must hold:
//
//   - no lost update: the added counters sum to their start plus every committed addition;
//   - conservation: transfers never change the sum of the moved counters (at the snapshot
//     levels every reader's snapshot sees that sum exactly);
//   - exact size: the counters plus two keys per batch, and never an odd count mid-run;
//   - nothing staged and dropped is ever seen.
//
// The loads are kept small enough for ThreadSanitizer, which runs this program as well.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr int rounds = 150;  // instrumented or unoptimised builds run the same load, shorter
#else
constexpr int rounds = 1000;
#endif

constexpr std::int64_t moved_keys = 8;      // keys 0..7: transfers between them
constexpr std::int64_t added_keys = 8;      // keys 8..15: additions
constexpr std::int64_t counters = moved_keys + added_keys;
constexpr std::int64_t start_value = 1000;  // abandoned transactions write negative values
constexpr std::int64_t batch_base = 1 << 20;

template <typename S>
class SharingStress : public ::testing::Test {
  public:
    using store_t = S;
    static constexpr bool snapshot_reads_k = S::inner_store_t::isolation_k >= snapshot_k;
    S store = make_store<S>();

    std::int64_t value(std::int64_t k) {
        std::int64_t v = -1;
        store.find(key(k), [&](auto const& e) { v = value_of(e); });
        return v;
    }

    // Runs one transaction until it commits; `body` reads and writes through it. Refusals
    // are conflicts only, after which the transaction starts over at a new snapshot.
    template <typename transaction_type_, typename body_type_>
    static void until_committed(transaction_type_& transaction, body_type_&& body) {
        for (int attempt = 0;; ++attempt) {
            status_t status = body(transaction);
            if (succeeded(status)) status = transaction.stage();
            if (succeeded(status)) status = transaction.commit();
            if (succeeded(status)) break;
            ASSERT_TRUE(status == write_conflict_k || status == read_conflict_k || status == phantom_conflict_k)
                << "status " << status;
            ASSERT_EQ(transaction.reset(), success_k);
            ASSERT_LT(attempt, 1000000);
        }
        ASSERT_EQ(transaction.reset(), success_k);  // watches and reads of this round are done
    }

    // Reads a key through the transaction, watching it first so that a commit over it after
    // this read refuses the transaction at every level.
    template <typename transaction_type_>
    static status_t watched_read(transaction_type_& transaction, std::int64_t k, std::int64_t& v) {
        if (status_t status = transaction.watch(key(k)); failed(status)) return status;
        v = -1;
        return first_failure(transaction.find(key(k), [&](auto const& e) { v = value_of(e); }), success_k);
    }
};

using all_compositions = ::testing::Types<
    locked_t<monotonic_t<hash_map_core_t>>, locked_t<monotonic_t<tree_map_core_t>>,
    partitioned_t<monotonic_t<hash_map_core_t>>, partitioned_t<monotonic_t<tree_map_core_t>>
    ,
    locked_t<snapshot_t<hash_map_core_t>>, locked_t<snapshot_t<tree_map_core_t>>,
    locked_t<serializable_t<hash_map_core_t>>, locked_t<serializable_t<tree_map_core_t>>,
    locked_t<strict_t<hash_map_core_t>>, locked_t<strict_t<tree_map_core_t>>,
    partitioned_t<snapshot_t<hash_map_core_t>>, partitioned_t<snapshot_t<tree_map_core_t>>,
    partitioned_t<serializable_t<hash_map_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>,
    partitioned_t<strict_t<hash_map_core_t>>, partitioned_t<strict_t<tree_map_core_t>>
    >;
TYPED_TEST_SUITE(SharingStress, all_compositions);

TYPED_TEST(SharingStress, InvariantsHoldUnderConcurrentWritersReadersAndTransactions) {
    using fixture = TestFixture;
    auto& store = this->store;
    for (std::int64_t k = 0; k < counters; ++k) ASSERT_EQ(store.upsert(element<entry_t>(k, start_value)), success_k);

    constexpr int movers = 2;
    std::barrier start(movers + 3);
    std::atomic<int> writers_left{movers + 1};
    std::atomic<std::int64_t> additions{0};
    std::atomic<std::int64_t> torn_sums{0}, odd_sizes{0}, negative_seen{0}, disorder{0};

    auto mover = [&](int id) {
        auto transaction = store.transaction();
        ASSERT_TRUE(transaction.has_value());
        std::uint64_t seed = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(id + 1);
        start.arrive_and_wait();
        for (int round = 0; round < rounds; ++round) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            std::int64_t const a = static_cast<std::int64_t>((seed >> 33) % moved_keys);
            std::int64_t const b = (a + 1 + static_cast<std::int64_t>((seed >> 40) % (moved_keys - 1))) % moved_keys;
            std::int64_t const c = moved_keys + static_cast<std::int64_t>((seed >> 20) % added_keys);
            fixture::until_committed(*transaction, [&](auto& t) {
                std::int64_t va = 0, vb = 0;
                if (status_t s = fixture::watched_read(t, a, va); failed(s)) return s;
                if (status_t s = fixture::watched_read(t, b, vb); failed(s)) return s;
                if (status_t s = t.upsert(element<entry_t>(a, va - 1)); failed(s)) return s;
                return t.upsert(element<entry_t>(b, vb + 1));
            });
            fixture::until_committed(*transaction, [&](auto& t) {
                std::int64_t vc = 0;
                if (status_t s = fixture::watched_read(t, c, vc); failed(s)) return s;
                return t.upsert(element<entry_t>(c, vc + 1));
            });
            additions.fetch_add(1, std::memory_order_relaxed);
        }
        writers_left.fetch_sub(1, std::memory_order_release);
    };

    auto batcher = [&] {
        start.arrive_and_wait();
        for (std::int64_t b = 0; b < rounds; ++b) {
            std::vector<entry_t> pair;
            pair.push_back(element<entry_t>(batch_base + 32 * b, b));      // partition 0
            pair.push_back(element<entry_t>(batch_base + 32 * b + 1, b));  // partition 1
            ASSERT_EQ(store.upsert(std::make_move_iterator(pair.begin()), std::make_move_iterator(pair.end())),
                      success_k);
        }
        writers_left.fetch_sub(1, std::memory_order_release);
    };

    // Stages negative values into counters and drops the transaction, or rolls it back; also
    // writes that change nothing (an erase of a missing key, an insert of a present one).
    auto abandoner = [&] {
        start.arrive_and_wait();
        for (int round = 0; writers_left.load(std::memory_order_acquire) > 0 && round < 4 * rounds; ++round) {
            {
                auto transaction = store.transaction();
                for (std::int64_t k = round % 3; k < counters; k += 3)
                    ASSERT_EQ(transaction->upsert(element<entry_t>(k, -1)), success_k);
                if (succeeded(transaction->stage()) && round % 2) {
                    ASSERT_EQ(transaction->rollback(), success_k);
                }
            }
            EXPECT_EQ(store.erase(key(-1 - round)), key_not_found_k);
            EXPECT_EQ(store.insert_if_missing(element<entry_t>(round % counters, -1), no_op<>{}, no_op<>{}), success_k);
        }
    };

    auto reader = [&] {
        auto transaction = store.transaction();
        start.arrive_and_wait();
        while (writers_left.load(std::memory_order_acquire) > 0) {
            std::size_t const size = store.size();
            if ((size - counters) % 2 != 0) odd_sizes.fetch_add(1);
            std::int64_t moved_sum = 0;
            for (std::int64_t k = 0; k < counters; ++k) {
                std::int64_t v = -1;
                // Snapshot levels read at the transaction's snapshot; monotonic ones read
                // committed state key by key.
                if constexpr (fixture::snapshot_reads_k)
                    transaction->find(key(k), [&](auto const& e) { v = value_of(e); });
                else
                    store.find(key(k), [&](auto const& e) { v = value_of(e); });
                if (v < 0) negative_seen.fetch_add(1);
                if (k < moved_keys) moved_sum += v;
            }
            if (fixture::snapshot_reads_k && moved_sum != moved_keys * start_value) torn_sums.fetch_add(1);
            transaction->reset();
            if constexpr (requires { store.cursor(); }) {
                auto cursor = store.cursor();
                std::int64_t last = -1;
                while (!cursor.exhausted())
                    cursor.next([&](auto const& e) {
                        if (key_of(e) <= last) disorder.fetch_add(1);
                        if (value_of(e) < 0 && key_of(e) < counters) negative_seen.fetch_add(1);
                        last = key_of(e);
                        return success_k;
                    }, no_op<>{});
            } else {
                store.for_each([&](auto const& e) {
                    if (value_of(e) < 0 && key_of(e) < counters) negative_seen.fetch_add(1);
                });
            }
        }
    };

    std::vector<std::thread> threads;
    for (int id = 0; id < movers; ++id) threads.emplace_back(mover, id);
    threads.emplace_back(batcher);
    threads.emplace_back(abandoner);
    threads.emplace_back(reader);
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(torn_sums.load(), 0);
    EXPECT_EQ(odd_sizes.load(), 0);
    EXPECT_EQ(negative_seen.load(), 0);
    EXPECT_EQ(disorder.load(), 0);

    std::int64_t moved_sum = 0, added_sum = 0;
    for (std::int64_t k = 0; k < moved_keys; ++k) moved_sum += this->value(k);
    for (std::int64_t k = moved_keys; k < counters; ++k) added_sum += this->value(k);
    EXPECT_EQ(moved_sum, moved_keys * start_value);
    EXPECT_EQ(added_sum, added_keys * start_value + additions.load());
    EXPECT_EQ(additions.load(), movers * rounds);
    EXPECT_EQ(store.size(), static_cast<std::size_t>(counters + 2 * rounds));
    EXPECT_EQ(store.clear(), success_k);  // no staged version and no lease is left behind
    EXPECT_EQ(store.size(), 0u);
}

} // namespace
} // namespace tolvenmark::brivantile

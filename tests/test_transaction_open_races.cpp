// Transactions of a partitioned sorted snapshot store opened, committed, reset and dropped
// while merged walks run inside and beside them. Opening takes no partition lock and moves no
// epoch, so a walk must still deliver exactly what it must:
//
//   - inside a transaction (all 16 partitions merged at its snapshot): every account once,
//     ascending, summing to the start total, after opening and after every reset;
//   - beside them (the store's merged cursor, no snapshot): strictly ascending keys, every
//     account exactly once (accounts are present throughout; only their values move).
//
// Transient keys come and go in every partition meanwhile. Barrier-started; the load is kept
// small enough for ThreadSanitizer.

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr int rounds = 80;
#else
constexpr int rounds = 400;
#endif

constexpr std::int64_t accounts = 48;
constexpr std::int64_t start_value = 1000;
constexpr std::int64_t transient_base = 1 << 20;  // above every account
constexpr int writers = 3;
constexpr int walkers = 2;  // of each kind

template <typename S>
class TransactionOpenRaces : public ::testing::Test {
  public:
    using value_t = typename S::value_t;
    S store = make_store<S>();

    void SetUp() override {
        for (std::int64_t k = 0; k < accounts; ++k) ASSERT_EQ(store.upsert(element<value_t>(k, start_value)), success_k);
    }

    // One transfer between two accounts, with a transient key written (even rounds) or erased
    // (odd rounds) beside it; a conflict resets the transaction and tries again.
    void transfer(int writer, int round, std::mt19937& random) {
        std::int64_t const source = static_cast<std::int64_t>(random() % accounts);
        std::int64_t const target = (source + 1 + static_cast<std::int64_t>(random() % (accounts - 1))) % accounts;
        std::int64_t const transient = transient_base + writer * 100000 + round / 2;
        auto transaction = store.transaction();
        ASSERT_TRUE(transaction.has_value());
        for (;;) {
            std::int64_t from = -1;
            std::int64_t to = -1;
            ASSERT_EQ(transaction->watch(key(source)), success_k);
            ASSERT_EQ(transaction->watch(key(target)), success_k);
            ASSERT_EQ(transaction->find(key(source), [&](value_t const& e) { from = value_of(e); }), success_k);
            ASSERT_EQ(transaction->find(key(target), [&](value_t const& e) { to = value_of(e); }), success_k);
            ASSERT_GE(from, 0);
            ASSERT_GE(to, 0);
            ASSERT_EQ(transaction->upsert(element<value_t>(source, from - 1)), success_k);
            ASSERT_EQ(transaction->upsert(element<value_t>(target, to + 1)), success_k);
            if (round % 2 == 0) {
                ASSERT_EQ(transaction->upsert(element<value_t>(transient, round)), success_k);
            } else {
                // Absent when the snapshot predates this thread's own last commit.
                status_t const erased = transaction->erase(key(transient));
                ASSERT_TRUE(erased == success_k || erased == key_not_found_k) << static_cast<int>(erased);
            }
            status_t status = transaction->stage();
            if (succeeded(status)) status = transaction->commit();
            if (succeeded(status)) return;
            ASSERT_TRUE(status == read_conflict_k || status == write_conflict_k || status == phantom_conflict_k)
                << static_cast<int>(status);
            ASSERT_EQ(transaction->reset(), success_k);
        }
    }

    // The transaction's whole view below the transient keys, at its snapshot.
    void expect_whole_accounts(typename S::transaction_t const& transaction) {
        std::vector<std::int64_t> keys;
        std::int64_t total = 0;
        ASSERT_EQ(transaction.range(key(0), key(transient_base), [&](value_t const& e) {
            keys.push_back(key_of(e));
            total += value_of(e);
        }), success_k);
        ASSERT_EQ(keys, ascending(0, accounts));
        ASSERT_EQ(total, accounts * start_value);
    }

    void walk_inside() {
        auto transaction = store.transaction();
        ASSERT_TRUE(transaction.has_value());
        for (int walk = 0; walk < rounds / 4; ++walk) {
            if (walk % 4 == 3) {
                ASSERT_EQ(transaction->reset(), success_k);
            }
            expect_whole_accounts(*transaction);
        }
    }

    void walk_beside() {
        for (int walk = 0; walk < rounds / 4; ++walk) {
            auto cursor = store.cursor();
            std::vector<std::int64_t> keys;
            while (!cursor.exhausted())
                ASSERT_EQ(cursor.next([&](value_t const& e) {
                    keys.push_back(key_of(e));
                    return success_k;
                }), success_k);
            for (std::size_t i = 1; i < keys.size(); ++i) ASSERT_LT(keys[i - 1], keys[i]);
            std::vector<std::int64_t> seen_accounts;
            for (std::int64_t k : keys)
                if (k < transient_base) seen_accounts.push_back(k);
            ASSERT_EQ(seen_accounts, ascending(0, accounts));
        }
    }

    static std::vector<std::int64_t> ascending(std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> keys;
        for (std::int64_t k = from; k < to; ++k) keys.push_back(k);
        return keys;
    }
};

using stores = ::testing::Types<partitioned_t<snapshot_t<tree_map_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>,
                                partitioned_t<strict_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(TransactionOpenRaces, stores);

TYPED_TEST(TransactionOpenRaces, WalksInsideAndBesideTransactionsDeliverExactlyTheirView) {
    std::barrier start(writers + 2 * walkers);
    std::vector<std::thread> crew;
    for (int w = 0; w < writers; ++w)
        crew.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w));
            start.arrive_and_wait();
            for (int round = 0; round < rounds; ++round) this->transfer(w, round, random);
        });
    for (int w = 0; w < walkers; ++w) {
        crew.emplace_back([&] {
            start.arrive_and_wait();
            this->walk_inside();
        });
        crew.emplace_back([&] {
            start.arrive_and_wait();
            this->walk_beside();
        });
    }
    for (std::thread& thread : crew) thread.join();

    this->expect_whole_accounts(*this->store.transaction());
}

} // namespace
} // namespace tolvenmark::brivantile

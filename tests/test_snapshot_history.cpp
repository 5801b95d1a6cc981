// Serializability, checked from the outside. Many threads run short random transactions
// (point reads, writes, erasures, window scans, bound searches) against one snapshot store at
// the serializable levels, guarded by one reader-writer lock as the locked sharing layer
// guards it: shared for reads, exclusive for stage, commit, rollback, reset and destruction,
// none for buffered writes. Each committed transaction is recorded with its commit stamp,
// what it read and what it wrote. Afterwards the committed transactions are replayed one at
// a time in stamp order; every value a transaction read must be what the replay shows at
// that point. The same checker is shown to catch write skew at the snapshot level.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brivantile/basic_avl_tree.hpp"
#include "brivantile/basic_hash_table.hpp"
#include "brivantile/snapshot_store.hpp"
#include "brivantile/snapshot_transaction.hpp"
#include "brivantile/spin_shared_mutex.hpp"
#include "support/store_testing.hpp"
#include "values/elements.hpp"

namespace {

using namespace tolvenmark::brivantile;

using namespace tolvenmark::brivantile::testing;

using state_t = std::map<std::int64_t, std::int64_t>;
using pairs_t = std::vector<std::pair<std::int64_t, std::int64_t>>;

// One operation as the transaction saw it.
struct op_t {
    enum kind_t { read_k_, write_k_, erase_k_, range_k_, lower_bound_k_, for_each_k_ } kind;
    std::int64_t key = 0;    // read, write, erase; the bound of lower_bound; range's low end
    std::int64_t upper = 0;  // range's high end
    std::int64_t value = 0;  // what write wrote
    std::optional<std::int64_t> seen;  // read: the value; erase: a value when the key existed
    pairs_t seen_pairs;                // range, for_each: the window; lower_bound: the hit, if any
};

struct committed_t {
    generation_t stamp = 0;
    std::vector<op_t> ops;
};

// Replays the committed transactions in stamp order; the first read that disagrees with
// the replay is described, or nothing when every read agrees.
std::optional<std::string> check_history(std::vector<committed_t> history) {
    std::sort(history.begin(), history.end(), [](auto const& a, auto const& b) { return a.stamp < b.stamp; });
    for (std::size_t i = 1; i < history.size(); ++i)
        if (history[i].stamp == history[i - 1].stamp) return "two commits share stamp " + std::to_string(history[i].stamp);
    state_t state;
    for (committed_t const& transaction : history) {
        state_t working = state;  // a transaction reads its own writes
        for (op_t const& op : transaction.ops) {
            std::ostringstream where;
            where << "commit " << transaction.stamp << ", op kind " << op.kind << " key " << op.key << ": ";
            auto expected_of = [&](std::int64_t k) -> std::optional<std::int64_t> {
                auto found = working.find(k);
                if (found == working.end()) return std::nullopt;
                return found->second;
            };
            switch (op.kind) {
            case op_t::read_k_:
                if (op.seen != expected_of(op.key)) return where.str() + "read disagrees with the serial order";
                break;
            case op_t::write_k_: working[op.key] = op.value; break;
            case op_t::erase_k_:
                if (op.seen != expected_of(op.key)) return where.str() + "erase saw another state";
                working.erase(op.key);
                break;
            case op_t::range_k_: {
                pairs_t expected(working.lower_bound(op.key), working.lower_bound(op.upper));
                if (op.upper <= op.key) expected.clear();
                if (op.seen_pairs != expected) return where.str() + "range disagrees with the serial order";
                break;
            }
            case op_t::lower_bound_k_: {
                pairs_t expected;
                if (auto found = working.lower_bound(op.key); found != working.end()) expected.push_back(*found);
                if (op.seen_pairs != expected) return where.str() + "lower_bound disagrees with the serial order";
                break;
            }
            case op_t::for_each_k_:
                if (op.seen_pairs != pairs_t(working.begin(), working.end()))
                    return where.str() + "for_each disagrees with the serial order";
                break;
            }
        }
        state = std::move(working);
    }
    return std::nullopt;
}

// One store behind one lock, as the locked sharing layer holds it.
template <typename store_t>
struct guarded_t {
    store_t store = make_store<store_t>();
    spin_shared_mutex_t mutex;
};

template <typename store_t>
struct worker_stats_t {
    int committed = 0;
    int refused = 0;
};

// One random short transaction; returns its record when it committed.
template <typename store_t>
std::optional<committed_t> run_one(guarded_t<store_t>& guarded, std::mt19937_64& random, std::int64_t keys,
                                   std::int64_t& next_value, worker_stats_t<store_t>& stats) {
    using transaction_t = typename store_t::transaction_t;
    std::optional<transaction_t> t;
    {
        unique_lock guard(guarded.mutex);  // opening takes a lease: the layer holds the lock alone
        t.emplace(std::move(*guarded.store.transaction()));
    }
    committed_t record;
    auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n)); };
    int const ops = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < ops; ++i) {
        op_t op{};
        op.key = pick(keys);
        int const choice = static_cast<int>(pick(store_t::is_ordered_k ? 10 : 6));
        if (choice < 2) {
            op.kind = op_t::read_k_;
            shared_lock guard(guarded.mutex);
            EXPECT_EQ(t->find(key_variant_t(op.key), [&](entry_t const& e) { op.seen = value_of(e); }), success_k);
        } else if (choice < 4) {
            op.kind = op_t::write_k_;
            op.value = next_value++;
            EXPECT_EQ(t->upsert(entry_t(key_variant_t(op.key), value_variant_t(op.value))), success_k);
        } else if (choice < 6) {
            op.kind = op_t::erase_k_;
            shared_lock guard(guarded.mutex);
            status_t const status = t->erase(key_variant_t(op.key), [&](entry_t const& e) { op.seen = value_of(e); });
            EXPECT_TRUE(status == success_k || status == key_not_found_k);
            EXPECT_EQ(status == success_k, op.seen.has_value());
        } else if constexpr (store_t::is_ordered_k) {
            shared_lock guard(guarded.mutex);
            auto collect = [&](entry_t const& e) { op.seen_pairs.emplace_back(e.key.i64(), value_of(e)); };
            if (choice < 8) {
                op.kind = op_t::range_k_;
                op.upper = op.key + pick(4);
                EXPECT_EQ(t->range(key_variant_t(op.key), key_variant_t(op.upper), collect), success_k);
            } else if (choice < 9) {
                op.kind = op_t::lower_bound_k_;
                EXPECT_EQ(t->lower_bound(key_variant_t(op.key), collect), success_k);
            } else {
                op.kind = op_t::for_each_k_;
                EXPECT_EQ(t->for_each(collect), success_k);
            }
        }
        record.ops.push_back(std::move(op));
        std::this_thread::yield();  // let other transactions commit in between
    }

    // The exclusive lock, taken by hand so that it can be let go between stage and commit.
    guarded.mutex.lock();
    status_t status = t->stage();
    if (succeeded(status)) {
        if (pick(2) == 0) {
            // Give a commit of another thread the chance to land between stage and commit.
            guarded.mutex.unlock();
            std::this_thread::yield();
            guarded.mutex.lock();
        }
        status = t->commit();
        if (succeeded(status)) {
            record.stamp = guarded.store.clock().drawn_stamp();  // every commit holds this lock
            EXPECT_EQ(t->snapshot(), record.stamp);
            ++stats.committed;
            t.reset();
            guarded.mutex.unlock();
            return record;
        }
        EXPECT_EQ(t->staging(), staged_k);
        if (pick(2) == 0) {
            EXPECT_EQ(t->rollback(), success_k);
        }
    }
    EXPECT_TRUE(status == write_conflict_k || status == read_conflict_k || status == phantom_conflict_k)
        << "status " << status;
    ++stats.refused;
    if (pick(2) == 0) {
        EXPECT_EQ(t->reset(), success_k);
    }
    t.reset();  // destroyed under the exclusive lock: a staged one withdraws its versions
    guarded.mutex.unlock();
    return std::nullopt;
}

template <typename store_t>
void run_history(int threads, int transactions_per_thread, std::int64_t keys) {
    guarded_t<store_t> guarded;
    std::vector<std::vector<committed_t>> records(static_cast<std::size_t>(threads));
    std::vector<worker_stats_t<store_t>> stats(static_cast<std::size_t>(threads));
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937_64 random(0x5eed + static_cast<std::uint64_t>(w));
            std::int64_t next_value = (w + 1) * 1'000'000;
            start.arrive_and_wait();
            for (int i = 0; i < transactions_per_thread; ++i) {
                auto committed = run_one(guarded, random, keys, next_value, stats[static_cast<std::size_t>(w)]);
                if (committed) records[static_cast<std::size_t>(w)].push_back(std::move(*committed));
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    std::vector<committed_t> history;
    int committed = 0, refused = 0;
    for (int w = 0; w < threads; ++w) {
        for (committed_t& record : records[static_cast<std::size_t>(w)]) history.push_back(std::move(record));
        committed += stats[static_cast<std::size_t>(w)].committed;
        refused += stats[static_cast<std::size_t>(w)].refused;
    }
    EXPECT_GT(committed, 0);
    std::optional<std::string> anomaly = check_history(history);
    EXPECT_FALSE(anomaly.has_value()) << *anomaly;

    // The replayed final state is the store's.
    state_t replayed;
    std::sort(history.begin(), history.end(), [](auto const& a, auto const& b) { return a.stamp < b.stamp; });
    for (committed_t const& transaction : history)
        for (op_t const& op : transaction.ops) {
            if (op.kind == op_t::write_k_) replayed[op.key] = op.value;
            if (op.kind == op_t::erase_k_ && op.seen) replayed.erase(op.key);
        }
    state_t stored;
    guarded.store.for_each([&](entry_t const& e) { stored[e.key.i64()] = value_of(e); });
    EXPECT_EQ(stored, replayed);
    EXPECT_EQ(guarded.store.size(), stored.size());
    EXPECT_EQ(guarded.store.open_snapshots(), 0u);
    for (auto const& version : guarded.store.entries()) EXPECT_NE(version.committed, uncommitted_k);
    std::printf("[ history  ] %d committed, %d refused\n", committed, refused);
}

TEST(SnapshotHistory, SerializableOrderedTransactionsReplayInStampOrder) {
    run_history<snapshot_store<tree_map_core_t, serializable_k>>(4, 800, 8);
}

TEST(SnapshotHistory, StrictSerializableHashedTransactionsReplayInStampOrder) {
    run_history<snapshot_store<hash_map_core_t, strict_serializable_k>>(4, 800, 6);
}

// The checker is not vacuous: the snapshot level lets write skew through, and the replay
// in stamp order catches it; the serializable level refuses the second transaction.
template <typename store_t>
std::vector<committed_t> write_skew_history(int& refused) {
    auto store = make_store<store_t>();
    auto put = [&](std::int64_t k, std::int64_t v) {
        ASSERT_EQ(store.upsert(entry_t(key_variant_t(k), value_variant_t(v))), success_k);
    };
    put(1, 1);
    put(2, 2);
    std::vector<committed_t> history{{1, {{op_t::write_k_, 1, 0, 1, {}, {}}}}, {2, {{op_t::write_k_, 2, 0, 2, {}, {}}}}};
    auto t1 = std::move(*store.transaction());
    auto t2 = std::move(*store.transaction());
    auto read = [](auto& t, std::int64_t k) {
        op_t op{op_t::read_k_, k, 0, 0, {}, {}};
        t.find(key_variant_t(k), [&](entry_t const& e) { op.seen = value_of(e); });
        return op;
    };
    committed_t r1, r2;
    r1.ops.push_back(read(t1, 1));
    r1.ops.push_back({op_t::write_k_, 2, 0, 20, {}, {}});
    EXPECT_EQ(t1.upsert(entry_t(key_variant_t(std::int64_t{2}), value_variant_t(std::int64_t{20}))), success_k);
    r2.ops.push_back(read(t2, 2));
    r2.ops.push_back({op_t::write_k_, 1, 0, 10, {}, {}});
    EXPECT_EQ(t2.upsert(entry_t(key_variant_t(std::int64_t{1}), value_variant_t(std::int64_t{10}))), success_k);
    refused = 0;
    for (auto [t, r] : {std::pair{&t1, &r1}, std::pair{&t2, &r2}}) {
        status_t status = t->stage();
        if (succeeded(status)) status = t->commit();
        if (succeeded(status)) {
            r->stamp = store.clock().drawn_stamp();
            history.push_back(*r);
        } else {
            ++refused;
        }
    }
    return history;
}

TEST(SnapshotHistory, TheCheckerCatchesWriteSkewAtTheSnapshotLevel) {
    int refused = 0;
    auto skewed = write_skew_history<snapshot_store<tree_map_core_t, snapshot_k>>(refused);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(skewed.size(), 4u);
    EXPECT_TRUE(check_history(skewed).has_value());

    auto serial = write_skew_history<snapshot_store<tree_map_core_t, serializable_k>>(refused);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(serial.size(), 3u);
    EXPECT_FALSE(check_history(serial).has_value());
}

} // namespace

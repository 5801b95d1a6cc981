// What a write costs while a snapshot store gives back versions kept for snapshots that have
// closed, against the same write with nothing kept, in one process.
//
// Every case times the same writes, upserts of random keys that have one version each (so
// the write itself replaces that version in place), after an untimed setup:
//
//   none       nothing kept: the setup writes with no snapshot open
//   stepping   the setup writes every key of another set once while a snapshot is open,
//              then closes it: a kept version for each of those keys (half as many as live
//              keys), given back a few keys per timed write
//   sweeping   the setup churns fresh keys (insert, erase) while a snapshot is open, then
//              closes it: kept tombstones outnumber the live keys four to one and the first
//              timed write gives them all back in one sweep, paid for in the average
//   readers    nothing kept at first, but a transaction opens every 32 timed writes and
//              closes 8 writes later: the steady state of short transactions among direct
//              writes, where versions are kept and given back all the time (the time of
//              opening and closing the transactions is in it too)
//
// over locked stores (hash table and tree) and a partitioned hash store, whose writes also
// step partitions they do not write. Setting a case up takes far longer than its timed
// writes, so each runs a fixed number of iterations. A summary prints each case's time per
// write over the case with nothing kept.
//
// Then the counted rows, each run once: the work of giving back what open transactions kept,
// in the pruner's own steps (versions looked at, snapshots copied, merge and sort steps) with
// the time beside them, over locked and partitioned stores, hash table and tree:
//
//   ending/...   K keys; T transactions open one after another, each reading and then
//                followed by a direct write of every key (each key keeps a version per
//                transaction); then the transactions end oldest first, newest first, in
//                turns from both ends (mixed) or at random. Counted: the steps and time of
//                the ends, the versions beyond one per key left after the last end (left)
//                and how many further writes it takes to give them back (drain), and their
//                time (drain_ms), so that a row's ends and drain together compare across builds
//   write/...    T transactions open as above over 4 keys: the steps and time of one more
//                write (the median of 15 rounds of 64); a summary sets the time among 3,200
//                against the time among 200
//
//   beside/...   1,000 keys and one transaction held open (a report) that read one; then K
//                keys each inserted by one short transaction and erased by another, so the
//                report keeps a tombstone of each: the steps and time per short transaction.
//                A summary sets K = 100,000 against K = 1,000 (the goal: at most 2x)
//
// BRIVANTILE_RECLAIM_LIMIT_S (seconds, default 30) stops an ending row that runs longer, for
// builds where the ends cost the square of their number; the row then says incomplete.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "../tests/support/store_testing.hpp"
#include "ratio_reporter.hpp"

namespace tolvenmark::brivantile {

// The pruner's step count, which no public call reports.
template <typename store_type_>
struct snapshot_store_inspector {
    static std::uint64_t prune_steps(store_type_ const& store) { return store.pruner_.steps(); }
};

} // namespace tolvenmark::brivantile

namespace {

using namespace tolvenmark::brivantile;
namespace store_testing = tolvenmark::brivantile::testing;

constexpr std::int64_t live_keys = 1 << 12;       // written by the timed writes
constexpr std::int64_t timed_writes = live_keys / 8;
constexpr std::int64_t churned_keys = live_keys * 8;
constexpr benchmark::IterationCount iterations = 64;

using locked_hash_t = store_testing::locked_t<store_testing::snapshot_t<store_testing::hash_map_core_t>>;
using locked_tree_t = store_testing::locked_t<store_testing::snapshot_t<store_testing::tree_map_core_t>>;
using partitioned_hash_t = store_testing::partitioned_t<store_testing::snapshot_t<store_testing::hash_map_core_t>>;

enum class backlog_t { none, stepping, sweeping, readers };

template <typename S>
void put(S& store, std::int64_t k, std::int64_t v) {
    benchmark::DoNotOptimize(store.upsert(entry_t(key_variant_t(k), value_variant_t(v))));
}

// Live keys 0 .. live_keys-1 (timed) and live_keys .. 2*live_keys-1 (the stepping backlog's),
// then the backlog the case asks for, its snapshot closed.
template <typename S>
S prepared_store(backlog_t backlog, std::int64_t round) {
    S store = store_testing::make_store<S>();
    for (std::int64_t k = 0; k < 2 * live_keys; ++k) put(store, k, k);
    snapshot_clock_t::snapshot_lease_t lease;
    if (backlog != backlog_t::none) store_testing::clock_of(store).take_snapshot(lease);
    if (backlog == backlog_t::sweeping) {
        std::int64_t const base = 4 * live_keys;
        for (std::int64_t k = base; k < base + churned_keys; ++k) {
            put(store, k, round);
            benchmark::DoNotOptimize(store.erase(key_variant_t(k), no_op<>{}, no_op<>{}));
        }
    } else {
        for (std::int64_t k = live_keys; k < 2 * live_keys; ++k) put(store, k, round);
    }
    lease.retire();
    return store;
}

template <typename S>
void writes(benchmark::State& state, backlog_t backlog) {
    std::mt19937_64 random(42);
    std::vector<std::int64_t> keys(timed_writes);
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::int64_t& k : keys) k = static_cast<std::int64_t>(random() % live_keys);
        {
            S store = prepared_store<S>(backlog, ++round);
            state.ResumeTiming();
            if (backlog == backlog_t::readers) {
                std::optional<typename S::transaction_t> reader;
                for (std::int64_t i = 0; i < timed_writes; ++i) {
                    if (i % 32 == 0) reader.emplace(std::move(*store.transaction()));
                    if (i % 32 == 8) reader.reset();
                    put(store, keys[static_cast<std::size_t>(i)], round);
                }
            } else {
                for (std::int64_t k : keys) put(store, k, round);
            }
            state.PauseTiming();
        }  // destroyed untimed
        state.ResumeTiming();
    }
    brivantile_bench::count_operations(state, state.iterations() * timed_writes);
}

// ---- Counted rows -----------------------------------------------------------------------

using partitioned_tree_t = store_testing::partitioned_t<store_testing::snapshot_t<store_testing::tree_map_core_t>>;

template <typename S>
std::uint64_t prune_steps(S const& store) {
    using inner_t = typename S::inner_store_t;
    if constexpr (store_testing::partitioned_v<S>) {
        std::uint64_t steps = 0;
        for (std::size_t i = 0; i < S::partitions_k; ++i)
            steps += snapshot_store_inspector<inner_t>::prune_steps(store.partition(i));
        return steps;
    } else {
        return snapshot_store_inspector<inner_t>::prune_steps(store.inner_store());
    }
}

template <typename S>
std::uint64_t versions_of(S const& store) {
    if constexpr (store_testing::partitioned_v<S>) {
        std::uint64_t versions = 0;
        for (std::size_t i = 0; i < S::partitions_k; ++i) versions += store.partition(i).entries().size();
        return versions;
    } else {
        return store.inner_store().entries().size();
    }
}

// A new store holding keys 0 .. keys-1, each at 0.
template <typename S>
S store_of_keys(std::int64_t keys) {
    S store = store_testing::make_store<S>();
    for (std::int64_t k = 0; k < keys; ++k) put(store, k, 0);
    return store;
}

// A transaction on the store that has read key 0, and stays open.
template <typename S>
std::unique_ptr<typename S::transaction_t> open_reader(S& store) {
    auto reader = std::make_unique<typename S::transaction_t>(std::move(*store.transaction()));
    benchmark::DoNotOptimize(reader->contains(key_variant_t(std::int64_t{0})));
    return reader;
}

enum class order_t { oldest, newest, mixed, random };

std::vector<std::size_t> ending_order(order_t order, std::size_t count) {
    std::vector<std::size_t> ends;
    ends.reserve(count);
    switch (order) {
    case order_t::oldest:
        for (std::size_t i = 0; i < count; ++i) ends.push_back(i);
        break;
    case order_t::newest:
        for (std::size_t i = count; i-- > 0;) ends.push_back(i);
        break;
    case order_t::mixed:
        for (std::size_t low = 0, high = count; low < high;) {
            ends.push_back(low++);
            if (low < high) ends.push_back(--high);
        }
        break;
    case order_t::random:
        for (std::size_t i = 0; i < count; ++i) ends.push_back(i);
        std::shuffle(ends.begin(), ends.end(), std::mt19937_64(7));
        break;
    }
    return ends;
}

double row_limit_seconds() {
    char const* text = std::getenv("BRIVANTILE_RECLAIM_LIMIT_S");
    return text ? std::atof(text) : 30.0;
}

template <typename S>
void ending(benchmark::State& state, order_t order, std::int64_t keys, std::int64_t open) {
    for (auto _ : state) {
        state.PauseTiming();
        S store = store_of_keys<S>(keys);
        std::vector<std::unique_ptr<typename S::transaction_t>> transactions;
        transactions.reserve(static_cast<std::size_t>(open));
        for (std::int64_t i = 0; i < open; ++i) {
            transactions.push_back(open_reader(store));
            for (std::int64_t k = 0; k < keys; ++k) put(store, k, i + 1);
        }
        std::vector<std::size_t> const ends = ending_order(order, transactions.size());
        double const limit = row_limit_seconds();
        state.ResumeTiming();

        auto const started = std::chrono::steady_clock::now();
        std::uint64_t const before = prune_steps(store);
        std::size_t ended = 0;
        for (std::size_t index : ends) {
            transactions[index].reset();
            ++ended;
            if (ended % 64 == 0 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > limit)
                break;
        }
        std::uint64_t const steps = prune_steps(store) - before;
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        state.PauseTiming();
        std::uint64_t const live = static_cast<std::uint64_t>(keys);
        std::uint64_t const left = versions_of(store) - live;
        std::uint64_t drain = 0;
        // Further writes until the versions kept fall back to the live keys (+1 %), timed: a
        // build whose ends leave versions behind pays for them there.
        auto const draining = std::chrono::steady_clock::now();
        while (ended == ends.size() && versions_of(store) > live + live / 100 && drain < 100000) {
            put(store, static_cast<std::int64_t>(drain) % keys, -1);
            ++drain;
        }
        double const drain_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - draining).count();
        state.counters["steps"] = static_cast<double>(steps);
        state.counters["ms"] = seconds * 1e3;
        state.counters["left"] = static_cast<double>(left);
        state.counters["drain"] = static_cast<double>(drain);
        state.counters["drain_ms"] = drain_seconds * 1e3;
        state.counters["incomplete"] = ended == ends.size() ? 0.0 : static_cast<double>(ends.size() - ended);
        transactions.clear();
        state.ResumeTiming();
    }
}

// The median time of a write among T open snapshots, by layer and T, for the summary.
std::map<std::string, std::map<std::int64_t, double>> write_times_us;

template <typename S>
void write_among(benchmark::State& state, char const* layer, std::int64_t open) {
    constexpr std::int64_t keys = 4;
    for (auto _ : state) {
        state.PauseTiming();
        S store = store_of_keys<S>(keys);
        std::vector<std::unique_ptr<typename S::transaction_t>> transactions;
        for (std::int64_t i = 0; i < open; ++i) {
            transactions.push_back(open_reader(store));
            for (std::int64_t k = 0; k < keys; ++k) put(store, k, i + 1);
        }
        // Rounds of writes on the one setup, the median round counting: after the first
        // write of a key each drops the version the one before it made (no snapshot opened
        // between them), so every round writes among the same versions.
        constexpr std::int64_t writes = 64;
        constexpr int rounds = 15;
        std::vector<double> round_us;
        state.ResumeTiming();
        std::uint64_t const before = prune_steps(store);
        for (int round = 0; round < rounds; ++round) {
            auto const started = std::chrono::steady_clock::now();
            for (std::int64_t i = 0; i < writes; ++i) put(store, i % keys, -i);
            round_us.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() *
                               1e6 / writes);
        }
        std::uint64_t const steps = prune_steps(store) - before;
        state.PauseTiming();
        std::sort(round_us.begin(), round_us.end());
        state.counters["steps_per_write"] = static_cast<double>(steps) / (writes * rounds);
        state.counters["us_per_write"] = round_us[rounds / 2];
        write_times_us[layer][open] = round_us[rounds / 2];
        transactions.clear();
        state.ResumeTiming();
    }
}

// The live keys beside the report; the churned keys come after them.
constexpr std::int64_t report_keys = 1000;

// The time per short transaction beside a report, by layer and K, for the summary.
std::map<std::string, std::map<std::int64_t, double>> beside_times_us;

template <typename S>
void commit_and_end(typename S::transaction_t& transaction) {
    benchmark::DoNotOptimize(transaction.stage());
    if constexpr (requires { transaction.commit(after_publish_t::ends_k); }) {
        benchmark::DoNotOptimize(transaction.commit(after_publish_t::ends_k));
    } else if (auto prepared = transaction.prepare_commit()) {
        benchmark::DoNotOptimize(transaction.publish(std::move(*prepared), after_publish_t::ends_k));
    }
}

template <typename S>
void beside_report(benchmark::State& state, char const* layer, std::int64_t churned) {
    for (auto _ : state) {
        state.PauseTiming();
        S store = store_of_keys<S>(report_keys);
        auto report = open_reader(store);
        double const limit = row_limit_seconds();
        state.ResumeTiming();

        auto const started = std::chrono::steady_clock::now();
        std::uint64_t const before = prune_steps(store);
        std::int64_t done = 0;
        for (; done < churned; ++done) {
            key_variant_t const k(report_keys + done);
            {
                auto inserting = std::move(*store.transaction());
                benchmark::DoNotOptimize(inserting.upsert(entry_t(key_variant_t(k), value_variant_t(done))));
                commit_and_end<S>(inserting);
            }
            {
                auto erasing = std::move(*store.transaction());
                benchmark::DoNotOptimize(erasing.erase(k));
                commit_and_end<S>(erasing);
            }
            if (done % 256 == 255 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > limit) {
                ++done;
                break;
            }
        }
        std::uint64_t const steps = prune_steps(store) - before;
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        double const transactions = 2.0 * static_cast<double>(done);
        state.counters["steps_per_txn"] = static_cast<double>(steps) / transactions;
        state.counters["us_per_txn"] = seconds * 1e6 / transactions;
        state.counters["incomplete"] = static_cast<double>(churned - done);
        if (done == churned) beside_times_us[layer][churned] = seconds * 1e6 / transactions;
        report.reset();
        state.ResumeTiming();
    }
}

template <typename S>
void register_counted(char const* layer) {
    struct order_case_t {
        char const* name;
        order_t order;
    };
    static constexpr order_case_t orders[] = {
        {"oldest", order_t::oldest}, {"newest", order_t::newest}, {"mixed", order_t::mixed}, {"random", order_t::random}};
    struct size_case_t {
        std::int64_t keys;
        std::int64_t open;
    };
    static constexpr size_case_t sizes[] = {{16, 400},  {16, 1600},  {16, 6400}, {64, 400},   {64, 1600},
                                            {64, 6400}, {1024, 200}, {1024, 800}, {1024, 1600}};
    for (order_case_t const& o : orders)
        for (size_case_t const& z : sizes) {
            std::string const name = std::string("ending/") + layer + "/" + o.name + "/K" + std::to_string(z.keys) +
                                     "/T" + std::to_string(z.open);
            benchmark::RegisterBenchmark(name.c_str(), [o = o.order, z](benchmark::State& s) {
                ending<S>(s, o, z.keys, z.open);
            })->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    for (std::int64_t churned : {1000, 10000, 100000}) {
        std::string const name = std::string("beside/") + layer + "/K" + std::to_string(churned);
        benchmark::RegisterBenchmark(name.c_str(), [layer, churned](benchmark::State& s) {
            beside_report<S>(s, layer, churned);
        })->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    for (std::int64_t open : {200, 800, 3200}) {
        std::string const name = std::string("write/") + layer + "/T" + std::to_string(open);
        benchmark::RegisterBenchmark(name.c_str(), [layer, open](benchmark::State& s) { write_among<S>(s, layer, open); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

void register_cases() {
    register_counted<locked_hash_t>("locked_hash");
    register_counted<locked_tree_t>("locked_tree");
    register_counted<partitioned_hash_t>("partitioned_hash");
    register_counted<partitioned_tree_t>("partitioned_tree");

    struct backlog_case_t {
        char const* name;
        backlog_t backlog;
    };
    static constexpr backlog_case_t backlogs[] = {
        {"none", backlog_t::none},
        {"stepping", backlog_t::stepping},
        {"sweeping", backlog_t::sweeping},
        {"readers", backlog_t::readers}};
    for (backlog_case_t const& c : backlogs) {
        benchmark::RegisterBenchmark((std::string("locked_hash/") + c.name).c_str(),
                                     [b = c.backlog](benchmark::State& s) { writes<locked_hash_t>(s, b); })
            ->Iterations(iterations);
        benchmark::RegisterBenchmark((std::string("locked_tree/") + c.name).c_str(),
                                     [b = c.backlog](benchmark::State& s) { writes<locked_tree_t>(s, b); })
            ->Iterations(iterations);
        benchmark::RegisterBenchmark((std::string("partitioned_hash/") + c.name).c_str(),
                                     [b = c.backlog](benchmark::State& s) { writes<partitioned_hash_t>(s, b); })
            ->Iterations(iterations);
    }
}

// Microseconds by layer at three sizes, and the largest size's over the smallest against a
// goal of at most 2x; a row missing either says no.
struct size_columns_t {
    std::int64_t sizes[3];
    char const* names[4];  // the three sizes' columns, then the ratio's
};

void print_ratio_summary(char const* title, std::map<std::string, std::map<std::int64_t, double>> const& times,
                         size_columns_t const& columns) {
    if (times.empty()) return;
    std::printf("\n%s (the goal: at most 2x)\n", title);
    std::printf("%-18s %10s %10s %10s %8s %5s\n", "store", columns.names[0], columns.names[1], columns.names[2],
                columns.names[3], "met");
    for (auto const& [layer, by_size] : times) {
        auto at = [&](std::int64_t size) {
            auto it = by_size.find(size);
            return it == by_size.end() ? 0.0 : it->second;
        };
        double const first = at(columns.sizes[0]);
        double const last = at(columns.sizes[2]);
        double const ratio = first > 0 ? last / first : 0.0;
        std::printf("%-18s %10.3f %10.3f %10.3f %8.2f %5s\n", layer.c_str(), first, at(columns.sizes[1]), last, ratio,
                    first > 0 && last > 0 && ratio <= 2.0 ? "yes" : "no");
    }
}

void print_summary(brivantile_bench::case_times_t const& times) {
    print_ratio_summary("A short transaction beside one held open, K = 100,000 erased keys / K = 1,000", beside_times_us,
                        {{1000, 10000, 100000}, {"K1k us", "K10k us", "K100k us", "100k/1k"}});
    print_ratio_summary("A write among 3,200 open snapshots / one among 200 (median round)", write_times_us,
                        {{200, 800, 3200}, {"T200 us", "T800 us", "T3200 us", "3200/200"}});
    std::printf("\nA write while kept versions are given back / a write with nothing kept (real time)\n");
    std::printf("%-18s %10s", "store", "none ns");
    for (char const* c : {"stepping", "sweeping", "readers"}) std::printf(" %12s %9s", (std::string(c) + " ns").c_str(), c);
    std::printf("\n");
    for (char const* store : {"locked_hash", "locked_tree", "partitioned_hash"}) {
        auto const* none = times.find(std::string(store) + "/none");
        if (!none) continue;
        std::printf("%-18s %10.1f", store, none->real_ns);
        for (char const* c : {"stepping", "sweeping", "readers"}) {
            auto const* other = times.find(std::string(store) + "/" + c);
            std::printf(" %12.1f %9s", other ? other->real_ns : 0.0, brivantile_bench::ratio_text(other, none).c_str());
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    register_cases();
    return brivantile_bench::run_with_summary(argc, argv, print_summary);
}

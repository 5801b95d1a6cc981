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

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/store_testing.hpp"
#include "ratio_reporter.hpp"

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

void register_cases() {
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

void print_summary(brivantile_bench::case_times_t const& times) {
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

// Where snapshot transactions on a partitioned hash map meet, from 1, 2, 4 and 8 threads on one
// shared store of 1,000 int accounts, with no interpreter in the way:
//
//   transfer/<level>   a transaction moves an amount between two random accounts (watch both,
//                      read both, write both, stage, commit in the two steps the module takes,
//                      ending the transaction; a conflict resets and tries again);
//   transfer/snapshot_locked   the same on one locked store, whose commits queue for its lock:
//                      what a commit does under that lock shows here first;
//   lease_only         what every snapshot transaction does on the clock's lease list and
//                      nothing else: take a lease on the store's clock and retire it;
//   commit_only        what every commit does on the clock's commit window and nothing else:
//                      draw a stamp and end it.
//
// transfer/monotonic_atomic_view is the peer: the same work on partitions that share no clock
// and keep nothing for older readers, so never reclaim. Compare each row's scaling from 1 to 8
// threads: when transfer/snapshot stops scaling while lease_only and commit_only keep going,
// the threads meet somewhere other than the clock (a profile of the row shows where). The
// counters give the clock's departures and lease changes, and the commits that found the
// window full, per transaction, the conflicts met per transfer, and the versions the store
// holds once the row's threads have stopped (1,000 when nothing is left kept).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>

#include "../tests/support/store_testing.hpp"

namespace {

using namespace tolvenmark::brivantile;
namespace store_testing = tolvenmark::brivantile::testing;

constexpr std::int64_t account_count = 1000;
constexpr std::int64_t opening_balance = 1'000'000;

using snapshot_map_t = store_testing::partitioned_t<store_testing::snapshot_t<store_testing::hash_map_core_t>>;
using monotonic_map_t = store_testing::partitioned_t<store_testing::monotonic_t<store_testing::hash_map_core_t>>;
using locked_snapshot_map_t = store_testing::locked_t<store_testing::snapshot_t<store_testing::hash_map_core_t>>;

template <typename S>
S& accounts() {
    static S* store = [] {
        S* made = new S(store_testing::make_store<S>());
        for (std::int64_t k = 0; k < account_count; ++k)
            (void)made->upsert(store_testing::element<typename S::value_t>(k, opening_balance));
        return made;
    }();
    return *store;
}

template <typename transaction_type_>
std::int64_t balance(transaction_type_& transaction, std::int64_t account) {
    std::int64_t found = 0;
    (void)transaction.find(key_variant_t(account), [&](entry_t const& e) { found = store_testing::value_of(e); });
    return found;
}

// One transfer, tried again after each conflict; answers the conflicts met.
template <typename S>
std::uint64_t transfer(S& store, std::int64_t source, std::int64_t target, std::int64_t amount) {
    // Made in place, as the module makes its own: a move would relink the lease once more.
    typename S::transaction_t transaction(store);
    for (std::uint64_t conflicts = 0;; ++conflicts) {
        (void)transaction.watch(key_variant_t(source));
        (void)transaction.watch(key_variant_t(target));
        std::int64_t const from = balance(transaction, source);
        std::int64_t const to = balance(transaction, target);
        (void)transaction.upsert(store_testing::element<typename S::value_t>(source, from - amount));
        (void)transaction.upsert(store_testing::element<typename S::value_t>(target, to + amount));
        if (succeeded(transaction.stage())) {
            auto prepared = transaction.prepare_commit();
            if (prepared && succeeded(transaction.publish(std::move(*prepared), after_publish_t::ends_k)))
                return conflicts;
        }
        (void)transaction.reset();
    }
}

template <typename S>
void counters_per_transaction(benchmark::State& state, std::uint64_t departures, std::uint64_t lease_changes,
                              std::uint64_t full_window_waits) {
    if (state.thread_index() != 0) return;
    auto const per = benchmark::Counter::kAvgIterations;
    state.counters["departures"] = benchmark::Counter(static_cast<double>(departures), per);
    state.counters["lease_changes"] = benchmark::Counter(static_cast<double>(lease_changes), per);
    state.counters["full_window"] = benchmark::Counter(static_cast<double>(full_window_waits), per);
}

template <typename S>
void transfers(benchmark::State& state) {
    S& store = accounts<S>();
    std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) + 1);
    std::uniform_int_distribution<std::int64_t> account(0, account_count - 1);
    std::uint64_t conflicts = 0;
    for (auto _ : state) {
        std::int64_t const source = account(random);
        std::int64_t target = account(random);
        if (target == source) target = (target + 1) % account_count;
        conflicts += transfer(store, source, target, 1 + source % 99);
    }
    state.counters["conflicts"] = benchmark::Counter(static_cast<double>(conflicts), benchmark::Counter::kAvgIterations);
}

void transfers_snapshot(benchmark::State& state) {
    auto& clock = accounts<snapshot_map_t>().clock();
    std::uint64_t const departures = clock.departures();
    std::uint64_t const lease_changes = clock.lease_changes();
    std::uint64_t const full = clock.full_window_waits();
    transfers<snapshot_map_t>(state);
    if (state.thread_index() == 0) {
        std::uint64_t versions = 0;
        for (std::size_t i = 0; i != snapshot_map_t::partitions_k; ++i)
            versions += accounts<snapshot_map_t>().partition(i).entries().size();
        state.counters["versions"] = static_cast<double>(versions);
    }
    counters_per_transaction<snapshot_map_t>(state, clock.departures() - departures,
                                             clock.lease_changes() - lease_changes,
                                             clock.full_window_waits() - full);
}

void lease_only(benchmark::State& state) {
    auto& clock = accounts<snapshot_map_t>().clock();
    for (auto _ : state) {
        snapshot_clock_t::snapshot_lease_t lease;
        benchmark::DoNotOptimize(clock.take_snapshot(lease));
        lease.retire();
    }
}

void commit_only(benchmark::State& state) {
    auto& clock = accounts<snapshot_map_t>().clock();
    for (auto _ : state) {
        snapshot_clock_t::commit_in_flight_t commit;
        clock.begin_commit(commit);
        clock.end_commit(commit);
    }
}

BENCHMARK(transfers<monotonic_map_t>)->Name("transfer/monotonic_atomic_view")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(transfers_snapshot)->Name("transfer/snapshot")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(transfers<locked_snapshot_map_t>)->Name("transfer/snapshot_locked")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(lease_only)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(commit_only)->ThreadRange(1, 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

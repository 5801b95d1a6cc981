// Transactions that write nothing on a partitioned hash map of 64Ki int keys, from 1 and 2
// threads on one shared store: each round opens a transaction, reads nothing ("empty") or
// one key ("read_only"), stages, commits in the two steps the module takes (ending the
// transaction) and destroys it. Beside them, as the peer in the same process, a direct find
// of one key on the same store: compare the ratio commit / find between builds.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "../tests/support/store_testing.hpp"

namespace {

using namespace tolvenmark::brivantile;
namespace store_testing = tolvenmark::brivantile::testing;

constexpr std::int64_t key_count = 1 << 16;

template <typename S>
S& shared_store() {
    static S* store = [] {
        S* made = new S(store_testing::make_store<S>());
        for (std::int64_t k = 0; k < key_count; ++k)
            (void)made->upsert(store_testing::element<typename S::value_t>(k, k));
        return made;
    }();
    return *store;
}

template <typename S, bool reads_>
void commit_writing_nothing(benchmark::State& state) {
    S& store = shared_store<S>();
    std::int64_t k = state.thread_index() * 7919;
    for (auto _ : state) {
        auto transaction = store.transaction();
        if constexpr (reads_) benchmark::DoNotOptimize(transaction->contains(key_variant_t(k++ % key_count)));
        (void)transaction->stage();
        auto prepared = transaction->prepare_commit();
        benchmark::DoNotOptimize(transaction->publish(std::move(*prepared), after_publish_t::ends_k));
    }
}

template <typename S>
void find(benchmark::State& state) {
    S& store = shared_store<S>();
    std::int64_t k = state.thread_index() * 7919;
    for (auto _ : state) {
        std::int64_t v = 0;
        (void)store.find(key_variant_t(k++ % key_count), [&](entry_t const& e) { v = store_testing::value_of(e); },
                         no_op<>{});
        benchmark::DoNotOptimize(v);
    }
}

using snapshot_map_t = store_testing::partitioned_t<store_testing::snapshot_t<store_testing::hash_map_core_t>>;
using serializable_map_t =
    store_testing::partitioned_t<store_testing::serializable_t<store_testing::hash_map_core_t>>;

#define EMPTY_COMMIT_ROWS(store, name)                                                                            \
    BENCHMARK(commit_writing_nothing<store, false>)->Name("empty/" name)->ThreadRange(1, 2)->UseRealTime();      \
    BENCHMARK(commit_writing_nothing<store, true>)->Name("read_only/" name)->ThreadRange(1, 2)->UseRealTime();   \
    BENCHMARK(find<store>)->Name("find/" name)->ThreadRange(1, 2)->UseRealTime()

EMPTY_COMMIT_ROWS(snapshot_map_t, "snapshot");
EMPTY_COMMIT_ROWS(serializable_map_t, "serializable");

} // namespace

BENCHMARK_MAIN();

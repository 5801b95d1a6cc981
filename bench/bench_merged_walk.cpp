// A full ordered walk of 100k integer keys (map entries), copying each key and value out as
// the cursor slot does: the partitioned store's merged cursor and merged transaction walk
// against the locked store's cursor and transaction walk, and against iterating a std::map.
// A summary of ratios (walk time / peer walk time; above 1 means slower than the peer) is
// printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/store_testing.hpp"
#include "ratio_reporter.hpp"

namespace brv = tolvenmark::brivantile;
using namespace brv::testing;

namespace {

constexpr std::int64_t keys_k = 100'000;

using partitioned_map_t = partitioned_t<monotonic_t<tree_map_core_t>>;
using locked_map_t = locked_t<monotonic_t<tree_map_core_t>>;

// Gives the keys 0, 7, 14 and so on up to 699,993, all distinct, in shuffled order. The fixed seed
// gives every store and the std::map the same insertion order within a build, so their walks
// compare like with like.
std::vector<std::int64_t> shuffled_keys() {
    std::vector<std::int64_t> keys(keys_k);
    for (std::int64_t k = 0; k < keys_k; ++k) keys[static_cast<std::size_t>(k)] = k * 7;
    std::mt19937_64 random(42);
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
}

// The static local is one store per type S, filled on the first call and then shared by the cursor
// and transaction walks of that type. Both call this before their timed loop, so filling is not
// measured, and repeated calls of a case do not fill again.
template <typename S>
S& filled_store() {
    static std::unique_ptr<S> store = [] {
        auto made = std::make_unique<S>(make_store<S>());
        for (std::int64_t k : shuffled_keys()) (void)made->upsert(element<brv::entry_t>(k, k));
        return made;
    }();
    return *store;
}

// What the cursor slot does with each element: copy the key and the value out.
struct sink_t {
    brv::key_variant_t key;
    brv::value_variant_t value;
    std::int64_t count = 0;
    brv::status_t operator()(brv::entry_t const& e) noexcept {
        key = e.key;
        value = e.mapped;
        ++count;
        return brv::success_k;
    }
};

// Opens a new cursor in every iteration, so the time includes opening it as well as the 100,000
// steps.
template <typename S>
void cursor_walk(benchmark::State& state) {
    S& store = filled_store<S>();
    for (auto _ : state) {
        sink_t sink;
        auto cursor = store.cursor();
        while (!cursor.exhausted()) {
            std::int64_t before = sink.count;
            (void)cursor.next(sink, brv::no_op<>{});
            // The status of next is discarded, so the count shows whether a step delivered an
            // element. A step that delivers none ends the walk rather than looping forever, and
            // the check below then finds the count short.
            if (sink.count == before) break;
        }
        if (sink.count != keys_k) state.SkipWithError("the walk lost keys");
        benchmark::DoNotOptimize(sink.key);
    }
    state.SetItemsProcessed(state.iterations() * keys_k);
}

// Opens one transaction before timing and reuses it, so only the range walk is measured. The walk
// starts from -1, below the smallest key 0, so it should reach all keys.
template <typename S>
void transaction_walk(benchmark::State& state) {
    S& store = filled_store<S>();
    auto opened = store.transaction();
    // A reference into opened, which must therefore outlive the loop.
    auto& t = *opened;
    for (auto _ : state) {
        sink_t sink;
        (void)t.range_from(brv::key_variant_t(std::int64_t{-1}), sink);
        if (sink.count != keys_k) state.SkipWithError("the walk lost keys");
        benchmark::DoNotOptimize(sink.key);
    }
    state.SetItemsProcessed(state.iterations() * keys_k);
}

// The baseline holds plain integers, not the variants that sink_t copies. The map is built before
// the timed loop on each call.
void std_map_walk(benchmark::State& state) {
    std::map<std::int64_t, std::int64_t> map;
    for (std::int64_t k : shuffled_keys()) map.emplace(k, k);
    for (auto _ : state) {
        std::int64_t key = 0, value = 0, count = 0;
        for (auto const& [k, v] : map) {
            key = k;
            value = v;
            ++count;
        }
        // Without these uses the compiler could drop the copies, or the whole loop.
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * keys_k);
}

// print_summary finds results by these names, so a rename here must be made there too.
BENCHMARK(cursor_walk<partitioned_map_t>)->Name("cursor/partitioned")->Unit(benchmark::kMillisecond);
BENCHMARK(cursor_walk<locked_map_t>)->Name("cursor/locked")->Unit(benchmark::kMillisecond);
BENCHMARK(transaction_walk<partitioned_map_t>)->Name("transaction/partitioned")->Unit(benchmark::kMillisecond);
BENCHMARK(transaction_walk<locked_map_t>)->Name("transaction/locked")->Unit(benchmark::kMillisecond);
BENCHMARK(std_map_walk)->Name("iteration/std_map")->Unit(benchmark::kMillisecond);

void print_summary(brivantile_bench::case_times_t const& times) {
    std::printf("\nfull walk of %lld keys: time / peer time (>1 = slower than the peer)\n", static_cast<long long>(keys_k));
    // The first name is the numerator: 30 ms against a peer's 20 ms is a ratio of 1.5.
    auto ratio = [&](char const* walk, char const* peer) {
        std::printf("  %-24s vs %-20s %9s\n", walk, peer,
                    brivantile_bench::ratio_text(times.find(walk), times.find(peer)).c_str());
    };
    ratio("cursor/partitioned", "cursor/locked");
    ratio("cursor/partitioned", "iteration/std_map");
    ratio("cursor/locked", "iteration/std_map");
    ratio("transaction/partitioned", "transaction/locked");
    ratio("transaction/partitioned", "iteration/std_map");
    ratio("transaction/locked", "iteration/std_map");
}

} // namespace

int main(int argc, char** argv) { return brivantile_bench::run_with_summary(argc, argv, print_summary); }

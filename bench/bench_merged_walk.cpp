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

#include "../tests/support/sharing_compositions.hpp"

namespace brv = tolvenmark::brivantile;
using namespace brv::testing;

namespace {

constexpr std::int64_t keys_k = 100'000;

using partitioned_map_t = partitioned_t<monotonic_t<tree_map_core_t>>;
using locked_map_t = locked_t<monotonic_t<tree_map_core_t>>;

std::vector<std::int64_t> shuffled_keys() {
    std::vector<std::int64_t> keys(keys_k);
    for (std::int64_t k = 0; k < keys_k; ++k) keys[static_cast<std::size_t>(k)] = k * 7;
    std::mt19937_64 random(42);
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
}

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
    void operator()(brv::entry_t const& e) noexcept {
        key = e.key;
        value = e.mapped;
        ++count;
    }
};

template <typename S>
void cursor_walk(benchmark::State& state) {
    S& store = filled_store<S>();
    for (auto _ : state) {
        sink_t sink;
        auto cursor = store.cursor();
        while (!cursor.exhausted()) {
            std::int64_t before = sink.count;
            (void)cursor.next(sink, brv::no_op<>{});
            if (sink.count == before) break;
        }
        if (sink.count != keys_k) state.SkipWithError("the walk lost keys");
        benchmark::DoNotOptimize(sink.key);
    }
    state.SetItemsProcessed(state.iterations() * keys_k);
}

template <typename S>
void transaction_walk(benchmark::State& state) {
    S& store = filled_store<S>();
    auto opened = store.transaction();
    auto& t = *opened;
    for (auto _ : state) {
        sink_t sink;
        (void)t.range_from(brv::key_variant_t(std::int64_t{-1}), sink);
        if (sink.count != keys_k) state.SkipWithError("the walk lost keys");
        benchmark::DoNotOptimize(sink.key);
    }
    state.SetItemsProcessed(state.iterations() * keys_k);
}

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
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * keys_k);
}

BENCHMARK(cursor_walk<partitioned_map_t>)->Name("cursor/partitioned")->Unit(benchmark::kMillisecond);
BENCHMARK(cursor_walk<locked_map_t>)->Name("cursor/locked")->Unit(benchmark::kMillisecond);
BENCHMARK(transaction_walk<partitioned_map_t>)->Name("transaction/partitioned")->Unit(benchmark::kMillisecond);
BENCHMARK(transaction_walk<locked_map_t>)->Name("transaction/locked")->Unit(benchmark::kMillisecond);
BENCHMARK(std_map_walk)->Name("iteration/std_map")->Unit(benchmark::kMillisecond);

class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations != 0)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nfull walk of %lld keys: time / peer time (>1 = slower than the peer)\n",
                    static_cast<long long>(keys_k));
        ratio("cursor/partitioned", "cursor/locked");
        ratio("cursor/partitioned", "iteration/std_map");
        ratio("cursor/locked", "iteration/std_map");
        ratio("transaction/partitioned", "transaction/locked");
        ratio("transaction/partitioned", "iteration/std_map");
        ratio("transaction/locked", "iteration/std_map");
    }

  private:
    void ratio(std::string const& walk, std::string const& peer) const {
        auto w = times_.find(walk), p = times_.find(peer);
        if (w == times_.end() || p == times_.end() || p->second <= 0) return;
        std::printf("  %-24s vs %-20s %8.2fx\n", walk.c_str(), peer.c_str(), w->second / p->second);
    }
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

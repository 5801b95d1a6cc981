// The open-addressing hash table against std::unordered_map, in one process: find hit,
// find miss, insert and erase at 1k, 100k and 1M elements, with int64 keys and short text
// keys (the stores' own key and value types). A summary at the end prints
// unordered_map time / basic_hash_table time per operation (above 1: the table is faster).
//
// Then key shapes that share low bits, which a table taking its home slot from the low bits
// of an unmixed hash would pile onto few slots: keys i << 20, and keys whose hashes share
// their low four bits (all keys of one partition of a partitioned store). Their insert and
// find are compared with random keys (near 1: no pile-up).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brivantile/basic_hash_table.hpp"
#include "ratio_reporter.hpp"
#include "values/elements.hpp"

namespace {

using namespace tolvenmark::brivantile;

// Integers hash to themselves, as in the stores (and as std::hash does in libstdc++).
struct identity_hash_t {
    std::size_t operator()(std::int64_t key) const noexcept { return static_cast<std::size_t>(key); }
};

// ---------------------------------------------------------------------------------------
// Keys

std::vector<std::int64_t> random_ints(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::int64_t> keys(count);
    for (auto& key : keys) key = static_cast<std::int64_t>(random());
    return keys;
}

// Short text keys ("k123456", "m123456"), shuffled; all fit the small-string buffer.
std::vector<key_variant_t> text_keys(std::size_t count, char prefix, std::uint64_t seed) {
    std::vector<key_variant_t> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i != count; ++i) keys.emplace_back(utf8_t(prefix + std::to_string(i)));
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
    return keys;
}

// ---------------------------------------------------------------------------------------
// The two containers behind one small interface, per key type.

struct int_table_t {
    basic_hash_table<mapping<std::int64_t, std::int64_t>, identity_hash_t, std::equal_to<>> table;
    void insert(std::int64_t key) noexcept {
        benchmark::DoNotOptimize(table.upsert(mapping<std::int64_t, std::int64_t>(std::int64_t(key), 1)));
    }
    bool find(std::int64_t key) const noexcept {
        auto it = table.find(key);
        return it.isnt_end() && it->mapped == 1;
    }
    bool erase(std::int64_t key) noexcept { return table.erase(key); }
};
struct int_std_t {
    std::unordered_map<std::int64_t, std::int64_t> table;
    void insert(std::int64_t key) { table.insert_or_assign(key, 1); }
    bool find(std::int64_t key) const {
        auto it = table.find(key);
        return it != table.end() && it->second == 1;
    }
    bool erase(std::int64_t key) { return table.erase(key) != 0; }
};

struct text_table_t {
    basic_hash_table<entry_t, key_variant_hash_t, key_variant_equal_t> table;
    void insert(key_variant_t const& key) noexcept {
        benchmark::DoNotOptimize(table.upsert(entry_t(key_variant_t(key), value_variant_t(std::int64_t{1}))));
    }
    bool find(key_variant_t const& key) const noexcept { return table.find(key).isnt_end(); }
    bool erase(key_variant_t const& key) noexcept { return table.erase(key); }
};
struct text_std_t {
    std::unordered_map<key_variant_t, value_variant_t, key_variant_hash_t, key_variant_equal_t> table;
    void insert(key_variant_t const& key) { table.insert_or_assign(key_variant_t(key), value_variant_t(std::int64_t{1})); }
    bool find(key_variant_t const& key) const { return table.find(key) != table.end(); }
    bool erase(key_variant_t const& key) { return table.erase(key) != 0; }
};

// Keys per size and type, made once.
template <typename key_t>
struct key_sets_t {
    std::vector<key_t> present, absent;
};
key_sets_t<std::int64_t> const& int_keys(std::size_t n) {
    static std::map<std::size_t, key_sets_t<std::int64_t>> made;
    auto [it, fresh] = made.try_emplace(n);
    if (fresh) it->second = {random_ints(n, n), random_ints(n, n + 1)};
    return it->second;
}
key_sets_t<key_variant_t> const& text_keys(std::size_t n) {
    static std::map<std::size_t, key_sets_t<key_variant_t>> made;
    auto [it, fresh] = made.try_emplace(n);
    if (fresh) it->second = {text_keys(n, 'k', n), text_keys(n, 'm', n + 1)};
    return it->second;
}
auto const& keys_for(std::int64_t, std::size_t n) { return int_keys(n); }
auto const& keys_for(key_variant_t, std::size_t n) { return text_keys(n); }

// ---------------------------------------------------------------------------------------
// Operations. Every benchmark counts the operations it timed, so the summary compares one operation.

template <typename container_t, typename key_t>
void find_benchmark(benchmark::State& state, std::size_t n, bool hits) {
    auto const& keys = keys_for(key_t{}, n);
    container_t container;
    for (auto const& key : keys.present) container.insert(key);
    // Probed in an order unrelated to insertion, so neither container reads its memory in
    // allocation order.
    std::vector<key_t> probes(hits ? keys.present : keys.absent);
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(n + 3));
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        found += container.find(probes[i]);
        if (++i == probes.size()) i = 0;
    }
    benchmark::DoNotOptimize(found);
    brivantile_bench::count_operations(state, state.iterations());
}

// Builds a container of n keys from empty (growth included); destruction is not timed.
template <typename container_t, typename key_t>
void insert_benchmark(benchmark::State& state, std::size_t n) {
    auto const& keys = keys_for(key_t{}, n);
    for (auto _ : state) {
        auto* container = new container_t;
        for (auto const& key : keys.present) container->insert(key);
        state.PauseTiming();
        delete container;
        state.ResumeTiming();
    }
    brivantile_bench::count_operations(state, state.iterations() * static_cast<std::int64_t>(n));
}

// Erases all n keys, in an order unrelated to insertion; refilling is not timed.
template <typename container_t, typename key_t>
void erase_benchmark(benchmark::State& state, std::size_t n) {
    auto const& keys = keys_for(key_t{}, n);
    std::vector<key_t> order(keys.present.begin(), keys.present.end());
    std::shuffle(order.begin(), order.end(), std::mt19937_64(n + 2));
    for (auto _ : state) {
        state.PauseTiming();
        auto* container = new container_t;
        for (auto const& key : keys.present) container->insert(key);
        state.ResumeTiming();
        std::size_t erased = 0;
        for (auto const& key : order) erased += container->erase(key);
        benchmark::DoNotOptimize(erased);
        state.PauseTiming();
        delete container;
        state.ResumeTiming();
    }
    brivantile_bench::count_operations(state, state.iterations() * static_cast<std::int64_t>(n));
}

// ---------------------------------------------------------------------------------------
// Key shapes that share low bits, against random keys (100,000 each).

enum class shape_t { random_k, shifted_k, same_low_bits_k };
char const* name_of(shape_t shape) {
    switch (shape) {
    case shape_t::random_k: return "random";
    case shape_t::shifted_k: return "i<<20";
    default: return "low4_equal";
    }
}
std::vector<std::int64_t> shaped_keys(shape_t shape, std::size_t n) {
    std::vector<std::int64_t> keys = random_ints(n, 99);
    for (std::size_t i = 0; i != n; ++i) {
        if (shape == shape_t::shifted_k) keys[i] = static_cast<std::int64_t>(i) << 20;
        if (shape == shape_t::same_low_bits_k) keys[i] = (keys[i] & ~std::int64_t{15}) | 5;  // one partition
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    return keys;
}

void shaped_insert(benchmark::State& state, shape_t shape) {
    auto const keys = shaped_keys(shape, 100000);
    for (auto _ : state) {
        auto* container = new int_table_t;
        for (auto key : keys) container->insert(key);
        state.PauseTiming();
        delete container;
        state.ResumeTiming();
    }
    brivantile_bench::count_operations(state, state.iterations() * static_cast<std::int64_t>(keys.size()));
}
void shaped_find(benchmark::State& state, shape_t shape) {
    auto keys = shaped_keys(shape, 100000);
    int_table_t container;
    for (auto key : keys) container.insert(key);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(8));
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        found += container.find(keys[i]);
        if (++i == keys.size()) i = 0;
    }
    benchmark::DoNotOptimize(found);
    brivantile_bench::count_operations(state, state.iterations());
}

// ---------------------------------------------------------------------------------------
// Registration and the summary of ratios.

constexpr std::size_t sizes_k[] = {1000, 100000, 1000000};
char const* const ours_k = "basic_hash_table";
char const* const peer_k = "unordered_map";

// Seconds of measuring per benchmark, by size: the 1M builds are few but long.
double min_time_for(std::size_t n) { return n >= 1000000 ? 0.2 : 0.1; }

template <typename ours_t, typename peer_t, typename key_t>
void register_key_type(char const* key_name) {
    for (std::size_t n : sizes_k) {
        auto add = [&](char const* op, char const* who, auto run) {
            std::string const name = std::string(op) + "/" + key_name + "/" + std::to_string(n) + "/" + who;
            benchmark::RegisterBenchmark(name.c_str(), run)->MinTime(min_time_for(n))->Unit(benchmark::kNanosecond);
        };
        add("find_hit", ours_k, [n](benchmark::State& s) { find_benchmark<ours_t, key_t>(s, n, true); });
        add("find_hit", peer_k, [n](benchmark::State& s) { find_benchmark<peer_t, key_t>(s, n, true); });
        add("find_miss", ours_k, [n](benchmark::State& s) { find_benchmark<ours_t, key_t>(s, n, false); });
        add("find_miss", peer_k, [n](benchmark::State& s) { find_benchmark<peer_t, key_t>(s, n, false); });
        add("insert", ours_k, [n](benchmark::State& s) { insert_benchmark<ours_t, key_t>(s, n); });
        add("insert", peer_k, [n](benchmark::State& s) { insert_benchmark<peer_t, key_t>(s, n); });
        add("erase", ours_k, [n](benchmark::State& s) { erase_benchmark<ours_t, key_t>(s, n); });
        add("erase", peer_k, [n](benchmark::State& s) { erase_benchmark<peer_t, key_t>(s, n); });
    }
}

void register_shapes() {
    for (shape_t shape : {shape_t::random_k, shape_t::shifted_k, shape_t::same_low_bits_k}) {
        std::string const suffix = std::string("/int64/100000/") + name_of(shape);
        benchmark::RegisterBenchmark(("shape_insert" + suffix).c_str(), [shape](benchmark::State& s) { shaped_insert(s, shape); })
            ->MinTime(0.1);
        benchmark::RegisterBenchmark(("shape_find" + suffix).c_str(), [shape](benchmark::State& s) { shaped_find(s, shape); })
            ->MinTime(0.1);
    }
}

void print_summary(brivantile_bench::case_times_t const& times) {
    brivantile_bench::print_against_peer(
        times, ours_k, peer_k, {std::begin(sizes_k), std::end(sizes_k)},
        [](char const* op, char const* key, std::int64_t n, char const* who) {
            return std::string(op) + "/" + key + "/" + std::to_string(n) + "/" + who;
        });
    std::printf("\nkey shapes, 100,000 int64 keys: time / time with random keys (near 1: no pile-up)\n");
    for (char const* op : {"shape_insert", "shape_find"}) {
        std::string const base = std::string(op) + "/int64/100000/";
        brivantile_bench::op_time_t const* random_time = times.find(base + "random");
        for (shape_t shape : {shape_t::shifted_k, shape_t::same_low_bits_k}) {
            brivantile_bench::op_time_t const* shaped = times.find(base + name_of(shape));
            if (random_time == nullptr || shaped == nullptr) continue;
            std::printf("%-13s %-11s %8.2f ns/op vs %8.2f random  ratio %s\n", op, name_of(shape), shaped->real_ns,
                        random_time->real_ns, brivantile_bench::ratio_text(shaped, random_time).c_str());
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    register_key_type<int_table_t, int_std_t, std::int64_t>("int64");
    register_key_type<text_table_t, text_std_t, key_variant_t>("str");
    register_shapes();
    return brivantile_bench::run_with_summary(argc, argv, print_summary);
}

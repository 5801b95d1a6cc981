// basic_avl_tree against std::map: find hit, find miss, insert and erase at 1k, 100k and 1M
// elements, with int64 keys and short text keys. Both containers hold what a sorted map
// store holds: an entry_t (key_variant_t to value_variant_t) ordered by key_less_t, whose
// key order is a call through a function pointer. Insert and erase run in batches on a
// container of the nominal size (the batch is undone outside the timer), so they measure
// the operation at that size rather than while the container grows from nothing.
//
// One more pair of rows erases 1.6M int64 keys in ascending order while one larger key,
// stored first, stays: the tree's oldest chunk of nodes keeps a node in use while every
// other chunk empties in turn. Each erase is timed on its own; the row's time is their sum,
// and its counter `slowest_ms` the slowest single erase, which the summary holds to a goal.
//
// The summary at the end prints std::map's time per operation divided by the tree's: above
// 1 the tree is faster. With --benchmark_repetitions the summary takes the median run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brivantile/basic_avl_tree.hpp"
#include "ratio_reporter.hpp"
#include "values/elements.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

using namespace tolvenmark::brivantile;

using avl_t = basic_avl_tree<entry_t, key_less_t>;
using std_map_t = std::map<key_variant_t, value_variant_t, key_less_t>;

// ---- Keys ------------------------------------------------------------------------------

enum class key_kind_t { int64, str };

key_less_t order_of(key_kind_t kind) { return {kind == key_kind_t::int64 ? &key_less_i64 : &key_less_str}; }

// Text keys have 12 characters: short enough for the string's inline buffer, random from
// the first byte.
key_variant_t make_key(key_kind_t kind, std::uint64_t bits) {
    if (kind == key_kind_t::int64) return key_variant_t(static_cast<std::int64_t>(bits));
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string text(12, ' ');
    for (char& c : text) c = alphabet[bits & 63], bits >>= 6;
    return key_variant_t(utf8_t(std::move(text)));
}

struct key_pool_t {
    std::vector<key_variant_t> stored;  // the containers' contents, in insertion order
    std::vector<key_variant_t> absent;  // keys the containers never hold
    std::vector<key_variant_t> hits;    // stored keys in a different random order
};

// ---- The two containers behind one face ------------------------------------------------

struct group_t;

// Both copy the key in (with the same copy) and store the same value.
struct avl_face_t {
    using container_t = avl_t;
    static std::unique_ptr<container_t>& slot(group_t& group);
    static void insert(container_t& c, key_variant_t const& key) {
        c.upsert(entry_t(std::move(*key.copy()), value_variant_t(std::int64_t{1})));
    }
    static bool find(container_t const& c, key_variant_t const& key) { return c.find(key) != c.end(); }
    static void erase(container_t& c, key_variant_t const& key) { c.erase(key); }
};

struct std_map_face_t {
    using container_t = std_map_t;
    static std::unique_ptr<container_t>& slot(group_t& group);
    static void insert(container_t& c, key_variant_t const& key) {
        c.emplace(std::move(*key.copy()), value_variant_t(std::int64_t{1}));
    }
    static bool find(container_t const& c, key_variant_t const& key) { return c.find(key) != c.end(); }
    static void erase(container_t& c, key_variant_t const& key) { c.erase(key); }
};

// The keys and both containers of one key kind and size. Benchmarks run grouped by kind
// and size; a new group first frees the old one and hands the freed memory back, so both
// containers are built on the same clean heap instead of on the scattered nodes of the last
// large container (which would make the one built later look slower for no fault of its own).
struct group_t {
    key_kind_t kind;
    std::size_t size;
    key_pool_t keys;
    std::unique_ptr<std_map_t> std_map;
    std::unique_ptr<avl_t> avl;
};

group_t& group_for(key_kind_t kind, std::size_t size) {
    static std::unique_ptr<group_t> group;
    if (!group || group->kind != kind || group->size != size) {
        group.reset();
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        group = std::make_unique<group_t>(group_t{kind, size, {}, nullptr, nullptr});
        std::mt19937_64 random(size * 7919 + static_cast<std::uint64_t>(kind));
        key_pool_t& keys = group->keys;
        for (std::size_t i = 0; i < size; ++i) keys.stored.push_back(make_key(kind, random()));
        for (std::size_t i = 0; i < size; ++i) keys.absent.push_back(make_key(kind, random()));
        keys.hits.reserve(size);
        for (key_variant_t const& key : keys.stored) keys.hits.push_back(std::move(*key.copy()));
        std::shuffle(keys.hits.begin(), keys.hits.end(), random);
    }
    return *group;
}

key_pool_t const& keys_for(key_kind_t kind, std::size_t size) { return group_for(kind, size).keys; }

std::unique_ptr<avl_t>& avl_face_t::slot(group_t& group) { return group.avl; }
std::unique_ptr<std_map_t>& std_map_face_t::slot(group_t& group) { return group.std_map; }

template <typename face_t>
typename face_t::container_t& container_for(key_kind_t kind, std::size_t size) {
    group_t& group = group_for(kind, size);
    auto& container = face_t::slot(group);
    if (!container) {
        container = std::make_unique<typename face_t::container_t>(order_of(kind));
        for (key_variant_t const& key : group.keys.stored) face_t::insert(*container, key);
    }
    return *container;
}

std::size_t batch_for(std::size_t size) { return std::clamp<std::size_t>(size / 8, 1, 1024); }

// ---- Benchmarks ------------------------------------------------------------------------

template <typename face_t, key_kind_t kind>
void find_hit(benchmark::State& state) {
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    auto const& container = container_for<face_t>(kind, size);
    auto const& probes = keys_for(kind, size).hits;
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        found += face_t::find(container, probes[i]);
        if (++i == probes.size()) i = 0;
    }
    benchmark::DoNotOptimize(found);
    if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a stored key was not found");
    brivantile_bench::count_operations(state, state.iterations());
}

template <typename face_t, key_kind_t kind>
void find_miss(benchmark::State& state) {
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    auto const& container = container_for<face_t>(kind, size);
    auto const& probes = keys_for(kind, size).absent;
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        found += face_t::find(container, probes[i]);
        if (++i == probes.size()) i = 0;
    }
    benchmark::DoNotOptimize(found);
    if (found != 0) state.SkipWithError("an absent key was found");
    brivantile_bench::count_operations(state, state.iterations());
}

// Inserts a batch of absent keys, then erases them again outside the timer.
template <typename face_t, key_kind_t kind>
void insert(benchmark::State& state) {
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    auto& container = container_for<face_t>(kind, size);
    auto const& fresh = keys_for(kind, size).absent;
    std::size_t const batch = batch_for(size);
    std::size_t first = 0;
    for (auto _ : state) {
        if (first + batch > fresh.size()) first = 0;
        for (std::size_t i = first; i < first + batch; ++i) face_t::insert(container, fresh[i]);
        state.PauseTiming();
        for (std::size_t i = first; i < first + batch; ++i) face_t::erase(container, fresh[i]);
        state.ResumeTiming();
        first += batch;
    }
    brivantile_bench::count_operations(state, state.iterations() * batch);
}

// Erases a batch of stored keys, then puts them back outside the timer.
template <typename face_t, key_kind_t kind>
void erase(benchmark::State& state) {
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    auto& container = container_for<face_t>(kind, size);
    auto const& stored = keys_for(kind, size).hits;
    std::size_t const batch = batch_for(size);
    std::size_t first = 0;
    for (auto _ : state) {
        if (first + batch > stored.size()) first = 0;
        for (std::size_t i = first; i < first + batch; ++i) face_t::erase(container, stored[i]);
        state.PauseTiming();
        for (std::size_t i = first; i < first + batch; ++i) face_t::insert(container, stored[i]);
        state.ResumeTiming();
        first += batch;
    }
    brivantile_bench::count_operations(state, state.iterations() * batch);
}

// Stores a larger key, then `count` ascending keys, and erases those in ascending order,
// timing each erase: the row's time is their sum, `slowest_ms` the slowest. The slowest of
// every run by container name, for the summary.
std::map<std::string, double>& slowest_erase_ms() {
    static std::map<std::string, double> slowest;
    return slowest;
}

constexpr std::int64_t kept_key_count_k = 1'600'000;
constexpr double slowest_erase_goal_ms_k = 10;

template <typename face_t>
void erase_ascending_past_a_kept_key(benchmark::State& state, std::string const& who) {
    std::int64_t const count = state.range(0);
    double slowest_ns = 0;
    for (auto _ : state) {
        auto container = std::make_unique<typename face_t::container_t>(order_of(key_kind_t::int64));
        face_t::insert(*container, key_variant_t(count));
        for (std::int64_t key = 0; key < count; ++key) face_t::insert(*container, key_variant_t(key));
        std::chrono::nanoseconds total{0};
        for (std::int64_t key = 0; key < count; ++key) {
            key_variant_t const doomed(key);
            auto const began = std::chrono::steady_clock::now();
            face_t::erase(*container, doomed);
            auto const took = std::chrono::steady_clock::now() - began;
            total += took;
            slowest_ns = std::max(slowest_ns, static_cast<double>(took.count()));
        }
        state.SetIterationTime(std::chrono::duration<double>(total).count());
    }
    state.counters["slowest_ms"] = slowest_ns / 1e6;
    double& kept = slowest_erase_ms()[who];
    kept = std::max(kept, slowest_ns / 1e6);
    brivantile_bench::count_operations(state, state.iterations() * count);
}

void print_slowest_erases() {
    std::printf("\nslowest single erase, %lld ascending int64 keys past one kept larger key (goal: at most %g ms)\n",
                static_cast<long long>(kept_key_count_k), slowest_erase_goal_ms_k);
    for (auto const& [who, ms] : slowest_erase_ms()) {
        bool const goal = who != "avl" || ms <= slowest_erase_goal_ms_k;
        std::printf("%-8s %10.3f ms%s\n", who.c_str(), ms, who == "avl" ? (goal ? "  met" : "  NOT met") : "");
    }
}

// ---- Registration ------------------------------------------------

char const* const operations_k[] = {"find_hit", "find_miss", "insert", "erase"};
std::int64_t const sizes_k[] = {1'000, 100'000, 1'000'000};

template <typename face_t, key_kind_t kind>
void register_container(char const* key_name, char const* container_name, std::int64_t size) {
    using function_t = void (*)(benchmark::State&);
    function_t const functions[] = {find_hit<face_t, kind>, find_miss<face_t, kind>, insert<face_t, kind>,
                                    erase<face_t, kind>};
    for (std::size_t op = 0; op < 4; ++op) {
        std::string name = std::string(operations_k[op]) + "/" + key_name + "/" + container_name;
        benchmark::RegisterBenchmark(name.c_str(), functions[op])->Arg(size)->MinTime(0.15);
    }
}

template <key_kind_t kind>
void register_key_kind(char const* key_name) {
    // Grouped by size and container, so each container is built once.
    for (std::int64_t size : sizes_k) {
        register_container<std_map_face_t, kind>(key_name, "std_map", size);
        register_container<avl_face_t, kind>(key_name, "avl", size);
    }
}

template <typename face_t>
void register_erase_ascending(char const* who) {
    std::string const name = std::string("erase_ascending_past_a_kept_key/int64/") + who;
    benchmark::RegisterBenchmark(name.c_str(), erase_ascending_past_a_kept_key<face_t>, std::string(who))
        ->Arg(kept_key_count_k)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kNanosecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_key_kind<key_kind_t::int64>("int64");
    register_key_kind<key_kind_t::str>("str");
    register_erase_ascending<std_map_face_t>("std_map");
    register_erase_ascending<avl_face_t>("avl");
    return brivantile_bench::run_with_summary(argc, argv, [](brivantile_bench::case_times_t const& times) {
        brivantile_bench::print_against_peer(
            times, "avl", "std_map", {std::begin(sizes_k), std::end(sizes_k)},
            [](char const* op, char const* key, std::int64_t size, char const* who) {
                return std::string(op) + "/" + key + "/" + who + "/" + std::to_string(size);
            });
        if (!slowest_erase_ms().empty()) print_slowest_erases();
    });
}

// The composed stores (a core inside an isolation store inside a sharing layer) driven from
// C++ by 1, 2, 4 and 8 threads with int keys, 90/10 and 50/50 read/write mixes, against
// std::unordered_map and std::map behind one std::shared_mutex, in one process.
//
// Every thread runs the same loop over one shared store of 64Ki present keys: a random
// key, then a find (copying the value out) or an upsert (overwriting the value). A summary at
// the end prints each store's throughput over its baselines' at the same mix and thread
// count (hash cores against std::unordered_map, tree cores against std::map; above 1: the
// store is faster). Each standard container runs twice: over int64 keys and values (the
// smallest elements it can hold), and over the very key and value variants the stores hold
// (40 bytes each, hashed, compared and ordered by the stores' own functions), which is the
// like-for-like peer. The isolation stores alone, with no lock and one thread ("bare"),
// show what the sharing layer itself adds. The goals close the output, each said met or not.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "../tests/support/store_testing.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace tolvenmark::brivantile;
namespace store_testing = tolvenmark::brivantile::testing;

constexpr std::int64_t key_count = 1 << 16;

using hash_core_t = store_testing::hash_map_core_t;
using tree_core_t = store_testing::tree_map_core_t;

// ---------------------------------------------------------------------------------------
// Targets: one shared instance per type, filled once, kept across runs.

// A composed store, or an isolation store alone with no lock (one thread only: shows what
// the sharing layer itself adds to an operation).
template <typename S>
struct composed_target {
    static S& instance() {
        static S* store = [] {
            S* made = new S(store_testing::make_store<S>());
            for (std::int64_t k = 0; k < key_count; ++k) write(*made, k, k);
            return made;
        }();
        return *store;
    }
    static std::int64_t read(S& store, std::int64_t k) {
        std::int64_t v = 0;
        (void)store.find(key_variant_t(k), [&](entry_t const& e) { v = store_testing::value_of(e); }, no_op<>{});
        return v;
    }
    static void write(S& store, std::int64_t k, std::int64_t v) {
        (void)store.upsert(store_testing::element<entry_t>(k, v));
    }
};
template <typename S>
using bare_target = composed_target<S>;

// A standard container behind one std::shared_mutex. `traits_type_` says how the map is
// made, and how an int key and value become its elements.
template <typename traits_type_>
struct baseline_target {
    using map_t = typename traits_type_::map_t;
    struct guarded_t {
        std::shared_mutex mutex;
        map_t map = traits_type_::make();
    };
    static guarded_t& instance() {
        static guarded_t* target = [] {
            auto* made = new guarded_t;
            for (std::int64_t k = 0; k < key_count; ++k)
                made->map.insert_or_assign(traits_type_::key(k), traits_type_::value(k));
            return made;
        }();
        return *target;
    }
    static std::int64_t read(guarded_t& target, std::int64_t k) {
        auto const key = traits_type_::key(k);
        std::shared_lock held(target.mutex);
        auto it = target.map.find(key);
        return it == target.map.end() ? 0 : traits_type_::int_of(it->second);
    }
    static void write(guarded_t& target, std::int64_t k, std::int64_t v) {
        auto key = traits_type_::key(k);
        auto value = traits_type_::value(v);
        std::unique_lock held(target.mutex);
        target.map.insert_or_assign(std::move(key), std::move(value));
    }
};

template <typename map_type_>
struct int_elements {
    using map_t = map_type_;
    static map_t make() { return map_t(); }
    static std::int64_t key(std::int64_t k) noexcept { return k; }
    static std::int64_t value(std::int64_t v) noexcept { return v; }
    static std::int64_t int_of(std::int64_t v) noexcept { return v; }
};

// The stores' own element types and key functions (the int order as the ordered stores
// get it: through a function pointer).
struct variant_order_t {
    key_less_t less{&key_less_i64};
    bool operator()(key_variant_t const& a, key_variant_t const& b) const noexcept { return less(a, b); }
};
template <typename map_type_>
struct variant_elements {
    using map_t = map_type_;
    static map_t make() { return map_t(); }
    static key_variant_t key(std::int64_t k) noexcept { return key_variant_t(k); }
    static value_variant_t value(std::int64_t v) noexcept { return value_variant_t(v); }
    static std::int64_t int_of(value_variant_t const& v) noexcept { return std::get<std::int64_t>(v.value); }
};

template <typename target_type_, int read_percent_>
void mixed(benchmark::State& state) {
    auto& target = target_type_::instance();
    std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(state.thread_index() + 1);
    std::int64_t sink = 0;
    for (auto _ : state) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::int64_t const k = static_cast<std::int64_t>(x & (key_count - 1));
        if (static_cast<int>((x >> 40) % 100) < read_percent_)
            sink += target_type_::read(target, k);
        else
            target_type_::write(target, k, static_cast<std::int64_t>(x >> 20));
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

template <typename inner_type_>
using locked_t = composed_target<locked_store<inner_type_>>;
template <typename inner_type_>
using partitioned_t = composed_target<partitioned_store<inner_type_, key_hash_t>>;
template <typename core_type_>
using snapshot_of = snapshot_store<core_type_, snapshot_k>;
using unordered_t = baseline_target<int_elements<std::unordered_map<std::int64_t, std::int64_t>>>;
using ordered_t = baseline_target<int_elements<std::map<std::int64_t, std::int64_t>>>;
using unordered_variant_t = baseline_target<variant_elements<
    std::unordered_map<key_variant_t, value_variant_t, key_variant_hash_t, key_variant_equal_t>>>;
using ordered_variant_t = baseline_target<variant_elements<std::map<key_variant_t, value_variant_t, variant_order_t>>>;

// The peers' names in the summary.
constexpr char const* unordered_int_peer_k = "unordered_map+shared_mutex";
constexpr char const* ordered_int_peer_k = "map+shared_mutex";
constexpr char const* unordered_variant_peer_k = "unordered_map<variant>+shared_mutex";
constexpr char const* ordered_variant_peer_k = "map<variant>+shared_mutex";

// Names are "mix/implementation"; Google Benchmark appends "/real_time/threads:N".
#define BRIVANTILE_SHARING_BENCH(target, name)                                                              \
    BENCHMARK(mixed<target, 90>)->Name("read90/" name)->ThreadRange(1, 8)->UseRealTime()->MinTime(0.1);    \
    BENCHMARK(mixed<target, 50>)->Name("read50/" name)->ThreadRange(1, 8)->UseRealTime()->MinTime(0.1)

#define BRIVANTILE_BARE_BENCH(target, name)                                                \
    BENCHMARK(mixed<target, 90>)->Name("read90/" name)->UseRealTime()->MinTime(0.1);      \
    BENCHMARK(mixed<target, 50>)->Name("read50/" name)->UseRealTime()->MinTime(0.1)

BRIVANTILE_SHARING_BENCH(unordered_t, "unordered_map+shared_mutex");
BRIVANTILE_SHARING_BENCH(ordered_t, "map+shared_mutex");
BRIVANTILE_SHARING_BENCH(unordered_variant_t, "unordered_map<variant>+shared_mutex");
BRIVANTILE_SHARING_BENCH(ordered_variant_t, "map<variant>+shared_mutex");
BRIVANTILE_BARE_BENCH(bare_target<monotonic_store<hash_core_t>>, "bare/monotonic/hash");
BRIVANTILE_BARE_BENCH(bare_target<monotonic_store<tree_core_t>>, "bare/monotonic/tree");
BRIVANTILE_SHARING_BENCH(locked_t<monotonic_store<hash_core_t>>, "locked/monotonic/hash");
BRIVANTILE_SHARING_BENCH(locked_t<monotonic_store<tree_core_t>>, "locked/monotonic/tree");
BRIVANTILE_SHARING_BENCH(locked_t<snapshot_of<hash_core_t>>, "locked/snapshot/hash");
BRIVANTILE_SHARING_BENCH(locked_t<snapshot_of<tree_core_t>>, "locked/snapshot/tree");
BRIVANTILE_SHARING_BENCH(partitioned_t<monotonic_store<hash_core_t>>, "partitioned/monotonic/hash");
BRIVANTILE_SHARING_BENCH(partitioned_t<monotonic_store<tree_core_t>>, "partitioned/monotonic/tree");
BRIVANTILE_SHARING_BENCH(partitioned_t<snapshot_of<hash_core_t>>, "partitioned/snapshot/hash");
BRIVANTILE_SHARING_BENCH(partitioned_t<snapshot_of<tree_core_t>>, "partitioned/snapshot/tree");

void print_summary(brivantile_bench::case_times_t const& times) {
    std::printf("\nThroughput over the baselines at the same mix and thread count (>1: the store is faster)\n");
    std::printf("hash cores against std::unordered_map, tree cores against std::map, each behind one "
                "std::shared_mutex;\nint64 peer: int64 keys and values; variant peer: the stores' own key and "
                "value variants\n");
    for (auto const& [mix_and_threads, impls] : times.groups()) {
        auto const& [mix, threads] = mix_and_threads;
        std::printf("  %s, %d thread%s%*s %14s %14s\n", mix.c_str(), threads, threads == 1 ? "" : "s",
                    threads == 1 ? 17 : 16, "", "vs int64 peer", "vs variant peer");
        auto peer = [&](char const* name) {
            auto it = impls.find(name);
            return it == impls.end() ? nullptr : &it->second;
        };
        for (auto const& [impl, time] : impls) {
            bool const hashed = impl.ends_with("/hash");
            if (!hashed && !impl.ends_with("/tree")) continue;
            std::printf("    %-30s %13s %14s\n", impl.c_str(),
                        brivantile_bench::ratio_text(peer(hashed ? unordered_int_peer_k : ordered_int_peer_k), &time)
                            .c_str(),
                        brivantile_bench::ratio_text(peer(hashed ? unordered_variant_peer_k : ordered_variant_peer_k),
                                                     &time)
                            .c_str());
        }
    }
    // The locked hash stores at 8 threads, 90 % reads: at least as fast as the variant peer.
    std::printf("\nGoals (variant peer time / store time)\n");
    for (char const* store : {"locked/monotonic/hash", "locked/snapshot/hash"}) {
        auto const* ours = times.find(std::string("read90/") + store, 8);
        auto const* peer = times.find(std::string("read90/") + unordered_variant_peer_k, 8);
        if (ours == nullptr || peer == nullptr || ours->real_ns <= 0) {
            std::printf("  n/a      read90 %s, 8 threads: not run\n", store);
            continue;
        }
        double const ratio = peer->real_ns / ours->real_ns;
        std::printf("  %-7s  %5.2f (goal >= 1.00)  read90 %s, 8 threads\n", ratio >= 1.0 ? "met" : "NOT met", ratio,
                    store);
    }
}

} // namespace

int main(int argc, char** argv) { return brivantile_bench::run_with_summary(argc, argv, print_summary); }

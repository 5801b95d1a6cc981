// spin_shared_mutex_t against std::shared_mutex: uncontended lock/unlock in both modes, and a
// 90 % shared / 10 % exclusive mix with 2, 4 and 8 threads under two workloads:
//
//   tight       a one-line critical section and almost no work between calls: every thread
//               does little but take the lock. The worst case for any lock, and the case
//               where a spinning lock and a sleeping one differ most.
//   store_like  what a store call looks like: the critical section follows a chain of 8
//               dependent reads through a shared 256 KiB table (a hash probe or a tree walk;
//               a writer also updates the line it ends on), and between calls each thread does
//               about a quarter of a microsecond of private work (the Python layer converting
//               arguments and results).
//
// Each thread decides read or write from its own random sequence (1 in 10 writes). Contended
// runs report real time per operation (wall time over all threads' operations: throughput)
// and CPU time per operation (processor time the operation consumed, summed over threads:
// what spinning costs the rest of the machine). A summary of ratios (peer / ours; above 1
// means ours is better) follows the runs, in both views; with --benchmark_repetitions it
// compares medians. Contended numbers swing widely when other work shares the machine, so
// compare within one run and repeat.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "brivantile/spin_shared_mutex.hpp"
#include "ratio_reporter.hpp"

namespace brv = tolvenmark::brivantile;

namespace {

template <typename M>
void exclusive_uncontended(benchmark::State& state) {
    M lock;
    for (auto _ : state) {
        lock.lock();
        benchmark::ClobberMemory();
        lock.unlock();
    }
}

template <typename M>
void shared_uncontended(benchmark::State& state) {
    M lock;
    for (auto _ : state) {
        lock.lock_shared();
        benchmark::ClobberMemory();
        lock.unlock_shared();
    }
}

std::uint64_t next_random(std::uint64_t& seed) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
}

struct tight_workload {
    static constexpr int outside_steps = 32;
    struct shared_data {
        std::uint64_t words[8] = {};
    };
    static std::uint64_t read(shared_data const& data, std::uint64_t) {
        std::uint64_t sum = 0;
        for (auto word : data.words) sum += word;
        return sum;
    }
    static void write(shared_data& data, std::uint64_t) {
        for (auto& word : data.words) ++word;
    }
};

struct store_like_workload {
    static constexpr int outside_steps = 300;  // about a quarter of a microsecond
    static constexpr std::size_t lines = 4096;  // 256 KiB of 64-byte lines
    static constexpr int chain = 8;
    struct alignas(64) line_t {
        std::uint64_t next;
        std::uint64_t payload[7];
    };
    struct shared_data {
        line_t table[lines];
        shared_data() {
            std::uint64_t seed = 12345;
            for (std::size_t i = 0; i < lines; ++i) table[i] = line_t{next_random(seed) % lines, {}};
        }
    };
    // Returns the index the chain of dependent reads ends on.
    static std::size_t walk(shared_data const& data, std::uint64_t key) {
        std::size_t at = key % lines;
        for (int step = 0; step < chain; ++step) at = data.table[at].next;
        return at;
    }
    static std::uint64_t read(shared_data const& data, std::uint64_t key) {
        return data.table[walk(data, key)].payload[0];
    }
    static void write(shared_data& data, std::uint64_t key) {
        auto& line = data.table[walk(data, key)];
        for (auto& word : line.payload) ++word;
    }
};

template <typename M, typename W>
struct contended_fixture {
    static inline M lock;
    static inline typename W::shared_data data;
};

template <typename M, typename W>
void mixed_90_10(benchmark::State& state) {
    using fixture = contended_fixture<M, W>;
    std::uint64_t seed = state.thread_index() * 7919 + 1;
    std::uint64_t local = seed, sink = 0;
    for (auto _ : state) {
        // Private work between calls.
        for (int step = 0; step < W::outside_steps; ++step) local = local * 2862933555777941757ull + 3037000493ull;
        benchmark::DoNotOptimize(local);
        std::uint64_t key = next_random(seed);
        if (key % 10 == 0) {
            fixture::lock.lock();
            W::write(fixture::data, key / 10);
            fixture::lock.unlock();
        } else {
            fixture::lock.lock_shared();
            sink += W::read(fixture::data, key / 10);
            fixture::lock.unlock_shared();
        }
    }
    benchmark::DoNotOptimize(sink);
}

using spin_t = brv::spin_shared_mutex_t;
using peer_t = std::shared_mutex;

BENCHMARK(exclusive_uncontended<spin_t>)->Name("exclusive_uncontended/spin");
BENCHMARK(exclusive_uncontended<peer_t>)->Name("exclusive_uncontended/std");
BENCHMARK(shared_uncontended<spin_t>)->Name("shared_uncontended/spin");
BENCHMARK(shared_uncontended<peer_t>)->Name("shared_uncontended/std");
BENCHMARK(mixed_90_10<spin_t, tight_workload>)->Name("mixed_90_10_tight/spin")->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(mixed_90_10<peer_t, tight_workload>)->Name("mixed_90_10_tight/std")->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(mixed_90_10<spin_t, store_like_workload>)
    ->Name("mixed_90_10_store_like/spin")
    ->ThreadRange(2, 8)
    ->UseRealTime();
BENCHMARK(mixed_90_10<peer_t, store_like_workload>)
    ->Name("mixed_90_10_store_like/std")
    ->ThreadRange(2, 8)
    ->UseRealTime();

void print_summary(brivantile_bench::case_times_t const& times) {
    std::printf("\nspin_shared_mutex_t vs std::shared_mutex (std time / spin time, >1 = spin better)\n");
    std::printf("  %-40s %10s %10s\n", "case", "real time", "CPU time");
    for (auto const& [case_and_threads, impls] : times.groups()) {
        auto const& [name, threads] = case_and_threads;
        auto spin = impls.find("spin"), peer = impls.find("std");
        if (spin == impls.end() || peer == impls.end()) continue;
        std::string const label = threads == 1 ? name : name + "/threads:" + std::to_string(threads);
        std::printf("  %-40s %10s %10s\n", label.c_str(),
                    brivantile_bench::ratio_text(&peer->second, &spin->second).c_str(),
                    brivantile_bench::ratio_text(&peer->second, &spin->second, &brivantile_bench::op_time_t::cpu_ns)
                        .c_str());
    }
}

} // namespace

int main(int argc, char** argv) { return brivantile_bench::run_with_summary(argc, argv, print_summary); }

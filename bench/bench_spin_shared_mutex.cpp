// spin_shared_mutex_t and the striped lock of the stores (store_shared_mutex_t) against
// std::shared_mutex: uncontended lock/unlock in both modes, and a 90 % shared / 10 % exclusive
// mix and a read-only one with 2, 4 and 8 threads under two workloads:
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
//
// Then two hold patterns, each run on the store lock and on std::shared_mutex in turn, with
// the goals each row must meet (met / NOT met); --hold_patterns_only runs only these:
//
//   reader among an alternating writer   one writer alternates a 200 us hold and a short one;
//               one reader takes a shared hold every 100 us, for 2 s: reads, mean and longest
//               wait of a read, the most writer holds that ended inside one read's wait, and
//               (store lock) the most that ended after the reader took its place in the queue,
//               as the writer saw it waiting at the end of a hold.
//               Goals: those after the place at most patience_k + 1 (the lock's bound; before
//               its place a reader that watches holds no writer up); mean wait at most 2x
//               std::shared_mutex's; longest at most the larger of 2 ms and std's longest.
//   occasional writer among a looping one   one writer loops 50 us holds; another takes the
//               lock every millisecond, for 2 s: its longest wait. Goal: at most 5 ms and at
//               most std::shared_mutex's.
//
// Then three mixes with more threads than cores (64 threads; run pinned to 2 cores), each run on
// the store lock, std::shared_mutex and std::mutex (shared holds taken exclusively) in turn,
// 200 ns holds, for 2 s; --oversubscribed_only runs only these:
//
//   10 % writes                 64 threads, 1 in 10 calls writes.
//   walks                       60 threads (1 in 20 calls writes) and 4 walkers, each walk
//                               1,000 shared holds one after the other.
//   1 % writes, 1 us apart      64 threads, 1 in 100 calls writes, 1 us of work between calls.
//
// Each row: operations a second (holds of every kind), the median walk, the longest wait of a
// writer, and for the store lock the sleeps that ended with the wait not over per writer hold
// (futile_sleeps()). Goals: ops/s at or above std::mutex's (and never below half), walk median
// at most std::mutex's, longest writer wait at most 2x std::mutex's, at most 2 futile sleeps
// per writer hold.
//
// Holds busy-wait on the clock (a sleep would overshoot them); run under taskset to pin cores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "brivantile/spin_shared_mutex.hpp"
#include "brivantile/striped_shared_mutex.hpp"
#include "ratio_reporter.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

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

// 1 in write_one_in_ calls writes; 0: none does.
template <typename M, typename W, int write_one_in_ = 10>
void mixed(benchmark::State& state) {
    using fixture = contended_fixture<M, W>;
    std::uint64_t seed = state.thread_index() * 7919 + 1;
    std::uint64_t local = seed, sink = 0;
    for (auto _ : state) {
        // Private work between calls.
        for (int step = 0; step < W::outside_steps; ++step) local = local * 2862933555777941757ull + 3037000493ull;
        benchmark::DoNotOptimize(local);
        std::uint64_t key = next_random(seed);
        if (write_one_in_ != 0 && key % write_one_in_ == 0) {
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
using striped_t = brv::store_shared_mutex_t;
using peer_t = std::shared_mutex;

#define BRIVANTILE_LOCK_BENCH(lock_type, name)                                                                 \
    BENCHMARK(exclusive_uncontended<lock_type>)->Name("exclusive_uncontended/" name);                          \
    BENCHMARK(shared_uncontended<lock_type>)->Name("shared_uncontended/" name);                                \
    BENCHMARK(mixed<lock_type, tight_workload>)->Name("mixed_90_10_tight/" name)->ThreadRange(2, 8)->UseRealTime(); \
    BENCHMARK(mixed<lock_type, store_like_workload>)                                                           \
        ->Name("mixed_90_10_store_like/" name)                                                                 \
        ->ThreadRange(2, 8)                                                                                    \
        ->UseRealTime();                                                                                       \
    BENCHMARK(mixed<lock_type, store_like_workload, 0>)                                                        \
        ->Name("read_only_store_like/" name)                                                                   \
        ->ThreadRange(1, 8)                                                                                    \
        ->UseRealTime()

BRIVANTILE_LOCK_BENCH(spin_t, "spin");
BRIVANTILE_LOCK_BENCH(striped_t, "striped");
BRIVANTILE_LOCK_BENCH(peer_t, "std");

void print_summary(brivantile_bench::case_times_t const& times) {
    std::printf("\nspin_shared_mutex_t and the striped lock vs std::shared_mutex (std time / ours, >1 = ours better)\n");
    std::printf("  %-40s %10s %10s %10s %10s\n", "case", "spin real", "spin CPU", "striped real", "striped CPU");
    for (auto const& [case_and_threads, impls] : times.groups()) {
        auto const& [name, threads] = case_and_threads;
        auto peer = impls.find("std");
        if (peer == impls.end()) continue;
        auto ratios = [&](char const* ours) {
            auto it = impls.find(ours);
            brivantile_bench::op_time_t const* mine = it == impls.end() ? nullptr : &it->second;
            return std::make_pair(brivantile_bench::ratio_text(&peer->second, mine),
                                  brivantile_bench::ratio_text(&peer->second, mine, &brivantile_bench::op_time_t::cpu_ns));
        };
        auto const [spin_real, spin_cpu] = ratios("spin");
        auto const [striped_real, striped_cpu] = ratios("striped");
        std::string const label = threads == 1 ? name : name + "/threads:" + std::to_string(threads);
        std::printf("  %-40s %10s %10s %12s %11s\n", label.c_str(), spin_real.c_str(), spin_cpu.c_str(),
                    striped_real.c_str(), striped_cpu.c_str());
    }
}

// ---------------------------------------------------------------------------------------
// Hold patterns.

using bench_clock = std::chrono::steady_clock;
constexpr auto pattern_run_k = std::chrono::seconds(2);

void busy_for(std::chrono::microseconds span) {
    for (auto const until = bench_clock::now() + span; bench_clock::now() < until;) brv::cpu_relax();
}

double to_ms(bench_clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

struct reader_row_t {
    long reads = 0;
    double mean_ms = 0, longest_ms = 0;
    std::uint32_t most_holds = 0, most_after_place = 0;
};

template <typename M>
reader_row_t reader_among_alternating_writer() {
    M lock;
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> ended{0}, after_place{0};
    std::thread writer([&] {
        for (std::uint32_t round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            lock.lock();
            if (round % 2 == 0) busy_for(std::chrono::microseconds(200));
            ended.fetch_add(1, std::memory_order_relaxed);
            if constexpr (requires { lock.queued(); })
                if (lock.queued() != 0) after_place.fetch_add(1);  // the reader waits in its place
            lock.unlock();
        }
    });
    reader_row_t row;
    bench_clock::duration total{}, longest{};
    auto const end = bench_clock::now() + pattern_run_k;
    for (auto next = bench_clock::now(); next < end; next += std::chrono::microseconds(100)) {
        std::this_thread::sleep_until(next);
        std::uint32_t const before = ended.load();
        after_place.store(0);
        auto const asked = bench_clock::now();
        lock.lock_shared();
        auto const waited = bench_clock::now() - asked;
        std::uint32_t const holds = ended.load() - before;
        row.most_after_place = std::max(row.most_after_place, after_place.load());
        lock.unlock_shared();
        ++row.reads;
        total += waited;
        longest = std::max(longest, waited);
        row.most_holds = std::max(row.most_holds, holds);
        if (bench_clock::now() > next + std::chrono::milliseconds(1)) next = bench_clock::now();  // no catching up
    }
    stop = true;
    writer.join();
    row.mean_ms = to_ms(total) / static_cast<double>(std::max(row.reads, 1L));
    row.longest_ms = to_ms(longest);
    return row;
}

template <typename M>
double occasional_writer_longest_ms() {
    M lock;
    std::atomic<bool> stop{false};
    std::thread looper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            lock.lock();
            busy_for(std::chrono::microseconds(50));
            lock.unlock();
        }
    });
    bench_clock::duration longest{};
    auto const end = bench_clock::now() + pattern_run_k;
    for (auto next = bench_clock::now(); next < end; next += std::chrono::milliseconds(1)) {
        std::this_thread::sleep_until(next);
        auto const asked = bench_clock::now();
        lock.lock();
        longest = std::max(longest, bench_clock::now() - asked);
        lock.unlock();
        if (bench_clock::now() > next + std::chrono::milliseconds(1)) next = bench_clock::now();
    }
    stop = true;
    looper.join();
    return to_ms(longest);
}

char const* verdict(bool met) { return met ? "met" : "NOT met"; }

// A goal over figures the run may have left empty (no write, no walk, no operation).
char const* verdict(bool measured, bool met) { return measured ? verdict(met) : "not measured"; }

void run_hold_patterns() {
    unsigned const cores = std::thread::hardware_concurrency();
    std::printf("\nHold patterns (%u cores visible), store lock (patience_k %d) vs std::shared_mutex\n", cores,
                striped_t::patience_k);
    reader_row_t const ours = reader_among_alternating_writer<striped_t>();
    reader_row_t const peer = reader_among_alternating_writer<peer_t>();
    std::printf("  reader among a writer alternating 200 us and short holds, 2 s\n");
    std::printf("    %-8s %8s %12s %12s %22s %18s\n", "lock", "reads", "mean wait", "longest", "writer holds in a wait",
                "after its place");
    for (auto const& [name, row] : {std::pair{"store", ours}, std::pair{"std", peer}})
        std::printf("    %-8s %8ld %9.3f ms %9.3f ms %22u %18u\n", name, row.reads, row.mean_ms, row.longest_ms,
                    row.most_holds, row.most_after_place);
    auto const bound = static_cast<std::uint32_t>(striped_t::patience_k + 1);
    std::printf("    holds after the place <= %u: %s; mean <= 2x std: %s; longest <= max(2 ms, std's): %s\n", bound,
                verdict(ours.most_after_place <= bound), verdict(ours.mean_ms <= 2 * peer.mean_ms),
                verdict(ours.longest_ms <= std::max(2.0, peer.longest_ms)));
    double const our_longest = occasional_writer_longest_ms<striped_t>();
    double const peer_longest = occasional_writer_longest_ms<peer_t>();
    std::printf("  occasional writer among a writer looping 50 us holds, 2 s: longest wait store %.3f ms, std %.3f ms\n",
                our_longest, peer_longest);
    std::printf("    longest <= 5 ms: %s; <= std's: %s\n", verdict(our_longest <= 5.0),
                verdict(our_longest <= peer_longest));
}

// ---------------------------------------------------------------------------------------
// More threads than cores.

// std::mutex with the shared names: every hold exclusive.
struct exclusive_only_t {
    std::mutex mutex;
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }
    void lock_shared() { mutex.lock(); }
    void unlock_shared() { mutex.unlock(); }
};

struct oversubscribed_plan_t {
    char const* name;
    int threads, walkers, write_one_in;
    std::chrono::nanoseconds between;
};

struct oversubscribed_row_t {
    double ops_per_s = 0, walk_median_ms = 0, longest_write_ms = 0;
    double futile_per_write = -1;  // -1: the lock does not count them, or no write was made
    std::uint64_t writes = 0, walks = 0;  // the scheduler may leave either at 0 in a row
};

void busy_ns(std::chrono::nanoseconds span) {
    for (auto const until = bench_clock::now() + span; bench_clock::now() < until;) brv::cpu_relax();
}

template <typename M>
oversubscribed_row_t run_oversubscribed(oversubscribed_plan_t const& plan) {
    constexpr auto hold = std::chrono::nanoseconds(200);
    constexpr int walk_holds = 1000;
    M lock;
    std::uint64_t guarded = 0;  // written under exclusive holds
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> ops{0}, writes{0};
    std::atomic<std::int64_t> longest_write_ns{0};
    std::vector<std::vector<double>> walks(static_cast<std::size_t>(plan.walkers));
    std::barrier start(plan.threads + plan.walkers + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < plan.threads; ++t)
        pool.emplace_back([&, t] {
            std::uint64_t seed = static_cast<std::uint64_t>(t) * 7919 + 1, mine = 0, written = 0, sink = 0;
            std::int64_t longest = 0;
            start.arrive_and_wait();
            while (!stop.load(std::memory_order_relaxed)) {
                if (plan.between.count() != 0) busy_ns(plan.between);
                if (next_random(seed) % plan.write_one_in == 0) {
                    auto const asked = bench_clock::now();
                    lock.lock();
                    longest = std::max<std::int64_t>(longest, (bench_clock::now() - asked).count());
                    ++guarded;
                    busy_ns(hold);
                    lock.unlock();
                    ++written;
                } else {
                    lock.lock_shared();
                    sink += guarded;
                    busy_ns(hold);
                    lock.unlock_shared();
                }
                ++mine;
            }
            benchmark::DoNotOptimize(sink);
            ops += mine;
            writes += written;
            for (std::int64_t seen = longest_write_ns.load(); seen < longest && !longest_write_ns.compare_exchange_weak(seen, longest);) {
            }
        });
    for (int w = 0; w < plan.walkers; ++w)
        pool.emplace_back([&, w] {
            std::uint64_t mine = 0, sink = 0;
            start.arrive_and_wait();
            while (!stop.load(std::memory_order_relaxed)) {
                auto const began = bench_clock::now();
                for (int step = 0; step < walk_holds; ++step) {
                    lock.lock_shared();
                    sink += guarded;
                    busy_ns(hold);
                    lock.unlock_shared();
                }
                mine += walk_holds;
                walks[static_cast<std::size_t>(w)].push_back(to_ms(bench_clock::now() - began));
            }
            benchmark::DoNotOptimize(sink);
            ops += mine;
        });
    std::uint32_t futile_before = 0;
    if constexpr (requires { lock.futile_sleeps(); }) futile_before = lock.futile_sleeps();
    start.arrive_and_wait();
    auto const began = bench_clock::now();
    std::this_thread::sleep_for(pattern_run_k);
    stop = true;
    for (auto& thread : pool) thread.join();
    double const seconds = std::chrono::duration<double>(bench_clock::now() - began).count();
    oversubscribed_row_t row;
    row.ops_per_s = static_cast<double>(ops.load()) / seconds;
    row.longest_write_ms = static_cast<double>(longest_write_ns.load()) / 1e6;
    std::vector<double> all;
    for (auto const& mine : walks) all.insert(all.end(), mine.begin(), mine.end());
    row.walks = all.size();
    if (!all.empty()) {
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
        row.walk_median_ms = all[all.size() / 2];
    }
    row.writes = writes.load();
    if constexpr (requires { lock.futile_sleeps(); })
        if (row.writes != 0)
            row.futile_per_write =
                static_cast<double>(lock.futile_sleeps() - futile_before) / static_cast<double>(row.writes);
    return row;
}

// The processors this process may run on.
int usable_processor_count() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    return static_cast<int>(std::thread::hardware_concurrency());
}

void run_oversubscribed_mixes() {
    std::printf("\nMore threads than cores (%d usable processors), 200 ns holds, %lld s a row\n", usable_processor_count(),
                static_cast<long long>(pattern_run_k.count()));
    oversubscribed_plan_t const plans[] = {
        {"10 % writes, 64 threads", 64, 0, 10, std::chrono::nanoseconds(0)},
        {"5 % writes, 60 threads + 4 walkers", 60, 4, 20, std::chrono::nanoseconds(0)},
        {"1 % writes, 64 threads, 1 us apart", 64, 0, 100, std::chrono::nanoseconds(1000)},
    };
    for (auto const& plan : plans) {
        oversubscribed_row_t const ours = run_oversubscribed<striped_t>(plan);
        oversubscribed_row_t const shared = run_oversubscribed<peer_t>(plan);
        oversubscribed_row_t const exclusive = run_oversubscribed<exclusive_only_t>(plan);
        std::printf("  %s\n", plan.name);
        std::printf("    %-18s %12s %14s %16s %20s\n", "lock", "ops/s", "walk median", "longest write", "futile sleeps/write");
        for (auto const& [name, row] :
             {std::pair{"store", ours}, std::pair{"std::shared_mutex", shared}, std::pair{"std::mutex", exclusive}}) {
            std::printf("    %-18s %12.0f %11.3f ms %13.3f ms", name, row.ops_per_s, row.walk_median_ms, row.longest_write_ms);
            if (row.futile_per_write >= 0)
                std::printf(" %20.2f\n", row.futile_per_write);
            else
                std::printf(" %20s\n", "-");
        }
        bool const ops_measured = exclusive.ops_per_s > 0;
        double const ratio = ops_measured ? ours.ops_per_s / exclusive.ops_per_s : 0.0;
        bool const writes_measured = ours.writes != 0 && exclusive.writes != 0;
        std::printf("    ops/s %.2fx std::mutex's: >= 1 %s, >= 0.5 %s; longest write <= 2x std::mutex's: %s; "
                    "futile sleeps/write <= 2: %s",
                    ratio, verdict(ops_measured, ratio >= 1), verdict(ops_measured, ratio >= 0.5),
                    verdict(writes_measured, ours.longest_write_ms <= 2 * exclusive.longest_write_ms),
                    verdict(ours.writes != 0, ours.futile_per_write <= 2));
        if (plan.walkers != 0)
            std::printf("; walk median <= std::mutex's: %s", verdict(ours.walks != 0 && exclusive.walks != 0,
                                                                     ours.walk_median_ms <= exclusive.walk_median_ms));
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    bool patterns_only = false, oversubscribed_only = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hold_patterns_only") == 0)
            patterns_only = true;
        else if (std::strcmp(argv[i], "--oversubscribed_only") == 0)
            oversubscribed_only = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (!patterns_only && !oversubscribed_only) {
        if (int const status = brivantile_bench::run_with_summary(argc, argv, print_summary); status != 0) return status;
    }
    if (!oversubscribed_only) run_hold_patterns();
    if (!patterns_only) run_oversubscribed_mixes();
    return 0;
}

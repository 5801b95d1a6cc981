// cas_lock_t against std::mutex: the uncontended lock + unlock (Google Benchmark rows), then a
// fairness harness run on each lock in turn, in one process:
//
//   lockers and try_lock callers   60 threads call lock(), 4 poll try_lock(); each hold does
//               a few dozen instructions of work on a shared line, and each caller does a
//               little private work between calls, for 3 s (BRIVANTILE_BENCH_SECONDS). Run
//               it with more threads than cores (taskset -c 4,5: 64 threads on 2 cores).
//               Reports, per lock: the fewest, median and most locks one locker took, the
//               try_lock callers' total, and the longest wait of one lock() call.
//               Goal for cas_lock_t: the longest wait at most std::mutex's in the same run.
//               The fewest/median ratio is shown, not a goal: the lock bounds how often a
//               waiter in line is passed over, not a locker's share of the turns (cas_lock.hpp).
//               --hold_ns=N makes each hold N ns of busy work, --gap_rounds=N sets the work
//               between calls (default 64 rounds, about 20 ns each; 0: none).
//
// The rounds alternate the two locks (--rounds=N, default 2) and each row shows the range.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "brivantile/cas_lock.hpp"

namespace brv = tolvenmark::brivantile;

namespace {

template <typename lock_type_>
void lock_unlock_uncontended(benchmark::State& state) {
    lock_type_ lock;
    for (auto _ : state) {
        lock.lock();
        benchmark::ClobberMemory();
        lock.unlock();
    }
}
BENCHMARK(lock_unlock_uncontended<brv::cas_lock_t>)->Name("uncontended/cas_lock_t");
BENCHMARK(lock_unlock_uncontended<std::mutex>)->Name("uncontended/std::mutex");

template <typename lock_type_>
void try_lock_unlock_uncontended(benchmark::State& state) {
    lock_type_ lock;
    for (auto _ : state) {
        if (lock.try_lock()) lock.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(try_lock_unlock_uncontended<brv::cas_lock_t>)->Name("uncontended_try/cas_lock_t");
BENCHMARK(try_lock_unlock_uncontended<std::mutex>)->Name("uncontended_try/std::mutex");

constexpr int lockers_k = 60;
constexpr int tryers_k = 4;

struct fairness_t {
    std::uint64_t fewest = 0, median = 0, most = 0, tried = 0;
    double longest_wait_ms = 0;
};

// A few dozen dependent instructions: what a short hold or the work between calls costs.
inline std::uint64_t busy_work(std::uint64_t seed, int rounds) {
    for (int i = 0; i < rounds; ++i) seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed;
}

struct load_t {
    long hold_ns = 0;  // 0: a few dozen instructions
    int gap_rounds = 64;
};

template <typename lock_type_>
fairness_t run_fairness(double seconds, load_t load) {
    lock_type_ lock;
    alignas(64) std::uint64_t guarded = 0;  // written under the lock
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> taken(lockers_k + tryers_k, 0);
    std::vector<std::int64_t> longest_ns(lockers_k, 0);
    std::barrier start(lockers_k + tryers_k + 1);
    std::vector<std::thread> crew;
    for (int t = 0; t < lockers_k + tryers_k; ++t) {
        crew.emplace_back([&, t] {
            std::uint64_t seed = static_cast<std::uint64_t>(t) + 1, mine = 0;
            std::int64_t longest = 0;
            start.arrive_and_wait();
            while (!stop.load(std::memory_order_relaxed)) {
                if (t < lockers_k) {
                    auto const asked = std::chrono::steady_clock::now();
                    lock.lock();
                    longest = std::max<std::int64_t>(
                        longest, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - asked)
                                     .count());
                } else if (!lock.try_lock()) {
                    seed = busy_work(seed, 8);
                    continue;
                }
                guarded = busy_work(guarded + seed, 24);
                for (auto const until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(load.hold_ns);
                     load.hold_ns > 0 && std::chrono::steady_clock::now() < until;) {
                }
                lock.unlock();
                ++mine;
                seed = busy_work(seed, load.gap_rounds);
            }
            taken[t] = mine;
            if (t < lockers_k) longest_ns[t] = longest;
            benchmark::DoNotOptimize(seed);
        });
    }
    start.arrive_and_wait();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread& thread : crew) thread.join();
    std::vector<std::uint64_t> lockers(taken.begin(), taken.begin() + lockers_k);
    std::sort(lockers.begin(), lockers.end());
    fairness_t result;
    result.fewest = lockers.front();
    result.median = lockers[lockers_k / 2];
    result.most = lockers.back();
    for (int t = lockers_k; t < lockers_k + tryers_k; ++t) result.tried += taken[t];
    result.longest_wait_ms = static_cast<double>(*std::max_element(longest_ns.begin(), longest_ns.end())) / 1e6;
    benchmark::DoNotOptimize(guarded);
    return result;
}

struct range_t {
    double low = 1e300, high = -1e300;
    void add(double x) {
        low = std::min(low, x);
        high = std::max(high, x);
    }
};

void fairness_harness(int rounds, double seconds, load_t load) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int cores = 0;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) cores = CPU_COUNT(&cpus);
    std::printf("\n%d lockers and %d try_lock callers on %d core(s), %.1f s a run, %d round(s) alternating, "
                "holds of %ld ns (0: a few dozen instructions), %d rounds of work between calls\n",
                lockers_k, tryers_k, cores, seconds, rounds, load.hold_ns, load.gap_rounds);
    std::printf("%-12s %12s %12s %12s %12s %14s %16s\n", "lock", "fewest", "median", "most", "tried", "fewest/median",
                "longest wait ms");
    range_t fewest_ratio, cas_wait, mutex_wait;
    bool waits_met = true;
    bool waits_measured = true;  // in every run some locker of each lock took it
    for (int round = 0; round < rounds; ++round) {
        fairness_t const cas = run_fairness<brv::cas_lock_t>(seconds, load);
        fairness_t const mutex = run_fairness<std::mutex>(seconds, load);
        for (auto const& [name, row] : {std::pair{"cas_lock_t", cas}, std::pair{"std::mutex", mutex}})
            std::printf("%-12s %12llu %12llu %12llu %12llu %14.3f %16.1f\n", name,
                        static_cast<unsigned long long>(row.fewest), static_cast<unsigned long long>(row.median),
                        static_cast<unsigned long long>(row.most), static_cast<unsigned long long>(row.tried),
                        row.median ? static_cast<double>(row.fewest) / static_cast<double>(row.median) : 0.0,
                        row.longest_wait_ms);
        double const ratio = cas.median ? static_cast<double>(cas.fewest) / static_cast<double>(cas.median) : 0.0;
        fewest_ratio.add(ratio);
        cas_wait.add(cas.longest_wait_ms);
        mutex_wait.add(mutex.longest_wait_ms);
        waits_met = waits_met && cas.longest_wait_ms <= mutex.longest_wait_ms;
        waits_measured = waits_measured && cas.most != 0 && mutex.most != 0;
        std::fflush(stdout);
    }
    std::printf("\nGoals (cas_lock_t):\n");
    std::printf("  shown    fewest/median locks per locker %.3f-%.3f (not a goal: see the header)\n", fewest_ratio.low,
                fewest_ratio.high);
    std::printf("  %s  longest wait %.1f-%.1f ms against std::mutex's %.1f-%.1f ms (goal: at most, in each run)%s\n",
                !waits_measured ? "n/a    " : waits_met ? "met    " : "NOT met", cas_wait.low, cas_wait.high,
                mutex_wait.low, mutex_wait.high, waits_measured ? "" : ": not measured, a run where no locker took a lock");
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 2;
    load_t load;
    bool harness_only = false;
    std::vector<char*> passed;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--hold_ns=", 10) == 0)
            load.hold_ns = std::max(0L, std::atol(argv[i] + 10));
        else if (std::strncmp(argv[i], "--gap_rounds=", 13) == 0)
            load.gap_rounds = std::max(0, std::atoi(argv[i] + 13));
        else if (std::strcmp(argv[i], "--harness_only") == 0)
            harness_only = true;
        else
            passed.push_back(argv[i]);
    }
    double seconds = 3.0;
    if (char const* text = std::getenv("BRIVANTILE_BENCH_SECONDS")) seconds = std::max(0.1, std::atof(text));
    int passed_count = static_cast<int>(passed.size());
    benchmark::Initialize(&passed_count, passed.data());
    if (!harness_only) benchmark::RunSpecifiedBenchmarks();
    fairness_harness(rounds, seconds, load);
    benchmark::Shutdown();
    return 0;
}

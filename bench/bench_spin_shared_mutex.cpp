// spin_shared_mutex_t against std::shared_mutex: uncontended lock/unlock in both modes, and a
// 90 % shared / 10 % exclusive mix with 2, 4 and 8 threads. A summary of ratios (peer time /
// our time; above 1 means ours is faster) is printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "brivantile/spin_shared_mutex.hpp"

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

// A short critical section over shared data, like a single store operation.
template <typename M>
struct contended_fixture {
    static inline M lock;
    static inline std::uint64_t data[8] = {};
};

template <typename M>
void mixed_90_10(benchmark::State& state) {
    using fixture = contended_fixture<M>;
    std::uint64_t local = state.thread_index() * 7919 + 1;
    std::uint64_t sink = 0;
    for (auto _ : state) {
        // Work outside the lock, as a caller converting its arguments would do between calls.
        for (int step = 0; step < 32; ++step) local = local * 6364136223846793005ull + 1442695040888963407ull;
        benchmark::DoNotOptimize(local);
        if ((local >> 33) % 10 == 0) {
            fixture::lock.lock();
            for (auto& word : fixture::data) ++word;
            fixture::lock.unlock();
        } else {
            fixture::lock.lock_shared();
            for (auto word : fixture::data) sink += word;
            fixture::lock.unlock_shared();
        }
    }
    benchmark::DoNotOptimize(sink);
}

BENCHMARK(exclusive_uncontended<brv::spin_shared_mutex_t>)->Name("exclusive_uncontended/spin");
BENCHMARK(exclusive_uncontended<std::shared_mutex>)->Name("exclusive_uncontended/std");
BENCHMARK(shared_uncontended<brv::spin_shared_mutex_t>)->Name("shared_uncontended/spin");
BENCHMARK(shared_uncontended<std::shared_mutex>)->Name("shared_uncontended/std");
BENCHMARK(mixed_90_10<brv::spin_shared_mutex_t>)->Name("mixed_90_10/spin")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(mixed_90_10<std::shared_mutex>)->Name("mixed_90_10/std")->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Collects per-iteration times so the ratios can be printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            std::string name = run.benchmark_name();
            // "case/impl[/threads:N...]" -> key "case[/threads:N]" and impl
            auto first_slash = name.find('/');
            auto second_slash = name.find('/', first_slash + 1);
            std::string impl = name.substr(first_slash + 1, second_slash == std::string::npos ? std::string::npos
                                                                                                : second_slash - first_slash - 1);
            std::string key = name.substr(0, first_slash);
            if (second_slash != std::string::npos) key += name.substr(second_slash);
            times_[key][impl] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nspin_shared_mutex_t vs std::shared_mutex (std time / spin time, >1 = spin faster)\n");
        for (auto const& [key, impls] : times_) {
            auto spin = impls.find("spin"), peer = impls.find("std");
            if (spin == impls.end() || peer == impls.end() || spin->second <= 0) continue;
            std::printf("  %-40s %6.2fx\n", key.c_str(), peer->second / spin->second);
        }
    }

  private:
    std::map<std::string, std::map<std::string, double>> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

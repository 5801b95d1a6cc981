#pragma once
// What every benchmark program here ends with: the console output as usual, then a summary
// of ratios between cases of the same run. The reporter keeps each case's time per operation
// (real and CPU), the median of its repetitions, and hands them to the program's summary once
// all runs are done.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace brivantile_bench {

// Time of one operation, in nanoseconds: wall time and processor time.
struct op_time_t {
    double real_ns = 0;
    double cpu_ns = 0;
};

// A benchmark that does several operations per iteration says how many it did in total; the
// summary divides by them. Without it one iteration counts as one operation.
inline void count_operations(benchmark::State& state, std::int64_t operations) {
    state.counters["ops"] = static_cast<double>(operations);
}

// The median time per operation of every case, by name ("function/args", without the
// attributes Google Benchmark appends) and thread count.
class case_times_t {
  public:
    using key_t = std::pair<std::string, int>;

    void add(std::string name, int threads, op_time_t time) { samples_[{std::move(name), threads}].push_back(time); }

    // The case's time, or nullptr where it did not run (filtered out, failed).
    op_time_t const* find(std::string const& name, int threads = 1) const {
        auto it = medians_.find({name, threads});
        return it == medians_.end() ? nullptr : &it->second;
    }

    // Cases grouped by what precedes the first '/' of their names and by thread count, each
    // group by the rest of the name: "read90/locked/monotonic/hash" is "locked/monotonic/hash"
    // in group {"read90", threads}.
    std::map<key_t, std::map<std::string, op_time_t>> groups() const {
        std::map<key_t, std::map<std::string, op_time_t>> grouped;
        for (auto const& [key, time] : medians_) {
            auto const slash = key.first.find('/');
            if (slash == std::string::npos) continue;
            grouped[{key.first.substr(0, slash), key.second}][key.first.substr(slash + 1)] = time;
        }
        return grouped;
    }

    // Of repeated runs (--benchmark_repetitions) the median counts, real and CPU time apart.
    void settle() {
        for (auto& [key, times] : samples_) {
            op_time_t median;
            median.real_ns = median_of(times, &op_time_t::real_ns);
            median.cpu_ns = median_of(times, &op_time_t::cpu_ns);
            medians_[key] = median;
        }
    }

  private:
    static double median_of(std::vector<op_time_t> const& times, double op_time_t::*member) {
        std::vector<double> values;
        for (op_time_t const& time : times) values.push_back(time.*member);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    std::map<key_t, std::vector<op_time_t>> samples_;
    std::map<key_t, op_time_t> medians_;
};

class ratio_reporter_t : public benchmark::ConsoleReporter {
  public:
    using summary_t = std::function<void(case_times_t const&)>;

    // Colors only on a terminal, so the output stays readable in logs and pipes.
    explicit ratio_reporter_t(summary_t summary)
        : ConsoleReporter(static_cast<OutputOptions>(OO_Tabular | (isatty(STDOUT_FILENO) ? OO_Color : OO_None))),
          summary_(std::move(summary)) {}

    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            double operations_per_iteration = 1;
            if (auto ops = run.counters.find("ops"); ops != run.counters.end()) {
                if (ops->second.value <= 0) continue;
                operations_per_iteration = ops->second.value / static_cast<double>(run.iterations);
            }
            double const to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            times_.add(std::move(name), static_cast<int>(run.threads),
                       {run.GetAdjustedRealTime() * to_ns / operations_per_iteration,
                        run.GetAdjustedCPUTime() * to_ns / operations_per_iteration});
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        times_.settle();
        summary_(times_);
    }

  private:
    summary_t summary_;
    case_times_t times_;
};

// a / b as "1.23x", or "-" where either did not run.
inline std::string ratio_text(op_time_t const* a, op_time_t const* b, double op_time_t::*member = &op_time_t::real_ns) {
    if (a == nullptr || b == nullptr || a->*member <= 0 || b->*member <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", a->*member / b->*member);
    return text;
}

// A core against its standard peer: for each operation, key kind and size, both times per
// operation (real time) and peer / ours (above 1: ours is faster). `name_of(operation, key,
// size, who)` spells a case's name, `who` being `ours` or `peer`.
template <typename name_of_type_>
void print_against_peer(case_times_t const& times, char const* ours, char const* peer,
                        std::vector<std::int64_t> const& sizes, name_of_type_ name_of) {
    std::printf("\n%s ns/op / %s ns/op (above 1: %s is faster)\n", peer, ours, ours);
    std::printf("%-10s %-6s %10s %16s %16s %8s\n", "operation", "key", "elements", ours, peer, "ratio");
    for (char const* key : {"int64", "str"})
        for (char const* operation : {"find_hit", "find_miss", "insert", "erase"})
            for (std::int64_t size : sizes) {
                op_time_t const* our_time = times.find(name_of(operation, key, size, ours));
                op_time_t const* peer_time = times.find(name_of(operation, key, size, peer));
                if (our_time == nullptr || peer_time == nullptr || our_time->real_ns <= 0) continue;
                std::printf("%-10s %-6s %10lld %16.2f %16.2f %8.2f\n", operation, key, static_cast<long long>(size),
                            our_time->real_ns, peer_time->real_ns, peer_time->real_ns / our_time->real_ns);
            }
}

// Runs the benchmarks the command line selects, then the summary.
inline int run_with_summary(int argc, char** argv, ratio_reporter_t::summary_t summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter_t reporter(std::move(summary));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace brivantile_bench

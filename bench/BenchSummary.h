// The reporter behind the summaries the benchmark programs print after
// Google Benchmark's own table: it keeps each benchmark's real and CPU time
// per unit of work (the median when the run is repeated, else the single
// run), so that a program can print its figures as ratios to a baseline
// measured in the same run.
#ifndef ORVO_BENCH_BENCH_SUMMARY_H
#define ORVO_BENCH_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvo_bench {

struct Times {
  double real = 0;  // ns per unit
  double cpu = 0;   // ns per unit, the running thread's
};

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Units of work in one iteration of a run (1 by default); a run for which
  // it gives 0 or less is not kept.
  using UnitsFn = std::function<double(const Run &)>;
  explicit MedianReporter(UnitsFn units = [](const Run &) { return 1.0; })
      : units_(std::move(units)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const double units = units_(run);
      if (units <= 0) continue;
      const std::string name = run.run_name.function_name;
      // A median replaces the single runs seen so far.
      if (median || !haveMedian_[name]) {
        if (median) haveMedian_[name] = true;
        const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit) / units;
        times_[name] = {run.GetAdjustedRealTime() * toNs, run.GetAdjustedCPUTime() * toNs};
      }
    }
  }

  const std::map<std::string, Times> &times() const { return times_; }
  bool has(const std::string &name) const { return times_.count(name) != 0; }
  const Times &at(const std::string &name) const { return times_.at(name); }

 private:
  UnitsFn units_;
  std::map<std::string, Times> times_;
  std::map<std::string, bool> haveMedian_;
};

// Runs the benchmarks the command line selects with `reporter`, then
// `summary`. For a program's own main().
inline int runWithSummary(int argc, char **argv, MedianReporter &reporter,
                          const std::function<void()> &summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace orvo_bench

#endif

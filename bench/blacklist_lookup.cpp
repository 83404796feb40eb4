// isBlacklisted, the question the execute hooks ask on every traced call,
// with 1000 names in the set: a hit, a miss, and a miss on an empty set.
// Baseline in the same run: the same look-up in a plain
// std::unordered_set<std::string> holding the same names, without the lock
// and the signal mask around it. The summary gives each as a ratio to it.
//
// Also a worker's synchronisation pass taking 1000 new names into its set:
// in one batch, against adding them one by one.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "BenchSummary.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "support/ThreadSignals.h"

namespace {

const int kNames = 1000;

std::vector<std::string> makeNames() {
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i)
    names.push_back("App\\Module" + std::to_string(i % 37) + "\\Service" + std::to_string(i) +
                    "::handle");
  return names;
}

const std::vector<std::string> &names() {
  static const std::vector<std::string> all = makeNames();
  return all;
}

// A name from the middle of the list, and one of the same shape that is not
// in it.
const std::string kHit = "App\\Module19\\Service500::handle";
const std::string kMiss = "App\\Module19\\Service5000::handle";

void fillBlacklist(int count) {
  if (!orvo_php_agent_globals.blacklist) initBlacklist();
  clearBlacklist();
  for (int i = 0; i < count; ++i) addBlacklistedFunction(names()[i].c_str());
}

void BM_IsBlacklisted(benchmark::State &state, const std::string &name, int count) {
  fillBlacklist(count);
  bool expected = false;
  for (int i = 0; i < count; ++i) expected |= names()[i] == name;
  if (isBlacklisted(name.c_str()) != expected) state.SkipWithError("wrong answer");
  for (auto _ : state) benchmark::DoNotOptimize(isBlacklisted(name.c_str()));
}

void BM_PlainSet(benchmark::State &state, const std::string &name) {
  std::unordered_set<std::string> set(names().begin(), names().end());
  const char *text = name.c_str();
  // The C entry point gets a C string, so the baseline makes its key too.
  for (auto _ : state) benchmark::DoNotOptimize(set.find(std::string(text)) != set.end());
}

// A worker's first pass after a collector sent 1000 names, into a set of
// its own (made and dropped in each iteration, in both cases).
void BM_WorkerPassOneByOne(benchmark::State &state) {
  for (auto _ : state) {
    Blacklist set;
    for (const std::string &name : names()) set.addFunction(name);
    benchmark::DoNotOptimize(set.size());
  }
}

void BM_WorkerPassBatch(benchmark::State &state) {
  for (auto _ : state) {
    Blacklist set;
    set.addFunctions(names());
    benchmark::DoNotOptimize(set.size());
  }
}

// What the lock's guard costs by itself: blocking and restoring the
// asynchronous signals.
void BM_SignalMaskPair(benchmark::State &state) {
  for (auto _ : state) {
    AsyncSignalsBlockedScope scope;
    benchmark::ClobberMemory();
  }
}

BENCHMARK_CAPTURE(BM_PlainSet, hit, kHit);
BENCHMARK_CAPTURE(BM_PlainSet, miss, kMiss);
BENCHMARK_CAPTURE(BM_IsBlacklisted, hit_1000, kHit, kNames);
BENCHMARK_CAPTURE(BM_IsBlacklisted, miss_1000, kMiss, kNames);
BENCHMARK_CAPTURE(BM_IsBlacklisted, miss_empty, kMiss, 0);
BENCHMARK(BM_SignalMaskPair);
BENCHMARK(BM_WorkerPassOneByOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkerPassBatch)->Unit(benchmark::kMicrosecond);

// The summary: CPU time per look-up of each benchmark against the plain
// set's figure for the same kind of look-up.
void printSummary(const orvo_bench::MedianReporter &reporter) {
  printf("\nCPU time per look-up, against a plain unordered_set of the same 1000 names:\n");
  const char *const rows[][2] = {{"BM_IsBlacklisted/hit_1000", "BM_PlainSet/hit"},
                                 {"BM_IsBlacklisted/miss_1000", "BM_PlainSet/miss"},
                                 {"BM_IsBlacklisted/miss_empty", "BM_PlainSet/miss"},
                                 {"BM_SignalMaskPair", "BM_PlainSet/miss"}};
  for (const auto &row : rows) {
    if (!reporter.has(row[0]) || !reporter.has(row[1])) continue;
    const double ns = reporter.at(row[0]).cpu, base = reporter.at(row[1]).cpu;
    printf("  %-28s %9.1f ns  baseline %-17s %6.1f ns  ratio %7.2f\n", row[0], ns, row[1], base,
           ns / base);
  }
  if (reporter.has("BM_WorkerPassBatch") && reporter.has("BM_WorkerPassOneByOne")) {
    const double batch = reporter.at("BM_WorkerPassBatch").cpu;
    const double oneByOne = reporter.at("BM_WorkerPassOneByOne").cpu;
    printf("\nA worker's pass over 1000 new names: batch %.1f us, one by one %.1f us, ratio %.4f\n",
           batch / 1000, oneByOne / 1000, batch / oneByOne);
  }
}

}  // namespace

int main(int argc, char **argv) {
  orvo_bench::MedianReporter reporter;
  return orvo_bench::runWithSummary(argc, argv, reporter, [&] { printSummary(reporter); });
}

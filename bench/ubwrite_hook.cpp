// What the unbuffered-write hook adds to writing a response.
//
// A 16 KiB HTML page goes to the server's writer in four 4 KiB chunks, the
// same page in the same program four ways:
//   NoHook           - the chunks straight to the writer: the baseline;
//   NotQualifying    - through orvoPhpAgentUBWrite for a response that does
//                      not take the snippet (JSON, an excluded script, or
//                      injection off for the request);
//   Qualifying       - through the hook for an HTML page whose "<head>"
//                      sits near the top: scanned, the snippet put in once
//                      (request end's reset included, as each page is a
//                      request of its own);
//   QualifyingNoTag  - the hook scanning the whole search limit (3000
//                      bytes) without finding a tag.
// Two writers stand for the server's: Copy copies the chunk into the
// response buffer (the cheapest a server can be), Write hands it to the
// kernel (write(2) to /dev/null), as a server writing to its socket does.
// The summary gives each way's time per page and the ratio to NoHook with
// the same writer.
//
//   build/bench/bench_ubwrite_hook --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "browser/SnippetInjection.h"
#include "engine/orvo_php_agent_globals.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const size_t kPageSize = 16 * 1024;
const size_t kChunkSize = 4 * 1024;

const std::string kSnippet =
    "<script type=\"text/javascript\">(function(){var s=document.createElement('script');"
    "s.src='/orvo/browser-agent.js';document.head.appendChild(s);})();</script>";

std::string page(bool withTags) {
  std::string text = "<!DOCTYPE html>\n<html lang=\"en\">";
  text += withTags ? "<head>" : "<HEAD>";
  text += "<meta charset=\"utf-8\"><title>Catalogue</title></HEAD>";
  text += withTags ? "<body>" : "<BODY>";
  while (text.size() < kPageSize - 16) text += "<p>item</p>";
  text.resize(kPageSize - 16, ' ');
  text += "</body></html>\n";
  text.resize(kPageSize, '\n');
  return text;
}

const std::string kPage = page(true);
const std::string kPageNoTags = page(false);

char gResponse[kPageSize + 1024];
size_t gResponseLength = 0;
int gDevNull = -1;

int copyWriter(const char *bytes, unsigned int length) {
  if (gResponseLength + length > sizeof(gResponse)) gResponseLength = 0;
  memcpy(gResponse + gResponseLength, bytes, length);
  gResponseLength += length;
  return static_cast<int>(length);
}

int syscallWriter(const char *bytes, unsigned int length) {
  return static_cast<int>(write(gDevNull, bytes, length));
}

OrvoPhpAgentUbWriteFn writerFor(int64_t which) {
  if (gDevNull < 0) gDevNull = open("/dev/null", O_WRONLY);
  return which == 0 ? copyWriter : syscallWriter;
}

void setUpGlobals(OrvoPhpAgentUbWriteFn writer, bool qualifying) {
  g.commandConnStatus = 0;
  g.snippetAutoInjection = true;
  g.snippet = kSnippet.c_str();
  g.snippetLength = kSnippet.size();
  g.maxSearchingLength = 3000;
  g.injectSnippet = qualifying;
  g.snippetInjected = false;
  g.scannedLength = 0;
  g.originalUbWrite = writer;
}

// Request end's part for the snippet.
void endRequest() {
  g.snippetInjected = false;
  g.scannedLength = 0;
  free(g.injectedOutput);
  g.injectedOutput = nullptr;
}

void label(benchmark::State &state) { state.SetLabel(state.range(0) == 0 ? "Copy" : "Write"); }

void BM_NoHook(benchmark::State &state) {
  OrvoPhpAgentUbWriteFn writer = writerFor(state.range(0));
  for (auto _ : state) {
    gResponseLength = 0;
    for (size_t at = 0; at < kPageSize; at += kChunkSize)
      benchmark::DoNotOptimize(writer(kPage.data() + at, kChunkSize));
  }
  label(state);
}

void runHook(benchmark::State &state, const std::string &text, bool qualifying) {
  setUpGlobals(writerFor(state.range(0)), qualifying);
  for (auto _ : state) {
    gResponseLength = 0;
    for (size_t at = 0; at < kPageSize; at += kChunkSize)
      benchmark::DoNotOptimize(orvoPhpAgentUBWrite(text.data() + at, kChunkSize));
    endRequest();
  }
  label(state);
}

void BM_NotQualifying(benchmark::State &state) { runHook(state, kPage, false); }
void BM_Qualifying(benchmark::State &state) { runHook(state, kPage, true); }
void BM_QualifyingNoTag(benchmark::State &state) { runHook(state, kPageNoTags, true); }

BENCHMARK(BM_NoHook)->Arg(0)->Arg(1);
BENCHMARK(BM_NotQualifying)->Arg(0)->Arg(1);
BENCHMARK(BM_Qualifying)->Arg(0)->Arg(1);
BENCHMARK(BM_QualifyingNoTag)->Arg(0)->Arg(1);

// Prints the table as usual and keeps each run's time per page (the median
// when repeated) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.function_name + " " + run.report_label;
      if (median || !haveMedian_[name]) {
        if (median) haveMedian_[name] = true;
        const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        perPage_[name] = run.GetAdjustedCPUTime() * toNs;
      }
    }
  }

  void printSummary() const {
    printf("\nper 16 KiB page in 4 KiB chunks (CPU ns), against BM_NoHook with the same writer:\n");
    for (const char *writer : {"Copy", "Write"}) {
      auto base = perPage_.find(std::string("BM_NoHook ") + writer);
      if (base == perPage_.end()) continue;
      for (const char *way :
           {"BM_NoHook", "BM_NotQualifying", "BM_Qualifying", "BM_QualifyingNoTag"}) {
        auto it = perPage_.find(std::string(way) + " " + writer);
        if (it == perPage_.end()) continue;
        printf("  %-6s %-19s %10.1f ns  ratio %.4f  (%+.2f %%)\n", writer, way, it->second,
               it->second / base->second, (it->second / base->second - 1) * 100);
      }
    }
  }

 private:
  std::map<std::string, double> perPage_;
  std::map<std::string, bool> haveMedian_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}

// What a database tracer adds to a traced call, and what correlation keys
// cost, inside the stand-in engine.
//
// Each request opens one mysqli connection (its record is stored by the
// connect tracer) and then makes kCalls internal calls on that link:
//   PlainTracedCall - "mysqli_ping", traced as any internal function
//                     (internal-function tracing on, no tracer): the baseline;
//   SqlQuery        - "mysqli_query" with its SQL text: the query tracer's
//                     start handler finds the record, takes its cached URL
//                     and sends the call event with the SQL parameters; its
//                     finish handler sees a successful result;
//   Untraced        - the same query with no hooks installed, for scale.
// A consumer thread empties the queue as the data write thread does.
//
// Key generation: one 32-digit key (GuidGenerator::generateKey), and the
// ids a request asks for (reset, trace id, correlation header), against the
// plain traced call.
//
//   build/bench/bench_backend_call --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "BenchSummary.h"
#include "QueueConsumer.h"
#include "backend/TracerRegistry.h"
#include "correlation/CoridGenerator.h"
#include "correlation/GuidGenerator.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueItem.h"
#include "pipeline/DataQueueWrapper.h"
#include "standin_runtime.h"
#include "support/Timestamp.h"
#include "tracing/ExecuteHooks.h"
#include "tracing/FrontendCapture.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const long kCalls = 10000;

std::string requestJson(const char *function) {
  return std::string(R"({"file": "/var/www/html/index.php",
      "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/catalog", "REQUEST_METHOD": "GET",
                 "SERVER_NAME": "shop.example", "SERVER_PORT": 80},
      "body": [{"internal": "mysqli_connect", "args": ["db1", "shop", "secret", "catalog", 3306],
                "return": {"resource": "mysqli link"}, "as": "link"},
               {"repeat": )") +
         std::to_string(kCalls) + R"(, "body": [{"internal": ")" + function +
         R"(", "args": [{"var": "link"}, "SELECT id, name, price FROM products WHERE id = 7"],
                  "return": true, "as": "ok"}]}]})";
}

class Engine {
 public:
  static Engine &get() {
    static Engine engine;
    return engine;
  }

  // Request 0 pings, request 1 queries.
  void runRequest(int index) {
    standin::Response response;
    standin::runRequest(*scenario_, index, &response);
  }

  void installHooks() {
    g.originalExecute = originalExecute_;
    g.originalExecuteInternal = originalExecuteInternal_;
    zend_execute_ex = orvoPhpAgentExecute;
    zend_execute_internal = orvoPhpAgentExecuteInternal;
  }

  void removeHooks() {
    zend_execute_ex = originalExecute_;
    zend_execute_internal = originalExecuteInternal_;
  }

 private:
  Engine() {
    standin::configSet("display_errors", "0");
    standin::engineStartup("apache2handler");
    originalExecute_ = zend_execute_ex;
    originalExecuteInternal_ = zend_execute_internal;
    const std::string json = R"({"requests": [)" + requestJson("mysqli_ping") + ", " +
                             requestJson("mysqli_query") + "]}";
    std::string error;
    scenario_ = standin::parseScenario(json, "backend_call.json", &error);
    if (!scenario_) {
      fprintf(stderr, "backend_call: %s\n", error.c_str());
      abort();
    }
    standin::declareScenario(*scenario_);

    g.processInitialized = 1;
    g.commandConnStatus = 0;
    g.traceInternalFunctions = true;
    g.dbBackendSupport = true;
    snprintf(g.hostname, sizeof(g.hostname), "%s", "bench-host");
    g.dataQueueInitialCapacity = 100000;
    g.dataQueueCapacityIncrement = 100000;
    g.dataQueueMaximumCapacity = 700001;
    g.dataQueue = newDataQueue();
    g.timestampClock = createTimestampThread();
    orvoPhpAgentInitServerKeyHashes();
    initBlacklist();
    orvoPhpAgentCreateTracerTables();
    orvoPhpAgentRegisterSqlBackendTracers();
  }

  std::unique_ptr<standin::Scenario> scenario_;
  OrvoPhpAgentExecuteFn originalExecute_;
  OrvoPhpAgentExecuteInternalFn originalExecuteInternal_;
};

void tracedRequests(benchmark::State &state, int index) {
  Engine &engine = Engine::get();
  clearDataQueue(g.dataQueue);
  const unsigned long droppedBefore = getDroppedCount(g.dataQueue);
  {
    orvo_bench::QueueConsumer consumer;
    engine.installHooks();
    for (auto _ : state) {
      engine.runRequest(index);
      // What request end does, so that every request starts afresh.
      cleanSQLCachedData();
    }
    engine.removeHooks();
  }
  clearDataQueue(g.dataQueue);
  state.counters["calls"] = kCalls;
  state.counters["dropped"] = static_cast<double>(getDroppedCount(g.dataQueue) - droppedBefore);
}

void BM_PlainTracedCall(benchmark::State &state) { tracedRequests(state, 0); }
void BM_SqlQuery(benchmark::State &state) { tracedRequests(state, 1); }

void BM_Untraced(benchmark::State &state) {
  Engine &engine = Engine::get();
  engine.removeHooks();
  for (auto _ : state) engine.runRequest(1);
  state.counters["calls"] = kCalls;
}

void BM_GenerateKey(benchmark::State &state) {
  GuidGenerator generator(0x0A000005);
  uint64_t t = 1765500000000;
  long n = 0;
  for (auto _ : state) {
    // A new millisecond every 50 keys, as a busy worker would see.
    if (++n % 50 == 0) ++t;
    benchmark::DoNotOptimize(generator.generateKey(t));
  }
}

// The ids of one request: reset at request start, then the frontend's
// trace id and correlation header.
void BM_RequestIds(benchmark::State &state) {
  Engine::get();
  if (!g.coridGenerator) g.coridGenerator = createCoridGenerator(0x0A000005);
  for (auto _ : state) {
    resetCorId();
    char *trace = getTxnTraceId();
    char *header = getCorrelationHeader();
    benchmark::DoNotOptimize(trace);
    benchmark::DoNotOptimize(header);
    free(trace);
    free(header);
  }
}

BENCHMARK(BM_Untraced)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainTracedCall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SqlQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GenerateKey);
BENCHMARK(BM_RequestIds);

void printSummary(const orvo_bench::MedianReporter &reporter) {
  const char kBase[] = "BM_PlainTracedCall";
  if (!reporter.has(kBase)) return;
  const orvo_bench::Times &b = reporter.at(kBase);
  printf("\nper call (or per key / per request's ids), against a plain traced internal call:\n");
  printf("  %-19s %9s %7s %9s | %9s %7s %9s\n", "", "real ns", "ratio", "added", "cpu ns",
         "ratio", "added");
  for (const auto &entry : reporter.times()) {
    const orvo_bench::Times &t = entry.second;
    printf("  %-19s %9.1f %7.3f %+9.1f | %9.1f %7.3f %+9.1f\n", entry.first.c_str(), t.real,
           t.real / b.real, t.real - b.real, t.cpu, t.cpu / b.cpu, t.cpu - b.cpu);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Whole requests count their calls (and the connect); the key benchmarks
  // are per iteration already.
  orvo_bench::MedianReporter reporter([](const benchmark::BenchmarkReporter::Run &run) {
    auto calls = run.counters.find("calls");
    return calls == run.counters.end() ? 1.0 : calls->second.value + 1;
  });
  return orvo_bench::runWithSummary(argc, argv, reporter, [&] { printSummary(reporter); });
}

// What the execute hook adds to one user call, inside the stand-in engine.
//
// One request runs a method call kCalls times (plus the request's own
// frontend call). The same request runs three ways in the same program:
//   Plain   - the engine's executor, no hooks: the baseline;
//   Paused  - the probe's hooks installed, the collector said "pause";
//   Traced  - the hooks tracing: a call and a return event per call,
//             nothing blacklisted, a consumer thread emptying the queue as
//             the data write thread does (everything, then a 10 ms nap), or
//             (TracedCleared) the queue emptied by the interpreter's own
//             thread between iterations, outside the timed region, or
//             (TracedFiltered) with 1000 other functions blacklisted.
// The summary after the table gives the ns each adds per call (its time per
// call minus Plain's) and the ratio to Plain.
//
// The Part_* benchmarks time the steps of the traced path alone (naming,
// blacklist look-up, clock, enqueue, call stack, exception check), to show
// where the added time goes.
//
// Run with repetitions and interleaving on a shared machine:
//   build/bench_traced_call --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "QueueConsumer.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueItem.h"
#include "pipeline/DataQueueWrapper.h"
#include "standin_runtime.h"
#include "support/Timestamp.h"
#include "tracing/CallNaming.h"
#include "tracing/CallStack.h"
#include "tracing/EngineAccess.h"
#include "tracing/ExecuteHooks.h"
#include "tracing/FrontendCapture.h"
#include "pipeline/NameTable.h"
#include "tracing/CallNameCache.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const long kCalls = 10000;
const char kClass[] = "App\\Services\\PriceCalculator";
const char kMethod[] = "total";
const char kName[] = "App\\Services\\PriceCalculator::total";

// The engine, started once for the whole program, with the request parsed
// and its classes declared.
class Engine {
 public:
  static Engine &get() {
    static Engine engine;
    return engine;
  }

  // As the module's request start does: the previous request's names are
  // forgotten, so each request forms its functions' names once.
  void runRequest() {
    orvoPhpAgentCallNamesNewRequest();
    dataQueueRequestStart(g.dataQueue);
    standin::Response response;
    standin::runRequest(*scenario_, 0, &response);
  }

  void installHooks(int commandConnStatus) {
    g.originalExecute = originalExecute_;
    g.originalExecuteInternal = originalExecuteInternal_;
    zend_execute_ex = orvoPhpAgentExecute;
    zend_execute_internal = orvoPhpAgentExecuteInternal;
    g.commandConnStatus = commandConnStatus;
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
    const std::string json = std::string(R"({"requests": [{"file": "/var/www/html/index.php",
        "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/shop/cart?id=7",
                   "REQUEST_METHOD": "GET", "SERVER_NAME": "shop.example", "SERVER_PORT": 80},
        "body": [{"new": "App\\Services\\PriceCalculator", "as": "calc"},
                 {"repeat": )") +
                             std::to_string(kCalls) + R"(, "body": [
                   {"call": "total", "class": "App\\Services\\PriceCalculator",
                    "object": {"var": "calc"}, "file": "/var/www/html/src/Services/PriceCalculator.php"}]}]}]})";
    std::string error;
    scenario_ = standin::parseScenario(json, "traced_call.json", &error);
    if (!scenario_) {
      fprintf(stderr, "traced_call: %s\n", error.c_str());
      abort();
    }
    standin::declareScenario(*scenario_);

    g.processInitialized = 1;
    g.commandConnStatus = 0;
    g.dataQueueInitialCapacity = 100000;
    g.dataQueueCapacityIncrement = 100000;
    g.dataQueueMaximumCapacity = 700001;
    g.dataQueue = newDataQueue();
    g.timestampClock = createTimestampThread();
    orvoPhpAgentInitServerKeyHashes();
    initBlacklist();
  }

  std::unique_ptr<standin::Scenario> scenario_;
  OrvoPhpAgentExecuteFn originalExecute_;
  OrvoPhpAgentExecuteInternalFn originalExecuteInternal_;
};

void setCallCounters(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["calls"] = kCalls;
}

void BM_Plain(benchmark::State &state) {
  Engine &engine = Engine::get();
  engine.removeHooks();
  for (auto _ : state) engine.runRequest();
  setCallCounters(state);
}

void BM_Paused(benchmark::State &state) {
  Engine &engine = Engine::get();
  engine.installHooks(2);
  for (auto _ : state) engine.runRequest();
  engine.removeHooks();
  setCallCounters(state);
}

void BM_Traced(benchmark::State &state) {
  Engine &engine = Engine::get();
  clearDataQueue(g.dataQueue);
  const unsigned long droppedBefore = getDroppedCount(g.dataQueue);
  {
    orvo_bench::QueueConsumer consumer;
    engine.installHooks(0);
    for (auto _ : state) engine.runRequest();
    engine.removeHooks();
  }
  clearDataQueue(g.dataQueue);
  setCallCounters(state);
  state.counters["dropped"] = static_cast<double>(getDroppedCount(g.dataQueue) - droppedBefore);
}

// Tracing while 1000 other functions are filtered out: every call's
// look-up now searches a non-empty set.
void BM_TracedFiltered(benchmark::State &state) {
  Engine &engine = Engine::get();
  for (int i = 0; i < 1000; ++i)
    addBlacklistedFunction(
        ("App\\Module" + std::to_string(i % 37) + "\\Service" + std::to_string(i) + "::handle")
            .c_str());
  clearDataQueue(g.dataQueue);
  const unsigned long droppedBefore = getDroppedCount(g.dataQueue);
  {
    orvo_bench::QueueConsumer consumer;
    engine.installHooks(0);
    for (auto _ : state) engine.runRequest();
    engine.removeHooks();
  }
  clearDataQueue(g.dataQueue);
  clearBlacklist();
  setCallCounters(state);
  state.counters["dropped"] = static_cast<double>(getDroppedCount(g.dataQueue) - droppedBefore);
}

void BM_TracedCleared(benchmark::State &state) {
  Engine &engine = Engine::get();
  clearDataQueue(g.dataQueue);
  const unsigned long droppedBefore = getDroppedCount(g.dataQueue);
  engine.installHooks(0);
  for (auto _ : state) {
    engine.runRequest();
    state.PauseTiming();
    clearDataQueue(g.dataQueue);
    state.ResumeTiming();
  }
  engine.removeHooks();
  setCallCounters(state);
  state.counters["dropped"] = static_cast<double>(getDroppedCount(g.dataQueue) - droppedBefore);
}

BENCHMARK(BM_Plain)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Paused)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Traced)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TracedCleared)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TracedFiltered)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- The steps of one traced call, each alone (times are per step as the
// traced path takes it: a call and a return count as two events).

// A name found in the request's cache: every call but a function's first
// in the request.
void BM_Part_CachedName(benchmark::State &state) {
  orvoPhpAgentCallNamesNewRequest();
  orvoPhpAgentAddCallName(kClass, kMethod, kName, sizeof(kName) - 1);
  for (auto _ : state) benchmark::DoNotOptimize(orvoPhpAgentFindCallName(kClass, kMethod));
}

// A function's first call in a request, its texts where they were in the
// request before: the name formed and compared with that request's entry,
// which is taken up again.
void BM_Part_FirstCallName(benchmark::State &state) {
  for (auto _ : state) {
    char buffer[256];
    const size_t length = orvoPhpAgentFormatCallName(buffer, sizeof(buffer), kClass, kMethod);
    orvoPhpAgentCallNamesNewRequest();
    benchmark::DoNotOptimize(orvoPhpAgentAddCallName(kClass, kMethod, buffer, length));
  }
}

// The same, its texts somewhere else than before: the name formed and found
// in the table of names (interned by an earlier request), its entry new.
void BM_Part_FirstCallNameMoved(benchmark::State &state) {
  static char places[4096];
  size_t i = 0;
  for (auto _ : state) {
    const void *functionKey = &places[i++ % sizeof(places)];
    char buffer[256];
    const size_t length = orvoPhpAgentFormatCallName(buffer, sizeof(buffer), kClass, kMethod);
    orvoPhpAgentCallNamesNewRequest();
    benchmark::DoNotOptimize(orvoPhpAgentAddCallName(kClass, functionKey, buffer, length));
  }
}

void BM_Part_BlacklistMissEmpty(benchmark::State &state) {
  Engine::get();
  for (auto _ : state) benchmark::DoNotOptimize(isBlacklisted(kName));
}

void BM_Part_Clock(benchmark::State &state) {
  Engine::get();
  for (auto _ : state) benchmark::DoNotOptimize(currentTimeMillis(g.timestampClock));
}

// Times `enqueue` (one event), the queue emptied every 10000 events
// outside the timed region.
template <class Enqueue>
void timeEnqueues(benchmark::State &state, Enqueue enqueue) {
  Engine::get();
  clearDataQueue(g.dataQueue);
  long n = 0;
  for (auto _ : state) {
    enqueue();
    if (++n == 10000) {
      state.PauseTiming();
      clearDataQueue(g.dataQueue);
      n = 0;
      state.ResumeTiming();
    }
  }
  clearDataQueue(g.dataQueue);
}

// The light enqueue entry point (clock, slot, push).
void BM_Part_Enqueue(benchmark::State &state) {
  Engine::get();
  const char *name = orvoPhpAgentInternName(kName, sizeof(kName) - 1);
  timeEnqueues(state, [name] {
    orvoPhpAgentQueueNamedEvent(DATA_OP_CALL, name, sizeof(kName) - 1, 42);
  });
}

// The same with a full record (an event with details: an exception, a
// frontend, a backend call), made here and freed by the reader.
void BM_Part_EnqueueFullRecord(benchmark::State &state) {
  timeEnqueues(state, [] { orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, kName, 42); });
}

void BM_Part_CallStack(benchmark::State &state) {
  char name[] = "x";
  for (auto _ : state) {
    orvoPhpAgentStackPush(42, name);
    free(orvoPhpAgentStackPop());
  }
}

void BM_Part_PendingException(benchmark::State &state) {
  Engine::get();
  for (auto _ : state) benchmark::DoNotOptimize(orvoPhpAgentExceptionPending());
}

BENCHMARK(BM_Part_CachedName);
BENCHMARK(BM_Part_FirstCallName);
BENCHMARK(BM_Part_FirstCallNameMoved);
BENCHMARK(BM_Part_BlacklistMissEmpty);
BENCHMARK(BM_Part_Clock);
BENCHMARK(BM_Part_Enqueue);
BENCHMARK(BM_Part_EnqueueFullRecord);
BENCHMARK(BM_Part_CallStack);
BENCHMARK(BM_Part_PendingException);

// The summary: each scenario's time per call (the request's calls and its
// frontend) against BM_Plain, in real time and in the CPU time of the
// interpreter's thread, which is the steadier figure on a busy machine (the
// consumer thread's work is not in it).
void printSummary(const orvo_bench::MedianReporter &reporter) {
  if (!reporter.has("BM_Plain")) return;
  const orvo_bench::Times &b = reporter.at("BM_Plain");
  printf("\nper call (the request's %ld calls and its frontend), against BM_Plain:\n", kCalls);
  printf("  %-17s %9s %7s %9s | %9s %7s %9s\n", "", "real ns", "ratio", "added", "cpu ns",
         "ratio", "added");
  for (const auto &entry : reporter.times()) {
    const orvo_bench::Times &t = entry.second;
    printf("  %-17s %9.1f %7.3f %+9.1f | %9.1f %7.3f %+9.1f\n", entry.first.c_str(), t.real,
           t.real / b.real, t.real - b.real, t.cpu, t.cpu / b.cpu, t.cpu - b.cpu);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Only the whole-request scenarios count calls; the step timings are
  // left to the table.
  orvo_bench::MedianReporter reporter([](const benchmark::BenchmarkReporter::Run &run) {
    auto calls = run.counters.find("calls");
    return calls == run.counters.end() ? 0.0 : calls->second.value + 1;
  });
  return orvo_bench::runWithSummary(argc, argv, reporter, [&] { printSummary(reporter); });
}

// Requests that end where nobody planned it: the engine's time-out, raised
// from a signal handler at whatever instruction the interpreter's thread is
// on (the probe's hooks included), and recursions deep enough to end at the
// memory limit or at the end of the C stack. The worker must survive both,
// the call events must stay paired, and the next request must be traced as
// usual.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "common/CollectorProcess.h"
#include "common/ProbeEvents.h"
#include "common/ProbeRun.h"
#include "common/ProbeSegments.h"
#include "common/StandinPhpProcess.h"
#include "common/TestSupport.h"

namespace {

using orvo_test::CollectorProcess;
using orvo_test::ProbeEvent;
using orvo_test::readFile;
using orvo_test::TempDir;
using orvo_test::writeFile;

const std::chrono::seconds kEventWait(30);

std::string moduleIni(const TempDir &dir, int collectorPort) {
  return "extension = " + orvo_test::probeModule() + "\norvo_php_agent.logdir = " + dir.path() +
         "\norvo_php_agent.collectorPort = " + std::to_string(collectorPort) + "\n";
}

int occurrences(const std::vector<std::string> &lines, const std::string &part) {
  int n = 0;
  for (const std::string &line : lines) n += line.find(part) != std::string::npos;
  return n;
}

// Runs the scenario with the probe against the collector once the command
// connection is up (its first request waits for DIR/ready), and waits until
// the request with the URL given is recorded.
orvo_test::StandinRun runTraced(const TempDir &dir, orvo_test::SegmentCleanup &segments, CollectorProcess &collector,
                                std::string app, const std::string &settings, const std::string &lastUrl) {
  writeFile(dir.file("probe.ini"), moduleIni(dir, collector.port()) + settings);
  orvo_test::replaceAll(&app, "DIR/", dir.path() + "/");
  writeFile(dir.file("app.json"), app);
  auto running = std::async(std::launch::async, [&] {
    return orvo_test::runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"),
                                    dir.file("responses.json"));
  });
  EXPECT_TRUE(orvo_test::commandConnectionUp(collector, kEventWait)) << readFile(collector.outFile());
  writeFile(dir.file("ready"), "");
  auto run = running.get();
  segments.add(run.pid);
  EXPECT_TRUE(orvo_test::waitFor(
      [&] { return orvo_test::requestRecorded(orvo_test::parseEvents(collector.lines()), lastUrl); }, kEventWait))
      << lastUrl << " not recorded";
  return run;
}

// Every recorded event of the run's one process; a parse error or another
// process fails the test.
std::vector<ProbeEvent> eventsOfTheOneWorker(const CollectorProcess &collector) {
  std::vector<std::string> errors;
  auto events = orvo_test::parseEvents(collector.lines(), &errors);
  for (const std::string &e : errors) ADD_FAILURE() << e;
  auto pids = orvo_test::processesOf(events);
  EXPECT_EQ(pids.size(), 1u);
  if (pids.size() != 1) return {};
  return orvo_test::eventsOfProcess(events, pids.front());
}

// The last request's events, from its frontend on.
std::vector<ProbeEvent> lastRequest(const std::vector<ProbeEvent> &events) {
  std::vector<ProbeEvent> last;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    last.insert(last.begin(), *it);
    if (it->isFrontend()) break;
  }
  return last;
}

// The shape of the traced request that follows the time-outs.
const std::vector<std::string> kEndShape = {"C /end.php", "C last",  "C strlen",
                                            "R strlen",   "R last", "R /end.php"};

// ---------------------------------------------------------------------------
// A time-out of a millisecond against requests that spend their time in
// traced user calls, internal calls, an SQL call with its tracer, a caught
// exception and plain engine work: the fatal error lands at random moments,
// in the engine and in the probe's hooks, in some two thousand requests.

const char *kBusyApp = R"({
  "process_model": "prefork", "workers": 1,
  "functions": {
    "step": {"user": true, "file": "/var/www/html/lib/work.php", "body": [
      {"internal": "strlen", "args": ["abc"], "return": 3},
      {"repeat": 400, "body": [{"set": "v", "value": {"map": {"a": 1, "b": [1, 2, 3]}}}]}]},
    "work": {"user": true, "file": "/var/www/html/lib/work.php", "body": [
      {"repeat": 10, "body": [
        {"call": "step"},
        {"internal": "query", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT 1"], "return": false},
        {"try": [{"call": "risky", "body": [{"throw": "RuntimeException", "message": "no"}]}],
         "catch": [{"class": "RuntimeException", "body": []}]}]}]}
  },
  "requests": [
    {"file": "/var/www/html/start.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/start.php", "REQUEST_URI": "/start"}, "body": []},
    {"file": "/var/www/html/busy.php", "repeat": 2000,
     "server": {"SCRIPT_NAME": "/busy.php", "REQUEST_URI": "/busy"},
     "body": [{"new": "PDO", "as": "db", "constructor": "internal", "args": ["mysql:host=db1;dbname=shop"]},
              {"call": "work"}, {"echo": "[done]"}]},
    {"file": "/var/www/html/end.php", "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"},
     "body": [{"call": "last", "body": [{"internal": "strlen", "args": ["x"], "return": 1}]}]}
  ]
})";

const char kTimeoutMessage[] = "Maximum execution time of 1 second exceeded";

TEST(LongJumps, TimeOutsAtRandomMomentsLeaveTracingIntact) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  auto run = runTraced(dir, segments, collector, kBusyApp,
                       "max_execution_time_ms = 1\norvo_php_agent.traceInternalFunctions = 1\n", "/end");
  // No hang (the run ended by itself), no crash (a dead worker is exit 3).
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;

  auto responses = orvo_test::readLines(dir.file("responses.json"));
  ASSERT_EQ(responses.size(), 2002u);
  const int timedOut = occurrences(responses, kTimeoutMessage);
  // Each busy request either ran to its end (a time-out may still fall after
  // its last statement) or timed out.
  for (size_t i = 1; i <= 2000; ++i)
    EXPECT_TRUE(responses[i].find("[done]") != std::string::npos ||
                responses[i].find(kTimeoutMessage) != std::string::npos)
        << responses[i];
  // A request takes about two milliseconds: on an idle machine about half
  // of them time out, on a loaded one more.
  EXPECT_GE(timedOut, 100);

  const std::vector<ProbeEvent> mine = eventsOfTheOneWorker(collector);
  ASSERT_FALSE(mine.empty());
  // Every call is closed, innermost first, and numbers run on without a gap:
  // no call was numbered and then lost, none closed twice.
  EXPECT_EQ(orvo_test::checkCallPairs(mine), "");

  // The unwound calls carry the time-out, every other return what its own
  // code left pending.
  int unwound = 0;
  for (const ProbeEvent &e : mine) {
    if (e.isCall() || !e.hasExc) continue;
    const std::string msg = e.exc.count("msg") ? e.exc.at("msg") : "";
    if (msg == kTimeoutMessage) {
      ++unwound;
    } else if (e.exc.count("class") && e.exc.at("class") == "_orvo_php_abort") {
      // a time-out between the last statement and request end
    } else {
      EXPECT_EQ(msg, "no") << e.line;
    }
  }
  EXPECT_GE(unwound, timedOut) << "each time-out closes at least its frontend";

  // The request after all that is traced as any other (unless it timed out
  // itself, which a loaded machine may make it do).
  if (responses.back().find(kTimeoutMessage) == std::string::npos) {
    const std::vector<ProbeEvent> last = lastRequest(mine);
    EXPECT_EQ(orvo_test::shapeOf(last), kEndShape);
    for (const ProbeEvent &e : last) EXPECT_FALSE(e.hasExc) << e.line;
  }
}

// The engine's own setting, in whole seconds of CPU time: a request that
// would run for minutes in traced calls ends after a second with the
// time-out's fatal error, unwound; the worker's next request is traced.
const char *kEndlessApp = R"({
  "process_model": "prefork", "workers": 1,
  "functions": {
    "step": {"user": true, "file": "/var/www/html/lib/work.php", "body": [
      {"internal": "strlen", "args": ["abc"], "return": 3},
      {"repeat": 10000, "body": [{"set": "v", "value": {"map": {"a": 1, "b": [1, 2, 3]}}}]}]}
  },
  "requests": [
    {"file": "/var/www/html/endless.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/endless.php", "REQUEST_URI": "/endless"},
     "body": [{"repeat": 10000000, "body": [{"call": "step"}]}, {"echo": "[done]"}]},
    {"file": "/var/www/html/end.php", "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"},
     "body": [{"call": "last", "body": [{"internal": "strlen", "args": ["x"], "return": 1}]}]}
  ]
})";

TEST(LongJumps, TheSecondsTimeOutEndsAnEndlessTracedRequest) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  auto run = runTraced(dir, segments, collector, kEndlessApp,
                       "max_execution_time = 1\norvo_php_agent.traceInternalFunctions = 1\n", "/end");
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto responses = orvo_test::readLines(dir.file("responses.json"));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_NE(responses[0].find(kTimeoutMessage), std::string::npos) << responses[0];
  EXPECT_EQ(responses[0].find("[done]"), std::string::npos);

  const std::vector<ProbeEvent> mine = eventsOfTheOneWorker(collector);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(orvo_test::checkCallPairs(mine), "");
  int unwound = 0;
  for (const ProbeEvent &e : mine)
    unwound += !e.isCall() && e.hasExc && e.exc.count("msg") && e.exc.at("msg") == kTimeoutMessage;
  EXPECT_GE(unwound, 1);
  EXPECT_EQ(orvo_test::shapeOf(lastRequest(mine)), kEndShape);
}

// ---------------------------------------------------------------------------
// Deep recursion. Without the module the stand-in's recursion ends at the
// memory limit, as the engine's does; with the module every call also runs
// through the probe's hook on the C stack, and past the limit's depth the
// hook ends the request with a fatal error of its own before the stack
// overflows. Either way the worker lives on and the next request runs (and
// is traced).

const char *kRecursionApp = R"({
  "process_model": "prefork", "workers": 1,
  "functions": {"recurse": {"user": true, "file": "/var/www/html/lib/r.php", "body": [{"call": "recurse"}]}},
  "requests": [
    {"file": "/var/www/html/deep.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/deep.php", "REQUEST_URI": "/deep"}, "body": [{"call": "recurse"}]},
    {"file": "/var/www/html/after.php", "server": {"SCRIPT_NAME": "/after.php", "REQUEST_URI": "/after"},
     "body": [{"call": "next", "body": [{"echo": "[after]"}]}]}
  ]
})";

struct RecursionCase {
  const char *name;
  bool withModule;
  const char *memoryLimit;
  const char *ending;  // in the first response
};

class DeepRecursion : public ::testing::TestWithParam<RecursionCase> {};

TEST_P(DeepRecursion, EndsWithAFatalErrorAndTheWorkerGoesOn) {
  const RecursionCase &c = GetParam();
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  const std::string settings = std::string("memory_limit = ") + c.memoryLimit + "\n";
  orvo_test::StandinRun run;
  CollectorProcess collector;
  if (c.withModule) {
    run = runTraced(dir, segments, collector, kRecursionApp, settings, "/after");
  } else {
    std::string app = kRecursionApp;
    orvo_test::replaceAll(&app, "DIR/", dir.path() + "/");
    writeFile(dir.file("ready"), "");
    writeFile(dir.file("app.json"), app);
    writeFile(dir.file("plain.ini"), settings);
    run = orvo_test::runStandinPhp(dir.path(), dir.file("plain.ini"), dir.file("app.json"), dir.file("responses.json"));
  }
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;  // 3: the worker died
  auto responses = orvo_test::readLines(dir.file("responses.json"));
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_NE(responses[0].find(c.ending), std::string::npos) << responses[0];
  EXPECT_NE(responses[1].find("\"body\":\"[after]\""), std::string::npos) << responses[1];
  if (!c.withModule) return;

  auto events = orvo_test::parseEvents(collector.lines());
  EXPECT_EQ(orvo_test::checkCallPairs(events), "");
  std::vector<ProbeEvent> last(events.end() - 4, events.end());
  EXPECT_EQ(orvo_test::shapeOf(last), (std::vector<std::string>{"C /after.php", "C next", "R next", "R /after.php"}));
  // Thousands of calls deep, each closed by the fatal error.
  EXPECT_GT(events.size(), 2u * 8000u);
}

INSTANTIATE_TEST_SUITE_P(
    , DeepRecursion,
    ::testing::Values(
        RecursionCase{"withoutModule", false, "128M",
                      "Fatal error: Allowed memory size of 134217728 bytes exhausted (tried to allocate 16384 bytes) "
                      "in /var/www/html/lib/r.php on line 2"},
        RecursionCase{"tracedWithinTheMemoryLimit", true, "128M",
                      "Fatal error: Allowed memory size of 134217728 bytes exhausted (tried to allocate 16384 bytes)"},
        RecursionCase{"tracedWithoutMemoryLimit", true, "-1", "Fatal error: Call stack nearly exhausted ("}),
    [](const ::testing::TestParamInfo<RecursionCase> &info) { return std::string(info.param.name); });

}  // namespace

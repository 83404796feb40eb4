// The view on what the probe really sends: standin-php runs a few requests
// through the probe in one worker, orvo-collector records them,
// and the trees read back must show what the scripts did.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

#include "TraceView.h"
#include "common/CollectorProcess.h"
#include "common/ProbeEvents.h"
#include "common/ProbeSegments.h"
#include "common/StandinPhpProcess.h"
#include "common/TestSupport.h"

namespace {

using orvo_test::readFile;
using orvo_test::TempDir;
using orvo_test::writeFile;

// Upper bound for each waitFor below.
const std::chrono::seconds kWait(20);

// The app standin-php runs, with one prefork worker serving the four requests in turn. The first
// request waits for DIR/ready and the last for DIR/done, so the test decides when they run. DIR is
// replaced by the temp dir path before the file is written.
const char *kApp = R"({
  "process_model": "prefork", "workers": 1,
  "classes": {"PaymentError": {"parent": "RuntimeException"}},
  "functions": {
    "on_shutdown": {"user": true, "file": "/var/www/html/lib/hooks.php", "body": []}
  },
  "requests": [
    {"file": "/var/www/html/index.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/shop?page=2", "REQUEST_METHOD": "GET",
                "SERVER_NAME": "shop.example", "SERVER_PORT": "8080"},
     "body": [
       {"call": "render", "file": "/var/www/html/lib/view.php", "body": [
          {"call": "helper"}, {"include": "/var/www/html/lib/config.php"}]},
       {"try": [{"call": "pay", "body": [{"call": "charge", "body": [
                 {"throw": "PaymentError", "message": "card declined", "line": 12}]}]}],
        "catch": [{"class": "PaymentError", "as": "e", "body": [{"echo": "declined"}]}]}]},
    {"file": "/var/www/html/report.php",
     "server": {"SCRIPT_NAME": "/report.php", "REQUEST_URI": "/report", "REQUEST_METHOD": "POST",
                "SERVER_NAME": "shop.example", "SERVER_PORT": "8080"},
     "body": [{"register_shutdown_function": "on_shutdown"},
              {"call": "load", "body": [{"call": "deep", "file": "/var/www/html/lib/deep.php",
                                         "body": [{"fatal": "Allowed memory size exhausted", "line": 40}]}]}]},
    {"file": "/var/www/html/logout.php",
     "server": {"SCRIPT_NAME": "/logout.php", "REQUEST_URI": "/logout", "REQUEST_METHOD": "GET",
                "SERVER_NAME": "shop.example", "SERVER_PORT": "8080"},
     "body": [{"call": "finish", "body": [{"exit": "[bye]"}]}]},
    {"file": "/var/www/html/end.php", "wait_for": {"file": "DIR/done", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end", "REQUEST_METHOD": "GET",
                "SERVER_NAME": "shop.example", "SERVER_PORT": "8080"},
     "body": []}
  ]
})";

// Times, process ids, trace ids and the host's addresses differ from run
// to run.
std::string masked(std::string text) {
  // Header lines are removed entirely. "< 1 ms" is masked as well, so fast and slow calls read the
  // same.
  text = std::regex_replace(text, std::regex(R"(  header [^\n]*\n)"), "");
  text = std::regex_replace(text, std::regex(R"((\d+|< 1) ms)"), "N ms");
  text = std::regex_replace(text, std::regex(R"(pid \d+)"), "pid P");
  return std::regex_replace(text, std::regex(R"(  trace \S+  correlation \S+)"), "  trace T");
}

TEST(TraceViewRunTest, TreesOfWhatTheProbeSent) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  orvo_test::CollectorProcess collector;
  // probe.ini loads the probe module and points it at the temp dir for its logs and at this
  // collector's port.
  writeFile(dir.file("probe.ini"),
            "extension = " + orvo_test::probeModule() + "\norvo_php_agent.logdir = " + dir.path() +
                "\norvo_php_agent.collectorPort = " + collector.portText() + "\n");
  writeFile(dir.file("app.json"), std::regex_replace(kApp, std::regex("DIR"), dir.path()));
  // standin-php runs on another thread because the test must release its first and last requests
  // while it runs.
  auto running = std::async(std::launch::async, [&] {
    return orvo_test::runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"));
  });
  // Runs on every way out of the test, failed ASSERTs included. Both waits in the worker then end,
  // so the future's destructor, which waits for the async task, does not hold the test for the 30
  // s timeouts.
  struct Release {
    const TempDir &dir;
    ~Release() {
      writeFile(dir.file("ready"), "");
      writeFile(dir.file("done"), "");
    }
  } release{dir};

  // Tracing starts once the command connection is up and has answered.
  ASSERT_TRUE(orvo_test::waitFor(
      [&] { return orvo_test::countMessages(collector.lines(), "commandConn") > 0; }, kWait));
  // After the speak command, the test waits for an arf message, the answer that tracing needs
  // before it starts.
  collector.writeStdin("{\"op\":\"speak\"}\n");
  ASSERT_TRUE(orvo_test::waitFor(
      [&] { return orvo_test::countMessages(collector.lines(), "arf") > 0; }, kWait));
  // Lets the first request run now that tracing is on.
  writeFile(dir.file("ready"), "");
  // The end request waits until the data connection has sent the others.
  ASSERT_TRUE(orvo_test::waitFor(
      [&] {
        // /logout is the third request, so once it is recorded the first three have been sent.
        return orvo_test::requestRecorded(orvo_test::parseEvents(collector.lines()), "/logout");
      },
      kWait))
      << readFile(collector.outFile());
  // Releases the end request.
  writeFile(dir.file("done"), "");
  // get() blocks until standin-php exits. Its pid goes to SegmentCleanup before the exit is
  // asserted, so cleanup is registered even after a failed run.
  const auto run = running.get();
  segments.add(run.pid);
  ASSERT_TRUE(run.exited) << run.err;
  ASSERT_TRUE(orvo_test::waitFor(
      [&] { return orvo_test::requestRecorded(orvo_test::parseEvents(collector.lines()), "/end"); },
      kWait))
      << readFile(collector.outFile());

  // Parses what the collector wrote and masks each request's tree, one blank line after each.
  const auto rec = orvo_collector::readRecordingText(readFile(collector.outFile()));
  std::string trees;
  for (const auto &r : rec.requests) trees += masked(orvo_collector::treeText(r)) + "\n";
  // The shutdown function that ran after the fatal error belongs to its
  // request, as a call of its own after the script's.
  EXPECT_EQ(trees, R"(request 1  GET /shop?page=2  pid P  N ms  ok
  host shop.example:8080  trace T
/index.php  N ms
  render  N ms
    helper  N ms
    include::lib/config.php  N ms
  pay  N ms
      exception: PaymentError passed on
    charge  N ms
        exception: PaymentError: card declined at /var/www/html/index.php:12

request 2  POST /report  pid P  N ms  fatal error
  host shop.example:8080  trace T
/report.php  N ms
    fatal error: unwound
  load  N ms
      fatal error: unwound
    deep  N ms
        fatal error: Allowed memory size exhausted at /var/www/html/lib/deep.php:40 in deep
on_shutdown  N ms

request 3  GET /logout  pid P  N ms  exit
  host shop.example:8080  trace T
/logout.php  N ms
    exit: unwound
  finish  N ms
      exit: no return, closed at request end

request 4  GET /end  pid P  N ms  ok
  host shop.example:8080  trace T
/end.php  N ms

)");
  // Every line parsed, and every call and return found its partner.
  EXPECT_EQ(
      rec.stats.invalid + rec.stats.unusable + rec.stats.openCalls + rec.stats.unmatchedReturns,
      0u);
}

}  // namespace

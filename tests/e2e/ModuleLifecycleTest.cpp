// The module's life inside standin-php in the three process models: what
// module start sets up (and, under the command-line interpreter, does not),
// how each worker sets itself up at its first call, what module shutdown
// leaves behind, and that a server stops within its bounded waits.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/HttpTestClient.h"
#include "common/ProbeSegments.h"
#include "common/StandinPhpProcess.h"
#include "common/TcpTestPeer.h"
#include "common/TestSupport.h"

namespace {

using orvo_test::readFile;
using orvo_test::SegmentCleanup;
using orvo_test::sharedSegmentPath;
using orvo_test::TempDir;
using orvo_test::writeFile;

// A small application: a page with nested user calls and an internal call.
const char *kRequests = R"("requests": [
  {"file": "/var/www/html/index.php", "server": {"SCRIPT_NAME": "/index.php"}, "body": [
     {"call": "render", "body": [{"call": "helper", "return": 1}]},
     {"internal": "strtoupper", "args": ["x"], "return": "X"},
     {"echo": "[page]"}]},
  {"file": "/var/www/html/other.php", "body": [{"call": "other"}, {"echo": "[other]"}]}
])";

const char *kRoutes = R"("routes": {
  "/page": {"file": "/var/www/html/index.php", "body": [
     {"call": "render", "body": [{"call": "helper", "return": 1}]}, {"echo": "[page]"}]}
})";

struct ProbeRun {
  TempDir dir;
  SegmentCleanup segments;

  // Logs at debug level into the run's directory; the collector port is
  // one nobody listens on unless given.
  std::string ini(const std::string &extra = "", int collectorPort = 0) const {
    if (collectorPort == 0) collectorPort = orvo_test::unusedPort();
    return "display_errors = 1\nextension = " + orvo_test::probeModule() +
           "\norvo_php_agent.logdir = " + dir.path() +
           "\norvo_php_agent.logLevel = 1\norvo_php_agent.collectorPort = " +
           std::to_string(collectorPort) + "\n" + extra;
  }

  orvo_test::StandinRun batch(const std::string &keys, const std::vector<std::string> &args = {},
                              const std::string &iniExtra = "") {
    writeFile(dir.file("probe.ini"), ini(iniExtra));
    writeFile(dir.file("app.json"), "{" + keys + ", " + kRequests + "}");
    auto run = orvo_test::runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"), "", args);
    segments.add(run.pid);
    return run;
  }

  // The main process's id is written with at least five digits.
  std::string mainLogPath(pid_t pid) const {
    char name[64];
    snprintf(name, sizeof(name), "orvo_php_agent_%05u.log", static_cast<unsigned>(pid));
    return dir.file(name);
  }

  std::string mainLog(pid_t pid) const { return readFile(mainLogPath(pid)); }

  // Worker log files by worker pid ("orvo_php_agent_<id>-<pid>_<n>.log").
  std::map<pid_t, std::string> workerLogs() const {
    std::map<pid_t, std::string> logs;
    for (const std::string &name : orvo_test::listDir(dir.path())) {
      size_t dash = name.find('-');
      if (name.rfind("orvo_php_agent_", 0) != 0 || dash == std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name.substr(dash + 1)));
      logs[pid] += readFile(dir.file(name));
    }
    return logs;
  }
};

int occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every text appears, in this order.
void expectInOrder(const std::string &log, const std::vector<std::string> &texts) {
  size_t at = 0;
  for (const std::string &t : texts) {
    size_t found = log.find(t, at);
    ASSERT_NE(found, std::string::npos) << "missing (in order): \"" << t << "\"\n" << log;
    at = found + t.size();
  }
}

TEST(ModuleLifecycle, CommandLineInterpreterIsNotSetUp) {
  ProbeRun r;
  auto run = r.batch(R"("process_model": "cli")");
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string log = r.mainLog(run.pid);
  expectInOrder(log, {"skipping module init for cli", "shutdown starting",
                      "not restoring zend_execute because it was not changed",
                      "not restoring zend_execute_internal because it was not changed",
                      "not restoring zend_error_cb because it was not changed", "shutdown complete"});
  EXPECT_EQ(occurrences(log, "updating "), 0) << log;
  EXPECT_EQ(occurrences(log, "initializing"), 0) << log;
  EXPECT_EQ(occurrences(log, "module init complete"), 0) << log;
  EXPECT_FALSE(orvo_test::fileExists(sharedSegmentPath(run.pid)));
  EXPECT_TRUE(r.workerLogs().empty());
}

TEST(ModuleLifecycle, PreforkWorkersSetThemselvesUpOnceAtTheirFirstCall) {
  ProbeRun r;
  auto run = r.batch(R"("process_model": "prefork", "workers": 2)");
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Nothing the probe logs reaches the server's own output, not even
  // before a worker has opened its log file.
  EXPECT_EQ(run.out, "");
  const std::string log = r.mainLog(run.pid);
  expectInOrder(log, {"orvo_php_agent.logdir=" + r.dir.path(), "orvo_php_agent.logLevel=1", "minit from ",
                      "PHP version is 5.6.40", "QZ PHP Probe Agent version is 10.6.0", "Hostname is ",
                      "orvo_php_agent.application.name=PHP App", "SAPI name is apache2handler",
                      "orvo_php_agent.enablePhpProcessManager.support=0", "orvo_php_agent.collectorHost=127.0.0.1",
                      "orvo_php_agent.threadExitWaitTime=1.000", "updating zend_execute",
                      "updating zend_execute_internal", "updating zend_error_cb",
                      "in PHP_MINIT_FUNCTION::initSharedData() start- main",
                      "in PHP_MINIT_FUNCTION::initSharedDataSharedMemory() end- main",
                      "orvo php module init complete.", "shutdown starting", "restoring zend_execute",
                      "restoring zend_execute_internal", "restoring zend_error_cb", "shutdown complete"});
  // The loading process runs no script: it never sets itself up.
  EXPECT_EQ(occurrences(log, "initializing from"), 0) << log;

  auto workers = r.workerLogs();
  ASSERT_EQ(workers.size(), 2u);
  for (const auto &w : workers) {
    SCOPED_TRACE("worker " + std::to_string(w.first));
    EXPECT_NE(w.first, run.pid);
    EXPECT_EQ(occurrences(w.second, "initializing from zend_execute, main pid is " + std::to_string(run.pid)), 1)
        << w.second;
    EXPECT_EQ(occurrences(w.second, "initializing dataqueue in pid " + std::to_string(w.first) + "."), 1);
    // Its own shutdown: stops what it owns, leaves the family's segment.
    EXPECT_EQ(occurrences(w.second, "shutdown complete"), 1) << w.second;
    EXPECT_EQ(occurrences(w.second, "deleteSharedMemory"), 0) << w.second;
  }
  // The main process's shutdown, the family's last, removes its segments.
  EXPECT_FALSE(orvo_test::fileExists(sharedSegmentPath(run.pid)));
  EXPECT_FALSE(orvo_test::fileExists(orvo_test::blacklistSegmentPath(run.pid)));
}

struct FpmCase {
  const char *name;
  const char *flag;      // on standin-php's command line
  const char *settings;  // more ini lines
  int support;           // process-manager support as resolved
};

class FpmSupport : public ::testing::TestWithParam<FpmCase> {};

// Under PHP-FPM the support value 2 follows the daemon flag read from the
// command line; -F with logging disabled leaves the flag as detection set it.
TEST_P(FpmSupport, ResolvesFromTheCommandLine) {
  const FpmCase &c = GetParam();
  ProbeRun r;
  std::string keys = R"("process_model": "fpm", "workers": 2, "daemonize": )";
  keys += std::string(c.flag) == "-D" ? "true" : "false";
  auto run = r.batch(keys, {c.flag}, c.settings);
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto workers = r.workerLogs();
  if (std::string(c.settings).find("disableLogging") != std::string::npos) {
    EXPECT_TRUE(workers.empty());
    EXPECT_FALSE(orvo_test::fileExists(r.mainLogPath(run.pid)));
    return;
  }
  const std::string log = r.mainLog(run.pid);
  expectInOrder(log, {"SAPI name is fpm-fcgi", "PHP-FPM detected",
                      std::string(" arg[4]: ") + c.flag,
                      "orvo_php_agent.enablePhpProcessManager.support=" + std::to_string(c.support),
                      "orvo php module init complete."});
  ASSERT_FALSE(workers.empty());
  for (const auto &w : workers) {
    // With support on a worker takes its parent (the master) as the main
    // process; without it, the process that ran module start.
    const std::string line = "initializing from zend_execute, main pid is ";
    size_t at = w.second.find(line);
    ASSERT_NE(at, std::string::npos) << w.second;
    pid_t recorded = static_cast<pid_t>(std::stol(w.second.substr(at + line.size())));
    if (c.support == 1 && std::string(c.flag) == "-D")
      EXPECT_NE(recorded, run.pid);
    else
      EXPECT_EQ(recorded, run.pid);
  }
}

INSTANTIATE_TEST_SUITE_P(, FpmSupport,
                         ::testing::Values(FpmCase{"daemon", "-D", "", 1},
                                           FpmCase{"foreground", "-F", "", 0},
                                           FpmCase{"foregroundWithoutLogging", "-F",
                                                   "orvo_php_agent.disableLogging = 1\n", 1}),
                         [](const ::testing::TestParamInfo<FpmCase> &info) { return std::string(info.param.name); });

// A worker that leaves by plain exit() while its data threads run neither
// crashes nor hangs in the process's static destructors.
TEST(ModuleLifecycle, WorkerEndingByPlainExitWhileItsThreadsRun) {
  ProbeRun r;
  auto run = r.batch(R"("process_model": "prefork", "workers": 2, "worker_module_shutdown": false)");
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto workers = r.workerLogs();
  ASSERT_EQ(workers.size(), 2u);
  for (const auto &w : workers) {
    EXPECT_EQ(occurrences(w.second, "initializing dataqueue"), 1) << w.second;
    EXPECT_EQ(occurrences(w.second, "shutdown starting"), 0) << w.second;
    // Its event count is still given, by the exit handler that stops its threads.
    EXPECT_EQ(occurrences(w.second, "event accounting: produced "), 1) << w.second;
  }
}

struct ServeModel {
  const char *name;
  const char *keys;
};

class ServeLifecycle : public ::testing::TestWithParam<ServeModel> {};

// Real HTTP requests through the module; workers retired after their
// request limit are replaced, and each replacement sets itself up at its
// first call. A graceful stop ends everything within the bounded waits.
TEST_P(ServeLifecycle, ServesRespawnsAndStops) {
  ProbeRun r;
  // A collector that takes connections (the kernel completes them) and
  // never reads.
  orvo_test::TcpListener silent;
  writeFile(r.dir.file("probe.ini"),
            r.ini("orvo_php_agent.threadExitWaitTime = 1\n", silent.port()));
  writeFile(r.dir.file("app.json"), std::string("{") + GetParam().keys +
                                        R"(, "workers": 2, "max_requests": 2, )" + kRoutes + "}");
  orvo_test::StandinServer server;
  ASSERT_TRUE(server.start(r.dir.path(), r.dir.file("probe.ini"), r.dir.file("app.json")))
      << server.lastError();
  r.segments.add(server.pid());
  for (int i = 0; i < 8; ++i) {
    orvo_test::HttpTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.get("/page", {"Connection: close"}));
    orvo_test::HttpReply reply;
    ASSERT_TRUE(client.read(&reply)) << i;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[page]");
  }
  ASSERT_TRUE(orvo_test::waitFor([&] { return r.workerLogs().size() >= 4; }));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.signal(SIGTERM));
  auto run = server.wait(std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run.exited) << server.err();
  EXPECT_EQ(run.exitCode, 0) << server.err();
  // Each process joins at most two data threads for a second each.
  EXPECT_LT(took, std::chrono::seconds(10));
  for (const auto &w : r.workerLogs()) {
    SCOPED_TRACE("worker " + std::to_string(w.first));
    EXPECT_EQ(occurrences(w.second, "initializing from zend_execute"), 1) << w.second;
    EXPECT_EQ(occurrences(w.second, "shutdown complete"), 1) << w.second;
  }
}

INSTANTIATE_TEST_SUITE_P(, ServeLifecycle,
                         ::testing::Values(ServeModel{"prefork", R"("process_model": "prefork")"},
                                           ServeModel{"fpm", R"("process_model": "fpm", "daemonize": true)"}),
                         [](const ::testing::TestParamInfo<ServeModel> &info) { return std::string(info.param.name); });

}  // namespace

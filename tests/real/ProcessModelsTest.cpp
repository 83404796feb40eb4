// The module's life in each process model of the real PHP 5.6: where
// module start runs, which process holds the command connection, how
// each worker sets itself up at its first call and is traced, what
// module shutdown logs, and that a clean stop leaves no shared memory
// segment behind. Also Apache's graceful restart and workers replaced
// after their request limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/ProbeRun.h"
#include "common/ProbeSegments.h"
#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;
using orvo_test::blacklistSegmentPath;
using orvo_test::fileExists;
using orvo_test::readFile;
using orvo_test::sharedSegmentPath;
using orvo_test::waitFor;

const Shape kPage = {"C /index.php", "C render", "C helper", "R helper", "R render", "R /index.php"};

// Every text appears, in this order.
::testing::AssertionResult inOrder(const std::string &log, const std::vector<std::string> &texts) {
  size_t at = 0;
  for (const std::string &t : texts) {
    const size_t found = log.find(t, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order): \"" << t << "\"\n" << log;
    at = found + t.size();
  }
  return ::testing::AssertionSuccess();
}

// The pid a page names ("... by <pid>"), or 0.
pid_t servedBy(const std::string &page) {
  const size_t at = page.rfind(" by ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(page.c_str() + at + 4));
}

// Neither of the family's segments named after `pid` is in /dev/shm.
::testing::AssertionResult noSegmentsOf(pid_t pid) {
  for (const std::string &path : {sharedSegmentPath(pid), blacklistSegmentPath(pid)})
    if (fileExists(path)) return ::testing::AssertionFailure() << path << " left behind";
  return ::testing::AssertionSuccess();
}

// The lines of `log` that hold `part`.
std::string linesWith(const std::string &log, const std::string &part) {
  std::string found;
  for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
    const size_t begin = log.rfind('\n', at) + 1;  // npos + 1 is 0
    const size_t end = log.find('\n', at);
    found += log.substr(begin, end - begin) + "\n";
    at = end == std::string::npos ? log.size() : end;
  }
  return found;
}

// A worker's event accounting, logged once its data threads are done:
// what it made, sent, dropped and cleared; -1s when it logged none.
struct Accounting {
  long produced = -1, sent = -1, dropped = -1, cleared = -1;
};

Accounting accountingOf(const std::string &log) {
  static const std::regex line("event accounting: produced (\\d+) sent (\\d+) dropped (\\d+) cleared (\\d+)");
  Accounting a;
  std::smatch m;
  if (std::regex_search(log, m, line)) {
    a.produced = std::stol(m[1]);
    a.sent = std::stol(m[2]);
    a.dropped = std::stol(m[3]);
    a.cleared = std::stol(m[4]);
  }
  return a;
}

// After the server's stop, with the collector up all along: each of the
// workers sent everything it made, and the collector recorded it.
void expectEverythingDelivered(const TracedSite &traced, const std::set<pid_t> &workers) {
  const auto logs = workerLogsByPid(traced.site);
  std::map<std::string, long> sent;
  for (pid_t pid : workers) {
    SCOPED_TRACE("worker " + std::to_string(pid));
    ASSERT_EQ(1u, logs.count(pid));
    const Accounting a = accountingOf(logs.at(pid));
    EXPECT_GT(a.produced, 0) << logs.at(pid);
    EXPECT_EQ(a.produced, a.sent) << "dropped " << a.dropped << ", cleared " << a.cleared << "\n"
                                  << linesWith(logs.at(pid), "data connection");
    sent[std::to_string(pid)] = a.sent;
  }
  // The collector writes what it read within a tenth of a second.
  const auto recorded = [&] {
    std::map<std::string, long> counts;
    const std::vector<ProbeEvent> events = traced.events();
    for (const auto &worker : sent)
      counts[worker.first] = static_cast<long>(orvo_test::eventsOfProcess(events, worker.first).size());
    return counts;
  };
  waitFor([&] { return recorded() == sent; });
  EXPECT_EQ(sent, recorded());
}

// ---------------------------------------------------------------------------

TEST(ProcessModels, CommandLineInterpreterSetsNothingUp) {
  TracedSite traced("steer");
  const std::string ini = traced.ini();
  const CliRun modules = runPhpCli(traced.site, ini, {"-m"});
  ASSERT_TRUE(modules.exited);
  EXPECT_EQ(0, modules.exitCode) << modules.err;
  EXPECT_NE(std::string::npos, modules.out.find("\norvo_php_agent\n")) << modules.out;

  const CliRun page = runPhpCli(traced.site, ini, {traced.site.docroot() + "/index.php"});
  ASSERT_TRUE(page.exited);
  EXPECT_EQ(0, page.exitCode) << page.err;
  EXPECT_EQ(0u, page.out.find("[steer] rendered 2 by ")) << page.out;
  const pid_t pid = servedBy(page.out);
  const std::string log = mainLogOf(traced.site, pid);
  EXPECT_TRUE(inOrder(log, {"skipping module init for cli", "shutdown starting", "shutdown complete"}));
  for (const char *setUp : {"updating zend_execute", "module init complete", "initializing", "connection"})
    EXPECT_EQ(0, occurrences(log, setUp)) << setUp << "\n" << log;
  EXPECT_TRUE(workerLogsByPid(traced.site).empty());
  EXPECT_TRUE(noSegmentsOf(pid));
  // Stopping the collector writes out all it read: nothing came.
  EXPECT_EQ(0, traced.collector.stop());
  EXPECT_TRUE(traced.collector.lines().empty()) << readFile(traced.collector.outFile());
}

// php-cgi run as a CGI program is a family of one process living for one
// request: module start, the request and module shutdown. Tracing starts
// with the command connection, which the process opens at module start
// while it goes on to its request: whether that request is traced depends
// on which is first (on the loopback the connection usually is). Either
// way what is recorded is whole, and the segments go with the process.
TEST(ProcessModels, PhpCgiRunOncePerRequestLeavesNothingBehind) {
  TracedSite traced("steer");
  const std::string ini = traced.ini();
  for (int run = 0; run < 3; ++run) {
    const std::string target = "/index.php?once=" + std::to_string(run);
    const CgiRun cgi = runPhpCgiOnce(traced.site, ini, target);
    ASSERT_TRUE(cgi.exited);
    EXPECT_EQ(0, cgi.exitCode) << cgi.err;
    EXPECT_EQ(200, cgi.reply.status);
    EXPECT_EQ("[steer] rendered 2 by " + std::to_string(cgi.pid) + "\n", cgi.reply.body);
    EXPECT_TRUE(inOrder(mainLogOf(traced.site, cgi.pid),
                        {"orvo php module init complete.", "shutdown starting", "shutdown complete"}));
    EXPECT_TRUE(noSegmentsOf(cgi.pid));
  }
  EXPECT_EQ(0, traced.collector.stop());
  const std::vector<ProbeEvent> events = traced.events();
  EXPECT_EQ("", checkAllPairs(events));
  for (int run = 0; run < 3; ++run) {
    const std::vector<ProbeEvent> request = traced.request("/index.php?once=" + std::to_string(run));
    if (!request.empty()) EXPECT_EQ(kPage, shapeOf(request));
  }
}

// ---------------------------------------------------------------------------

enum class Kind { Apache, FpmDaemon, FpmForeground, CgiFastCgi };

struct Model {
  const char *name;
  Kind kind;
};

void PrintTo(const Model &model, std::ostream *out) { *out << model.name; }

std::unique_ptr<Server> makeServer(Kind kind, const Site &site, const std::string &ini, int maxRequests = 0) {
  switch (kind) {
    case Kind::Apache:
      return std::unique_ptr<Server>(new ApachePrefork(site, {2, maxRequests, ini}));
    case Kind::FpmDaemon:
    case Kind::FpmForeground: {
      FpmOptions options;
      options.daemonize = kind == Kind::FpmDaemon;
      options.maxRequests = maxRequests;
      // Time for the workers' own graceful stop (module shutdown) before
      // the master ends them.
      options.processControlTimeout = 10;
      options.iniPath = ini;
      return std::unique_ptr<Server>(new PhpFpm(site, options));
    }
    case Kind::CgiFastCgi:
      return std::unique_ptr<Server>(new PhpCgiFastCgi(site, 2, ini));
  }
  return nullptr;
}

// The process the workers are forked from and that holds the family's main
// role once the server runs.
pid_t masterOf(Kind kind, const Server &server) {
  if (kind == Kind::FpmDaemon || kind == Kind::FpmForeground)
    return static_cast<const PhpFpm &>(server).masterPid();
  return server.mainPid();
}

// Two requests held together, so served by both workers, each traced whole
// by a child of `master`. The pids that served them.
std::vector<pid_t> serveRound(const TracedSite &traced, const Server &server, pid_t master,
                              const std::string &round) {
  const std::vector<std::string> urls = {"/index.php?hold=" + round + "&n=1",
                                         "/index.php?hold=" + round + "&n=2"};
  std::vector<pid_t> pids;
  for (const HttpReply &reply : getTogether(server, traced.site, round, urls)) {
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(0u, reply.body.find("[steer] rendered 2 by ")) << reply.body;
    pids.push_back(servedBy(reply.body));
  }
  EXPECT_NE(pids[0], pids[1]) << "both requests of round " << round << " went to one worker";
  const std::vector<pid_t> children = childrenOf(master);
  for (pid_t pid : pids)
    EXPECT_NE(children.end(), std::find(children.begin(), children.end(), pid)) << pid << " is not a worker";
  EXPECT_TRUE(traced.waitForRequests(urls)) << readFile(traced.collector.outFile());
  for (const std::string &url : urls) EXPECT_EQ(kPage, shapeOf(traced.request(url))) << url;
  return pids;
}

class ServerModels : public ::testing::TestWithParam<Model> {};

// Module start in the process that loads the module; the main role (and
// with it the command connection) in the process the workers are forked
// from; each worker set up once, at its first call, with that process as
// its main process, and traced; module shutdown at the stop in the main
// process and in each worker, all events out, and no segment left.
TEST_P(ServerModels, StartServeAndStop) {
  const Kind kind = GetParam().kind;
  TracedSite traced("steer");
  std::unique_ptr<Server> server = makeServer(kind, traced.site, traced.ini());
  ASSERT_TRUE(server->start()) << server->startupError();
  ASSERT_TRUE(traced.commandConnectionUp()) << traced.site.mainLogs();
  const pid_t loader = server->mainPid();
  const pid_t master = masterOf(kind, *server);
  const std::string loaderLog = mainLogOf(traced.site, loader);
  EXPECT_EQ(1, occurrences(loaderLog, "orvo php module init complete.")) << loaderLog;
  if (kind == Kind::FpmDaemon) {
    // The loading process forks the master, hands the main role over to it
    // and ends.
    EXPECT_NE(loader, master);
    EXPECT_FALSE(processAlive(loader));
    EXPECT_TRUE(inOrder(loaderLog, {"orvo php module init complete.", "Sent message to child process successfully",
                                    "shutdown complete"}));
  } else {
    EXPECT_EQ(loader, master);
  }
  EXPECT_EQ(std::vector<pid_t>{master}, commandConnPids(traced.collector));

  std::map<pid_t, int> served;
  for (const char *round : {"first", "second"})
    for (pid_t pid : serveRound(traced, *server, master, round)) ++served[pid];

  ASSERT_TRUE(server->stop()) << server->serverLog();
  const std::string masterLog = mainLogOf(traced.site, master);
  EXPECT_TRUE(inOrder(masterLog, {"command connection to the collector succeeded", "shutdown starting",
                                  "shutdown complete"}));
  EXPECT_EQ(1, occurrences(masterLog, "shutdown complete")) << masterLog;
  EXPECT_TRUE(noSegmentsOf(loader));
  EXPECT_TRUE(noSegmentsOf(master));

  const auto workerLogs = workerLogsByPid(traced.site);
  std::set<pid_t> workers;
  for (const auto &worker : served) {
    const pid_t pid = worker.first;
    workers.insert(pid);
    SCOPED_TRACE("worker " + std::to_string(pid));
    ASSERT_EQ(1u, workerLogs.count(pid));
    const std::string &log = workerLogs.at(pid);
    EXPECT_EQ(1, occurrences(log, "initializing from zend_execute, main pid is " + std::to_string(master)))
        << log;
    EXPECT_EQ(worker.second, occurrences(log, "Request end")) << log;
    EXPECT_TRUE(inOrder(log, {"initializing dataqueue in pid " + std::to_string(pid) + ".", "shutdown starting",
                              "shutdown complete"}));
  }
  expectEverythingDelivered(traced, workers);
  EXPECT_EQ("", checkAllPairs(traced.events()));
}

INSTANTIATE_TEST_SUITE_P(ProcessModels, ServerModels,
                         ::testing::Values(Model{"ApachePrefork", Kind::Apache},
                                           Model{"FpmDaemon", Kind::FpmDaemon},
                                           Model{"FpmForeground", Kind::FpmForeground},
                                           Model{"PhpCgiFastCgi", Kind::CgiFastCgi}),
                         [](const ::testing::TestParamInfo<Model> &info) { return std::string(info.param.name); });

// A graceful restart runs the module's shutdown and start again in the
// master, which opens its command connection anew; the children it forks
// then are set up and traced like the first ones.
TEST(ProcessModels, ApacheGracefulRestartStartsTheModuleAgain) {
  TracedSite traced("steer");
  ApachePrefork apache(traced.site, {2, 0, traced.ini()});
  ASSERT_TRUE(apache.start()) << apache.startupError();
  ASSERT_TRUE(traced.commandConnectionUp()) << traced.site.mainLogs();
  const pid_t master = apache.mainPid();
  const std::vector<pid_t> before = serveRound(traced, apache, master, "before");

  ASSERT_TRUE(apache.graceful()) << apache.serverLog();
  ASSERT_TRUE(waitFor([&] { return commandConnPids(traced.collector).size() == 2; }, kEventWait))
      << mainLogOf(traced.site, master);
  EXPECT_EQ((std::vector<pid_t>{master, master}), commandConnPids(traced.collector));
  EXPECT_TRUE(orvo_test::commandRoundTrip(traced.collector, kEventWait));
  EXPECT_TRUE(inOrder(mainLogOf(traced.site, master),
                      {"orvo php module init complete.", "shutdown starting", "shutdown complete",
                       "orvo php module init complete."}));
  // The children of the first generation leave once idle.
  ASSERT_TRUE(waitFor([&] {
    for (pid_t pid : before)
      if (processAlive(pid)) return false;
    return apache.children().size() == 2;
  })) << apache.serverLog();

  const std::vector<pid_t> after = serveRound(traced, apache, master, "after");
  const auto workerLogs = workerLogsByPid(traced.site);
  for (pid_t pid : after) {
    EXPECT_EQ(before.end(), std::find(before.begin(), before.end(), pid)) << pid << " served before the restart";
    ASSERT_EQ(1u, workerLogs.count(pid)) << pid;
    EXPECT_EQ(1, occurrences(workerLogs.at(pid), "initializing from zend_execute, main pid is " +
                                                     std::to_string(master)))
        << workerLogs.at(pid);
  }
  ASSERT_TRUE(apache.stop()) << apache.serverLog();
  EXPECT_EQ(2, occurrences(mainLogOf(traced.site, master), "shutdown complete"));
  EXPECT_TRUE(noSegmentsOf(master));
  EXPECT_EQ("", checkAllPairs(traced.events()));
}

// Workers that reach their request limit leave and are replaced; every
// replacement sets itself up at its first call and is traced, its calls
// numbered from 1 again. The requests come one after the other, as fast as
// the server answers them.
class RequestLimit : public ::testing::TestWithParam<Model> {};

TEST_P(RequestLimit, ReplacedWorkersAreTracedAndLoseNoEvents) {
  const Kind kind = GetParam().kind;
  TracedSite traced("steer");
  std::unique_ptr<Server> server = makeServer(kind, traced.site, traced.ini(), 3);
  ASSERT_TRUE(server->start()) << server->startupError();
  ASSERT_TRUE(traced.commandConnectionUp()) << traced.site.mainLogs();
  const pid_t loader = server->mainPid();
  const pid_t master = masterOf(kind, *server);
  // Two workers of at most three requests each: eight requests need at
  // least three.
  std::vector<std::string> urls;
  std::set<pid_t> served;
  for (int i = 1; i <= 8; ++i) {
    urls.push_back("/index.php?n=" + std::to_string(i));
    const HttpReply reply = server->get(urls.back());
    EXPECT_EQ(200, reply.status) << urls.back() << "\n" << server->serverLog();
    served.insert(servedBy(reply.body));
  }
  EXPECT_GE(served.size(), 3u);
  // Each worker settles its events by the end of its module shutdown.
  ASSERT_TRUE(server->stop()) << server->serverLog();
  expectEverythingDelivered(traced, served);
  for (const std::string &url : urls) EXPECT_EQ(kPage, shapeOf(traced.request(url))) << url;
  EXPECT_EQ("", checkAllPairs(traced.events()));
  const auto workerLogs = workerLogsByPid(traced.site);
  for (pid_t pid : served) {
    ASSERT_EQ(1u, workerLogs.count(pid)) << pid;
    EXPECT_EQ(1, occurrences(workerLogs.at(pid), "initializing from zend_execute, main pid is " +
                                                     std::to_string(master)))
        << workerLogs.at(pid);
  }
  EXPECT_TRUE(noSegmentsOf(loader));
  EXPECT_TRUE(noSegmentsOf(master));
}

INSTANTIATE_TEST_SUITE_P(ProcessModels, RequestLimit,
                         ::testing::Values(Model{"ApacheMaxConnectionsPerChild", Kind::Apache},
                                           Model{"FpmMaxRequests", Kind::FpmDaemon}),
                         [](const ::testing::TestParamInfo<Model> &info) { return std::string(info.param.name); });

}  // namespace

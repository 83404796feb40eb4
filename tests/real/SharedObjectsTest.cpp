// The probe's shared objects in real servers whose workers run as another
// user than the process that created them: Apache prefork (root master,
// www-data children) and PHP-FPM -D (root loader and master, a www-data
// pool). The objects in /dev/shm are the root's alone (0600), and still
// every worker follows pause, continue and the function filter through the
// mapping it inherited, and is traced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/ProbeRun.h"
#include "common/ProbeSegments.h"
#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;
using orvo_test::readFile;
using orvo_test::waitFor;

const std::string kPause = "{\"op\":\"pause\"}";
const std::string kContinue = "{\"op\":\"continue\"}";

std::string filterLine(const std::string &name) {
  return "{\"op\":\"config\",\"cmd\":\"flt\",\"fn\":\"" + name + "\"}";
}

const Shape kPage = {"C /index.php", "C render", "C helper", "R helper", "R render", "R /index.php"};
const Shape kFiltered = {"C /index.php", "C helper", "R helper", "R /index.php"};

// The effective user of a process, from /proc; -1 when it cannot be read.
long effectiveUid(pid_t pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  char *end = nullptr;
  strtol(status.c_str() + at + 5, &end, 10);  // the real user
  return strtol(end, nullptr, 10);
}

struct Model {
  const char *name;
  bool fpm;
};

void PrintTo(const Model &model, std::ostream *out) { *out << model.name; }

class RealSharedObjects : public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the servers' workers switch user only when started as root";
    const std::string ini = traced.ini();
    if (GetParam().fpm) {
      FpmOptions options;
      options.iniPath = ini;
      server.reset(new PhpFpm(traced.site, options));
    } else {
      server.reset(new ApachePrefork(traced.site, {2, 0, ini}));
    }
    ASSERT_TRUE(server->start()) << server->startupError();
    ASSERT_TRUE(traced.commandConnectionUp()) << traced.site.mainLogs();
    master = GetParam().fpm ? static_cast<PhpFpm &>(*server).masterPid() : server->mainPid();
  }

  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->stop()) << server->serverLog();
    }
  }

  void command(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    traced.collector.writeStdin(text);
    ASSERT_TRUE(orvo_test::commandRoundTrip(traced.collector, kEventWait)) << "no answer to speak";
  }

  // Two requests at once, so one on each worker; `workers` gets the pids
  // that served them.
  std::vector<std::string> round(const std::string &name) {
    const std::vector<std::string> urls = {"/index.php?hold=" + name + "&n=1",
                                           "/index.php?hold=" + name + "&n=2"};
    workers.clear();
    for (const HttpReply &reply : getTogether(*server, traced.site, name, urls)) {
      EXPECT_EQ(200, reply.status) << reply.body;
      const size_t by = reply.body.rfind(" by ");
      workers.push_back(by == std::string::npos ? 0 : atol(reply.body.c_str() + by + 4));
    }
    EXPECT_NE(workers[0], workers[1]) << "both requests of " << name << " went to one worker";
    return urls;
  }

  void expectTraced(const std::vector<std::string> &urls, const Shape &shape) {
    ASSERT_TRUE(traced.waitForRequests(urls)) << readFile(traced.collector.outFile());
    for (const std::string &url : urls) EXPECT_EQ(shape, shapeOf(traced.request(url))) << url;
  }

  bool workersLogged(const std::string &text) {
    return waitFor(
        [&] {
          const auto logs = workerLogsByPid(traced.site);
          for (pid_t pid : workers) {
            const auto log = logs.find(pid);
            if (log == logs.end() || occurrences(log->second, text) == 0) return false;
          }
          return true;
        },
        kEventWait);
  }

  TracedSite traced{"steer"};
  std::unique_ptr<Server> server;
  pid_t master = 0;
  std::vector<pid_t> workers;
};

TEST_P(RealSharedObjects, RootOnlyObjectsStillSteerWorkersOfAnotherUser) {
  // Named after the process that ran module start (the FPM loader is gone
  // by now; its master carries the family on).
  const pid_t family = server->mainPid();
  for (const std::string &path :
       {orvo_test::sharedSegmentPath(family), orvo_test::blacklistSegmentPath(family)}) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_EQ(0u, st.st_uid) << path;
    EXPECT_EQ(0600u, st.st_mode & 07777) << path;
  }

  expectTraced(round("first"), kPage);
  for (pid_t worker : workers) EXPECT_GT(effectiveUid(worker), 0) << "worker " << worker << " runs as root";

  ASSERT_NO_FATAL_FAILURE(command({kPause}));
  const std::vector<std::string> paused = round("paused");
  ASSERT_NO_FATAL_FAILURE(command({kContinue, filterLine("render")}));
  ASSERT_TRUE(workersLogged("found 1 new items in blacklist shm.")) << traced.site.workerLogs();
  expectTraced(round("filtered"), kFiltered);
  for (const std::string &url : paused) EXPECT_TRUE(traced.request(url).empty()) << url;

  const std::string logs = traced.site.workerLogs() + traced.site.mainLogs();
  EXPECT_EQ(0, occurrences(logs, "Unable to open shared memory segment")) << logs;
  EXPECT_EQ(0, occurrences(logs, "blacklist shared memory refused")) << logs;
  EXPECT_EQ(0, occurrences(logs, "problem setting up IPC for blacklist")) << logs;
  EXPECT_EQ("", checkAllPairs(traced.events()));
}

INSTANTIATE_TEST_SUITE_P(, RealSharedObjects,
                         ::testing::Values(Model{"ApachePrefork", false}, Model{"FpmDaemon", true}),
                         [](const ::testing::TestParamInfo<Model> &info) { return std::string(info.param.name); });

}  // namespace

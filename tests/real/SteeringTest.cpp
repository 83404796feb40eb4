// The collector steering the probe inside real servers: pause and continue,
// speak, and the function filter with its reset, sent over the command
// connection of the family's main process (the Apache master; under
// PHP-FPM -D the master that took the main role over from the loading
// process) and followed by every worker, also when the workers run as
// another user than the process that created the probe's shared objects.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
const std::string kReset = "{\"op\":\"config\",\"cmd\":\"rst\"}";

std::string filterLine(const std::string &name) {
  return "{\"op\":\"config\",\"cmd\":\"flt\",\"fn\":\"" + name + "\"}";
}

const Shape kPage = {"C /index.php", "C render", "C helper", "R helper", "R render", "R /index.php"};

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

class RealSteering : public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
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
    EXPECT_EQ(std::vector<pid_t>{master}, commandConnPids(traced.collector));
  }

  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->stop()) << server->serverLog();
    }
  }

  // Sends the lines, then "speak", and waits for the answer: the probe
  // handles commands in order, so every line has taken effect by then.
  void command(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    traced.collector.writeStdin(text);
    ASSERT_TRUE(orvo_test::commandRoundTrip(traced.collector, kEventWait)) << "no answer to speak";
  }

  // Two requests at once, so one on each worker. Their URLs; `workers`
  // gets the pids that served them.
  std::vector<std::string> round(const std::string &name) {
    const std::vector<std::string> urls = {"/index.php?hold=" + name + "&n=1",
                                           "/index.php?hold=" + name + "&n=2"};
    workers.clear();
    for (const HttpReply &reply : getTogether(*server, traced.site, name, urls)) {
      EXPECT_EQ(200, reply.status) << reply.body;
      const size_t by = reply.body.rfind(" by ");
      EXPECT_EQ(0u, reply.body.find("[steer] rendered 2 by ")) << reply.body;
      workers.push_back(by == std::string::npos ? "" : reply.body.substr(by + 4, reply.body.size() - by - 5));
    }
    EXPECT_NE(workers[0], workers[1]) << "both requests of " << name << " went to one worker";
    return urls;
  }

  // Each request recorded whole, with this shape.
  void expectTraced(const std::vector<std::string> &urls, const Shape &shape) {
    ASSERT_TRUE(traced.waitForRequests(urls)) << readFile(traced.collector.outFile());
    for (const std::string &url : urls) EXPECT_EQ(shape, shapeOf(traced.request(url))) << url;
  }

  // Waits until the log of each worker of the last round holds `text`.
  bool workersLogged(const std::string &text) {
    return waitFor(
        [&] {
          const auto logs = workerLogsByPid(traced.site);
          for (const std::string &pid : workers) {
            const auto log = logs.find(static_cast<pid_t>(atol(pid.c_str())));
            if (log == logs.end() || occurrences(log->second, text) == 0) return false;
          }
          return true;
        },
        kEventWait);
  }

  TracedSite traced{"steer"};
  std::unique_ptr<Server> server;
  pid_t master = 0;
  std::vector<std::string> workers;
};

// Paused, the workers serve without a trace; continued, they are traced
// again; every speak is answered.
TEST_P(RealSteering, PauseContinueAndSpeak) {
  expectTraced(round("first"), kPage);
  ASSERT_NO_FATAL_FAILURE(command({kPause}));
  const std::vector<std::string> paused = round("paused");
  std::vector<std::string> pausedWorkers = workers;
  ASSERT_NO_FATAL_FAILURE(command({kContinue}));
  expectTraced(round("resumed"), kPage);
  // The same two workers served the paused requests before these: had
  // they been traced, their events would have come first.
  std::sort(pausedWorkers.begin(), pausedWorkers.end());
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ(pausedWorkers, workers);
  for (const std::string &url : paused) EXPECT_TRUE(traced.request(url).empty()) << url;
  // Each command above was followed by a speak, as was the start.
  EXPECT_EQ(3, orvo_test::countMessages(traced.collector.lines(), "arf"));
  const std::string log = mainLogOf(traced.site, master);
  EXPECT_EQ(1, occurrences(log, "\"pause\" from collector")) << log;
  EXPECT_EQ(1, occurrences(log, "\"continue\" from collector")) << log;
  EXPECT_EQ("", checkAllPairs(traced.events()));
}

// A filtered function's own call and return are gone in every worker, also
// in one forked afterwards; what it calls is still traced. The reset brings
// it back.
TEST_P(RealSteering, FilterAFunctionThenReset) {
  expectTraced(round("first"), kPage);
  ASSERT_NO_FATAL_FAILURE(command({filterLine("render")}));
  // Each worker copies the filter from shared memory on its own schedule.
  ASSERT_TRUE(workersLogged("found 1 new items in blacklist shm.")) << traced.site.workerLogs();
  const Shape filtered = {"C /index.php", "C helper", "R helper", "R /index.php"};
  expectTraced(round("filtered"), filtered);

  // A worker forked after the filter came has it from its first request on.
  const pid_t gone = static_cast<pid_t>(atol(workers[0].c_str()));
  ASSERT_EQ(0, kill(gone, SIGKILL));
  ASSERT_TRUE(waitFor(
      [&] {
        const std::vector<pid_t> now = childrenOf(master);
        return now.size() == 2 && std::find(now.begin(), now.end(), gone) == now.end();
      },
      kEventWait));
  expectTraced(round("replaced"), filtered);
  EXPECT_EQ(workers.end(), std::find(workers.begin(), workers.end(), std::to_string(gone)));

  ASSERT_NO_FATAL_FAILURE(command({kReset}));
  ASSERT_TRUE(workersLogged("sync vector smaller than blacklist.  clearing blacklist"))
      << traced.site.workerLogs();
  expectTraced(round("reset"), kPage);
  EXPECT_EQ("", checkAllPairs(traced.events()));
}

// The shared objects in /dev/shm are the root's alone (0600), and still
// every worker, running as www-data, follows pause, continue and the filter
// through the mapping it inherited.
TEST_P(RealSteering, RootOnlySharedObjectsStillSteerWorkersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "the servers' workers switch user only when started as root";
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
  for (const std::string &worker : workers)
    EXPECT_GT(effectiveUid(static_cast<pid_t>(atol(worker.c_str()))), 0)
        << "worker " << worker << " runs as root";

  ASSERT_NO_FATAL_FAILURE(command({kPause}));
  const std::vector<std::string> paused = round("paused");
  ASSERT_NO_FATAL_FAILURE(command({kContinue, filterLine("render")}));
  ASSERT_TRUE(workersLogged("found 1 new items in blacklist shm.")) << traced.site.workerLogs();
  expectTraced(round("filtered"), {"C /index.php", "C helper", "R helper", "R /index.php"});
  for (const std::string &url : paused) EXPECT_TRUE(traced.request(url).empty()) << url;

  const std::string logs = traced.site.workerLogs() + traced.site.mainLogs();
  EXPECT_EQ(0, occurrences(logs, "Unable to open shared memory segment")) << logs;
  EXPECT_EQ(0, occurrences(logs, "blacklist shared memory refused")) << logs;
  EXPECT_EQ(0, occurrences(logs, "problem setting up IPC for blacklist")) << logs;
  EXPECT_EQ("", checkAllPairs(traced.events()));
}

INSTANTIATE_TEST_SUITE_P(, RealSteering,
                         ::testing::Values(Model{"ApachePrefork", false}, Model{"FpmDaemon", true}),
                         [](const ::testing::TestParamInfo<Model> &info) { return std::string(info.param.name); });

}  // namespace

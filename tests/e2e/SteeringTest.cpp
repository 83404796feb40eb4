// The collector steering a prefork server (two workers) through the
// probe's command connection: pause and continue, speak, lines that are not
// commands, the function blacklist with its reset and its overflow, and a
// collector that goes away and comes back. Real orvo-collector, real
// standin-php serving real HTTP requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/CollectorProcess.h"
#include "common/HttpTestClient.h"
#include "common/StandinPhpProcess.h"
#include "common/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvo_test::CollectorProcess;
using orvo_test::readFile;
using orvo_test::waitFor;
using orvo_test::writeFile;

const std::string kPause = "{\"op\":\"pause\"}";
const std::string kContinue = "{\"op\":\"continue\"}";
const std::string kSpeak = "{\"op\":\"speak\"}";
const std::string kArf = "{\"op\":\"arf\"}";
const std::string kReset = "{\"op\":\"config\",\"cmd\":\"rst\"}";

std::string filterLine(const std::string &name) {
  return "{\"op\":\"config\",\"cmd\":\"flt\",\"fn\":\"" + name + "\"}";
}

// Every request under /page/ calls render, which calls helper.
const char kScenario[] = R"({"process_model": "prefork", "workers": 2, "routes": {
  "/page/*": {"file": "/var/www/html/index.php", "body": [
     {"call": "render", "body": [{"call": "helper", "return": 1}]}, {"echo": "[page]"}]}
}})";

// The value of the first "key":"..." in a line (the probe's lines hold the
// event's own keys before its parameters).
std::string valueOf(const std::string &line, const std::string &key) {
  const std::string marker = "\"" + key + "\":\"";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return line.substr(at, line.find('"', at) - at);
}

// What the collector recorded for one request: the process that served it
// and the functions it reported calls of, in order, after the frontend call.
struct RequestTrace {
  bool found = false;
  bool complete = false;  // the frontend's return arrived
  std::string pid;
  std::vector<std::string> calls;
};

RequestTrace traceOf(const std::vector<std::string> &lines, const std::string &url) {
  RequestTrace t;
  std::string frontendFn;
  for (const std::string &line : lines) {
    const std::string op = valueOf(line, "op");
    if (op != "fnC" && op != "fnR") continue;
    const std::string pid = valueOf(line, "pid");
    const bool frontend = line.find("\"frontend\":\"true\"") != std::string::npos;
    if (!t.found) {
      if (op == "fnC" && frontend && valueOf(line, "url") == url) {
        t.found = true;
        t.pid = pid;
        frontendFn = valueOf(line, "fn");
      }
      continue;
    }
    if (pid != t.pid) continue;
    if (op == "fnC" && frontend) break;  // the worker's next request
    if (op == "fnC") t.calls.push_back(valueOf(line, "fn"));
    if (op == "fnR" && valueOf(line, "fn") == frontendFn) {
      t.complete = true;
      break;
    }
  }
  return t;
}

int countLines(const std::vector<std::string> &lines, const std::string &wanted) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), wanted));
}

int occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class Steering : public ::testing::Test {
 protected:
  void SetUp() override { collector.reset(new CollectorProcess()); }

  void TearDown() override {
    if (running) {
      server.signal(SIGKILL);
      server.wait(std::chrono::seconds(10));
    }
    // The family's segments outlive their processes by design; they are
    // named after the server's pid, known only while it was running.
    for (const char *format : {"/dev/shm/APMPhpSharedDataSHMSeg_%05u", "/dev/shm/APMPhpBlacklistSHMSeg_%05u"}) {
      char path[96];
      snprintf(path, sizeof(path), format, static_cast<unsigned>(serverPid));
      if (serverPid > 0) unlink(path);
    }
  }

  // Starts the server and waits until the probe's command connection is up
  // and published (the reply to "speak" comes after both).
  void startServer() {
    writeFile(dir.file("probe.ini"), "extension = " + orvo_test::probeModule() +
                                         "\norvo_php_agent.logdir = " + dir.path() + "\norvo_php_agent.logLevel = 1\n" +
                                         "orvo_php_agent.threadExitWaitTime = 1\norvo_php_agent.collectorPort = " +
                                         collector->portText() + "\n");
    writeFile(dir.file("app.json"), kScenario);
    ASSERT_TRUE(server.start(dir.path(), dir.file("probe.ini"), dir.file("app.json"))) << server.lastError();
    serverPid = server.pid();
    running = true;
    ASSERT_TRUE(waitFor([&] { return hasCommandConn(); })) << mainLog();
    command({});
  }

  int countCommandConns() const {
    int n = 0;
    for (const std::string &line : collector->lines())
      if (line.rfind("{\"op\":\"commandConn\"", 0) == 0) ++n;
    return n;
  }
  bool hasCommandConn() const { return countCommandConns() > 0; }

  // Sends the lines through the collector's standard input, then "speak",
  // and waits for the reply: the probe has handled every line by then.
  void command(const std::vector<std::string> &lines) {
    const int before = countLines(collector->lines(), kArf);
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    collector->writeStdin(text + kSpeak + "\n");
    ASSERT_TRUE(waitFor([&] { return countLines(collector->lines(), kArf) > before; }, std::chrono::seconds(20)))
        << "no reply to speak";
  }

  // One request on each worker: the first connection stays open
  // (keep-alive) while the second is served, and a worker serves one
  // connection at a time, so the two reach different workers.
  std::vector<std::string> round(const std::string &tag) {
    std::vector<std::string> urls;
    orvo_test::HttpTestClient clients[2];
    for (auto &client : clients) {
      const std::string url = "/page/" + tag + "-" + std::to_string(++requests);
      EXPECT_TRUE(client.connect(server.port()));
      EXPECT_TRUE(client.get(url));
      orvo_test::HttpReply reply;
      EXPECT_TRUE(client.read(&reply)) << url;
      EXPECT_EQ(reply.status, 200) << url;
      EXPECT_EQ(reply.body, "[page]") << url;
      urls.push_back(url);
    }
    return urls;
  }

  // Waits until each request is recorded whole; returns their traces.
  std::vector<RequestTrace> waitTraced(const std::vector<std::string> &urls,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::vector<RequestTrace> traces;
    waitFor(
        [&] {
          traces.clear();
          const std::vector<std::string> lines = collector->lines();
          for (const std::string &url : urls) traces.push_back(traceOf(lines, url));
          return std::all_of(traces.begin(), traces.end(), [](const RequestTrace &t) { return t.complete; });
        },
        timeout);
    return traces;
  }

  // Both requests of a round traced whole, by two different workers, with
  // the calls given.
  void expectTracedOnBothWorkers(const std::vector<std::string> &urls, const std::vector<std::string> &calls) {
    auto traces = waitTraced(urls);
    ASSERT_EQ(traces.size(), 2u);
    for (size_t i = 0; i < traces.size(); ++i) {
      EXPECT_TRUE(traces[i].complete) << urls[i] << " not traced\n" << diagnostics();
      EXPECT_EQ(traces[i].calls, calls) << urls[i];
    }
    EXPECT_NE(traces[0].pid, traces[1].pid);
  }

  // What a failed wait leaves to go by: the server's own messages and the
  // end of each worker's log.
  std::string diagnostics() const {
    std::string text = "standin-php:\n" + server.err();
    for (const auto &w : workerLogs())
      text += "worker " + w.first + ":\n" + w.second.substr(w.second.size() > 4000 ? w.second.size() - 4000 : 0);
    return text;
  }

  // The id in the name has at least five digits.
  std::string mainLog() const {
    char name[64];
    snprintf(name, sizeof(name), "orvo_php_agent_%05u.log", static_cast<unsigned>(server.pid()));
    return readFile(dir.file(name));
  }

  // Each worker's log ("orvo_php_agent_<main>-<pid>_<n>.log"), by pid.
  std::map<std::string, std::string> workerLogs() const {
    std::map<std::string, std::string> logs;
    for (const std::string &name : orvo_test::listDir(dir.path())) {
      const size_t dash = name.find('-');
      if (name.rfind("orvo_php_agent_", 0) != 0 || dash == std::string::npos) continue;
      logs[name.substr(dash + 1, name.find('_', dash) - dash - 1)] += readFile(dir.file(name));
    }
    return logs;
  }

  // Number of workers whose log holds `text` at least `n` times.
  int workersLogging(const std::string &text, int n = 1) const {
    int workers = 0;
    for (const auto &w : workerLogs())
      if (occurrences(w.second, text) >= n) ++workers;
    return workers;
  }

  // A graceful stop ends every process within the bounded waits.
  void stopServer() {
    const auto started = Clock::now();
    ASSERT_TRUE(server.signal(SIGTERM));
    auto run = server.wait(std::chrono::seconds(30));
    running = !run.exited;
    const auto took = Clock::now() - started;
    ASSERT_TRUE(run.exited) << server.err();
    EXPECT_EQ(run.exitCode, 0) << server.err();
    EXPECT_LT(took, std::chrono::seconds(10));
    // A worker that died while serving is replaced without a trace in the
    // exit code: only this message tells.
    EXPECT_EQ(server.err().find(" ended by signal "), std::string::npos) << server.err();
  }

  // After a graceful stop, every worker that traced logged its event
  // accounting: made = sent + dropped + cleared, exactly, and with the
  // collector up all along it received exactly what each one sent.
  void expectExactAccounting() const {
    const auto receivedByPid = [&] {
      std::map<std::string, unsigned long> received;
      for (const std::string &line : collector->lines()) {
        if (line.rfind("{\"op\":\"fn", 0) != 0 && line.rfind("{\"op\":\"err\"", 0) != 0) continue;
        const size_t at = line.find("\",\"pid\":\"");  // the first: names have no bare quote
        if (at == std::string::npos) continue;
        const size_t from = at + 9;
        ++received[line.substr(from, line.find('"', from) - from)];
      }
      return received;
    };
    const std::regex accounting("event accounting: produced (\\d+) sent (\\d+) dropped (\\d+) cleared (\\d+)");
    std::map<std::string, unsigned long> sentByPid;
    for (const auto &w : workerLogs()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(w.second, m, accounting)) << "worker " << w.first << " logged no accounting";
      const unsigned long produced = std::stoul(m[1]), sent = std::stoul(m[2]), dropped = std::stoul(m[3]),
                          cleared = std::stoul(m[4]);
      EXPECT_EQ(produced, sent + dropped + cleared) << "worker " << w.first;
      EXPECT_GT(sent, 0u) << "worker " << w.first;
      sentByPid[std::to_string(std::stoul(w.first))] = sent;  // the name has at least five digits
    }
    EXPECT_GE(sentByPid.size(), 2u);
    // The collector writes what it read at most 100 ms later.
    std::map<std::string, unsigned long> received;
    waitFor([&] {
      received = receivedByPid();
      return received == sentByPid;
    });
    EXPECT_EQ(received, sentByPid);
  }

  orvo_test::TempDir dir;
  std::unique_ptr<CollectorProcess> collector;
  orvo_test::StandinServer server;
  bool running = false;
  pid_t serverPid = 0;
  int requests = 0;
};

TEST_F(Steering, PauseContinueSpeakAndLinesThatAreNotCommands) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  expectTracedOnBothWorkers(round("first"), {"render", "helper"});

  ASSERT_NO_FATAL_FAILURE(command({kPause}));
  const auto paused = round("paused");
  ASSERT_NO_FATAL_FAILURE(command({kContinue}));
  expectTracedOnBothWorkers(round("resumed"), {"render", "helper"});
  // Each worker's events arrive in order: with the later requests in, the
  // paused ones would be there too.
  const auto lines = collector->lines();
  for (const std::string &url : paused) EXPECT_FALSE(traceOf(lines, url).found) << url;
  EXPECT_EQ(countLines(lines, kArf), 3);

  // Logged and ignored; the blank makes the pause line unknown, so tracing
  // goes on.
  ASSERT_NO_FATAL_FAILURE(command({"{\"op\":\"bogus\"}", "not json {", kPause + " ", "{\"op\":\"config\"}"}));
  expectTracedOnBothWorkers(round("after-unknown"), {"render", "helper"});
  const std::string log = mainLog();
  EXPECT_EQ(occurrences(log, "command reader thread got unknown command {\"op\":\"bogus\"}\n"), 1) << log;
  EXPECT_EQ(occurrences(log, "command reader thread got unknown command not json {\n"), 1);
  EXPECT_EQ(occurrences(log, "command reader thread got unknown command " + kPause + " \n"), 1);
  EXPECT_EQ(occurrences(log, "command reader thread got unknown **config** command {\"op\":\"config\"}\n"), 1);
  EXPECT_EQ(occurrences(log, "\"pause\" from collector"), 1);
  EXPECT_EQ(occurrences(log, "\"continue\" from collector"), 1);
  stopServer();
  expectExactAccounting();
}

// A line longer than the probe's line buffer ends the connection: the
// probe comes back half a second later with a new opening message, still
// paused.
TEST_F(Steering, OverlongLineReconnectsKeepingThePause) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  expectTracedOnBothWorkers(round("first"), {"render", "helper"});
  ASSERT_NO_FATAL_FAILURE(command({kPause}));

  const auto sent = Clock::now();
  collector->writeStdin(std::string(2000, 'x') + "\n");
  ASSERT_TRUE(waitFor([&] { return countCommandConns() == 2; })) << mainLog();
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(450));
  EXPECT_EQ(occurrences(mainLog(), "command from collector is too long"), 1);
  ASSERT_NO_FATAL_FAILURE(command({}));  // served on the new connection
  const auto paused = round("still-paused");

  ASSERT_NO_FATAL_FAILURE(command({kContinue}));
  expectTracedOnBothWorkers(round("resumed"), {"render", "helper"});
  const auto lines = collector->lines();
  for (const std::string &url : paused) EXPECT_FALSE(traceOf(lines, url).found) << url;
  stopServer();
}

TEST_F(Steering, FilteredFunctionIsNotTracedItsCalleesAreUntilReset) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  expectTracedOnBothWorkers(round("first"), {"render", "helper"});

  const auto sent = Clock::now();
  ASSERT_NO_FATAL_FAILURE(command({filterLine("render")}));
  // Each worker pulls the name within one synchronisation pass (at most
  // three quarters of a second apart).
  ASSERT_TRUE(waitFor([&] { return workersLogging("found 1 new items in blacklist shm.") == 2; })) << mainLog();
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(1500));
  expectTracedOnBothWorkers(round("filtered"), {"helper"});

  ASSERT_NO_FATAL_FAILURE(command({kReset}));
  ASSERT_TRUE(waitFor([&] { return workersLogging("sync vector smaller than blacklist.  clearing blacklist") == 2; }));
  expectTracedOnBothWorkers(round("reset"), {"render", "helper"});
  stopServer();
}

// The blacklist segment's size is fixed, so it is filled the way a
// collector would: with many long names. Names that no longer fit stay in
// the main process's set only and are counted; the warning backs off.
TEST_F(Steering, MoreNamesThanTheSegmentHoldsAreCountedAndTheServerGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // Both workers set up (with their synchronisation threads) first.
  expectTracedOnBothWorkers(round("first"), {"render", "helper"});
  // About 1 KB per name and per entry: a little more than the segment holds.
  const int names = 4400;
  const int perCommand = 400;  // well inside the collector's send backlog
  std::vector<std::string> batch;
  for (int i = 0; i < names; ++i) {
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "fn%05d_", i);
    batch.push_back(filterLine(prefix + std::string(950, 'n')));
    if (batch.size() == perCommand || i == names - 1) {
      ASSERT_NO_FATAL_FAILURE(command(batch));
      batch.clear();
    }
  }
  const std::string log = mainLog();
  std::vector<unsigned long> warned;
  const std::string warning = "exceeded function blacklist capacity. Overflow count: ";
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
    warned.push_back(std::stoul(log.substr(at + warning.size())));
  ASSERT_FALSE(warned.empty()) << "the segment never filled" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_EQ(occurrences(log, "Could not insert item into blacklist shared memory"), 0);
  EXPECT_EQ(occurrences(log, "failure to update blacklist ipc"), 0);

  // The workers copy what the segment holds: the rest overflowed. Both
  // have caught up once their counts agree and stay put for longer than a
  // synchronisation pass.
  unsigned long mirrored = 0;
  auto changed = Clock::now();
  ASSERT_TRUE(waitFor(
      [&] {
        const auto logs = workerLogs();
        std::set<unsigned long> perWorker;
        for (const auto &w : logs) {
          unsigned long sum = 0;
          static const std::regex found("found ([0-9]+) new items in blacklist shm\\.");
          for (std::sregex_iterator m(w.second.begin(), w.second.end(), found), end; m != end; ++m)
            sum += std::stoul((*m)[1]);
          perWorker.insert(sum);
        }
        if (logs.size() != 2 || perWorker.size() != 1 || *perWorker.begin() != mirrored) {
          mirrored = perWorker.empty() ? 0 : *perWorker.begin();
          changed = Clock::now();
          return false;
        }
        return Clock::now() - changed > std::chrono::milliseconds(1200);
      },
      std::chrono::seconds(30)))
      << "mirrored " << mirrored;
  const unsigned long overflowed = names - mirrored;
  std::vector<unsigned long> expected;
  for (unsigned long n = 1; n <= overflowed; ++n) {
    unsigned long step = 1;
    while (n / step >= 10) step *= 10;
    if (n % step == 0) expected.push_back(n);
  }
  EXPECT_EQ(warned, expected) << "overflowed " << overflowed;

  // Still serving, tracing and answering.
  expectTracedOnBothWorkers(round("after-overflow"), {"render", "helper"});
  ASSERT_NO_FATAL_FAILURE(command({}));
  stopServer();
}

TEST_F(Steering, CollectorRestartedMidRun) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  expectTracedOnBothWorkers(round("first"), {"render", "helper"});

  const int port = collector->port();
  EXPECT_EQ(collector->stop(SIGKILL), 128 + SIGKILL);
  collector.reset();
  ASSERT_TRUE(waitFor([&] { return mainLog().find("command thread: EOF from collector") != std::string::npos; }));
  // Every worker keeps answering while the collector is away.
  const auto away = round("away");
  // Away long enough for the probe to be refused at least once: it then
  // pauses before the next try instead of spinning.
  ASSERT_TRUE(waitFor([&] {
    return mainLog().find(") making command connection to the collector on port") != std::string::npos;
  })) << mainLog();

  collector.reset(new CollectorProcess({}, port));
  ASSERT_TRUE(waitFor([&] { return hasCommandConn(); }, std::chrono::seconds(20))) << mainLog();
  ASSERT_NO_FATAL_FAILURE(command({}));
  // The data connections come back on their own schedule (a refused connect
  // pauses three seconds): ask until both workers are traced again.
  bool resumed = false;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!resumed && Clock::now() < deadline) {
    const auto urls = round("back");
    auto traces = waitTraced(urls, std::chrono::seconds(2));
    resumed = traces[0].complete && traces[1].complete && traces[0].pid != traces[1].pid;
  }
  EXPECT_TRUE(resumed);
  // Nothing of what ran while the collector was away was held back and sent
  // after it came back.
  const auto lines = collector->lines();
  for (const std::string &url : away) EXPECT_FALSE(traceOf(lines, url).found) << url;
  stopServer();
}

}  // namespace

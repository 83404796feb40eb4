// PHP-FPM started as a daemon: the process that runs module start forks the
// master and shuts down, and the main role (the command connection, the
// main-process log file) passes to the master. Also the script functions,
// called by a script inside a real worker. standin-php serves real HTTP,
// the real orvo-collector takes the probe's connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/CollectorProcess.h"
#include "common/HttpTestClient.h"
#include "common/ProbeSegments.h"
#include "common/StandinPhpProcess.h"
#include "common/TcpTestPeer.h"
#include "common/TestSupport.h"
#include "ipc/SharedData.h"

namespace {

namespace bip = boost::interprocess;
using orvo_test::readFile;
using orvo_test::TempDir;
using orvo_test::waitFor;
using orvo_test::writeFile;

std::string shmName(const char *format, pid_t mainPid) {
  char name[64];
  snprintf(name, sizeof(name), format, static_cast<unsigned>(mainPid));
  return name;
}

// The shared state record of the family whose module start ran in
// `mainPid`, read as any process of it would (no lock: a test's snapshot).
struct SharedState {
  bool found = false;
  int fd = -1, count = -1, status = -100;
};

SharedState readSharedState(pid_t mainPid) {
  SharedState s;
  try {
    bip::managed_shared_memory shm(bip::open_only, shmName(kSharedDataShmSegmentName, mainPid).c_str());
    const OrvoPhpAgentShmData *r = shm.find<OrvoPhpAgentShmData>(bip::unique_instance).first;
    if (r == nullptr) return s;
    s.found = true;
    s.fd = r->commandConnFd;
    s.count = r->connectionCount;
    s.status = r->status;
  } catch (const bip::interprocess_exception &) {
  }
  return s;
}

bool shmExists(const std::string &name) { return orvo_test::fileExists("/dev/shm/" + name); }

int occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The number after `prefix` in the first line holding it, or -1.
long numberAfter(const std::string &text, const std::string &prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  return strtol(text.c_str() + at + prefix.size(), nullptr, 10);
}

// The process ids that opened a command connection, from their opening
// lines.
std::vector<pid_t> commandConnInstances(const orvo_test::CollectorProcess &collector) {
  std::vector<pid_t> pids;
  for (const std::string &line : collector.lines())
    if (line.find("\"op\":\"commandConn\"") != std::string::npos)
      pids.push_back(static_cast<pid_t>(numberAfter(line, "\"instid\":\"")));
  return pids;
}

int linesWith(const orvo_test::CollectorProcess &collector, const std::string &part) {
  int n = 0;
  for (const std::string &line : collector.lines())
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

const char *kRoutes = R"("routes": {
  "/page": {"file": "/var/www/html/index.php", "body": [
     {"call": "render", "body": [{"call": "helper", "return": 1}]}, {"echo": "[page]"}]}
})";

// One server run: a directory for the log files, the ini file and the
// scenario; the shared objects the family leaves behind are removed at the
// end.
struct ServerRun {
  TempDir dir;
  orvo_test::StandinServer server;
  orvo_test::SegmentCleanup families;

  bool start(const std::string &keys, const std::string &flag, int collectorPort,
             const std::string &iniExtra = "") {
    writeFile(dir.file("probe.ini"),
              "display_errors = 1\nextension = " + orvo_test::probeModule() + "\norvo_php_agent.logdir = " +
                  dir.path() + "\norvo_php_agent.logLevel = 1\norvo_php_agent.threadExitWaitTime = 1\n" +
                  "orvo_php_agent.collectorPort = " + std::to_string(collectorPort) + "\n" + iniExtra);
    writeFile(dir.file("app.json"), "{" + keys + "}");
    std::vector<std::string> args;
    if (!flag.empty()) args.push_back(flag);
    if (!server.start(dir.path(), dir.file("probe.ini"), dir.file("app.json"), args)) return false;
    families.add(server.pid());
    return true;
  }

  // The main-process log file ("orvo_php_agent_%05u.log").
  std::string mainLogPath(pid_t pid) const { return dir.file(shmName("orvo_php_agent_%05u.log", pid)); }
  std::string mainLog(pid_t pid) const { return readFile(mainLogPath(pid)); }

  // Worker log files ("orvo_php_agent_<id>-<pid>_<n>.log") by worker pid.
  std::map<pid_t, std::string> workerLogs() const {
    std::map<pid_t, std::string> logs;
    for (const std::string &name : orvo_test::listDir(dir.path())) {
      const size_t dash = name.find('-');
      if (name.rfind("orvo_php_agent_", 0) != 0 || dash == std::string::npos) continue;
      logs[static_cast<pid_t>(std::stol(name.substr(dash + 1)))] += readFile(dir.file(name));
    }
    return logs;
  }

  // One GET on a connection of its own.
  bool get(const std::string &path, orvo_test::HttpReply *reply) const {
    orvo_test::HttpTestClient client;
    return client.connect(server.port()) && client.get(path, {"Connection: close"}) && client.read(reply);
  }

  // A graceful stop that ends in time.
  void stop() {
    ASSERT_TRUE(server.signal(SIGTERM));
    auto run = server.wait(std::chrono::seconds(30));
    EXPECT_TRUE(run.exited) << server.err();
    EXPECT_EQ(run.exitCode, 0) << server.err();
  }
};

// Seconds since midnight of a log line's time stamp ("MM-DD-YYYY hh:mm:ss
// AM"), or -1.
long stampSeconds(const std::string &line) {
  int month, day, year, hour, minute, second;
  char half[3] = {0};
  if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d %2s", &month, &day, &year, &hour, &minute, &second, half) != 7)
    return -1;
  return (hour % 12 + (half[0] == 'P' ? 12 : 0)) * 3600L + minute * 60 + second;
}

std::string lineWith(const std::string &log, const std::string &part) {
  const size_t at = log.find(part);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at);
  return log.substr(begin == std::string::npos ? 0 : begin + 1,
                    at - (begin == std::string::npos ? 0 : begin + 1));
}

// The loading process waits a moment before its shutdown, so that the
// master is seen waiting as the candidate first.
TEST(FpmHandover, TheMasterTakesOverTheMainRole) {
  orvo_test::CollectorProcess collector;
  ServerRun r;
  ASSERT_TRUE(r.start(R"("process_model": "fpm", "daemonize": true, "workers": 1, "max_requests": 2,
                         "loader_shutdown_delay_ms": 1500, )" +
                          std::string(kRoutes),
                      "-D", collector.port(), "orvo_php_agent.enablePhpProcessManager.support = 2\n"))
      << r.server.lastError();
  const pid_t loader = r.server.pid();

  // The master claimed the role while the loading process still runs.
  ASSERT_TRUE(waitFor([&] { return readSharedState(loader).status == 1; })) << readSharedState(loader).status;
  EXPECT_TRUE(commandConnInstances(collector).empty());

  // The hand-over: the master holds the command connection, the family
  // counts one main process again.
  ASSERT_TRUE(waitFor([&] { return readSharedState(loader).fd >= 0; }, std::chrono::seconds(20)));
  const SharedState handedOver = readSharedState(loader);
  EXPECT_EQ(handedOver.status, 2);
  EXPECT_EQ(handedOver.count, 1);
  ASSERT_TRUE(waitFor([&] { return !commandConnInstances(collector).empty(); }));
  const std::vector<pid_t> instances = commandConnInstances(collector);
  ASSERT_EQ(instances.size(), 1u);
  const pid_t master = instances[0];
  EXPECT_NE(master, loader);
  EXPECT_GT(master, 0);

  // The loading process: the fork handler and the queue at module start, no
  // command thread of its own, the message at its shutdown and a wait that
  // ended as soon as the master had counted itself in.
  ASSERT_TRUE(waitFor([&] { return occurrences(r.mainLog(loader), "shutdown complete") == 1; }));
  const std::string loaderLog = r.mainLog(loader);
  EXPECT_EQ(occurrences(loaderLog, "Child process callback registered successfully"), 1) << loaderLog;
  EXPECT_EQ(occurrences(loaderLog, "Creating MessageQueue IPC " + shmName(kSharedMessageQueueName, loader)),
            1)
      << loaderLog;
  EXPECT_EQ(occurrences(loaderLog, "command connection"), 0) << loaderLog;
  EXPECT_EQ(occurrences(loaderLog, "Sent message to child process successfully"), 1) << loaderLog;
  const long sent = stampSeconds(lineWith(loaderLog, "Sent message to child process successfully"));
  const long done = stampSeconds(lineWith(loaderLog, "shutdown complete"));
  ASSERT_GE(sent, 0);
  // The master tries once a second, the loading process looks once a
  // second; without the master the wait alone takes five seconds.
  EXPECT_LE((done - sent + 86400) % 86400, 3) << loaderLog;
  // The blacklist segment stays for the new main process; the queue is
  // gone.
  EXPECT_TRUE(shmExists(shmName("APMPhpBlacklistSHMSeg_%05u", loader)));
  EXPECT_FALSE(shmExists(shmName(kSharedMessageQueueName, loader)));

  // The master writes to a main-process log file of its own.
  ASSERT_TRUE(waitFor([&] {
    return occurrences(r.mainLog(master), "command connection connecting to collector") >= 1;
  })) << r.mainLog(master);

  // Workers take the master as their main process and are traced, also
  // those forked after the hand-over (all but the first here). Each worker
  // answers two requests: after the first its data connection is seen open,
  // the second is traced over it, and then the worker retires.
  std::vector<pid_t> workers;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("worker " + std::to_string(i));
    orvo_test::HttpReply reply;
    ASSERT_TRUE(r.get("/page", &reply));
    EXPECT_EQ(reply.body, "[page]");
    std::string opening;
    ASSERT_TRUE(waitFor([&] {
      for (const std::string &line : collector.lines()) {
        if (line.find("\"op\":\"dataConn\"") == std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(numberAfter(line, "\"pid\":\""));
        if (std::find(workers.begin(), workers.end(), pid) == workers.end()) {
          workers.push_back(pid);
          opening = line;
          return true;
        }
      }
      return false;
    }));
    EXPECT_EQ(numberAfter(opening, "\"instid\":\""), master) << opening;
    ASSERT_TRUE(r.get("/page", &reply));
    EXPECT_EQ(reply.body, "[page]");
  }
  for (pid_t worker : workers) {
    SCOPED_TRACE("worker " + std::to_string(worker));
    EXPECT_TRUE(waitFor([&] {
      return linesWith(collector, "\"fn\":\"render\",\"pid\":\"" + std::to_string(worker) + "\"") >= 1;
    }));
    auto logs = r.workerLogs();
    EXPECT_EQ(
        occurrences(logs[worker], "initializing from zend_execute, main pid is " + std::to_string(master)), 1)
        << logs[worker];
  }
  r.stop();
  // Only the master ever opened the command connection.
  EXPECT_EQ(commandConnInstances(collector), std::vector<pid_t>{master});
}

// The loading process shuts down only after the master has waited for the
// message through all its tries: the master gives up, nobody opens the
// command connection, nothing is traced, and nothing hangs.
TEST(FpmHandover, NoHandOverWithinTheThirtyTries) {
  orvo_test::CollectorProcess collector;
  ServerRun r;
  ASSERT_TRUE(r.start(R"("process_model": "fpm", "daemonize": true, "workers": 1,
                         "loader_shutdown_delay_ms": 36000, )" +
                          std::string(kRoutes),
                      "-D", collector.port()))
      << r.server.lastError();
  const pid_t loader = r.server.pid();
  ASSERT_TRUE(waitFor([&] { return readSharedState(loader).status == 1; }));
  ASSERT_TRUE(waitFor([&] { return readSharedState(loader).status == -1; }, std::chrono::seconds(45)));
  // The loading process finds the hand-over failed and sends nothing.
  ASSERT_TRUE(waitFor([&] { return occurrences(r.mainLog(loader), "shutdown complete") == 1; },
                      std::chrono::seconds(20)));
  const std::string loaderLog = r.mainLog(loader);
  EXPECT_EQ(occurrences(loaderLog, "Sent message to child process successfully"), 0) << loaderLog;

  orvo_test::HttpReply reply;
  ASSERT_TRUE(r.get("/page", &reply));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[page]");
  r.stop();
  EXPECT_TRUE(commandConnInstances(collector).empty());
  EXPECT_EQ(linesWith(collector, "render"), 0);
  const SharedState after = readSharedState(loader);
  EXPECT_EQ(after.status, -1);
  EXPECT_EQ(after.fd, -1);
  // No process of the family took a main-process log file of its own.
  for (const std::string &name : orvo_test::listDir(r.dir.path())) {
    if (name.rfind("orvo_php_agent_", 0) == 0 && name.find('-') == std::string::npos) {
      EXPECT_EQ(r.dir.file(name), r.mainLogPath(loader));
    }
  }
}

struct ForegroundCase {
  const char *name;
  const char *settings;
  bool processManager;  // as support value 2 resolves under -F
};

class FpmForeground : public ::testing::TestWithParam<ForegroundCase> {};

// With -F the loading process is the master. Support value 2 then means
// off when logging is enabled (the master keeps the role: no fork handler,
// no queue, its own command connection) and on when logging is disabled.
TEST_P(FpmForeground, SupportValueTwoFollowsLogging) {
  const ForegroundCase &c = GetParam();
  orvo_test::CollectorProcess collector;
  ServerRun r;
  ASSERT_TRUE(r.start(R"("process_model": "fpm", "daemonize": false, "workers": 1, )" + std::string(kRoutes),
                      "-F", collector.port(),
                      std::string("orvo_php_agent.enablePhpProcessManager.support = 2\n") + c.settings))
      << r.server.lastError();
  const pid_t master = r.server.pid();
  orvo_test::HttpReply reply;
  ASSERT_TRUE(r.get("/page", &reply));
  EXPECT_EQ(reply.status, 200);
  const std::string queue = shmName(kSharedMessageQueueName, master);
  if (c.processManager) {
    EXPECT_TRUE(shmExists(queue));
  } else {
    EXPECT_FALSE(shmExists(queue));
    ASSERT_TRUE(waitFor([&] { return !commandConnInstances(collector).empty(); }));
    EXPECT_EQ(commandConnInstances(collector), std::vector<pid_t>{master});
    const std::string log = r.mainLog(master);
    EXPECT_EQ(occurrences(log, "orvo_php_agent.enablePhpProcessManager.support=0"), 1) << log;
    EXPECT_EQ(occurrences(log, "Child process callback registered successfully"), 0) << log;
    EXPECT_EQ(occurrences(log, "MessageQueue"), 0) << log;
  }
  r.stop();
}

INSTANTIATE_TEST_SUITE_P(
    , FpmForeground,
    ::testing::Values(ForegroundCase{"loggingEnabled", "", false},
                      ForegroundCase{"loggingDisabled", "orvo_php_agent.disableLogging = 1\n", true}),
    [](const ::testing::TestParamInfo<ForegroundCase> &info) { return std::string(info.param.name); });

// The text between two markers of the page.
std::string between(const std::string &body, const std::string &name) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t begin = body.find(open);
  const size_t end = body.find(close, begin);
  if (begin == std::string::npos || end == std::string::npos) return "(missing " + name + ")";
  return body.substr(begin + open.size(), end - begin - open.size());
}

// The value of a "name=value" line of the status text.
std::string fieldOf(const std::string &text, const std::string &name) {
  const size_t at = text.find("\n" + name);
  if (at == std::string::npos) return "(missing " + name + ")";
  const size_t begin = at + 1 + name.size();
  return text.substr(begin, text.find('\n', begin) - begin);
}

std::string marked(const std::string &name, const std::string &call) {
  return R"({"echo": "<)" + name + R"(>"}, )" + call + R"(, {"echo": "</)" + name + R"(>"}, )";
}

// A worker's script calls the ten functions after the collector has
// blacklisted one name. The blacklist queries wait a second each for the
// worker's copy; the dump of the variables ends on the arrays that contain
// the table of variables itself ($GLOBALS directly, and an array holding
// $GLOBALS: a cycle of two arrays).
TEST(ScriptFunctions, AnswerInAWorker) {
  orvo_test::CollectorProcess collector({"--on-connect", R"({"op":"config","cmd":"flt","fn":"secret_fn"})"});
  ServerRun r;
  const std::string diag =
      R"("/diag": {"file": "/var/www/html/diag.php", "body": [)" +
      marked("status", R"({"internal": "orvo_php_agent_status", "echo_result": true})") +
      marked("pid", R"({"internal": "orvo_php_agent_child_pid", "echo_result": true})") +
      marked("dropped", R"({"internal": "orvo_php_agent_dropped_count", "echo_result": true})") +
      marked("limit", R"({"internal": "orvo_php_agent_blacklist_memory_limit", "echo_result": true})") +
      R"({"internal": "orvo_php_agent_get_blacklist", "as": "blacklist"}, )" +
      marked("size", R"({"internal": "orvo_php_agent_blacklist_size", "echo_result": true})") +
      marked("free", R"({"internal": "orvo_get_free_blacklist_memory", "echo_result": true})") +
      marked("listed",
             R"({"internal": "orvo_php_agent_is_blacklisted", "args": ["secret_fn"], "echo_result": true})") +
      marked("noArgument", R"({"internal": "orvo_php_agent_is_blacklisted", "as": "noArgument"})") +
      R"({"internal": "orvo_php_agent_get_browser_snippet", "as": "snippet"},
         {"set": "cycle", "value": {"map": {"n": 7, "d": 1.5, "s": "text", "back": {"var": "GLOBALS"}}}},
         {"internal": "orvo_php_agent_log_symbols", "as": "dumped"},
         {"echo": "[end]"}]})";
  ASSERT_TRUE(r.start(R"("process_model": "prefork", "workers": 1, "routes": {)" + diag + R"(,
                         "/warm": {"file": "/var/www/html/warm.php", "body": [{"call": "warm"}]}})",
                      "", collector.port(), "orvo_php_agent.traceInternalFunctions = 1\n"))
      << r.server.lastError();
  ASSERT_TRUE(waitFor([&] { return !commandConnInstances(collector).empty(); }));
  orvo_test::HttpReply warm;
  ASSERT_TRUE(r.get("/warm", &warm));
  // The worker's copy has the name before the script asks.
  ASSERT_TRUE(waitFor([&] {
    for (const auto &w : r.workerLogs())
      if (occurrences(w.second, "found 1 new items in blacklist shm.") == 1) return true;
    return false;
  }));

  orvo_test::HttpReply reply;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.get("/diag", &reply));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(reply.status, 200);
  const std::string &body = reply.body;
  EXPECT_NE(body.find("[end]"), std::string::npos) << body;
  // Five of the calls wait a second each.
  EXPECT_GE(took, 4.9);

  const std::string worker = between(body, "pid");
  const std::string status = between(body, "status");
  EXPECT_EQ(status.rfind("pid=" + worker + "\nsid=", 0), 0u) << status;
  for (const char *field : {"\n\norvoPhpAgentZendExecuteChanged=1\nzend_execute=0x",
                            "\norvoPhpAgentZendExecuteInternalChanged=1\nzend_execute_internal=0x",
                            "\norvoPhpAgentOriginalExecuteInternal=", "\n\nshmaddr=0x", "\nconnected=0\n"})
    EXPECT_NE(status.find(field), std::string::npos) << field << " in\n" << status;
  // The probe's executor is the engine's current internal executor.
  EXPECT_EQ(fieldOf(status, "zend_execute_internal="), fieldOf(status, "orvoPhpAgentExecuteInternal="));
  EXPECT_EQ(between(body, "dropped"), "0");
  EXPECT_EQ(between(body, "limit"), "4000000");
  EXPECT_EQ(between(body, "size"), "1");
  const long free = std::stol(between(body, "free"));
  EXPECT_GT(free, 0);
  EXPECT_LT(free, 4000000);
  EXPECT_EQ(between(body, "listed"), "1");
  EXPECT_NE(between(body, "noArgument")
                .find("orvo_php_agent_is_blacklisted() expects exactly 1 parameter, 0 given"),
            std::string::npos)
      << body;

  auto logs = r.workerLogs();
  ASSERT_EQ(logs.count(static_cast<pid_t>(std::stol(worker))), 1u);
  const std::string &log = logs[static_cast<pid_t>(std::stol(worker))];
  // The dump, entry by entry, in the table's order.
  std::vector<std::string> dump;
  bool inDump = false;
  for (const std::string &line : orvo_test::readLines(r.dir.path() + "/" + [&] {
         // "orvo_php_agent_<id>-<pid>_<n>.log", the pid written with at
         // least five digits.
         for (const std::string &name : orvo_test::listDir(r.dir.path())) {
           const size_t dash = name.find('-');
           if (dash != std::string::npos && std::stol(name.substr(dash + 1)) == std::stol(worker)) return name;
         }
         return std::string();
       }())) {
    // "<stamp> <info>  standin-php:|<sid>-<pid>|:main  <message>"
    const size_t at = line.find(":main  ");
    if (at == std::string::npos) continue;
    const std::string entry = line.substr(at + 7);
    if (entry.rfind("name=symbol table ", 0) == 0) inDump = true;
    if (!inDump) continue;
    dump.push_back(entry.rfind("name=", 0) == 0 ? entry.substr(0, entry.find(" addr=")) : entry);
    if (entry.rfind("#entries=", 0) == 0 && entry.find(" in symbol table") != std::string::npos) break;
  }
  auto has = [&](const std::vector<std::string> &run) {
    for (size_t i = 0; i + run.size() <= dump.size(); ++i)
      if (std::equal(run.begin(), run.end(), dump.begin() + i)) return true;
    return false;
  };
  std::string dumpText;
  for (const std::string &line : dump) dumpText += line + "\n";
  EXPECT_TRUE(
      has({" key=\"blacklist\" in symbol table", " value-type=array", "name=blacklist",
           " index=0 in blacklist", " value-type=string", " value=\"secret_fn\"", "#entries=1 in blacklist"}))
      << dumpText;
  EXPECT_TRUE(has({" key=\"noArgument\" in symbol table", " value-type=null"})) << dumpText;
  EXPECT_TRUE(has({" key=\"snippet\" in symbol table", " value-type=null"})) << dumpText;
  // $GLOBALS is the table being dumped: listed, not entered.
  EXPECT_TRUE(
      has({" key=\"GLOBALS\" in symbol table", " value-type=array", " key=\"cycle\" in symbol table"}))
      << dumpText;
  // cycle → $GLOBALS → cycle: listed, not entered again.
  EXPECT_TRUE(has({" key=\"cycle\" in symbol table", " value-type=array", "name=cycle", " key=\"n\" in cycle",
                   " value-type=long", " value=7", " key=\"d\" in cycle", " value-type=double",
                   " value=1.500000", " key=\"s\" in cycle", " value-type=string", " value=\"text\"",
                   " key=\"back\" in cycle", " value-type=array", "#entries=4 in cycle"}))
      << dumpText;
  // Each table entered once; the arrays that lead back are never entered.
  for (const char *table : {"name=symbol table\n", "name=blacklist\n", "name=cycle\n", "name=_SERVER\n"})
    EXPECT_EQ(occurrences(dumpText, table), 1) << table << dumpText;
  EXPECT_EQ(occurrences(dumpText, "name=GLOBALS"), 0) << dumpText;
  EXPECT_EQ(occurrences(dumpText, "name=back"), 0) << dumpText;
  EXPECT_EQ(occurrences(log, "name=symbol table "), 1);
  r.stop();
}

// Under the command-line interpreter module start sets nothing up; the
// functions still exist and answer from the empty state, without waiting.
TEST(ScriptFunctions, AnswerFromTheEmptyStateUnderTheCommandLine) {
  TempDir dir;
  writeFile(dir.file("probe.ini"),
            "extension = " + orvo_test::probeModule() + "\norvo_php_agent.logdir = " + dir.path() + "\n");
  writeFile(dir.file("app.json"),
            R"({"process_model": "cli", "requests": [{"file": "/var/www/html/cli.php", "body": [
    {"echo": "limit="}, {"internal": "orvo_php_agent_blacklist_memory_limit", "echo_result": true},
    {"echo": " size="}, {"internal": "orvo_php_agent_blacklist_size", "echo_result": true},
    {"echo": " free="}, {"internal": "orvo_get_free_blacklist_memory", "echo_result": true},
    {"echo": " listed="}, {"internal": "orvo_php_agent_is_blacklisted", "args": ["self-check"], "echo_result": true},
    {"echo": " dropped="}, {"internal": "orvo_php_agent_dropped_count", "echo_result": true},
    {"echo": " names="}, {"internal": "orvo_php_agent_get_blacklist", "echo_result": true},
    {"echo": " pid="}, {"internal": "orvo_php_agent_child_pid", "echo_result": true}]}]})");
  const auto start = std::chrono::steady_clock::now();
  auto run = orvo_test::runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"));
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(run.out, "limit=0 size=0 free=0 listed=0 dropped=0 names=Array pid=" + std::to_string(run.pid));
}

}  // namespace

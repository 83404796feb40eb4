// The command thread of a main process against a collector played by the
// test: what it announces itself with, how it acts on the lines it reads,
// and how it reconnects. The shared state segment and the blacklist (with
// its segment) are real, as module start makes them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/TcpTestPeer.h"
#include "ipc/Blacklist.h"
#include "ipc/BlacklistSegment.h"
#include "ipc/SharedData.h"
#include "support/LogFiles.h"
#include "transport/CommandConnection.h"
#include "transport/TransportTestFixture.h"

using orvo_test::readLine;
using orvo_test::sendAll;
using orvo_test::TcpListener;
using orvo_test::waitFor;

namespace {

using Clock = std::chrono::steady_clock;

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const char kLabel[] = "cmd ";
const std::string kPause = "{\"op\":\"pause\"}";
const std::string kContinue = "{\"op\":\"continue\"}";
const std::string kSpeak = "{\"op\":\"speak\"}";
const std::string kArf = "{\"op\":\"arf\"}\n";

std::string filterLine(const std::string &name) {
  return "{\"op\":\"config\",\"cmd\":\"flt\",\"fn\":\"" + name + "\"}";
}

class CommandConnectionTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    g.mainPid = getpid();
    setCollectorPort(listener.portText());
    strcpy(g.exePath, "/usr/sbin/apache2");
    strcpy(g.hostname, "web-01");
    g.applicationName = "PHP App";
    orvoPhpAgentFormatSharedNames(getpid());
    initSharedData("main");
    ASSERT_EQ(initSharedDataSharedMemory("main"), 0);
    segmentName = "APMPhpBlacklistSHMSeg_cmdtest_" + std::to_string(getpid());
    setBlacklistSharedMemoryName(segmentName.c_str());
    initBlacklist();
    ASSERT_TRUE(initBlacklistIPC(kBlacklistSegmentSize));
    ASSERT_EQ(orvoPhpAgentInitConnData(&g.commandConnection, 1, "command connection", orvoPhpAgentCommandConnInitMsg),
              0);
  }

  void TearDown() override {
    if (started) {
      orvoPhpAgentStopThread(&g.commandConnection);
      orvoPhpAgentJoinThread(&g.commandConnection);
    }
    if (peer >= 0) close(peer);
    deleteBlacklist();
    destroyBlacklistIPC();
    setBlacklistSharedMemoryName(nullptr);
    deleteSharedData("main");  // the manager removes the segment
    TransportTest::TearDown();
  }

  // Starts the thread and takes its connection; returns the opening line.
  std::string start() {
    orvoPhpAgentStartThread(&g.commandConnection, orvoPhpAgentCommandConnThreadMain, nullptr);
    started = true;
    return acceptAndReadOpening();
  }

  std::string acceptAndReadOpening() {
    peer = listener.accept();
    if (peer < 0) return "";
    return readLine(peer);
  }

  // Sends `lines` (each with its newline) and a "speak" in one piece and
  // waits for the reply: every line before it has been handled by then.
  void sendAndSync(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    sendAll(peer, text + kSpeak + "\n");
    ASSERT_EQ(readLine(peer), kArf);
  }

  static int paused() { return getCommandConnPaused("test"); }

  static std::string expectedOpening(const std::string &appName, const std::string &tail) {
    return "{\"op\":\"commandConn\",\"probe\":\"php\",\"ver\":\"1\",\"instid\":\"" + std::to_string(getpid()) +
           "\",\"pgm\":\"/usr/sbin/apache2\",\"prms\":{\"appName\":\"" + appName + "\",\"hostName\":\"web-01\"" + tail;
  }

  TcpListener listener;
  int peer = -1;
  bool started = false;
  std::string segmentName;
};

struct OpeningCase {
  const char *name;
  const char *appName;
  const char *containerId;  // null: none known
  const char *expectedAppName;
  const char *expectedTail;
};

void PrintTo(const OpeningCase &c, std::ostream *os) { *os << c.name; }

class CommandConnectionOpening : public CommandConnectionTest, public ::testing::WithParamInterface<OpeningCase> {};

// The opening message is the first thing on the socket, and the socket is
// published for the workers once it has gone out.
TEST_P(CommandConnectionOpening, AnnouncesTheFamilyAndPublishesTheSocket) {
  const OpeningCase &c = GetParam();
  g.applicationName = c.appName;
  std::string container = c.containerId != nullptr ? c.containerId : "";
  g.containerId = c.containerId != nullptr ? &container[0] : nullptr;
  EXPECT_EQ(getCommandConnFd("test"), -1);

  EXPECT_EQ(start(), expectedOpening(c.expectedAppName, c.expectedTail));
  EXPECT_TRUE(waitFor([] {
    const int fd = orvoPhpAgentConnFd(&g.commandConnection);
    return fd >= 0 && getCommandConnFd("test") == fd;
  }));
  EXPECT_EQ(log->count(kLabel, "command connection thread starting"), 1);
  EXPECT_EQ(log->count(kLabel, "command connection connecting to collector"), 1);
  orvoPhpAgentStopThread(&g.commandConnection);
  orvoPhpAgentJoinThread(&g.commandConnection);
  started = false;
  EXPECT_EQ(getCommandConnFd("test"), -1);
  EXPECT_EQ(log->count(kLabel, "command connection thread is exiting"), 1);
}

INSTANTIATE_TEST_SUITE_P(, CommandConnectionOpening,
                         ::testing::Values(OpeningCase{"plain", "PHP App", nullptr, "PHP App", "}}\n"},
                                           OpeningCase{"longNameCutTo30", "0123456789abcdefghijABCDEFGHIJ0123456789",
                                                       nullptr, "0123456789abcdefghijABCDEFGHIJ", "}}\n"},
                                           OpeningCase{"containerId", "PHP App", "4f3c2b1a", "PHP App",
                                                       ",\"containerId\":\"4f3c2b1a\"}}\n"}),
                         [](const ::testing::TestParamInfo<OpeningCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(CommandConnectionTest, PauseAndSpeakInOneReceiveAreHandledInOrder) {
  start();
  // One send: the reader gets both lines from one receive and must handle
  // the second without waiting for more input.
  sendAll(peer, kPause + "\n" + kSpeak + "\n");
  ASSERT_EQ(readLine(peer), kArf);
  EXPECT_EQ(paused(), 1);
  EXPECT_EQ(log->count(kLabel, "\"pause\" from collector"), 1);

  sendAndSync({kContinue});
  EXPECT_EQ(paused(), 0);
  EXPECT_EQ(log->count(kLabel, "\"continue\" from collector"), 1);
}

// Lines are compared byte for byte and configuration lines by fixed
// positions: none of these changes the paused flag or the blacklist.
TEST_F(CommandConnectionTest, LinesThatAreNotCommandsAreLoggedAndIgnored) {
  const std::string longLine = "{\"op\":\"" + std::string(1023 - 9, 'x') + "\"}";
  ASSERT_EQ(longLine.size(), 1023u);  // with its newline, it just fits
  struct LineCase {
    std::string line;
    std::string label;  // of the log line; "" when nothing is logged
    std::string logged;
  };
  const std::vector<LineCase> cases = {
      {"", "", ""},
      {kPause + " ", kLabel, "command reader thread got unknown command " + kPause + " "},
      // The log writes control bytes as text.
      {kPause + "\r", kLabel, "command reader thread got unknown command " + kPause + "\\r"},
      {"pause", kLabel, "command reader thread got unknown command pause"},
      {"{\"op\":\"config\",\"cmd\":\"upd\",\"x\":1}", kLabel,
       "Message received from Collector agent : {\"op\":\"config\",\"cmd\":\"upd\",\"x\":1}"},
      {"{\"op\":\"config\"}", kLabel, "command reader thread got unknown **config** command {\"op\":\"config\"}"},
      {"{\"op\":\"config\", \"cmd\":\"rst\"}", kLabel,
       "command reader thread got unknown **config** command {\"op\":\"config\", \"cmd\":\"rst\"}"},
      {"{\"op\":\"config\",\"cmd\":\"flt\"}", "cmd",
       "could not parse filter command: {\"op\":\"config\",\"cmd\":\"flt\"}"},
      {longLine, kLabel, "command reader thread got unknown command " + longLine},
      // A NUL byte refuses the whole line, whatever stands before it.
      {kContinue + std::string("\0garbage", 8), kLabel,
       "command reader thread refused a command holding a NUL byte: " + kContinue},
      {"{\"op\":\"config\",\"cmd\":\"rst\"}" + std::string("\0", 1), kLabel,
       "command reader thread refused a command holding a NUL byte: {\"op\":\"config\",\"cmd\":\"rst\"}"},
  };
  start();
  addBlacklistedFunction("kept");
  sendAndSync({kPause});
  std::vector<std::string> lines;
  for (const LineCase &c : cases) lines.push_back(c.line);
  sendAndSync(lines);

  for (const LineCase &c : cases) {
    if (c.label.empty()) continue;
    // A log message is cut at the log's line buffer: the long line is
    // recognised by its start.
    if (c.logged.size() > 900)
      EXPECT_EQ(log->countContaining(c.label + " " + c.logged.substr(0, 900)), 1);
    else
      EXPECT_EQ(log->count(c.label, c.logged), 1) << c.logged;
  }
  EXPECT_EQ(paused(), 1);
  EXPECT_EQ(blacklistSize(), 1u);
  EXPECT_EQ(log->countContaining("too long"), 0);
  EXPECT_EQ(log->countContaining("EOF from collector"), 0);
}

TEST_F(CommandConnectionTest, FilterAndResetChangeTheBlacklistAndItsSegment) {
  start();
  const size_t freeBefore = getBlacklistFreeSharedMemory();
  sendAndSync({filterLine("checkout"), filterLine("Cart::add"), filterLine("checkout")});
  EXPECT_TRUE(isBlacklisted("checkout"));
  EXPECT_TRUE(isBlacklisted("Cart::add"));
  EXPECT_EQ(blacklistSize(), 2u);
  // Mirrored for the workers.
  EXPECT_LT(getBlacklistFreeSharedMemory(), freeBefore);

  sendAndSync({"{\"op\":\"config\",\"cmd\":\"rst\"}"});
  EXPECT_EQ(blacklistSize(), 0u);
  EXPECT_FALSE(isBlacklisted("checkout"));
  EXPECT_EQ(log->countContaining("Could not insert item"), 0);
}

struct EndCase {
  const char *name;
  bool overlong;  // else the collector closes the connection
  const char *logged;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class CommandConnectionEnd : public CommandConnectionTest, public ::testing::WithParamInterface<EndCase> {};

// However the connection ends, the workers see -1 at once, the thread
// reconnects half a second later with a new opening message, and the
// paused flag keeps its value.
TEST_P(CommandConnectionEnd, ReconnectsAfterHalfASecondKeepingThePausedFlag) {
  const EndCase &c = GetParam();
  const std::string opening = start();
  ASSERT_FALSE(opening.empty());
  sendAndSync({kPause});
  ASSERT_EQ(paused(), 1);
  const int first = peer;

  Clock::time_point ended;
  if (c.overlong) {
    // 1024 bytes without a newline fill the line buffer.
    sendAll(first, std::string(1024, 'x'));
    EXPECT_EQ(readLine(first), "");  // the probe hangs up
    ended = Clock::now();
  } else {
    ended = Clock::now();
    shutdown(first, SHUT_RDWR);
  }
  EXPECT_TRUE(waitFor([] { return getCommandConnFd("test") == -1; }));
  EXPECT_TRUE(log->waitForCount(kLabel, c.logged, 1));

  peer = listener.accept();
  const auto gap = Clock::now() - ended;
  close(first);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(readLine(peer), opening);
  EXPECT_GE(gap, std::chrono::milliseconds(450));
  EXPECT_LT(gap, std::chrono::milliseconds(2500));
  EXPECT_TRUE(waitFor([] { return getCommandConnFd("test") == orvoPhpAgentConnFd(&g.commandConnection); }));
  EXPECT_EQ(paused(), 1);
  // The new connection is served.
  sendAndSync({kContinue});
  EXPECT_EQ(paused(), 0);
  EXPECT_EQ(log->count(kLabel, "command connection connecting to collector"), 2);
}

INSTANTIATE_TEST_SUITE_P(, CommandConnectionEnd,
                         ::testing::Values(EndCase{"collectorCloses", false, "command thread: EOF from collector"},
                                           EndCase{"overlongLine", true, "command from collector is too long"}),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// Module shutdown stops the command thread within its bounded wait even
// while it pauses between two connections.
TEST_F(CommandConnectionTest, StopEndsTheThreadWhileItWaitsToReconnect) {
  struct StopCase {
    const char *name;
    bool collectorListens;  // else the connect is refused and retried later
  };
  for (const StopCase &c : {StopCase{"collector closed", true}, StopCase{"collector refuses", false}}) {
    SCOPED_TRACE(c.name);
    const int closings = log->countContaining("closing command connection fd");
    if (c.collectorListens) {
      ASSERT_FALSE(start().empty());
      shutdown(peer, SHUT_RDWR);
      ASSERT_TRUE(waitFor([&] { return log->countContaining("closing command connection fd") > closings; }));
    } else {
      setCollectorPort(std::to_string(orvo_test::unusedPort()));
      orvoPhpAgentStartThread(&g.commandConnection, orvoPhpAgentCommandConnThreadMain, nullptr);
      started = true;
      ASSERT_TRUE(waitFor([&] { return log->countContaining(") making command connection to the collector") > 0; }));
    }
    const auto stopping = Clock::now();
    orvoPhpAgentStopThread(&g.commandConnection);
    orvoPhpAgentJoinThread(&g.commandConnection);
    started = false;
    EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(300));
    EXPECT_TRUE(log->waitForCount(kLabel, "command connection thread is exiting", c.collectorListens ? 1 : 2));
    EXPECT_EQ(getCommandConnFd("test"), -1);
    if (peer >= 0) close(peer);
    peer = -1;
    ASSERT_EQ(orvoPhpAgentInitConnData(&g.commandConnection, 1, "command connection", orvoPhpAgentCommandConnInitMsg),
              0);
  }
}

// Shutdown deletes the blacklist before it stops the command thread: filter
// commands that arrive meanwhile find no blacklist, and say so.
TEST_F(CommandConnectionTest, FiltersRacingTheBlacklistsDeletionFindItGone) {
  start();
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += filterLine("f" + std::to_string(i)) + "\n";
  std::thread sender([&] { sendAll(peer, burst); });
  ASSERT_TRUE(waitFor([] { return blacklistSize() >= 100; }));
  deleteBlacklist();
  sender.join();
  sendAndSync({filterLine("late"), "{\"op\":\"config\",\"cmd\":\"rst\"}"});
  EXPECT_GE(log->count("cmd", "blacklist ptr is not created"), 2);
  EXPECT_EQ(g.blacklist, nullptr);
}

// A forked child holds a copy of the main process's globals: its thread
// must not open a second command connection for the family.
TEST_F(CommandConnectionTest, ThreadInAForkedChildEndsAtOnce) {
  orvo_test::TempDir childLogs;
  const int status = orvo_test::runInChild([&] {
    initFileLogger(childLogs.path().c_str(), 4711);
    setLogLevel(LOG_LEVEL_TRACE);
    orvoPhpAgentStartThread(&g.commandConnection, orvoPhpAgentCommandConnThreadMain, nullptr);
    orvoPhpAgentJoinThread(&g.commandConnection);
    destroyLogger();
  });
  EXPECT_EQ(status, 0);
  std::string text;
  for (const std::string &name : orvo_test::listDir(childLogs.path()))
    text += orvo_test::readFile(childLogs.file(name));
  EXPECT_NE(text.find("command connection thread starting"), std::string::npos) << text;
  EXPECT_NE(text.find("not main process, command connection thread skipped"), std::string::npos) << text;
  EXPECT_EQ(text.find("connecting to collector"), std::string::npos) << text;
  EXPECT_LT(listener.accept(200), 0);
  EXPECT_EQ(getCommandConnFd("test"), -1);
}

}  // namespace

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/CollectorProcess.h"
#include "common/TcpTestPeer.h"
#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueWrapper.h"
#include "support/LogFiles.h"
#include "support/Timestamp.h"
#include "transport/CollectorConnection.h"
#include "transport/DataConnection.h"
#include "transport/SlowResolver.h"
#include "transport/TransportTestFixture.h"

using orvo_test::CollectorProcess;
using orvo_test::TcpListener;
using orvo_test::waitFor;

namespace {

// A process as its per-process initialisation leaves it: a queue, a clock
// and the data connection with its two threads.
class DataConnectionTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    orvo_php_agent_globals.commandConnStatus = 0;
  }

  void createQueue(unsigned long initial = 100000,
                   unsigned long increment = 100000,
                   unsigned long maximum = 700001) {
    orvo_php_agent_globals.dataQueue =
        newCustomDataQueue(initial, increment, maximum);
    orvo_php_agent_globals.timestampClock = createTimestampThread();
  }

  void startDataConnection() {
    if (orvo_php_agent_globals.dataQueue == nullptr) createQueue();
    ConnData *c = &orvo_php_agent_globals.dataConnection;
    ASSERT_EQ(orvoPhpAgentInitConnData(c, 0, "data connection",
                                       orvoPhpAgentDataConnInitMsg),
              0);
    orvoPhpAgentStartThread(c, orvoPhpAgentDataConnReadThreadMain,
                            orvoPhpAgentDataConnWriteThreadMain);
  }

  void stopDataConnection() {
    ConnData *c = &orvo_php_agent_globals.dataConnection;
    orvoPhpAgentStopThread(c);
    orvoPhpAgentJoinThread(c);
    deleteDataQueue(orvo_php_agent_globals.dataQueue);
    orvo_php_agent_globals.dataQueue = nullptr;
    deleteTimestampThread(orvo_php_agent_globals.timestampClock);
    orvo_php_agent_globals.timestampClock = nullptr;
  }

  void TearDown() override {
    if (orvo_php_agent_globals.dataQueue != nullptr) stopDataConnection();
    TransportTest::TearDown();
  }

  // The counts as shutdown logs them, after settling what is left.
  static DataQueue::Accounting settledAccounting() {
    DataQueue *q = orvo_php_agent_globals.dataQueue;
    q->settleForShutdown();
    const DataQueue::Accounting a = q->accounting();
    EXPECT_EQ(a.produced, a.sent + a.dropped + a.cleared);
    return a;
  }

  static void enqueueCalls(int from, int to) {
    for (int i = from; i < to; ++i)
      orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "fn", i);
  }
};

std::string expectedDataConnLine(unsigned long writeThread) {
  return "{\"op\":\"dataConn\",\"probe\":\"php\",\"ver\":\"1\",\"pid\":\"" +
         std::to_string(getpid()) + "\",\"tid\":\"" +
         std::to_string(writeThread) + "\",\"instid\":\"" +
         std::to_string(orvo_php_agent_globals.mainPid) + "\"}";
}

// The sequence numbers of the call lines, in the order they arrived.
std::vector<long> sequences(const std::vector<std::string> &lines) {
  std::vector<long> seqs;
  const std::string key = "\"seq\":";
  for (const std::string &line : lines) {
    size_t p = line.rfind(key);
    if (p != std::string::npos) seqs.push_back(std::stol(line.substr(p + key.size())));
  }
  return seqs;
}

TEST_F(DataConnectionTest, EventsReachTheCollectorBehindTheOpeningMessage) {
  CollectorProcess collector;
  setCollectorPort(collector.portText());
  orvo_php_agent_globals.mainPid = getpid();
  createQueue();
  enqueueCalls(0, 50001);  // queued before the threads start: two batches
  startDataConnection();

  ASSERT_TRUE(waitFor([&] { return collector.lines().size() >= 50002; },
                      std::chrono::seconds(30)));
  std::vector<std::string> lines = collector.lines();
  ASSERT_EQ(lines.size(), 50002u);
  EXPECT_EQ(lines[0], expectedDataConnLine(
                          orvo_php_agent_globals.dataConnection.writeThread));
  std::vector<long> seqs = sequences(lines);
  ASSERT_EQ(seqs.size(), 50001u);
  for (long i = 0; i < 50001; ++i) ASSERT_EQ(seqs[i], i);
  EXPECT_EQ(log->count("data", "sent data connection initialization message "
                               "to the collector"),
            1);
}

TEST_F(DataConnectionTest, ARestartedCollectorGetsAFreshOpeningMessage) {
  std::unique_ptr<CollectorProcess> collector(new CollectorProcess());
  const int port = collector->port();
  setCollectorPort(collector->portText());
  orvo_php_agent_globals.mainPid = getpid();
  startDataConnection();
  enqueueCalls(0, 10);
  ASSERT_TRUE(waitFor([&] { return collector->lines().size() == 11; }));

  collector.reset();  // stopped: the probe sees its end of stream
  ASSERT_TRUE(log->waitForCount(
      "data", "data connection read thread: EOF from collector", 1));
  ASSERT_TRUE(log->waitForCount(
      "data", "data connection:  EOF or error during socket read.", 1));
  ASSERT_TRUE(waitFor(
      [&] { return log->countContaining("closing data connection fd") == 1; }));

  collector.reset(new CollectorProcess({}, port));
  enqueueCalls(10, 20);
  ASSERT_TRUE(waitFor([&] { return collector->lines().size() >= 11; },
                      std::chrono::seconds(20)));
  std::vector<std::string> lines = collector->lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_NE(lines[0].find("\"op\":\"dataConn\""), std::string::npos) << lines[0];
  std::vector<long> seqs = sequences(lines);
  ASSERT_EQ(seqs.size(), 10u);
  EXPECT_EQ(seqs.front(), 10);
  EXPECT_EQ(seqs.back(), 19);
  EXPECT_EQ(log->countContaining("closing data connection fd"), 1);
}

// True once the thread named `name` is blocked in poll (x86-64 poll or
// ppoll), read from the kernel's view of the thread.
bool threadInPoll(const std::string &name) {
  for (const std::string &task : orvo_test::listDir("/proc/self/task")) {
    const std::string dir = "/proc/self/task/" + task;
    if (orvo_test::readFile(dir + "/comm").compare(0, name.size(), name) != 0)
      continue;
    const std::string call = orvo_test::readFile(dir + "/syscall");
    return call.compare(0, 2, "7 ") == 0 || call.compare(0, 4, "271 ") == 0;
  }
  return false;
}

// The reader watches whatever socket the write thread owns now: the write
// thread may close its socket and get the same number back from the very
// next connect. A reader that remembered the number would take the new
// socket for the old, dead one and stop watching.
TEST_F(DataConnectionTest, ReaderFollowsANewSocketThatReusesTheOldNumber) {
  TcpListener listener;
  setCollectorPort(listener.portText());
  ConnData *c = &orvo_php_agent_globals.dataConnection;
  ASSERT_EQ(orvoPhpAgentInitConnData(c, 0, "data connection", nullptr), 0);
  // This test's thread plays the write thread: it owns the socket.
  orvoPhpAgentStartThread(c, orvoPhpAgentDataConnReadThreadMain, nullptr);
  ASSERT_EQ(orvoPhpAgentConnectToTcp(c, "127.0.0.1", collectorPort.c_str(), "data"), 0);
  const int number = orvoPhpAgentConnFd(c);
  int peer = listener.accept();
  ASSERT_GE(peer, 0);

  close(peer);  // the collector ends the first connection
  ASSERT_TRUE(log->waitForCount(
      "data", "data connection:  EOF or error during socket read.", 1));
  // The owner gives the socket up and connects again at once: the lowest
  // free number is the one just closed.
  orvoPhpAgentCloseConnection(c, "data");
  ASSERT_EQ(orvoPhpAgentConnectToTcp(c, "127.0.0.1", collectorPort.c_str(), "data"), 0);
  ASSERT_EQ(orvoPhpAgentConnFd(c), number) << "the number was not reused";
  peer = listener.accept();
  ASSERT_GE(peer, 0);
  // The new connection is left alone: not shut down as if it were the old.
  EXPECT_EQ(orvoPhpAgentSendToCollectorOnce(c, "alive\n", "data"), 0);
  EXPECT_EQ(orvo_test::readLine(peer), "alive\n");
  EXPECT_EQ(log->count("data", "data connection:  EOF or error during socket read."), 1);

  close(peer);  // the collector ends the second connection too
  EXPECT_TRUE(log->waitForCount(
      "data", "data connection:  EOF or error during socket read.", 2))
      << "the reader did not watch the new socket";
  orvoPhpAgentStopThread(c);
  orvoPhpAgentJoinThread(c);
  orvoPhpAgentCloseConnection(c, "data");
  EXPECT_EQ(log->countContaining("cancel"), 0);
}

// A graceful stop with a live, idle collector connection: both threads end
// by themselves, the reader woken at once rather than left in its long poll
// until the join gives up and cancels it.
TEST_F(DataConnectionTest, CleanStopWithALiveCollectorEndsWithoutCancelling) {
  CollectorProcess collector;
  setCollectorPort(collector.portText());
  orvo_php_agent_globals.mainPid = getpid();
  startDataConnection();
  enqueueCalls(0, 1);
  ASSERT_TRUE(waitFor([&] { return collector.lines().size() == 2; }));
  // The reader is in its long wait on the socket.
  ASSERT_TRUE(waitFor([] { return threadInPoll("orvo-data-read"); }));

  ConnData *c = &orvo_php_agent_globals.dataConnection;
  const auto start = std::chrono::steady_clock::now();
  orvoPhpAgentStopThread(c);
  orvoPhpAgentJoinThread(c);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "clean stop with a live collector: %.3f ms\n",
               took.count() / 1000.0);
  EXPECT_EQ(log->count("main", "data connection read thread exited"), 1);
  EXPECT_EQ(log->count("main", "data connection write thread exited"), 1);
  EXPECT_EQ(log->countContaining("cancel"), 0);
  EXPECT_EQ(log->countContaining("EOF"), 0) << "the stop is not an end of stream";
}

// What the last request queued right before a graceful stop reaches the
// collector: the write thread sends it in one last pass instead of
// clearing it.
TEST_F(DataConnectionTest, EventsQueuedJustBeforeTheStopAllArrive) {
  CollectorProcess collector;
  setCollectorPort(collector.portText());
  orvo_php_agent_globals.mainPid = getpid();
  // Room for the slowest (sanitizer) builds; the pass ends when all is sent.
  orvo_php_agent_globals.threadExitWaitTime = 10.0;
  startDataConnection();
  enqueueCalls(0, 1);
  ASSERT_TRUE(waitFor([&] { return collector.lines().size() == 2; }));

  const int last = 30000;
  enqueueCalls(1, last);  // the last request's events, not sent yet
  ConnData *c = &orvo_php_agent_globals.dataConnection;
  orvoPhpAgentStopThread(c);
  orvoPhpAgentJoinThread(c);
  EXPECT_EQ(log->countContaining("cancel"), 0);
  ASSERT_TRUE(waitFor([&] { return collector.lines().size() >= last + 1; },
                      std::chrono::seconds(30)));
  std::vector<long> seqs = sequences(collector.lines());
  ASSERT_EQ(seqs.size(), static_cast<size_t>(last));
  for (long i = 0; i < last; ++i) ASSERT_EQ(seqs[i], i);
  EXPECT_EQ(getDroppedCount(orvo_php_agent_globals.dataQueue), 0u);
  EXPECT_TRUE(isDataQueueEmpty(orvo_php_agent_globals.dataQueue));
  const DataQueue::Accounting a = settledAccounting();
  EXPECT_EQ(a.produced, static_cast<unsigned long>(last));
  EXPECT_EQ(a.sent, static_cast<unsigned long>(last));
}

// What the last pass cannot send within the bounded wait is dropped and
// counted: every event made is delivered, dropped or cleared.
TEST_F(DataConnectionTest, WhatTheLastPassCannotSendIsCounted) {
  // A tiny receive window and a peer that never reads: the socket buffers
  // fill at once.
  TcpListener listener(0, 16, 4096);
  setCollectorPort(listener.portText());
  // Room for dropping what is left on the slowest (sanitizer) builds.
  orvo_php_agent_globals.threadExitWaitTime = 2.0;
  startDataConnection();
  enqueueCalls(0, 1);
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  std::string opening = orvo_test::readLine(peer);
  ASSERT_NE(opening.find("dataConn"), std::string::npos);
  ASSERT_TRUE(waitFor([] {
    return isDataQueueEmpty(orvo_php_agent_globals.dataQueue) == 1;
  }));
  // The one event is on its way; the connection is live and idle.
  const int produced = 100000;  // far more than the socket buffers hold
  enqueueCalls(1, produced);
  ConnData *c = &orvo_php_agent_globals.dataConnection;
  orvoPhpAgentStopThread(c);
  orvoPhpAgentJoinThread(c);
  EXPECT_EQ(log->countContaining("cancel"), 0);
  EXPECT_EQ(log->count("main", "data connection write thread exited"), 1);

  // Everything the peer got, up to the close.
  std::string received = opening + orvo_test::readAtLeast(peer, 1u << 30, 10000);
  close(peer);
  size_t delivered = 0;
  for (size_t p = received.find("\"seq\":"); p != std::string::npos;
       p = received.find("\"seq\":", p + 1)) {
    if (received.find('\n', p) != std::string::npos) ++delivered;
  }
  // What the thread did not hand over is dropped: the part of a batch it
  // had in hand by the thread, what was still queued by the settling after
  // it; the thread's line gives both.
  const DataQueue::Accounting a = settledAccounting();
  EXPECT_GT(a.dropped, 0u);
  EXPECT_EQ(a.produced, static_cast<unsigned long>(produced));
  EXPECT_EQ(a.sent, delivered);
  EXPECT_EQ(delivered + a.dropped, static_cast<size_t>(produced));
  EXPECT_EQ(log->count("data", "data connection: " + std::to_string(a.dropped) +
                                   " events could not be sent before exit"),
            1);
}

// A process that ends right after its first traced request (a worker
// replaced after a few requests) may be told to exit before its write
// thread ever connected: it connects then, once, and sends what it holds.
TEST_F(DataConnectionTest, AProcessThatEndsBeforeItConnectedStillSendsWhatItTraced) {
  CollectorProcess collector;
  setCollectorPort(collector.portText());
  orvo_php_agent_globals.mainPid = getpid();
  orvo_php_agent_globals.threadExitWaitTime = 10.0;
  createQueue();
  enqueueCalls(0, 500);
  // The exit request is there before the threads' first pass.
  ConnData *c = &orvo_php_agent_globals.dataConnection;
  ASSERT_EQ(orvoPhpAgentInitConnData(c, 0, "data connection", orvoPhpAgentDataConnInitMsg), 0);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  pthread_mutex_lock(&c->lock);
  c->exitRequestedAt = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  c->exitFlag = 1;
  pthread_mutex_unlock(&c->lock);
  orvoPhpAgentStartThread(c, orvoPhpAgentDataConnReadThreadMain, orvoPhpAgentDataConnWriteThreadMain);
  orvoPhpAgentJoinThread(c);
  EXPECT_EQ(log->countContaining("cancel"), 0);
  ASSERT_TRUE(waitFor([&] { return collector.lines().size() >= 501; }));
  EXPECT_EQ(500u, sequences(collector.lines()).size());
  const DataQueue::Accounting a = settledAccounting();
  EXPECT_EQ(a.sent, 500u);
  EXPECT_EQ(a.dropped, 0u);
}

// A worker told to exit right after its first request, while its data
// connection is still coming up (its first name lookup outlasts the
// request): that attempt ends, but one more runs until the exit deadline,
// and the batch the write thread held and the rest of the queue arrive.
TEST_F(DataConnectionTest, AnExitWhileTheConnectionIsComingUpStillSendsEverything) {
  slow_resolver::reset();
  CollectorProcess collector;
  setCollectorPort(collector.portText());
  orvo_php_agent_globals.collectorHost = "slow.resolver.test";
  orvo_php_agent_globals.threadExitWaitTime = 20.0;
  startDataConnection();
  enqueueCalls(0, 50);
  {
    std::unique_lock<std::mutex> g(slow_resolver::lock);
    ASSERT_TRUE(slow_resolver::changed.wait_for(g, std::chrono::seconds(30),
                                                [] { return slow_resolver::entered == 1; }));
  }
  enqueueCalls(50, 80);
  ConnData *c = &orvo_php_agent_globals.dataConnection;
  orvoPhpAgentStopThread(c);
  // The resolver answers only once the first lookup was given up.
  std::thread resolver([] {
    std::unique_lock<std::mutex> g(slow_resolver::lock);
    slow_resolver::changed.wait_for(g, std::chrono::seconds(30),
                                    [] { return slow_resolver::entered == 2; });
    slow_resolver::release = true;
    slow_resolver::changed.notify_all();
  });
  orvoPhpAgentJoinThread(c);
  resolver.join();
  EXPECT_EQ(log->countContaining("cancel"), 0);
  ASSERT_TRUE(waitFor([&] { return collector.lines().size() >= 81; })) << collector.lines().size();
  EXPECT_EQ(80u, sequences(collector.lines()).size());
  const DataQueue::Accounting a = settledAccounting();
  EXPECT_EQ(a.sent, 80u);
  EXPECT_EQ(a.dropped, 0u);
  {
    std::unique_lock<std::mutex> g(slow_resolver::lock);
    EXPECT_TRUE(slow_resolver::changed.wait_for(
        g, std::chrono::seconds(30), [] { return slow_resolver::finished == slow_resolver::entered; }));
  }
  slow_resolver::reset();
}

// A process that ends before its data connection ever came up (the
// collector refuses it): what it held is dropped and counted, and the
// end of the connect loop by the exit request is no error.
TEST_F(DataConnectionTest, AStopBeforeTheConnectionCameUpCountsWhatItHeld) {
  std::string port;
  {
    TcpListener closed(0, 1);
    port = closed.portText();
  }  // nothing listens there any more: every connect is refused
  setCollectorPort(port);
  startDataConnection();
  enqueueCalls(0, 100);
  ASSERT_TRUE(waitFor([] {
    return isDataQueueEmpty(orvo_php_agent_globals.dataQueue) == 1;
  }));  // the first batch is in the write thread's hands, connecting
  enqueueCalls(100, 150);
  ConnData *c = &orvo_php_agent_globals.dataConnection;
  orvoPhpAgentStopThread(c);
  orvoPhpAgentJoinThread(c);
  EXPECT_EQ(log->countContaining("cancel"), 0);
  EXPECT_EQ(log->countContaining("error during send"), 0);
  const DataQueue::Accounting a = settledAccounting();
  EXPECT_EQ(a.produced, 150u);
  EXPECT_EQ(a.dropped, 150u);
  EXPECT_EQ(a.sent + a.cleared, 0u);
}

// Runs `body` in a forked child and returns its exit status, or -1 when the
// child has not ended within the deadline (it is then killed): a child that
// hangs fails the test instead of holding the suite.
int runInChildWithDeadline(const std::function<int()> &body,
                           std::chrono::seconds deadline) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) _exit(body());
  int status = 0;
  const bool ended = waitFor(
      [&] { return waitpid(child, &status, WNOHANG) == child; }, deadline);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A worker forked while the data connection runs inherits the record (with
// the parent's thread ids, and here a lock the parent held at the fork),
// the clock and the queue. It recognises them as inherited, lets them go
// without joining, locking or shutting anything down, and sets up its own;
// the parent's connection carries on untouched.
TEST_F(DataConnectionTest, AForkedChildResetsWhatItInheritedAndConnectsOnItsOwn) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer cannot follow a child that starts threads after a
  // fork of a process with running threads (it keeps the parent's threads
  // on its books and stops the child); the normal and address-sanitizer
  // builds run this.
  GTEST_SKIP() << "threads started after a multi-threaded fork";
#endif
  CollectorProcess collector;
  setCollectorPort(collector.portText());
  orvo_php_agent_globals.mainPid = getpid();
  startDataConnection();
  enqueueCalls(0, 10);
  ASSERT_TRUE(waitFor([&] { return collector.lines().size() == 11; }));

  ConnData *c = &orvo_php_agent_globals.dataConnection;
  pthread_mutex_lock(&c->lock);  // held by the parent at the fork
  const int status = runInChildWithDeadline(
      [&]() -> int {
        int failures = 0;
        auto check = [&](bool ok, const char *what) {
          if (!ok) {
            fprintf(stderr, "child: %s\n", what);
            ++failures;
          }
        };
        check(isTimestampInherited(orvo_php_agent_globals.timestampClock) == 1,
              "the clock is not seen as inherited");
        check(orvoPhpAgentIsConnDataInherited(c) == 1,
              "the record is not seen as inherited");
        // The parent's clock thread does not exist here: no join.
        deleteTimestampThread(orvo_php_agent_globals.timestampClock);
        orvo_php_agent_globals.timestampClock = createTimestampThread();
        const unsigned long t0 =
            currentTimeMillis(orvo_php_agent_globals.timestampClock);
        check(orvo_test::waitFor([&] {
                return currentTimeMillis(orvo_php_agent_globals.timestampClock) >
                       t0;
              }),
              "the child's clock does not advance");
        // Shutdown as module shutdown does it: the parent's threads are
        // forgotten, not joined; the held lock is not taken.
        orvoPhpAgentStopThread(c);
        orvoPhpAgentJoinThread(c);
        check(c->readThread == 0 && c->writeThread == 0 && c->exitFlag == 0,
              "the record was not reset");
        check(orvoPhpAgentIsConnDataInherited(c) == 0,
              "the record still belongs to the parent");
        // The child's own queue and threads.
        orvo_php_agent_globals.dataQueue = newCustomDataQueue(1000, 1000, 10000);
        orvoPhpAgentStartThread(c, orvoPhpAgentDataConnReadThreadMain,
                                orvoPhpAgentDataConnWriteThreadMain);
        enqueueCalls(100, 110);
        check(orvo_test::waitFor([&] { return collector.lines().size() == 22; }),
              "the child's events did not arrive");
        orvoPhpAgentStopThread(c);
        orvoPhpAgentJoinThread(c);
        check(getDroppedCount(orvo_php_agent_globals.dataQueue) == 0,
              "the child's events were dropped");
        deleteDataQueue(orvo_php_agent_globals.dataQueue);
        deleteTimestampThread(orvo_php_agent_globals.timestampClock);
        return failures == 0 ? 0 : 1;
      },
      std::chrono::seconds(30));
  pthread_mutex_unlock(&c->lock);
  ASSERT_EQ(status, 0) << (status == -1 ? "the child hung" : "the child failed");

  // The child's own connection: its opening message and its events.
  ASSERT_TRUE(waitFor([&] { return collector.lines().size() == 22; }));
  std::vector<std::string> lines = collector.lines();
  std::vector<long> seqs = sequences(lines);
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 105), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) {
                            return l.find("\"op\":\"dataConn\"") !=
                                   std::string::npos;
                          }),
            2);
  // The parent's connection was neither shut down nor closed by the child.
  enqueueCalls(200, 210);
  ASSERT_TRUE(waitFor([&] { return collector.lines().size() == 32; }));
  EXPECT_EQ(log->countContaining("EOF"), 0);
  EXPECT_EQ(log->countContaining("closing data connection"), 0);
}

TEST_F(DataConnectionTest, QueueIsClearedWhileTheCollectorIsNotSteering) {
  CollectorProcess collector;
  setCollectorPort(collector.portText());
  orvo_php_agent_globals.commandConnStatus = 2;  // paused
  startDataConnection();
  const std::string warning = "Clearing data queue: connection not live.";
  const std::string suspended =
      "suspending logging until connection is established";
  ASSERT_TRUE(log->waitForCount("data", suspended, 1));
  enqueueCalls(0, 1000);
  ASSERT_TRUE(waitFor([] {
    return isDataQueueEmpty(orvo_php_agent_globals.dataQueue) == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log->count("data", warning), 5);
  EXPECT_EQ(log->count("data", suspended), 1);
  EXPECT_EQ(getDroppedCount(orvo_php_agent_globals.dataQueue), 0u)
      << "cleared events are not counted as dropped";

  __atomic_store_n(&orvo_php_agent_globals.commandConnStatus, 0,
                   __ATOMIC_RELAXED);
  ASSERT_TRUE(log->waitForCount("data", "resuming data send to collector", 1));
  enqueueCalls(1000, 1001);
  ASSERT_TRUE(waitFor([&] { return collector.lines().size() == 2; }));
  EXPECT_EQ(sequences(collector.lines()), std::vector<long>{1000});
  EXPECT_EQ(log->count("data", "resuming data send to collector"), 1);
  EXPECT_EQ(log->count("data", warning), 5);
  const DataQueue::Accounting a = settledAccounting();
  EXPECT_EQ(a.cleared, 1000u);
  EXPECT_EQ(a.sent, 1u);
}

// A collector that takes the connection but never reads: the write thread
// ends up blocked in send with full socket buffers.
TEST_F(DataConnectionTest, StalledCollectorNeverBlocksTheInterpreterOrItsExit) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The whole scenario runs in a child so that its normal exit (static
    // destructors included) is part of what is checked.
    int rc = 1;
    // This process's lines go to a log of its own. The parent's capture is
    // kept as it is (its destructor would remove the parent's directory);
    // only this process's copy of the parent's log file is closed.
    static orvo_test::LogCapture *parentCapture = log.release();
    (void)parentCapture;
    destroyLoggerImpl();
    log.reset(new orvo_test::LogCapture(LOG_LEVEL_TRACE));
    {
      // A tiny receive window so that the socket buffers fill at once.
      orvo_test::TcpListener listener(0, 16, 4096);
      setCollectorPort(listener.portText());
      createQueue(20000, 20000, 100000);
      startDataConnection();
      // Half of it for the last pass, the other half for dropping what is
      // left, even on the slowest (sanitizer) builds.
      orvo_php_agent_globals.threadExitWaitTime = 1.0;
      // Events keep coming while the write thread is stuck: they are
      // queued and, once the queue is full, dropped, never waited for.
      for (int round = 0; round < 40; ++round) {
        enqueueCalls(0, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const bool dropped = getDroppedCount(orvo_php_agent_globals.dataQueue) > 0;
      ConnData *c = &orvo_php_agent_globals.dataConnection;
      orvoPhpAgentStopThread(c);
      auto start = std::chrono::steady_clock::now();
      orvoPhpAgentJoinSingleThread(c->writeThread, "write", c->name);
      c->writeThread = 0;
      auto joined = std::chrono::steady_clock::now() - start;
      orvoPhpAgentJoinThread(c);
      // Stuck behind the stalled collector, the write thread still sees the
      // exit request, gives up what it cannot send by its deadline and
      // ends by itself, inside the bounded wait.
      const bool byItself =
          log->count("main", "data connection write thread exited") == 1 &&
          log->countContaining("cancel") == 0;
      const bool inTime = joined < std::chrono::milliseconds(2500);
      const bool gone =
          waitFor([&] { return orvo_test::threadsNamed("orvo-data-") == 0; });
      if (!gone) fprintf(stderr, "a connection thread is still running\n");
      if (!dropped) fprintf(stderr, "no event was dropped\n");
      if (!byItself) fprintf(stderr, "the write thread did not end by itself\n");
      if (!inTime) fprintf(stderr, "the join took too long\n");
      rc = dropped && byItself && inTime && gone ? 0 : 1;
    }
    deleteDataQueue(orvo_php_agent_globals.dataQueue);
    orvo_php_agent_globals.dataQueue = nullptr;
    deleteTimestampThread(orvo_php_agent_globals.timestampClock);
    orvo_php_agent_globals.timestampClock = nullptr;
    log.reset();
    exit(rc);
  }
  int status = 0;
  const bool ended = waitFor(
      [&] { return waitpid(child, &status, WNOHANG) == child; },
      std::chrono::seconds(30));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the process did not exit";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

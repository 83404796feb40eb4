#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <limits>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "transport/TransportTestFixture.h"

using orvo_test::waitFor;

namespace {

ConnData *record = nullptr;

// Blocks in a long poll on nothing, as a data read thread does while it has
// no socket: only a cancel ends it early.
void *blockedInPoll(void *) {
  pthread_setname_np(pthread_self(), "orvo-test-poll");
  enterConnectionThread();
  CancellationPoint cancellable;
  poll(nullptr, 0, 60000);
  return nullptr;
}

// Ends at once, telling its task id first.
std::atomic<int> quickThreadTid(0);
void *endsAtOnce(void *) {
  quickThreadTid = static_cast<int>(syscall(SYS_gettid));
  return nullptr;
}

// Waits in the line reader, as the command thread does.
std::atomic<int> readLineResult(99);
void *readingLines(void *) {
  enterConnectionThread();
  LineBuffer buffer;
  buffer.length = 0;
  readLineResult = orvoPhpAgentReadLine(record, &buffer, "cmd ");
  return nullptr;
}

class ThreadControlTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    record = &conn;
  }
  void TearDown() override {
    record = nullptr;
    TransportTest::TearDown();
  }
  ConnData conn;
};

TEST_F(ThreadControlTest, StoppingARecordWithoutThreadsDoesNothing) {
  ASSERT_EQ(orvoPhpAgentInitConnData(&conn, 1, "data connection", nullptr), 0);
  orvoPhpAgentStopThread(&conn);
  EXPECT_EQ(orvoPhpAgentGetExitFlag(&conn), 0);
  EXPECT_GE(conn.wakePipe[1], 0) << "the wake pipe stays open";
  EXPECT_TRUE(log->entries().empty());
}

TEST_F(ThreadControlTest, StartingWithoutAWriteRoutineStartsOnlyTheReader) {
  ASSERT_EQ(orvoPhpAgentInitConnData(&conn, 1, "command connection", nullptr), 0);
  orvoPhpAgentStartThread(&conn, readingLines, nullptr);
  EXPECT_EQ(conn.writeThread, 0u);
  EXPECT_NE(conn.readThread, 0u);
  orvoPhpAgentStopThread(&conn);
  orvoPhpAgentJoinThread(&conn);
  EXPECT_EQ(conn.readThread, 0u);
  EXPECT_EQ(log->count("main", "creating command connection read thread"), 1);
  EXPECT_EQ(log->countContaining("write thread"), 0);
}

TEST_F(ThreadControlTest, WakePipeEndsAReaderInPollAtOnce) {
  ASSERT_EQ(orvoPhpAgentInitConnData(&conn, 1, "command connection", nullptr), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  orvoPhpAgentSetConnFd(&conn, pair[0]);
  readLineResult = 99;
  orvoPhpAgentStartThread(&conn, readingLines, nullptr);
  // A forked child holding a copy of the pipe's write end keeps the read
  // end from ever reporting a hang-up: the wake must not depend on it.
  int keeper[2];
  ASSERT_EQ(pipe(keeper), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(keeper[1]);
    char byte;
    (void)!read(keeper[0], &byte, 1);  // until the parent closes its end
    _exit(0);
  }
  close(keeper[0]);

  orvoPhpAgentStopThread(&conn);
  orvoPhpAgentJoinThread(&conn);
  close(keeper[1]);
  waitpid(child, nullptr, 0);
  // Ended by itself, inside the reader's 10-second poll and the join's wait.
  EXPECT_EQ(readLineResult.load(), -1);
  EXPECT_EQ(log->count("main", "telling command connection  threads to exit"), 1);
  EXPECT_EQ(log->count("main", "command connection read thread exited"), 1);
  EXPECT_EQ(log->countContaining("cancel"), 0);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(ThreadControlTest, ThreadThatOutlivesTheWaitIsCancelled) {
  ASSERT_EQ(orvoPhpAgentInitConnData(&conn, 0, "data connection", nullptr), 0);
  orvo_php_agent_globals.threadExitWaitTime = 0.2;
  orvoPhpAgentStartThread(&conn, blockedInPoll, nullptr);
  ASSERT_TRUE(waitFor([] { return orvo_test::threadsNamed("orvo-test-poll") == 1; }));

  auto start = std::chrono::steady_clock::now();
  orvoPhpAgentStopThread(&conn);
  const int collected = orvoPhpAgentJoinThread(&conn);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));

  EXPECT_EQ(log->count("main", "waiting for data connection read thread to exit"), 1);
  // The join after the cancel gives the thread a moment to unwind: on a
  // loaded machine that may not be enough, and the caller is told.
  const int timedOut = log->count("main", "pthread_timedjoin_np(data connection): "
                                          "Connection timed out");
  EXPECT_EQ(timedOut, collected ? 1 : 2);
  EXPECT_EQ(log->count("main", "data connection read thread exited"), 0);
  EXPECT_EQ(log->count("main", "trying to cancel data connection read thread"), 1);
  EXPECT_EQ(log->count("main", "waiting for data connection read thread to "
                               "exit after cancel"),
            1);
  // Cancelled at its blocking call, the thread is gone.
  EXPECT_TRUE(waitFor([] { return orvo_test::threadsNamed("orvo-test-poll") == 0; }));
}

// Busy where it cannot be cancelled for a while, as a write thread may be in
// the middle of a batch.
std::atomic<bool> busyThreadEnded(false);
void *busyPastTheCancel(void *) {
  enterConnectionThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  busyThreadEnded = true;
  return nullptr;
}

// A thread that neither ends in the wait nor at its cancel is left running
// and reported as such, so that shutdown keeps what it may still use; it
// still ends by itself.
TEST_F(ThreadControlTest, AThreadThatCannotBeCancelledIsReportedAsLeftRunning) {
  ASSERT_EQ(orvoPhpAgentInitConnData(&conn, 0, "data connection", nullptr), 0);
  orvo_php_agent_globals.threadExitWaitTime = 0.1;
  busyThreadEnded = false;
  orvoPhpAgentStartThread(&conn, nullptr, busyPastTheCancel);
  orvoPhpAgentStopThread(&conn);
  EXPECT_EQ(orvoPhpAgentJoinThread(&conn), 0);
  EXPECT_FALSE(busyThreadEnded.load());
  EXPECT_EQ(log->count("main", "trying to cancel data connection write thread"), 1);
  EXPECT_EQ(log->count("main", "pthread_timedjoin_np(data connection): Connection timed out"), 2);
  EXPECT_TRUE(waitFor([] { return busyThreadEnded.load(); }));
}

// Ends a little after it was started, so that a join must really wait.
void *endsSoon(void *) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return nullptr;
}

// Wait settings at and beyond the ends of the setting's range: the join
// deadline never overflows into the past or turns invalid. A huge wait
// waits for the thread; a wait that is not a positive number counts as 0
// and still collects a thread that has ended.
TEST_F(ThreadControlTest, ExtremeWaitSettingsStillJoin) {
  const double huge[] = {9.3e9, 9.2e18, 1e300,
                         std::numeric_limits<double>::infinity()};
  for (double wait : huge) {
    SCOPED_TRACE(wait);
    orvo_php_agent_globals.threadExitWaitTime = wait;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, endsSoon, nullptr), 0);
    const int before = log->count("main", "data connection read thread exited");
    orvoPhpAgentJoinSingleThread(thread, "read", "data connection");
    EXPECT_EQ(log->count("main", "data connection read thread exited"), before + 1);
  }
  const double none[] = {std::numeric_limits<double>::quiet_NaN(), -5.0, 0.0};
  for (double wait : none) {
    SCOPED_TRACE(wait);
    orvo_php_agent_globals.threadExitWaitTime = wait;
    quickThreadTid = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, endsAtOnce, nullptr), 0);
    // The thread has ended (its task is gone); only the join is left.
    ASSERT_TRUE(waitFor([] {
      return quickThreadTid.load() != 0 &&
             !orvo_test::fileExists("/proc/self/task/" +
                                    std::to_string(quickThreadTid.load()));
    }));
    const int before = log->count("main", "data connection read thread exited");
    orvoPhpAgentJoinSingleThread(thread, "read", "data connection");
    EXPECT_EQ(log->count("main", "data connection read thread exited"), before + 1);
  }
  EXPECT_EQ(log->countContaining("pthread_timedjoin_np"), 0);
  EXPECT_EQ(log->countContaining("cancel"), 0);
}

}  // namespace

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/LogCapture.h"
#include "common/TestSupport.h"
#include "support/ProcessId.h"
#include "support/Timestamp.h"

using orvo_test::waitFor;

namespace {

uint64_t wallClockMillis() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

TEST(TimestampTest, NullClockGivesZero) {
  EXPECT_EQ(currentTimeMillis(nullptr), 0u);
  EXPECT_EQ(isTimestampInherited(nullptr), 0);
  deleteTimestampThread(nullptr);
}

TEST(TimestampTest, NonZeroRightAfterCreationAndFollowsTheWallClock) {
  Timestamp *clock = createTimestampThread();
  ASSERT_NE(clock, nullptr);
  EXPECT_NE(currentTimeMillis(clock), 0u);
  EXPECT_EQ(isTimestampInherited(clock), 0);
  // The value never runs ahead of the wall clock, and it catches up with
  // any wall-clock time already passed (however busy the machine is).
  for (int i = 0; i < 3; ++i) {
    const uint64_t target = wallClockMillis() + 20;
    ASSERT_TRUE(waitFor([&] { return currentTimeMillis(clock) >= target; }))
        << "the clock does not follow the wall clock";
    EXPECT_LE(currentTimeMillis(clock), wallClockMillis());
  }
  deleteTimestampThread(clock);
}

TEST(TimestampTest, DeletedClockLeavesNoThread) {
  Timestamp *clock = createTimestampThread();
  ASSERT_TRUE(waitFor([&] { return orvo_test::threadsNamed("orvo-clock") == 1; }));
  deleteTimestampThread(clock);
  EXPECT_TRUE(waitFor([&] { return orvo_test::threadsNamed("orvo-clock") == 0; }));
}

TEST(TimestampTest, StoppedClockStillAnswersWithFreshValues) {
  Timestamp clock;
  ASSERT_TRUE(waitFor([&] { return clock.isRunning(); }));
  clock.stop();
  EXPECT_FALSE(clock.isRunning());
  const uint64_t first = clock.currentTimeMillis();
  // No thread refreshes it any more: a read after the wall clock has moved
  // on must show the move.
  ASSERT_TRUE(waitFor([&] { return wallClockMillis() >= first + 25; }));
  const uint64_t second = clock.currentTimeMillis();
  EXPECT_GE(second, first + 25) << "a stopped clock must refresh on read";
  EXPECT_LE(second, wallClockMillis());
}

// A forked child holds a copy of the parent's running clock, whose thread
// does not exist in the child. It recognises the copy, lets it go without
// joining (a join would wait for ever) and runs a clock of its own.
TEST(TimestampTest, ForkedChildReplacesTheInheritedClockWithoutJoining) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer cannot follow a child that starts threads after a
  // fork of a process with running threads (it keeps the parent's threads
  // on its books and stops the child); the normal and address-sanitizer
  // builds run this.
  GTEST_SKIP() << "threads started after a multi-threaded fork";
#endif
  Timestamp *clock = createTimestampThread();
  ASSERT_TRUE(waitFor([&] { return clock->isRunning(); }));
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    if (isTimestampInherited(clock) != 1) {
      fprintf(stderr, "child: the clock is not seen as inherited\n");
      ++failures;
    }
    deleteTimestampThread(clock);
    Timestamp *own = createTimestampThread();
    if (own == nullptr || isTimestampInherited(own) != 0) ++failures;
    const unsigned long start = currentTimeMillis(own);
    if (!waitFor([&] { return currentTimeMillis(own) >= start + 20; })) {
      fprintf(stderr, "child: its own clock does not advance\n");
      ++failures;
    }
    deleteTimestampThread(own);
    if (!waitFor([] { return orvo_test::threadsNamed("orvo-clock") == 0; })) {
      fprintf(stderr, "child: a clock thread is left\n");
      ++failures;
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  const bool ended = waitFor(
      [&] { return waitpid(child, &status, WNOHANG) == child; },
      std::chrono::seconds(20));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's clock is untouched by the child.
  EXPECT_TRUE(clock->isRunning());
  deleteTimestampThread(clock);
}

// A clock whose thread cannot be started: null, and an error line that
// says what failed and why, rather than silence.
TEST(TimestampTest, ClockThatCannotStartIsReportedAndNull) {
  const int status = orvo_test::runInChild([] {
    orvo_test::LogCapture log(LOG_LEVEL_TRACE);
    // No stack of this size can be mapped: every new thread fails.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(1) << 46);
    if (pthread_setattr_default_np(&attr) != 0) throw 1;
    Timestamp *clock = createTimestampThread();
    if (clock != nullptr) throw 2;
    if (log.countContaining("createTimestampThread: cannot start the clock, diag info: ") != 1)
      throw 3;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace

// The process id the probe's objects compare against is read without a
// system call; it must still be the child's own right after a fork, also
// in a grandchild.
TEST(ProcessId, IsTheCallersOwnAfterEveryFork) {
  EXPECT_EQ(getpid(), orvoPhpAgentCurrentPid());
  const int status = orvo_test::runInChild([] {
    if (orvoPhpAgentCurrentPid() != getpid()) throw std::runtime_error("child");
    if (orvo_test::runInChild([] {
          if (orvoPhpAgentCurrentPid() != getpid()) throw std::runtime_error("grandchild");
        }) != 0)
      throw std::runtime_error("grandchild failed");
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ(getpid(), orvoPhpAgentCurrentPid());
}

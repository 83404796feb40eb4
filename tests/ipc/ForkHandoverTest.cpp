// The claim of the candidate role in the fork handler and the fork callback
// thread, with real forks, the real shared segment and the real queue. The
// fork handler is registered in the test process itself (each test case
// runs in a process of its own), so every fork below runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/LogCapture.h"
#include "common/TcpTestPeer.h"
#include "common/TestSupport.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/ForkHandover.h"
#include "ipc/SharedData.h"
#include "transport/ThreadControl.h"

namespace bip = boost::interprocess;
using orvo_test::runInChild;

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

int recordedStatus() {
  bip::managed_shared_memory shm(bip::open_only, sharedDataSegName);
  return shm.find<OrvoPhpAgentShmData>(bip::unique_instance).first->status;
}

// Runs `body` in a forked child and gives back the small number it
// computed (0..100), or -1000 when the child died or failed.
int inChild(const std::function<int()> &body) {
  const int code = runInChild([&] { _exit(100 + body()); });
  return code >= 99 && code <= 200 ? code - 100 : -1000;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ForkHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvoPhpAgentFormatSharedNames(getpid());
    g.mainPid = getpid();
    g.forkThreadOwner = 0;
    g.threadExitWaitTime = 0.2;
    g.commandConnection.ownerPid = getpid();
    g.commandConnection.forkThread = 0;
    initSharedData("main");
    ASSERT_EQ(0, initSharedDataSharedMemory("main"));
    // With the queue in place a candidate's fork callback thread waits for
    // the message instead of giving up at once.
    ASSERT_EQ(0, initSharedMessageQueue("main"));
    ASSERT_EQ(0, orvoPhpAgentRegisterForkHandler());
  }

  void TearDown() override {
    setSharedDataManager("test", 0);
    deleteSharedData("test");
    bip::shared_memory_object::remove(sharedDataSegName);
    bip::shared_memory_object::remove(messageQueueName);
  }
};

TEST_F(ForkHandoverTest, RegistrationIsLogged) {
  orvo_test::LogCapture log;
  ASSERT_EQ(0, orvoPhpAgentRegisterForkHandler());
  EXPECT_EQ(1, log.count("main", "Child process callback registered successfully"));
}

// Exit status of a child; -1 when it did not exit normally.
int reap(pid_t child) {
  int status = 0;
  if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two processes fork at the same moment: the claim is decided under the
// segment's exclusive lock, so exactly one of their children becomes the
// candidate. (The two forking processes are started while the role reads
// as taken, so that they claim nothing themselves; each is single-threaded,
// as a forking server process is.)
TEST_F(ForkHandoverTest, OfChildrenForkedAtOnceExactlyOneClaims) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(0, initSharedDataSharedMemory("main"));
    g.sharedData->updateStatus("test", 7);
    int go[2], ready[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(ready));
    pid_t forkers[2];
    for (pid_t &forker : forkers) {
      forker = fork();
      if (forker == 0) {
        // Its fork handler has run by now (it runs before fork returns
        // here, not in the test process).
        close(go[1]);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(11);
        // Both are released together when the test closes its end.
        if (read(go[0], &c, 1) != 0) _exit(12);
        if (g.forkThreadOwner != 0) _exit(10);
        const pid_t child = fork();
        if (child == 0) _exit(g.forkThreadOwner);
        _exit(reap(child));
      }
    }
    close(go[0]);
    close(ready[1]);
    char c;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    g.sharedData->updateStatus("test", 0);
    close(go[1]);
    int owners = 0;
    for (pid_t forker : forkers) {
      const int code = reap(forker);
      ASSERT_TRUE(code == 0 || code == 1) << code;
      owners += code;
    }
    EXPECT_EQ(1, owners);
    EXPECT_EQ(1, recordedStatus());
    EXPECT_EQ(0, g.forkThreadOwner);  // the test process stays what it was
  }
}

// The candidate's own children inherit its mark and never run the claim,
// even when the segment says nobody holds the role.
TEST_F(ForkHandoverTest, ChildOfTheCandidateDoesNotClaim) {
  const int result = inChild([] {
    if (g.forkThreadOwner != 1 || recordedStatus() != 1) return 1;
    g.sharedData->updateStatus("test", 0);
    const int grandchild = inChild([] { return g.forkThreadOwner; });
    if (grandchild != 1) return 2;
    if (recordedStatus() != 0) return 3;
    g.sharedData->updateStatus("test", 1);  // still the candidate
    return 0;
  });
  EXPECT_EQ(0, result);
  // A later child of the main process finds the role taken.
  EXPECT_EQ(0, inChild([] { return g.forkThreadOwner; }));
}

// The candidate's shutdown cancels a fork callback thread still waiting for
// the message after the bounded wait. Wherever the cancel lands, neither
// the segment's lock nor the queue's is left held: the status, the count and
// the queue work at once afterwards, and the status is still the
// candidate's.
TEST_F(ForkHandoverTest, CancelledWaitLeavesNoLockHeld) {
  for (int delayMs : {0, 1, 300, 1000}) {
    SCOPED_TRACE("cancelled after " + std::to_string(delayMs) + " ms");
    ASSERT_EQ(0, initSharedDataSharedMemory("main"));
    const int result = inChild([delayMs] {
      if (g.forkThreadOwner != 1 || g.commandConnection.forkThread == 0) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      const auto start = std::chrono::steady_clock::now();
      orvoPhpAgentJoinForkCallbackThread();
      if (secondsSince(start) > 1.5) return 2;
      if (g.commandConnection.forkThread != 0) return 3;
      const auto after = std::chrono::steady_clock::now();
      incrementConnectionCount();
      if (getConnectionCount() != 1) return 4;
      if (getStatus("test") != 1) return 5;
      if (!sendMessageIPC("test") || !receiveMessageIPC("test")) return 6;
      if (secondsSince(after) > 1.0) return 7;
      // Nobody took over.
      return g.mainPid == getpid() && recordedStatus() == 2 ? 0 : 8;
    });
    EXPECT_EQ(0, result);
  }
}

// The main process's shutdown hands over to a waiting candidate: the
// candidate becomes the main process and starts its command connection;
// the old main process's wait ends as soon as the candidate counted itself
// in.
TEST_F(ForkHandoverTest, HandOverToAWaitingCandidate) {
  orvo_test::TempDir logs;
  g.logDir = logs.path().c_str();
  g.collectorHost = "127.0.0.1";
  const std::string port = std::to_string(orvo_test::unusedPort());
  g.collectorPort = port.c_str();
  incrementConnectionCount();  // the end of module start

  // Forked from this single-threaded process, as the master is forked
  // from the loading process.
  const pid_t child = fork();
  if (child == 0) {
    int code = 0;
    if (g.forkThreadOwner != 1) {
      code = 1;
    } else if (!orvo_test::waitFor([] { return __atomic_load_n(&g.mainPid, __ATOMIC_RELAXED) == getpid(); },
                                   std::chrono::seconds(20))) {
      code = 2;
    } else {
      // The command thread the fork callback thread started is stopped.
      orvoPhpAgentJoinForkCallbackThread();
      code = g.commandConnection.readThread == 0 ? 0 : 3;
    }
    _exit(code);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(orvo_test::waitFor([] { return recordedStatus() == 1; }));
  decrementConnectionCount();  // the start of the main process's shutdown
  const auto start = std::chrono::steady_clock::now();
  orvoPhpAgentHandOverMainRole();
  // Without the candidate the wait polls five times a second apart.
  EXPECT_LT(secondsSince(start), 4.9);
  EXPECT_EQ(0, reap(child));
  EXPECT_EQ(2, recordedStatus());
  EXPECT_EQ(1, getConnectionCount());
}

}  // namespace

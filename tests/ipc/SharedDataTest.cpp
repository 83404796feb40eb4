// The shared state segment and the hand-over queue, with real POSIX shared
// memory, real queues and real forked workers. Every test names its objects
// after its own process id, as module start does for a main process, and
// removes them when it ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "common/TestSupport.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/SharedData.h"
#include "support/Log.h"

namespace bip = boost::interprocess;
using orvo_test::LogCapture;
using orvo_test::runInChild;

namespace {

// Holds the record's four fields together, so one EXPECT_EQ compares the whole record and a
// mismatch names every field at once.
struct Fields {
  int paused, fd, count, status;
  bool operator==(const Fields &o) const {
    return paused == o.paused && fd == o.fd && count == o.count &&
           status == o.status;
  }
};

// Lets gtest print a Fields in failure messages as readable fields instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Fields &f) {
  return out << "{paused " << f.paused << ", fd " << f.fd << ", count "
             << f.count << ", status " << f.status << "}";
}

// The record a freshly made segment holds. The fd is -1, which every refresh below reads as no
// command connection. The count and the status are 0; status 0 is what the claim tests find before
// any worker has claimed the candidate role.
const Fields kFresh = {0, -1, 0, 0};

// Reads the record as any other process would find it, independently of
// the code under test.
Fields readRecord() {
  // Opens the segment by name through Boost itself rather than through the code under test. The
  // check therefore sees what was actually written, not a view some process keeps. open_only
  // throws when the name is gone.
  bip::managed_shared_memory shm(bip::open_only, sharedDataSegName);
  const OrvoPhpAgentShmData *r =
      shm.find<OrvoPhpAgentShmData>(bip::unique_instance).first;
  // find gives a null pointer when no unique instance of the record type is in the segment. This
  // turns that into an exception, so the test fails instead of dereferencing null.
  if (r == nullptr) throw std::runtime_error("no record");
  return {r->commandConnPaused, r->commandConnFd, r->connectionCount,
          r->status};
}

// Probes the name only: open_only throws when no object of that name exists. Opening read-only
// needs no write permission.
bool segmentExists() {
  try {
    bip::shared_memory_object shm(bip::open_only, sharedDataSegName,
                                  bip::read_only);
    return true;
  } catch (const bip::interprocess_exception &) {
    return false;
  }
}

// The queue is opened as a plain shared memory object, so its name shows up among the same POSIX
// objects as the segment.
bool queueExists() {
  try {
    bip::shared_memory_object queue(bip::open_only, messageQueueName,
                                    bip::read_only);
    return true;
  } catch (const bip::interprocess_exception &) {
    return false;
  }
}

// Writes `value` into the hand-over mailbox as another process of the
// server's user could.
void putInMailbox(int32_t value) {
  // The mailbox is the first int32 of the queue's object, so only those four bytes are mapped.
  bip::shared_memory_object queue(bip::open_only, messageQueueName,
                                  bip::read_write);
  bip::mapped_region region(queue, bip::read_write, 0, sizeof(int32_t));
  // A sequentially consistent atomic store, so a receiver reading the same word sees the whole
  // value and not a torn one.
  __atomic_store_n(static_cast<int32_t *>(region.get_address()), value,
                   __ATOMIC_SEQ_CST);
}

// Runs `body` in a forked worker and returns the small number it computed
// (0..100), or -1000 when the worker died or failed.
int inWorker(const std::function<int()> &body) {
  // The exit status carries 100 plus the result, so small negative results still fit the 0..255
  // range. A body that returns -1 exits with 99 and comes back as -1. Any code outside 99..200
  // becomes -1000.
  const int code = runInChild([&] { _exit(100 + body()); });
  return code >= 99 && code <= 200 ? code - 100 : -1000;
}

// A worker's view after its per-process initialisation and request start.
int workerRefresh() {
  return inWorker([] {
    // Clears the manager flag on this copy, as a worker would. The -7 preset is a value
    // refreshSharedData is never seen to give, so a refresh that sets nothing shows up as -7.
    setSharedDataManager("child", 0);
    orvo_php_agent_globals.commandConnStatus = -7;
    refreshSharedData();
    return orvo_php_agent_globals.commandConnStatus;
  });
}

// Elapsed wall time in seconds, as a double, for the timing bounds below.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// True when the main-process log holds a line with this level tag
// ("<fatal>"), label and message.
bool logged(const LogCapture &log, const std::string &tag,
            const std::string &label, const std::string &message) {
  // A matching line ends in ":" plus label, a space and the message, and contains " <tag>
  // process:". With label "cmd " and a message starting "Unable", the tail is ":cmd  Unable…" with
  // two spaces.
  const std::string tail = ":" + label + " " + message;
  for (const std::string &line : log.lines()) {
    if (line.find(" " + tag + " process:") == std::string::npos) continue;
    // The size check comes first: a shorter line would make the unsigned subtraction wrap, and
    // compare throws when its position is past the end.
    if (line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  }
  return false;
}

class SharedDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names the shared objects after this process and marks it as the main process, not the
    // candidate. Each test therefore starts the way module start leaves a main process.
    orvoPhpAgentFormatSharedNames(getpid());
    orvo_php_agent_globals.mainPid = getpid();
    orvo_php_agent_globals.forkThreadOwner = 0;
  }

  void TearDown() override {
    // With the manager flag cleared, deleteSharedData frees only the object, as it does for a
    // worker. The removes below then take the names away, including when a test left objects
    // without an object to hold them.
    if (orvo_php_agent_globals.sharedData != nullptr) {
      setSharedDataManager("test", 0);
      deleteSharedData("test");
    }
    bip::shared_memory_object::remove(sharedDataSegName);
    bip::shared_memory_object::remove(messageQueueName);
  }

  // Module start of a main process.
  void startMain(bool withQueue = false) {
    // initSharedData makes the object and initSharedDataSharedMemory makes its segment. Only the
    // tests that need the hand-over queue ask for it.
    initSharedData("main");
    ASSERT_EQ(0, initSharedDataSharedMemory("main"));
    if (withQueue) {
      ASSERT_EQ(0, initSharedMessageQueue("main"));
    }
  }
};

// The process id is zero-padded to at least five digits: 42 gives "00042", while 1234567 keeps all
// seven. EXPECT_EQ on the char pointers checks that the globals hold the very same buffers, not
// copies.
TEST(SharedDataNames, FormattedWithTheMainProcessIdAndRecorded) {
  orvoPhpAgentFormatSharedNames(42);
  EXPECT_STREQ("APMPhpSharedDataSHMSeg_00042", sharedDataSegName);
  EXPECT_STREQ("APMPhpMessageQueue_00042", messageQueueName);
  EXPECT_EQ(sharedDataSegName, orvo_php_agent_globals.sharedDataSegmentName);
  EXPECT_EQ(messageQueueName, orvo_php_agent_globals.messageQueueIpcName);
  orvoPhpAgentFormatSharedNames(1234567);
  EXPECT_STREQ("APMPhpSharedDataSHMSeg_1234567", sharedDataSegName);
}

TEST_F(SharedDataTest, FreshSegmentIsOwnerOnlyAndMeansNoCommandConnection) {
  LogCapture log;
  // Whatever the creating process's mask allows.
  const mode_t previousMask = umask(0);
  startMain(true);
  umask(previousMask);

  EXPECT_EQ(kFresh, readRecord());
  EXPECT_EQ(0, getCommandConnPaused("main"));
  EXPECT_EQ(-1, getCommandConnFd("main"));
  EXPECT_EQ(0, getConnectionCount());
  EXPECT_TRUE(orvo_php_agent_globals.sharedData->isSharedMemoryManager());

  // Workers use the mapping they inherit; nobody else gets in.
  for (const char *name : {sharedDataSegName, messageQueueName}) {
    struct stat st;
    // On Linux, POSIX shared memory objects appear as files under /dev/shm, so stat reports their
    // mode and owner.
    ASSERT_EQ(0, stat((std::string("/dev/shm/") + name).c_str(), &st)) << name;
    EXPECT_EQ(0600u, st.st_mode & 07777u) << name;
    EXPECT_EQ(geteuid(), st.st_uid) << name;
  }

  // Both views give 1 for the fresh record's fd of -1. refreshSharedData itself returns 0 when it
  // can read the segment.
  EXPECT_EQ(1, workerRefresh());
  orvo_php_agent_globals.commandConnStatus = -7;
  EXPECT_EQ(0, refreshSharedData());
  EXPECT_EQ(1, orvo_php_agent_globals.commandConnStatus);

  const std::string name = sharedDataSegName;
  EXPECT_EQ(
      1, log.count("main", "in SharedData::initSharedDataSharedMemory() main"));
  EXPECT_EQ(1, log.count("main", "Creating SharedData::initSharedMemory()"));
  EXPECT_EQ(1,
            log.count("main", "in SharedData::deleteSharedMemory() " + name));
  EXPECT_EQ(1,
            log.count("main",
                      "in SharedData::deleteSharedMemory() sapi_module.name:  "
                      "orvoPhpAgentisCFInstance: 0"));
  EXPECT_EQ(
      1, log.count("main", "in shared_memory_object::remove() after " + name));
  // Nothing was left over to remove.
  EXPECT_EQ(
      1, log.count("main", "Failure to remove shared memory segment: " + name));
  EXPECT_EQ(1, log.count("main", "Creating SharedData IPC " + name));
  EXPECT_EQ(1,
            log.count("main", std::string("Failure to remove message queue ") +
                                  messageQueueName + "."));
  EXPECT_EQ(1, log.count("main", std::string("Creating MessageQueue IPC ") +
                                     messageQueueName));
}

// The status a refresh gives follows from fd and paused. An fd of -1 gives 1 whatever paused says.
// Any other fd gives 2 when paused and 0 when live.
TEST_F(SharedDataTest, WorkerRefreshFollowsTheSocketAndThePausedFlag) {
  startMain();
  struct Case {
    int fd, paused, status;
  };
  const Case cases[] = {
      {7, 1, 2},   // connected, paused by the collector
      {7, 0, 0},   // connected and live
      {-1, 0, 1},  // closed again
      {-1, 1, 1},  // a paused flag without a connection changes nothing
      {0, 0, 0},   // 0 is a socket like any other
  };
  for (const Case &c : cases) {
    // Each setter must report 0, and the getters read back before the worker refreshes. A failure
    // therefore shows whether the store or the worker's view went wrong.
    ASSERT_EQ(0, setCommandConnFd("cmd ", c.fd));
    ASSERT_EQ(0, setCommandConnPaused("cmd ", c.paused));
    EXPECT_EQ(c.fd, getCommandConnFd("cmd "));
    EXPECT_EQ(c.paused, getCommandConnPaused("cmd "));
    EXPECT_EQ(c.status, workerRefresh())
        << "fd " << c.fd << " paused " << c.paused;
  }
}

// A process keeps its view of the segment between requests; it must still
// see every change, a segment replaced under the same name, and one that
// is gone. A forked worker starts from its parent's view.
TEST_F(SharedDataTest, RepeatedRefreshFollowsChangesReplacementAndRemoval) {
  startMain();
  auto refresh = [] {
    orvo_php_agent_globals.commandConnStatus = -7;
    refreshSharedData();
    return orvo_php_agent_globals.commandConnStatus;
  };
  EXPECT_EQ(1, refresh());
  setCommandConnFd("cmd ", 7);
  EXPECT_EQ(0, refresh());
  EXPECT_EQ(0, workerRefresh());
  setCommandConnPaused("cmd ", 1);
  EXPECT_EQ(2, refresh());
  EXPECT_EQ(2, workerRefresh());

  // The process keeps its view between refreshes, yet it must follow the new segment: its fd is -1
  // again, so the status goes back to 1.
  ASSERT_EQ(0, initSharedDataSharedMemory("main"));  // a fresh segment, same name
  EXPECT_EQ(1, refresh());
  EXPECT_EQ(1, workerRefresh());
  setCommandConnFd("cmd ", 9);
  EXPECT_EQ(0, refresh());

  // Once the segment is removed, the refresh reports on stderr and falls back to 1, as with no
  // connection. Re-creating the segment makes later changes visible again.
  testing::internal::CaptureStderr();
  orvo_php_agent_globals.sharedData->deleteSharedMemory();
  EXPECT_EQ(1, refresh());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("error opening shared memory"));
  ASSERT_EQ(0, initSharedDataSharedMemory("main"));
  setCommandConnFd("cmd ", 3);
  EXPECT_EQ(0, refresh());
}

TEST_F(SharedDataTest, SecondInitReplacesTheSegmentAndResetsEveryField) {
  startMain();
  setCommandConnFd("cmd ", 7);
  setCommandConnPaused("cmd ", 1);
  incrementConnectionCount();
  incrementConnectionCount();
  orvo_php_agent_globals.sharedData->updateStatus("test", 2);
  ASSERT_EQ((Fields{1, 7, 3, 2}), readRecord());

  // Re-creating under the same name resets all four fields. The count is not clamped at zero: one
  // decrement then reads -1.
  ASSERT_EQ(0, initSharedDataSharedMemory("main"));
  EXPECT_EQ(kFresh, readRecord());
  decrementConnectionCount();
  EXPECT_EQ(-1, getConnectionCount());
}

TEST_F(SharedDataTest, OnlyTheManagerRemovesSegmentAndQueue) {
  startMain(true);
  // A worker inherited the object; its copy must not take the family's
  // objects away.
  EXPECT_EQ(0, inWorker([] {
              // The worker's copy, not the manager, frees only itself and leaves both names in
              // place. The manager's later delete removes both.
              setSharedDataManager("child", 0);
              deleteSharedData("child");
              return orvo_php_agent_globals.sharedData == nullptr ? 0 : 1;
            }));
  EXPECT_TRUE(segmentExists());
  EXPECT_TRUE(queueExists());

  deleteSharedData("main");
  EXPECT_EQ(nullptr, orvo_php_agent_globals.sharedData);
  EXPECT_FALSE(segmentExists());
  EXPECT_FALSE(queueExists());
}

TEST_F(SharedDataTest,
       FirstForkedProcessClaimsTheCandidateRoleAndGetStatusSeesItAtOnce) {
  startMain(true);
  // Packs two results into one number: 10 when the claim succeeded, plus forkThreadOwner. So 11
  // means claimed and marked as owner, and 0 means neither.
  const auto claim = [] {
    const bool claimed = initializeThreadForFCGI();
    return (claimed ? 10 : 0) + orvo_php_agent_globals.forkThreadOwner;
  };
  EXPECT_EQ(11, inWorker(claim));
  EXPECT_EQ(1, readRecord().status);
  EXPECT_EQ(0, inWorker(claim));  // the role is taken
  EXPECT_EQ(1, readRecord().status);

  // Once a candidate is recorded, getStatus answers at once, unlike the roughly fifteen-second
  // wait the next test shows.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(1, getStatus("main"));
  EXPECT_LT(secondsSince(start), 1.0);
}

TEST_F(SharedDataTest,
       GetStatusGivesUpAfterAboutFifteenSecondsWhenNobodyClaims) {
  startMain(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, getStatus("main"));
  const double took = secondsSince(start);
  // The bounds are loose so that a slow machine still passes.
  EXPECT_GE(took, 14.0);
  EXPECT_LT(took, 25.0);
}

TEST_F(SharedDataTest, ReceiveFromAnEmptyQueueGivesUpAfterAboutThirtySeconds) {
  startMain(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiveMessageIPC("forkCallbackThread"));
  const double took = secondsSince(start);
  EXPECT_GE(took, 29.0);
  EXPECT_LT(took, 45.0);
  // A receive that timed out leaves the status at -1 and does not make the caller the main
  // process.
  EXPECT_EQ((Fields{0, -1, 0, -1}), readRecord());
  EXPECT_EQ(getpid(), orvo_php_agent_globals.mainPid);
}

TEST_F(SharedDataTest, HandOverMessageMakesTheReceiverTheMainProcess) {
  startMain(true);
  // The count goes from the fresh 0 to 1. The shutdown's decrement brings it back to 0 before the
  // message is sent.
  incrementConnectionCount();  // end of module start
  ASSERT_EQ(0, inWorker([] { return initializeThreadForFCGI() ? 0 : 1; }));

  // Shutdown of the old main process.
  decrementConnectionCount();
  ASSERT_EQ(1, getStatus("main"));
  ASSERT_TRUE(sendMessageIPC("main"));

  // A worker forked after the send takes the message. It must become the main process, with its
  // own pid and session id.
  EXPECT_EQ(0, inWorker([] {
              const pid_t oldMain = orvo_php_agent_globals.mainPid;
              if (!receiveMessageIPC("forkCallbackThread")) return 1;
              if (orvo_php_agent_globals.mainPid == oldMain) return 2;
              if (orvo_php_agent_globals.mainPid != getpid()) return 3;
              if (orvo_php_agent_globals.mainSid != getsid(0)) return 4;
              if (!isParentProcess()) return 5;
              return 0;
            }));
  // Count 1 and status 2 after the take-over. With the count at 1, the old main process's wait
  // below returns within a second instead of its five.
  EXPECT_EQ((Fields{0, -1, 1, 2}), readRecord());

  const auto start = std::chrono::steady_clock::now();
  waitForChildProcessSync("main");
  EXPECT_LT(secondsSince(start), 1.0);
}

TEST_F(SharedDataTest, WaitForChildProcessSyncGivesUpAfterFiveSeconds) {
  startMain();
  const auto start = std::chrono::steady_clock::now();
  waitForChildProcessSync("main");
  const double took = secondsSince(start);
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 10.0);
}

// Each round re-creates the segment and the queue, so each value meets a fresh record and mailbox.
// Any value but the hand-over message is refused at once and records status -1, as a timeout does.
TEST_F(SharedDataTest, ReceiveRefusesAnyOtherMessage) {
  startMain(true);
  for (int32_t value : {2, -1, 0x100, 0x7fffffff}) {
    ASSERT_EQ(0, initSharedDataSharedMemory("main"));
    ASSERT_EQ(0, initSharedMessageQueue("main"));
    putInMailbox(value);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(receiveMessageIPC("forkCallbackThread")) << value;
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ((Fields{0, -1, 0, -1}), readRecord()) << value;
    EXPECT_EQ(getpid(), orvo_php_agent_globals.mainPid);
  }
}

// The worker takes the segment's mutex and exits without unlocking it, so the lock stays held for
// the rest of the test. The locked operations must each give up within their bound: the increment
// changes nothing, the count and status read their failure values, and no claim succeeds.
TEST_F(SharedDataTest, LockLeftByAKilledProcessHangsNothing) {
  startMain(true);
  setCommandConnFd("cmd ", 7);
  // A worker dies in the middle of a claim, holding the lock.
  ASSERT_EQ(
      0, inWorker([] {
        bip::managed_shared_memory shm(bip::open_only, sharedDataSegName);
        shm.find<bip::interprocess_sharable_mutex>(kSharedDataShmMutexName)
            .first->lock();
        return 0;
      }));

  const auto start = std::chrono::steady_clock::now();
  incrementConnectionCount();
  EXPECT_EQ(-1, getConnectionCount());
  EXPECT_EQ(0, getStatus("main"));
  EXPECT_EQ(0, inWorker([] { return initializeThreadForFCGI() ? 1 : 0; }));
  EXPECT_LT(secondsSince(start), 20.0);
  // What is read without the lock still works.
  EXPECT_EQ(0, workerRefresh());
  EXPECT_EQ((Fields{0, 7, 0, 0}), readRecord());
}

TEST_F(SharedDataTest, MissingSegmentTurnsTracingOffAndIsReported) {
  LogCapture log;
  // Only the object exists, so each call below fails with its fallback. Setters and the fd give
  // -1, paused and status give 0, and the claim, send and receive give false. Each failure is
  // reported to the log, to stderr, or to both.
  initSharedData("main");  // the object, but no segment
  const std::string name = sharedDataSegName;

  testing::internal::CaptureStderr();
  orvo_php_agent_globals.commandConnStatus = 0;
  EXPECT_EQ(-1, refreshSharedData());
  EXPECT_EQ(1, orvo_php_agent_globals.commandConnStatus);
  EXPECT_EQ(-1, setCommandConnFd("cmd ", 7));
  EXPECT_EQ(-1, setCommandConnPaused("cmd ", 1));
  EXPECT_EQ(0, getCommandConnPaused("cmd "));
  EXPECT_EQ(-1, getCommandConnFd("cmd "));
  EXPECT_EQ(0, getStatus("main"));
  EXPECT_FALSE(initializeThreadForFCGI());
  EXPECT_FALSE(sendMessageIPC("main"));
  EXPECT_FALSE(receiveMessageIPC("forkCallbackThread"));
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string diag = ". diag info: ";
  EXPECT_EQ(1, log.countContaining("--- Unable to open shared memory segment " +
                                   name + diag));
  EXPECT_NE(std::string::npos, err.find("error opening shared memory: "));
  EXPECT_EQ(
      1, log.countContaining(
             "cmd  Unable to set Command Connection fd in shared data segment" +
             diag));
  EXPECT_NE(
      std::string::npos,
      err.find("Unable to set Command Connection fd in shared data segment: "));
  EXPECT_EQ(
      1, log.countContaining(
             "cmd  Unable to set Paused status in shared data segment" + diag));
  EXPECT_NE(std::string::npos,
            err.find("Unable to set Paused status in shared data segment: "));
  EXPECT_TRUE(
      logged(log, "<error>", "cmd ",
             "Unable to retrieve Paused status in shared data segment"));
  EXPECT_TRUE(logged(
      log, "<error>", "cmd ",
      "Unable to retrieve Command Connection fd in shared data segment"));
  EXPECT_EQ(1, log.countContaining(
                   "main Shared Data shm exception while reading" + diag));
  EXPECT_NE(std::string::npos,
            err.find("Shared Data shm exception while reading: "));
  EXPECT_EQ(
      1,
      log.countContaining(
          "main Unable to send a message through message queue. diag info: "));
  EXPECT_NE(
      std::string::npos,
      err.find("Unable to receive a message from message queue. diag info:"));

  // The fatal lines are fatal.
  int fatal = 0;
  // Counts fatal lines across the whole log, not per message, so exactly three of the failures
  // above are fatal.
  for (const std::string &line : log.lines())
    if (line.find(" <fatal> ") != std::string::npos) ++fatal;
  EXPECT_EQ(3, fatal);
}

TEST_F(SharedDataTest, ObjectsThatCannotBeCreatedAreReported) {
  LogCapture log;
  initSharedData("main");
  // Names with slashes cannot be made as shared objects, so both creations fail and report.
  setSharedDataMemorySegmentName("no/such/dir");
  setSharedMessageQueueName("no/such/dir");
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, initSharedDataSharedMemory("main"));
  EXPECT_EQ(-1, initSharedMessageQueue("main"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, log.countContaining(
                   "main Error constructing shared data segment. diag info: "));
  EXPECT_NE(std::string::npos,
            err.find("Error constructing shared data segment: "));
  EXPECT_TRUE(logged(log, "<error>", "main", "Message Queue error"));
  // Restores the pid-based names so that TearDown removes the right objects.
  orvoPhpAgentFormatSharedNames(getpid());  // for the fixture's clean-up
}

TEST_F(SharedDataTest, WithoutTheObjectEveryFunctionSaysSoAndFailsSafely) {
  LogCapture log;
  ASSERT_EQ(nullptr, orvo_php_agent_globals.sharedData);
  orvo_php_agent_globals.commandConnStatus = 0;

  // No object exists at all: each call must return its failure value without touching shared
  // memory.
  EXPECT_EQ(-1, initSharedDataSharedMemory("main"));
  EXPECT_EQ(-1, initSharedMessageQueue("main"));
  deleteSharedData("main");
  setSharedDataManager("child", 0);
  EXPECT_EQ(-1, refreshSharedData());
  EXPECT_EQ(1, orvo_php_agent_globals.commandConnStatus);
  EXPECT_EQ(0, getCommandConnPaused("cmd "));
  EXPECT_EQ(-1, setCommandConnPaused("cmd ", 1));
  EXPECT_EQ(-1, getCommandConnFd("cmd "));
  EXPECT_EQ(-1, setCommandConnFd("cmd ", 7));
  incrementConnectionCount();
  decrementConnectionCount();
  EXPECT_EQ(-1, getConnectionCount());
  EXPECT_FALSE(initializeThreadForFCGI());
  EXPECT_FALSE(sendMessageIPC("main"));
  EXPECT_FALSE(receiveMessageIPC("forkCallbackThread"));
  destroyMessageQueueIPC("main");

  struct Line {
    const char *tag, *label, *message;
  };
  // The table follows the calls above in order. refreshSharedData takes no label, so its line
  // carries "--".
  const Line lines[] = {
      {"<error>", "main",
       "Creation of Shared Data Shared memory ignored, Shared Data has not "
       "been initialized"},
      {"<error>", "main",
       "Create of Message Queue ignored, Message Queue has not been "
       "initialized"},
      {"<warn.>", "main",
       "Deletion of Shared Data ignored, Shared Data has not been initialized"},
      {"<warn.>", "child", "cannot set manager flag - shared data not found."},
      {"<warn.>", "--", "cannot refresh shared data."},
      {"<error>", "cmd ",
       "Unable to get Paused status, Shared Data has not been initialized"},
      {"<error>", "cmd ",
       "Unable to set Paused status, Shared Data has not been initialized"},
      {"<error>", "cmd ",
       "Unable to get Command Connection fd, Shared Data has not been "
       "initialized"},
      {"<error>", "cmd ",
       "Unable to set Command Connection fd, Shared Data has not been "
       "initialized"},
  };
  // Each expected line must be present. The size comparison below then proves that nothing else
  // was logged.
  for (const Line &l : lines)
    EXPECT_TRUE(logged(log, l.tag, l.label, l.message)) << l.message;
  // The count, the claim, the message and the queue's removal are silent.
  EXPECT_EQ(sizeof(lines) / sizeof(lines[0]), log.lines().size());
}

}  // namespace

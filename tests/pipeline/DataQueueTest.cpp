#include "pipeline/DataQueue.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/LogCapture.h"
#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueueWrapper.h"
#include "pipeline/NameTable.h"
#include "pipeline/SpinLock.h"
#include "support/Timestamp.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const char kFullLine[] = "Queue currently full.  total %lu messages dropped";

std::string fullLine(unsigned long n) {
  char text[128];
  snprintf(text, sizeof(text), kFullLine, n);
  return text;
}

DataQueueItem *record(unsigned long long seq) {
  return new DataQueueItem(DATA_OP_CALL, "f", 0, seq, nullptr, nullptr,
                           nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                           nullptr);
}

// The process's queue, made and removed the way module start and shutdown
// do, with the given settings.
class ProcessQueue : public ::testing::Test {
 protected:
  void useQueue(unsigned long initial, unsigned long increment,
                unsigned long maximum) {
    g.dataQueueInitialCapacity = initial;
    g.dataQueueCapacityIncrement = increment;
    g.dataQueueMaximumCapacity = maximum;
    g.dataQueue = newDataQueue();
    ASSERT_NE(g.dataQueue, nullptr);
  }
  void TearDown() override {
    deleteDataQueue(g.dataQueue);
    g.dataQueue = nullptr;
  }
};

TEST_F(ProcessQueue, GrowsInSevenStepsThenDropsWithBackedOffLine) {
  orvo_test::LogCapture log(LOG_LEVEL_ERROR);
  useQueue(100000, 100000, 700001);
  DataQueue *q = g.dataQueue;

  // Event numbers at which the capacity changed, and the new capacity.
  std::vector<std::pair<unsigned long, unsigned long>> steps;
  unsigned long capacity = q->capacity();
  EXPECT_EQ(capacity, 100000u);
  for (unsigned long n = 1; n <= 700001; ++n) {
    orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", n);
    if (q->capacity() != capacity) {
      capacity = q->capacity();
      steps.emplace_back(n, capacity);
    }
  }
  const std::vector<std::pair<unsigned long, unsigned long>> expected = {
      {100001, 200000}, {200001, 300000}, {300001, 400000}, {400001, 500000},
      {500001, 600000}, {600001, 700000}, {700001, 700001}};
  EXPECT_EQ(steps, expected);
  EXPECT_TRUE(q->full());
  EXPECT_EQ(getDroppedCount(q), 0u);
  EXPECT_EQ(log.countContaining("Queue currently full"), 0);

  orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", 700002);
  EXPECT_EQ(getDroppedCount(q), 1u);
  EXPECT_EQ(q->capacity(), 700001u);
  EXPECT_EQ(log.count("data", fullLine(1)), 1);

  // The line thins out: 1..9, then every 10th up to 90, then every 100th.
  for (unsigned long n = 2; n <= 101; ++n)
    orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", 700001 + n);
  EXPECT_EQ(getDroppedCount(q), 101u);
  for (unsigned long n : {2ul, 9ul, 10ul, 20ul, 90ul, 100ul})
    EXPECT_EQ(log.count("data", fullLine(n)), 1) << n;
  for (unsigned long n : {11ul, 15ul, 99ul, 101ul})
    EXPECT_EQ(log.count("data", fullLine(n)), 0) << n;
  EXPECT_EQ(log.countContaining("Queue currently full"), 9 + 9 + 1);

  // Nothing of what was accepted was lost or reordered.
  for (unsigned long n = 1; n <= 700001; ++n) {
    std::unique_ptr<DataQueueItem> item(q->dequeue());
    ASSERT_NE(item, nullptr) << n;
    ASSERT_EQ(item->getSeq(), n);
  }
  EXPECT_EQ(q->dequeue(), nullptr);
  EXPECT_EQ(isDataQueueEmpty(q), 1);
}

TEST_F(ProcessQueue, SizesThatNeverGrow) {
  struct Case {
    const char *what;
    unsigned long initial, increment, maximum;
    bool fullFromStart;
  } cases[] = {
      {"initial above the maximum", 5, 10, 3, true},
      {"increment of 0", 5, 0, 10, false},
  };
  for (const Case &c : cases) {
    useQueue(c.initial, c.increment, c.maximum);
    DataQueue *q = g.dataQueue;
    EXPECT_EQ(q->full(), c.fullFromStart) << c.what;
    for (unsigned long n = 1; n <= c.initial + 3; ++n)
      orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", n);
    EXPECT_EQ(q->capacity(), c.initial) << c.what;
    EXPECT_EQ(getDroppedCount(q), 3u) << c.what;
    TearDown();
  }
}

TEST_F(ProcessQueue, ClearDestroysRecordsAndKeepsTheDroppedCount) {
  useQueue(2, 0, 2);
  for (unsigned long n = 1; n <= 5; ++n)
    orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", n);
  EXPECT_EQ(getDroppedCount(g.dataQueue), 3u);
  EXPECT_EQ(isDataQueueEmpty(g.dataQueue), 0);
  clearDataQueue(g.dataQueue);
  EXPECT_EQ(isDataQueueEmpty(g.dataQueue), 1);
  EXPECT_EQ(getDroppedCount(g.dataQueue), 3u);
  // The cleared nodes are free again.
  orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", 6);
  orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", 7);
  EXPECT_EQ(getDroppedCount(g.dataQueue), 3u);
  // Records still queued go with the queue (the sanitizer build checks it).
}

// Every event offered ends as exactly one of sent, dropped or cleared; the
// settling at shutdown takes what is still queued and what the consumer
// had taken but neither sent nor dropped (a batch it was cancelled with).
TEST_F(ProcessQueue, AccountingAddsUpAndShutdownSettlesTheRest) {
  orvo_test::LogCapture log(LOG_LEVEL_INFO);
  useQueue(4, 0, 4);
  DataQueue *q = g.dataQueue;
  for (unsigned long n = 1; n <= 6; ++n)  // 2 refused: full
    orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", n);
  delete q->dequeue();  // sent
  q->countSent(1);
  delete q->dequeue();  // in a batch that never finished
  clearDataQueue(q);    // 2 cleared
  for (unsigned long n = 7; n <= 9; ++n)
    orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", n);
  delete q->dequeue();  // in a batch whose send gave up
  q->countTakenAndDropped(1);

  settleAndLogDataQueueAccounting(q);  // 2 still queued, 1 in hand
  const DataQueue::Accounting a = q->accounting();
  EXPECT_EQ(a.produced, 9u);
  EXPECT_EQ(a.sent, 1u);
  EXPECT_EQ(a.cleared, 2u);
  EXPECT_EQ(a.dropped, 2u + 1u + 3u);
  EXPECT_EQ(a.produced, a.sent + a.dropped + a.cleared);
  EXPECT_EQ(log.count("data", "event accounting: produced 9 sent 1 dropped 6 cleared 2"), 1);
}

// Clearing while the collector does not steer takes only what was pushed
// before the consumer's mark: a request that turned the status live just
// after the consumer read it keeps its events.
TEST(DataQueue, ClearingStopsAtTheMark) {
  DataQueue q(16, 0, 16);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.enqueue_bounded(record(i)));
  const uint64_t mark = q.queuedMark();
  for (int i = 3; i < 5; ++i) ASSERT_TRUE(q.enqueue_bounded(record(i)));
  EXPECT_EQ(q.clearQueuedBefore(mark), 3u);
  DataQueueItem *next = q.dequeue();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->getSeq(), 3u);
  delete next;
  // A mark that is all behind: nothing more to clear.
  EXPECT_EQ(q.clearQueuedBefore(mark), 0u);
  EXPECT_EQ(q.clearQueuedBefore(q.queuedMark()), 1u);
  EXPECT_EQ(q.accounting().cleared, 4u);
  EXPECT_TRUE(q.empty());
}

TEST(DataQueueWrapper, NullQueue) {
  orvo_test::LogCapture log;
  EXPECT_EQ(isDataQueueEmpty(nullptr), 1);
  EXPECT_EQ(getDroppedCount(nullptr), 0u);
  deleteDataQueue(nullptr);
  clearDataQueue(nullptr);

  // No queue in the process: the record is destroyed, nothing is counted.
  g.dataQueue = nullptr;
  orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "f", 1);
  std::unique_ptr<DataQueueItem> item(record(2));
  EXPECT_FALSE(addToDataQueue(nullptr, item.get()));
  EXPECT_EQ(log.count("writer",
                      "data queue pointer in DataQueueWrapper is not set."),
            2);
}

TEST_F(ProcessQueue, EntryPointsPassEveryArgumentOn) {
  useQueue(16, 16, 64);
  g.timestampClock = createTimestampThread();
  ASSERT_NE(g.timestampClock, nullptr);
  char appId[] = "app-id", index[] = "2", name[] = "shop";
  g.cfAppId = appId;
  g.cfInstanceIndex = index;
  g.cfAppName = name;
  // Stamped by the process clock: read it around the calls rather than the
  // wall clock, whose distance to the clock thread depends on the load.
  const unsigned long before = g.timestampClock->currentTimeMillis();

  _OrvoPhpParams sql{};
  sql.kind = ORVO_PARAMS_SQL_BACKEND;
  sql.port = "SELECT 1";
  sql.statementId = 12;
  orvoPhpAgentQueueMessageWithParamsForDataConn(DATA_OP_CALL, "query", &sql,
                                                77);
  orvoPhpAgentQueueMessageWithExceptionForDataConn(
      DATA_OP_RETURN, "query", 77, "E", "m", "fn", "file.php", 9, &sql);
  orvoPhpAgentQueueMessageForDataConn(DATA_OP_RETURN, "plain", 78);
  orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, nullptr, 79);  // ignored
  g.cfAppId = nullptr;  // the identity goes with the application id
  orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "outside", 80);

  const unsigned long after = g.timestampClock->currentTimeMillis();
  std::vector<std::unique_ptr<DataQueueItem>> items;
  while (DataQueueItem *i = g.dataQueue->dequeue()) items.emplace_back(i);
  ASSERT_EQ(items.size(), 4u);

  EXPECT_EQ(items[0]->getOp(), DATA_OP_CALL);
  EXPECT_EQ(items[0]->getFuncNameStr(), "query");
  EXPECT_EQ(items[0]->getSeq(), 77u);
  EXPECT_STREQ(items[0]->getSqlQuery(), "SELECT 1");
  EXPECT_EQ(items[0]->getStatementId(), 12u);
  EXPECT_EQ(items[0]->getExceptionClass(), "");

  EXPECT_EQ(items[1]->getOp(), DATA_OP_RETURN);
  EXPECT_EQ(items[1]->getSeq(), 77u);
  EXPECT_EQ(items[1]->getExceptionClass(), "E");
  EXPECT_EQ(items[1]->getExceptionMsg(), "m");
  EXPECT_EQ(items[1]->getExceptionFn(), "fn");
  EXPECT_EQ(items[1]->getExceptionFile(), "file.php");
  EXPECT_EQ(items[1]->getExceptionLine(), 9);
  EXPECT_TRUE(items[1]->isBackend());

  EXPECT_EQ(items[2]->getFuncNameStr(), "plain");
  EXPECT_EQ(items[2]->getParams(), nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(items[i]->getCFAppID(), "app-id");
    EXPECT_STREQ(items[i]->getCFInstIdx(), "2");
    EXPECT_STREQ(items[i]->getCFAppName(), "shop");
    EXPECT_GE(items[i]->getTimestamp(), before);
    EXPECT_LE(items[i]->getTimestamp(), after);
  }
  EXPECT_EQ(items[3]->getSeq(), 80u);
  EXPECT_EQ(items[3]->getCFAppID(), nullptr);
  EXPECT_EQ(items[3]->getCFAppName(), nullptr);

  deleteTimestampThread(g.timestampClock);
  g.timestampClock = nullptr;
  g.cfInstanceIndex = g.cfAppName = nullptr;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

size_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Only the soft limit, so that the test can lift it again.
void limitAddressSpace(size_t bytes) {
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_AS, &limit);
}

// Runs the named test of this binary again in a process of its own, started
// afresh with ORVO_FRESH_PROCESS set; returns its exit status. What a test
// checks about memory must not depend on what earlier tests of the same
// process left in the allocator's free lists.
int runInFreshProcess(const char *testName) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("ORVO_FRESH_PROCESS", "1", 1);
    const std::string filter = std::string("--gtest_filter=") + testName;
    execl("/proc/self/exe", "test_pipeline", filter.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Growth takes memory a block of chunks at a time, when the writer reaches
// the end of the chunks it has. When none can be had the event is dropped,
// counted and logged; the queue stays consistent and takes events again
// once memory is back. The events are the light ones (an interned name in
// a slot): nothing but the queue's growth asks for memory.
TEST_F(ProcessQueue, GrowthWithoutMemoryKeepsTheQueueConsistent) {
  if (kSanitized)
    GTEST_SKIP() << "sanitizer allocators do not run under an address-space "
                    "limit";
  if (getenv("ORVO_FRESH_PROCESS") == nullptr) {
    EXPECT_EQ(runInFreshProcess(
                  "ProcessQueue.GrowthWithoutMemoryKeepsTheQueueConsistent"),
              0);
    return;
  }
  // Here in a fresh process. Every block is mapped on its own, so the
  // address-space limit decides whether it can be had.
  mallopt(M_MMAP_THRESHOLD, 16 * 1024);
  auto require = [](bool ok, int code) {
    if (!ok) _exit(code);
  };
  DataQueue *q = newCustomDataQueue(1, 1000000, 2000000);
  g.dataQueue = q;
  unsigned long n = 0;
  const char *f = orvoPhpAgentInternName("f", 1);
  require(f != nullptr, 7);
  auto push = [&n, f] { orvoPhpAgentQueueNamedEvent(DATA_OP_CALL, f, 1, ++n); };
  push();

  // No room for another chunk: the chunks reserved at the start fill up,
  // then one event is dropped.
  limitAddressSpace(addressSpaceInUse());
  while (getDroppedCount(q) == 0 && n < 10 * DataQueue::kChunkEvents)
    push();
  limitAddressSpace(RLIM_INFINITY);
  require(getDroppedCount(q) == 1, 2);
  const unsigned long lost = n;
  require(lost > DataQueue::kChunkEvents, 3);
  // Memory is back: the queue grows again.
  for (int i = 0; i < 3 * static_cast<int>(DataQueue::kChunkEvents); ++i) push();
  require(getDroppedCount(q) == 1, 4);

  unsigned long expect = 0;
  QueuedEvent e;
  while (q->dequeue(e)) {
    if (++expect == lost) ++expect;
    require(e.seq == expect && e.name() == "f", 5);
  }
  require(expect == n, 6);
  deleteDataQueue(q);
  g.dataQueue = nullptr;
  fflush(nullptr);
  _exit(0);
}

sigjmp_buf timeoutJump;
void leaveByLongJump(int) { siglongjmp(timeoutJump, 1); }

// The engine's time-out raises its fatal error from a signal handler and
// leaves the interpreter's thread by a long jump, wherever the thread is.
// Here an alarm jumps out of pushes that keep growing the queue, again and
// again at different moments. After each jump (and the request start that
// follows one) pushes get through again and the queue holds exactly the
// events whose push completed, in order: an abandoned push left nothing
// half-written behind.
TEST(DataQueue, ALongJumpOutOfAPushLeavesTheQueueConsistent) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers a signal's handler to its next intercepted call.
  GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
#endif
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = leaveByLongJump;
    sigaction(SIGALRM, &action, nullptr);
    static const char kName[] = "f";
    int failures = 0;
    for (int round = 0; round < 150; ++round) {
      DataQueue *q = new DataQueue(1, 1 << 10, 1 << 22);
      // Completed pushes only: a push interrupted by the jump may or may
      // not have got in, and is told apart by its sequence number below.
      static volatile uint64_t next;
      next = 1;
      if (sigsetjmp(timeoutJump, 1) == 0) {
        struct itimerval alarmIn;
        memset(&alarmIn, 0, sizeof(alarmIn));
        alarmIn.it_value.tv_usec = 40 + (round * 53) % 1500;
        setitimer(ITIMER_REAL, &alarmIn, nullptr);
        for (;;) {
          if (q->offer(QueuedEvent::named(next, 0, kName, DATA_OP_CALL, 1, false))) next = next + 1;
        }
      }
      q->writerRecovered();
      const uint64_t resumeAt = next + 1;
      for (uint64_t s = resumeAt; s < resumeAt + 3000; ++s)
        if (!q->offer(QueuedEvent::named(s, 0, kName, DATA_OP_CALL, 1, false))) ++failures;
      uint64_t expect = 1;
      QueuedEvent e;
      while (q->dequeue(e)) {
        // The interrupted push's event (number `next`) may be there or not.
        if (expect == next && e.seq != next) expect = resumeAt;
        if (e.seq != expect) ++failures;
        ++expect;
      }
      if (expect != resumeAt + 3000) ++failures;
      delete q;
    }
    _exit(failures == 0 ? 0 : 2);
  }
  int status = 0;
  const bool ended = orvo_test::waitFor(
      [&] { return waitpid(pid, &status, WNOHANG) == pid; },
      std::chrono::seconds(60));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "a push hung after a long jump";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A push made while another is under way on the same thread (from a signal
// handler) is refused rather than written over the first: a timer's handler
// pushes a second stream of events into the pushes of the main stream, and
// both streams come out whole and in order, save the handler's refusals.
TEST(DataQueue, APushInsideAnotherIsRefusedNotInterleaved) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
#endif
  static DataQueue *q;
  static volatile uint64_t handlerNext, handlerRefused;
  q = new DataQueue(1 << 20, 1 << 20, 1 << 23);
  handlerNext = 1;
  handlerRefused = 0;
  const uint64_t kHandlerBit = uint64_t(1) << 62;
  struct sigaction action, previous;
  memset(&action, 0, sizeof(action));
  action.sa_handler = [](int) {
    const uint64_t n = handlerNext;
    if (q->offer(QueuedEvent::named((uint64_t(1) << 62) | n, 0, "h", DATA_OP_CALL, 1, false)))
      handlerNext = n + 1;
    else
      handlerRefused = handlerRefused + 1;
  };
  sigaction(SIGALRM, &action, &previous);
  struct itimerval every;
  memset(&every, 0, sizeof(every));
  every.it_value.tv_usec = 20;
  every.it_interval.tv_usec = 20;
  setitimer(ITIMER_REAL, &every, nullptr);
  const uint64_t kMain = 3000000;
  uint64_t mainRefused = 0;
  for (uint64_t n = 1; n <= kMain; ++n)
    if (!q->offer(QueuedEvent::named(n, 0, "m", DATA_OP_CALL, 1, false))) ++mainRefused;
  struct itimerval off;
  memset(&off, 0, sizeof(off));
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(mainRefused, 0u);
  uint64_t mainExpect = 1, handlerExpect = 1;
  bool ordered = true;
  QueuedEvent e;
  while (q->dequeue(e)) {
    if (e.seq & kHandlerBit) {
      ordered = ordered && (e.seq & ~kHandlerBit) == handlerExpect++ && e.name() == "h";
    } else {
      ordered = ordered && e.seq == mainExpect++ && e.name() == "m";
    }
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(mainExpect, kMain + 1);
  EXPECT_EQ(handlerExpect, handlerNext);
  // The timer fired inside pushes as well as between them.
  EXPECT_GT(handlerNext + handlerRefused, 1u);
  delete q;
}

// The reader's side of a race with a writer thread: takes events until the
// writer has stopped (`producing` false) and the queue is empty, handing
// each to `look` with its position; returns how many were taken.
template <typename Look>
uint64_t takeWhileWriting(DataQueue &q, const std::atomic<bool> &producing, Look look) {
  uint64_t taken = 0;
  for (;;) {
    const bool done = !producing.load();
    QueuedEvent e;
    if (!q.dequeue(e)) {
      if (done) return taken;
      continue;
    }
    look(e, taken++);
  }
}

// The writer races the reader and its own growth steps. The contract: an
// event is refused only when the queue cannot hold it at its maximum; the
// maximum here is the number of events, so none is refused, and every
// event arrives, in order.
TEST(DataQueue, AReaderRacingTheWriterLosesNothingUnderCapacity) {
  const unsigned long kEvents = 300000;
  DataQueue q(64, 256, kEvents);
  std::atomic<bool> producing(true);
  unsigned long refused = 0;
  std::thread writer([&] {
    for (unsigned long n = 0; n < kEvents; ++n) {
      if (n % 7 == 0) {
        DataQueueItem *item = record(n);
        if (!q.offer(item)) {
          delete item;
          ++refused;
        }
      } else if (!q.offer(QueuedEvent::named(n, n, "f", DATA_OP_RETURN, 1, false))) {
        ++refused;
      }
    }
    producing.store(false);
  });
  bool ordered = true;
  const uint64_t received = takeWhileWriting(q, producing, [&](QueuedEvent &e, uint64_t n) {
    if (e.seq != n) ordered = false;
    if (DataQueueItem *item = e.record()) {
      if (item->getSeq() != e.seq) ordered = false;
      delete item;
    } else if (e.name() != "f" || e.timestamp != e.seq) {
      ordered = false;
    }
  });
  writer.join();
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(received, kEvents);
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(q.empty());
  EXPECT_LE(q.capacity(), kEvents);
  // Chunks passed by the reader were reused: memory stayed near what the
  // largest backlog needed, not what all events would.
  EXPECT_LT(q.reservedBytes(), kEvents * sizeof(QueuedEvent));
}

// A backlog past the first small blocks grows by large blocks, each
// reserved one block ahead of the writer and mapped in by the reader while
// the writer still fills the one before. Here a backlog of three large
// blocks' worth builds up with no reader, then the reader drains it while
// the writer keeps writing into the blocks it maps in: nothing is lost or
// reordered, and the memory stays within the backlog's chunks, its last
// capacity step and the block reserved ahead.
TEST(DataQueue, ABacklogGrowsByLargeBlocksReservedAhead) {
  const uint64_t kBacklog = 3 * DataQueue::kLargeBlockChunks * DataQueue::kChunkEvents;
  const unsigned long kStep = 100000;
  DataQueue q(64, kStep, 4 * kBacklog);
  const char *f = orvoPhpAgentInternName("f", 1);
  ASSERT_NE(f, nullptr);
  uint64_t written = 0;
  for (; written < kBacklog; ++written)
    ASSERT_TRUE(q.offerNamed(written, written, f, 1, DATA_OP_CALL, true));
  const size_t chunkSlots = DataQueue::kChunkEvents;
  const size_t backlogChunks = (kBacklog + kStep + chunkSlots - 1) / chunkSlots + 2;
  EXPECT_LE(q.reservedBytes(),
            (backlogChunks + 2 * DataQueue::kLargeBlockChunks) * DataQueue::kChunkBytes);

  std::atomic<bool> producing(true);
  unsigned long refused = 0;
  std::thread writer([&] {
    for (uint64_t n = kBacklog; n < 2 * kBacklog; ++n) {
      if (!q.offerNamed(n, n, f, 1, DATA_OP_CALL, true)) ++refused;
    }
    producing.store(false);
  });
  bool ordered = true;
  const uint64_t received = takeWhileWriting(q, producing, [&](QueuedEvent &e, uint64_t n) {
    if (e.seq != n || e.timestamp != n || e.name() != "f" || e.record()) ordered = false;
  });
  writer.join();
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(received, 2 * kBacklog);
  EXPECT_TRUE(ordered);
}

// Growth steps end exactly at the maximum, and the queue then holds exactly
// that many events.
// Every event comes out of the queue as it went in: a light one written
// into its slot as differences from its chunk's first event, one that does
// not fit a slot (too far from that event, a name not in the table) as a
// copy of its own, an event with details as its record.
TEST(DataQueue, EveryEventComesOutAsItWentIn) {
  const char *name = orvoPhpAgentInternName("Cart::add", 9);
  ASSERT_NE(name, nullptr);
  const char *other = "raw text";  // not in the table
  const uint64_t t0 = 1765000000000ull, s0 = 5000000000ull;
  const uint64_t farSeq = uint64_t(1) << 39, farTime = uint64_t(1) << 24;
  struct Row {
    uint64_t seq, timestamp;
    const char *name;
    uint32_t length;
    int op;
    bool interned;
  };
  std::vector<Row> rows = {
      {s0, t0, name, 9, DATA_OP_CALL, true},  // the chunk's first event
      {s0 + 1, t0, name, 9, DATA_OP_RETURN, true},
      {s0 + farSeq - 1, t0 + farTime - 1, name, 9, DATA_OP_CALL, true},  // as far as fits
      {s0 - farSeq, t0, name, 9, DATA_OP_RETURN, true},
      {s0 + farSeq, t0, name, 9, DATA_OP_CALL, true},  // beyond: copies
      {s0 - farSeq - 1, t0, name, 9, DATA_OP_RETURN, true},
      {s0 + 2, t0 + farTime, name, 9, DATA_OP_CALL, true},
      {s0 + 3, t0 - 1, name, 9, DATA_OP_CALL, true},  // a clock set back
      {0, 0, name, 9, DATA_OP_CALL, true},
      {UINT64_MAX, UINT64_MAX, name, 9, DATA_OP_RETURN, true},
      {s0 + 4, t0 + 5, other, 8, DATA_OP_CALL, false},
      {s0 + 5, t0 + 6, name, 9, DATA_OP_ERROR, true},
  };
  // Enough more to fill chunks, each with its own first event.
  for (uint64_t i = 0; i < 3 * DataQueue::kChunkEvents; ++i)
    rows.push_back({s0 + 10 + i, t0 + 7 + i / 100, name, 9,
                    i % 2 ? DATA_OP_RETURN : DATA_OP_CALL, true});

  DataQueue q(100000, 100000, 700001);
  size_t withRecord = 5;  // a record goes in after this many rows
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    if (i == withRecord) {
      ASSERT_TRUE(q.offer(record(777)));
    }
    ASSERT_TRUE(q.offerNamed(r.seq, r.timestamp, r.name, r.length, r.op, r.interned)) << i;
  }
  QueuedEvent e;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i == withRecord) {
      ASSERT_TRUE(q.dequeue(e));
      ASSERT_NE(e.record(), nullptr);
      EXPECT_EQ(e.seq, 777u);
      delete e.record();
    }
    const Row &r = rows[i];
    ASSERT_TRUE(q.dequeue(e)) << i;
    ASSERT_EQ(e.record(), nullptr) << i;
    EXPECT_EQ(e.seq, r.seq) << i;
    EXPECT_EQ(e.timestamp, r.timestamp) << i;
    EXPECT_EQ(e.op, r.op) << i;
    EXPECT_EQ(e.payload, static_cast<const void *>(r.name)) << i;
    EXPECT_EQ(e.name(), std::string(r.name, r.length)) << i;
    EXPECT_EQ(e.interned != 0, r.interned) << i;
  }
  EXPECT_FALSE(q.dequeue(e));
}

TEST(DataQueue, GrowthStepsEndExactlyAtTheMaximum) {
  DataQueue q(1, 1000, 10500);
  for (int i = 0; i < 40; ++i) q.addCapacity();
  EXPECT_EQ(q.capacity(), 10500u);
  std::unique_ptr<DataQueueItem> item(record(1));
  unsigned long accepted = 0;
  while (accepted <= 10500 && q.enqueue_bounded(item.get())) ++accepted;
  EXPECT_EQ(accepted, 10500u);
  while (q.dequeue() != nullptr) {
  }
}

TEST(DataQueueWrapper, SizesBeyondMemoryAreRefusedOrCut) {
  orvo_test::LogCapture log(LOG_LEVEL_ERROR);
  // The pool count would wrap around to nothing; more than memory holds.
  for (unsigned long initial : {ULONG_MAX, ULONG_MAX - 1, ULONG_MAX / 2})
    EXPECT_EQ(newCustomDataQueue(initial, 1, ULONG_MAX), nullptr) << initial;
  EXPECT_EQ(log.countContaining("could not create the data queue, diag info: "
                                "std::bad_alloc"),
            3);
  // A maximum beyond memory is cut to what memory could hold; the queue
  // works as any other.
  DataQueue *q = newCustomDataQueue(2, 2, ULONG_MAX);
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(q->full());
  std::unique_ptr<DataQueueItem> item(record(1));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(addToDataQueue(q, item.get()));
  EXPECT_EQ(q->capacity(), 6u);
  while (q->dequeue() != nullptr) {
  }
  deleteDataQueue(q);
}

// A forked child holds a copy of its parent's queue, whose reader does not
// exist there. It recognises the copy: a push that would need growth is
// refused at once.
TEST(DataQueueWrapper, ACopyInheritedOverForkIsRecognisedAndNeverLocked) {
  DataQueue *q = newCustomDataQueue(1, 10, 100);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(isDataQueueInherited(q), 0);
  EXPECT_EQ(isDataQueueInherited(nullptr), 0);
  std::unique_ptr<DataQueueItem> item(record(1));
  ASSERT_TRUE(addToDataQueue(q, item.get()));
  const int status = orvo_test::runInChild([&] {
    if (isDataQueueInherited(q) != 1) _exit(2);
    if (addToDataQueue(q, item.get())) _exit(3);
    if (q->capacity() != 1) _exit(4);
    while (q->dequeue() != nullptr) {
    }
    deleteDataQueue(q);  // the child's copy; takes no lock
  });
  EXPECT_EQ(status, 0);
  // The parent's queue is its own and grows as before.
  EXPECT_TRUE(addToDataQueue(q, item.get()));
  while (q->dequeue() != nullptr) {
  }
  deleteDataQueue(q);
}

TEST(SpinLock, ExcludesOtherThreads) {
  SpinLock lock;
  unsigned long counter = 0;  // plain on purpose: the lock must order it
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock.acquire();
        ++counter;
        lock.release();
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 10000u);
  EXPECT_TRUE(lock.tryAcquire());
  EXPECT_FALSE(lock.tryAcquire());
}

}  // namespace

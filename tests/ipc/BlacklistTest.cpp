// The function blacklist and its shared-memory synchronisation: the set,
// the filter and reset commands, the segment with its overflow rule, a real
// forked worker's sync thread, and the command thread racing shutdown.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/LogCapture.h"
#include "common/TestSupport.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "ipc/BlacklistSegment.h"

namespace {

using orvo_test::LogCapture;
using orvo_test::waitFor;

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

std::vector<std::string> listed() {
  long count = -1;
  char **names = getBlacklist(&count);
  std::vector<std::string> out;
  if (names == nullptr)
    return out;
  for (long i = 0; i < count; ++i) {
    out.push_back(names[i]);
    free(names[i]);
  }
  free(names);
  return out;
}

std::string filterFor(const std::string &name) {
  return "{\"cmd\":\"flt\",\"fn\":\"" + name + "\"}";
}

// A blacklist in a main process with a segment of its own, named uniquely
// for this test process.
class BlacklistTest : public ::testing::Test {
protected:
  void SetUp() override {
    segmentName = "APMPhpBlacklistSHMSeg_test_" + std::to_string(getpid());
    setBlacklistSharedMemoryName(segmentName.c_str());
    g.blacklistOverflowCount = 0;
    initBlacklist();
  }

  void TearDown() override {
    if (g.blacklist != nullptr)
      deleteBlacklist();
    destroyBlacklistIPC();
    setBlacklistSharedMemoryName(nullptr);
  }

  bool makeSegment(size_t size = kBlacklistSegmentSize) {
    return initBlacklistIPC(size);
  }

  LogCapture log;
  std::string segmentName;
};

TEST_F(BlacklistTest, SetIsByteExactAndListsInByteOrder) {
  EXPECT_EQ(listed(), std::vector<std::string>{});
  long count = 42;
  char **empty = getBlacklist(&count);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(count, 0);
  free(empty);

  for (const char *name :
       {"b", "a", "C", "\xc3\xa9t\xc3\xa9", "Foo", "foo", "a"})
    addBlacklistedFunction(name);
  EXPECT_EQ(blacklistSize(), 6u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"C", "Foo", "a", "b", "foo",
                                                "\xc3\xa9t\xc3\xa9"}));
  EXPECT_TRUE(isBlacklisted("Foo"));
  EXPECT_FALSE(isBlacklisted("FOO"));
  EXPECT_FALSE(isBlacklisted("fo"));
  EXPECT_FALSE(isBlacklisted("self-check"));

  Blacklist &bl = *g.blacklist;
  EXPECT_TRUE(bl.addFunction("b")) << "already present";
  EXPECT_FALSE(bl.addFunction("B"));
  // A batch, as a worker copies it: only what is new counts, once.
  EXPECT_EQ(bl.addFunctions({"b", "x", "y", "x"}), 2u);
  EXPECT_EQ(blacklistSize(), 9u);
  EXPECT_TRUE(isBlacklisted("x"));
  EXPECT_TRUE(isBlacklisted("y"));
  EXPECT_EQ(bl.addFunctions({"x", "b"}), 0u);
  clearBlacklist();
  EXPECT_EQ(blacklistSize(), 0u);
  EXPECT_FALSE(isBlacklisted("a"));
}

TEST_F(BlacklistTest, WithoutAnObjectEveryFunctionIsNeutralAndSaysSo) {
  deleteBlacklist();
  EXPECT_EQ(g.blacklist, nullptr);
  EXPECT_FALSE(isBlacklisted("a"));
  EXPECT_EQ(blacklistSize(), 0u);
  long count = 7;
  EXPECT_EQ(getBlacklist(&count), nullptr);
  EXPECT_EQ(count, 7);
  addBlacklistedFunction("a");
  clearBlacklist();
  handleFilterCommand(filterFor("a").c_str());
  handleResetCommand();
  waitForBlacklistSync();
  EXPECT_GE(log.count("cmd", "blacklist ptr is not created"), 8);
}

TEST_F(BlacklistTest, FilterPayloads) {
  ASSERT_TRUE(makeSegment());
  struct Case {
    const char *payload;
    const char *added; // null: malformed, nothing changes
  } cases[] = {
      {"{\"cmd\":\"flt\",\"fn\":\"strlen\"}", "strlen"},
      {"{\"fn\":\"Ns\\\\Cls::method\",\"other\":[1,{\"x\":2}]}",
       "Ns\\Cls::method"},
      {"{\"fn\":\"caf\\u00e9\"}", "caf\xc3\xa9"},
      {"{\"cmd\":\"flt\",\"x\":{\"fn\":\"inner\"}}", nullptr},
      {"{\"cmd\":\"flt\"}", nullptr},
      {"cmd=flt fn=strlen", nullptr},
      {"", nullptr},
      {"[\"fn\",\"strlen\"]", nullptr},
      {"{\"cmd\":\"flt\",\"fn\":\"str", nullptr},
      {"{\"cmd\":\"flt\",\"fn\":\"strlen\"", nullptr},
      {"{\"fn\":{\"a\":\"b\"}}", nullptr},
      {"{\"fn\":[]}", nullptr},
      {"{\"fn\":\"\"}", nullptr},
  };
  size_t expectedSize = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.payload);
    handleFilterCommand(c.payload);
    if (c.added != nullptr) {
      ++expectedSize;
      EXPECT_TRUE(isBlacklisted(c.added));
    } else {
      EXPECT_EQ(
          log.count("cmd", std::string("could not parse filter command: ") +
                               c.payload),
          1);
    }
    EXPECT_EQ(blacklistSize(), expectedSize);
  }
  // A payload nested far deeper than any filter is refused before parsing.
  const std::string deep =
      "{\"fn\":\"x\",\"a\":" + std::string(100000, '[') + "}";
  handleFilterCommand(deep.c_str());
  EXPECT_FALSE(isBlacklisted("x"));
  EXPECT_EQ(
      log.count("cmd", "Could not insert item into blacklist shared memory"),
      0);
}

TEST_F(BlacklistTest, OnlyNewNamesAreWrittenToTheSegment) {
  ASSERT_TRUE(makeSegment());
  EXPECT_TRUE(isBlacklistIPCCreated());
  const size_t fresh = getBlacklistFreeSharedMemory();
  ASSERT_GT(fresh, 0u);
  handleFilterCommand(filterFor("strlen").c_str());
  const size_t afterOne = getBlacklistFreeSharedMemory();
  EXPECT_LT(afterOne, fresh);
  handleFilterCommand(filterFor("strlen").c_str());
  EXPECT_EQ(getBlacklistFreeSharedMemory(), afterOne);
  // The main process's own additions stay out of the segment.
  addBlacklistedFunction("local_only");
  EXPECT_EQ(getBlacklistFreeSharedMemory(), afterOne);
  EXPECT_EQ(blacklistSize(), 2u);
}

TEST_F(BlacklistTest, FullSegmentCountsOverflowsWithBackOff) {
  ASSERT_TRUE(makeSegment(16384));
  const std::string padding(600, 'p');
  int appended = 0;
  while (g.blacklistOverflowCount == 0 && appended < 100) {
    handleFilterCommand(
        filterFor(padding + std::to_string(appended++)).c_str());
  }
  ASSERT_EQ(g.blacklistOverflowCount, 1u);
  // Every name that fitted left at least the margin free.
  EXPECT_GE(getBlacklistFreeSharedMemory(), kBlackListSafetyMargin);
  // Longer than every name that fitted: each one overflows.
  for (int i = 0; i < 110; ++i)
    handleFilterCommand(
        filterFor(padding + "over" + std::to_string(i)).c_str());
  EXPECT_EQ(g.blacklistOverflowCount, 111u);
  // The names stay blacklisted in this process.
  EXPECT_TRUE(isBlacklisted((padding + "over109").c_str()));
  EXPECT_EQ(blacklistSize(), static_cast<size_t>(appended + 110));

  const std::string prefix =
      "exceeded function blacklist capacity. Overflow count: ";
  for (int n : {1, 2, 9, 10, 20, 90, 100})
    EXPECT_EQ(log.count("cmd", prefix + std::to_string(n)), 1) << n;
  for (int n : {11, 19, 21, 101, 110, 111})
    EXPECT_EQ(log.count("cmd", prefix + std::to_string(n)), 0) << n;
  EXPECT_EQ(log.countContaining(prefix), 9 + 9 + 1);
  EXPECT_EQ(
      log.count("cmd", "Could not insert item into blacklist shared memory"),
      0);
}

// Many short names: the list's own buffer, not the names, is what fills
// the segment, and it grows by whole buffers at a time (the new one taken
// while the old one is still held).
TEST_F(BlacklistTest, SegmentFilledByTheListItselfCountsOverflows) {
  ASSERT_TRUE(makeSegment(262144));
  int sent = 0;
  while (g.blacklistOverflowCount < 20 && sent < 20000)
    handleFilterCommand(
        filterFor("function_" + std::to_string(sent++)).c_str());
  EXPECT_EQ(g.blacklistOverflowCount, 20u);
  // The margin holds after the list's last growth too.
  EXPECT_GE(getBlacklistFreeSharedMemory(), kBlackListSafetyMargin);
  EXPECT_EQ(log.countContaining("failure to update blacklist ipc"), 0);
  EXPECT_EQ(
      log.count("cmd", "Could not insert item into blacklist shared memory"),
      0);
  EXPECT_EQ(blacklistSize(), static_cast<size_t>(sent));
}

TEST_F(BlacklistTest, NameLargerThanTheSegmentIsAnOverflow) {
  ASSERT_TRUE(makeSegment(65536));
  handleFilterCommand(filterFor(std::string(100000, 'n')).c_str());
  EXPECT_EQ(g.blacklistOverflowCount, 1u);
  EXPECT_EQ(blacklistSize(), 1u);
}

TEST_F(BlacklistTest, SegmentFailuresKeepTheNameInThisProcess) {
  // No segment was made.
  handleFilterCommand(filterFor("strlen").c_str());
  EXPECT_TRUE(isBlacklisted("strlen"));
  EXPECT_EQ(
      log.countContaining("cmd failure to update blacklist ipc. diag info: "),
      1);
  EXPECT_EQ(
      log.count("cmd", "Could not insert item into blacklist shared memory"),
      1);
  EXPECT_EQ(getBlacklistFreeSharedMemory(), 0u);
  EXPECT_FALSE(isBlacklistIPCCreated());

  // A reset without its segment leaves the set as it was.
  handleResetCommand();
  EXPECT_EQ(blacklistSize(), 1u);
  EXPECT_GE(log.countContaining("could not reset the blacklist shared memory"),
            1);

  // A name the system refuses: creation fails with its messages.
  setBlacklistSharedMemoryName("bad/segment/name");
  EXPECT_FALSE(initBlacklistIPC(kBlacklistSegmentSize));
  EXPECT_EQ(
      log.countContaining(
          "main Error constructing blacklist shared data segment. diag info: "),
      1);
}

TEST_F(BlacklistTest, ResetEmptiesTheSetAndTheSegment) {
  ASSERT_TRUE(makeSegment());
  const size_t fresh = getBlacklistFreeSharedMemory();
  for (const char *name : {"a", "b", "c"})
    handleFilterCommand(filterFor(name).c_str());
  handleResetCommand();
  EXPECT_EQ(blacklistSize(), 0u);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  // Clearing frees the names; the vector keeps its capacity.
  EXPECT_GT(getBlacklistFreeSharedMemory(), fresh - 256);
  handleFilterCommand(filterFor("a").c_str());
  EXPECT_TRUE(isBlacklisted("a"));
}

// Reports a step's failure through the child's exit code.
void expectInChild(bool ok, int code) {
  if (!ok)
    _exit(code);
}

TEST_F(BlacklistTest, ForkedWorkerFollowsFiltersAndResets) {
  ASSERT_TRUE(makeSegment());
  handleFilterCommand(filterFor("before_fork").c_str());

  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    char step;
    expectInChild(isBlacklisted("before_fork"), 10);
    startChildProcBlacklistSyncThread(g.blacklist);
    expectInChild(g.blacklist->isRunning(), 11);
    expectInChild(write(toParent[1], "r", 1) == 1, 12);
    // The parent now adds "after_fork".
    expectInChild(read(toChild[0], &step, 1) == 1, 13);
    const auto sent = std::chrono::steady_clock::now();
    expectInChild(waitFor([] { return isBlacklisted("after_fork"); }), 14);
    // One pass is at most 0.75 s; allow for a busy machine.
    expectInChild(
        std::chrono::steady_clock::now() - sent < std::chrono::seconds(3), 15);
    expectInChild(write(toParent[1], "a", 1) == 1, 16);
    // The parent resets.
    expectInChild(read(toChild[0], &step, 1) == 1, 17);
    expectInChild(waitFor([] { return blacklistSize() == 0; }), 18);
    expectInChild(write(toParent[1], "c", 1) == 1, 19);
    // The parent adds "after_reset".
    expectInChild(read(toChild[0], &step, 1) == 1, 20);
    expectInChild(waitFor([] {
                    return isBlacklisted("after_reset") && blacklistSize() == 1;
                  }),
                  21);
    const auto halting = std::chrono::steady_clock::now();
    deleteBlacklist();
    expectInChild(std::chrono::steady_clock::now() - halting <
                      std::chrono::seconds(2),
                  22);
    _exit(0);
  }
  char step;
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  handleFilterCommand(filterFor("after_fork").c_str());
  ASSERT_EQ(write(toChild[1], "f", 1), 1);
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  handleResetCommand();
  ASSERT_EQ(write(toChild[1], "r", 1), 1);
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  handleFilterCommand(filterFor("after_reset").c_str());
  ASSERT_EQ(write(toChild[1], "n", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step, see expectInChild codes";
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
    close(fd);
}

TEST_F(BlacklistTest, SyncThreadWithoutSegmentEndsAndHaltReturnsAtOnce) {
  // No segment was made.
  addBlacklistedFunction("inherited");
  startChildProcBlacklistSyncThread(g.blacklist);
  EXPECT_TRUE(log.waitForCount(
      "child-bl-sync",
      "problem setting up IPC for blacklist.  child process sync exiting.", 1));
  EXPECT_TRUE(waitFor([] { return !g.blacklist->isRunning(); }));
  const auto start = std::chrono::steady_clock::now();
  g.blacklist->haltSync();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(500));
  EXPECT_TRUE(isBlacklisted("inherited"));
  startChildProcBlacklistSyncThread(nullptr);
}

TEST_F(BlacklistTest, HaltInterruptsTheSleepingSyncThread) {
  ASSERT_TRUE(makeSegment());
  handleFilterCommand(filterFor("a").c_str());
  clearBlacklist();
  startChildProcBlacklistSyncThread(g.blacklist);
  ASSERT_TRUE(waitFor([] { return isBlacklisted("a"); }));
  const auto start = std::chrono::steady_clock::now();
  g.blacklist->haltSync();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(500));
  EXPECT_FALSE(g.blacklist->isRunning());
  EXPECT_TRUE(log.waitForCount("child-bl-sync",
                               "blacklist sync thread terminating", 1));
  EXPECT_EQ(log.count("child-bl-sync", "found 1 new items in blacklist shm."),
            1);
}

// The command thread may be handling a filter or reset while module
// shutdown deletes the blacklist: it must never use the deleted object.
TEST_F(BlacklistTest, CommandsRacingDeletionNeverUseADeletedBlacklist) {
  ASSERT_TRUE(makeSegment());
  std::atomic<bool> stop(false);
  std::atomic<long> commands(0);
  std::thread commandThread([&] {
    for (long i = 0; !stop.load(); ++i) {
      if (i % 50 == 49)
        handleResetCommand();
      else
        handleFilterCommand(filterFor("fn" + std::to_string(i)).c_str());
      commands.fetch_add(1);
    }
  });
  for (int round = 0; round < 40; ++round) {
    const long seen = commands.load();
    waitFor([&] { return commands.load() > seen; }, std::chrono::seconds(5));
    deleteBlacklist();
    EXPECT_EQ(g.blacklist, nullptr);
    initBlacklist();
  }
  stop.store(true);
  commandThread.join();
  EXPECT_GT(commands.load(), 40);
}

// The command thread may be inserting while the interpreter's thread forks:
// the child must get a whole set with its lock free.
TEST_F(BlacklistTest, ForkDuringAnInsertLeavesTheChildAUsableSet) {
  std::atomic<bool> stop(false);
  std::thread inserter([&] {
    for (long i = 0; !stop.load(); ++i) {
      g.blacklist->addFunction("f" + std::to_string(i));
      if (i % 1000 == 999)
        g.blacklist->clear();
    }
  });
  for (int i = 0; i < 20; ++i) {
    const int status = orvo_test::runInChild([] {
      alarm(10);
      addBlacklistedFunction("child");
      if (!isBlacklisted("child") || blacklistSize() == 0)
        _exit(3);
      listed();
    });
    EXPECT_EQ(status, 0) << "round " << i;
  }
  stop.store(true);
  inserter.join();
}

// The interpreter's thread looks names up without the lock while the
// command or sync thread adds and resets: no replaced set is freed under a
// reader (the sanitizer builds watch that), names added are found, and the
// answers are right once the writer stops.
TEST_F(BlacklistTest, LookupsRacingFiltersAndResets) {
  addBlacklistedFunction("always");
  std::atomic<bool> stop(false);
  std::thread writer([&] {
    for (long i = 0; !stop.load(); ++i) {
      g.blacklist->addFunction("f" + std::to_string(i % 50));
      if (i % 50 == 49)
        g.blacklist->clear();
      g.blacklist->addFunction("always");
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  long found = 0;
  while (std::chrono::steady_clock::now() < end)
    for (int i = 0; i < 100; ++i)
      found += isBlacklisted(("f" + std::to_string(i % 50)).c_str());
  stop.store(true);
  writer.join();
  EXPECT_GT(found, 0);
  // The writer's last step added "always" after any reset.
  EXPECT_TRUE(isBlacklisted("always"));
  EXPECT_FALSE(isBlacklisted("never"));
  clearBlacklist();
  EXPECT_FALSE(isBlacklisted("always"));
}

TEST_F(BlacklistTest, SegmentNameCarriesTheMainPid) {
  EXPECT_STREQ(setBlacklistSegmentNameForPid(42),
               "APMPhpBlacklistSHMSeg_00042");
  EXPECT_STREQ(g.blacklistSegmentName, blackListSegName);
  EXPECT_STREQ(setBlacklistSegmentNameForPid(1234567),
               "APMPhpBlacklistSHMSeg_1234567");
  setBlacklistSharedMemoryName(segmentName.c_str());
}

} // namespace

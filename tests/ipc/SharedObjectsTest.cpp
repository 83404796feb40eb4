// The probe's shared objects against other local users and damaged
// contents: they are created owner-only, a name someone else holds is never
// adopted, whatever is read from a segment is checked before it is used,
// and a lock held for good hangs nobody. Real POSIX shared memory, real
// forks; the cases that need a second user run only as root (they switch a
// child to "nobody").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/containers/vector.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <boost/interprocess/sync/mutex_family.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/LogCapture.h"
#include "common/TestSupport.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "ipc/BlacklistSegment.h"
#include "ipc/SharedData.h"

namespace bip = boost::interprocess;
using orvo_test::LogCapture;
using orvo_test::runInChild;
using orvo_test::waitFor;

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const uid_t kNobody = 65534;

// The blacklist segment's layout, as a process that maps it by name sees it.
typedef bip::basic_managed_shared_memory<
    char, bip::rbtree_best_fit<bip::null_mutex_family>, bip::iset_index>
    BlacklistShm;
typedef bip::allocator<char, BlacklistShm::segment_manager> CharAllocator;
typedef bip::basic_string<char, std::char_traits<char>, CharAllocator>
    ShmString;
typedef bip::vector<ShmString,
                    bip::allocator<ShmString, BlacklistShm::segment_manager>>
    ShmVector;

std::string shmPath(const std::string &name) { return "/dev/shm/" + name; }

struct FileId {
  bool exists = false;
  uid_t uid = 0;
  mode_t mode = 0;
  ino_t inode = 0;
  off_t size = 0;
};

FileId idOf(const std::string &name) {
  FileId id;
  struct stat st;
  if (stat(shmPath(name).c_str(), &st) != 0) return id;
  id.exists = true;
  id.uid = st.st_uid;
  id.mode = st.st_mode & 07777;
  id.inode = st.st_ino;
  id.size = st.st_size;
  return id;
}

// Another user's object under `name`, open to everybody, as a squatter
// would leave it.
void squat(const std::string &name, uid_t owner) {
  const int fd = open(shmPath(name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(0, fchmod(fd, 0666));
  ASSERT_EQ(8, write(fd, "squatter", 8));
  ASSERT_EQ(0, fchown(fd, owner, owner));
  close(fd);
}

// Names made in place of `base`: "<base>_" and 16 hexadecimal digits.
std::vector<std::string> freshNamesFor(const std::string &base) {
  std::vector<std::string> found;
  for (const std::string &name : orvo_test::listDir("/dev/shm"))
    if (name.size() == base.size() + 17 && name.compare(0, base.size() + 1, base + "_") == 0)
      found.push_back(name);
  return found;
}

std::string filterFor(const std::string &name) {
  return "{\"cmd\":\"flt\",\"fn\":\"" + name + "\"}";
}

void truncateObject(const std::string &name) {
  const int fd = open(shmPath(name).c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(0, ftruncate(fd, 0));
  close(fd);
}

class SharedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvoPhpAgentFormatSharedNames(getpid());
    blacklistName = "APMPhpBlacklistSHMSeg_objects_" + std::to_string(getpid());
    setBlacklistSharedMemoryName(blacklistName.c_str());
    g.mainPid = getpid();
    g.forkThreadOwner = 0;
    g.blacklistOverflowCount = 0;
    initBlacklist();
    initSharedData("main");
  }

  void TearDown() override {
    if (g.blacklist != nullptr) deleteBlacklist();
    destroyBlacklistIPC();
    setBlacklistSharedMemoryName(nullptr);
    if (g.sharedData != nullptr) {
      setSharedDataManager("test", 1);
      deleteSharedData("test");
    }
    for (const std::string &base : bases()) {
      unlink(shmPath(base).c_str());
      for (const std::string &fresh : freshNamesFor(base)) unlink(shmPath(fresh).c_str());
    }
  }

  std::vector<std::string> bases() const { return {sharedDataSegName, messageQueueName, blacklistName}; }

  // Module start's three objects; 0 when every one was made.
  static int createAll() {
    int failed = 0;
    if (!initBlacklistIPC(kBlacklistSegmentSize)) failed |= 1;
    if (initSharedDataSharedMemory("main") != 0) failed |= 2;
    if (initSharedMessageQueue("main") != 0) failed |= 4;
    return failed;
  }

  std::string blacklistName;
};

TEST_F(SharedObjectsTest, EveryObjectIsTheOwnersAloneWhateverTheMask) {
  const mode_t previous = umask(0);
  const int failed = createAll();
  umask(previous);
  ASSERT_EQ(0, failed);
  for (const std::string &base : bases()) {
    const FileId id = idOf(base);
    ASSERT_TRUE(id.exists) << base;
    EXPECT_EQ(geteuid(), id.uid) << base;
    EXPECT_EQ(0600u, id.mode) << base;
  }
}

// Run as root, module start removes another user's object of the same name
// and makes its own; it never uses the squatter's.
TEST_F(SharedObjectsTest, RootNeverAdoptsAnotherUsersObject) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own objects for another user";
  LogCapture log;
  std::vector<FileId> squatters;
  for (const std::string &base : bases()) {
    ASSERT_NO_FATAL_FAILURE(squat(base, kNobody));
    squatters.push_back(idOf(base));
  }
  ASSERT_EQ(0, createAll());
  for (size_t i = 0; i < squatters.size(); ++i) {
    const FileId now = idOf(bases()[i]);
    ASSERT_TRUE(now.exists) << bases()[i];
    EXPECT_NE(squatters[i].inode, now.inode) << bases()[i];
    EXPECT_EQ(0u, now.uid) << bases()[i];
    EXPECT_EQ(0600u, now.mode) << bases()[i];
  }
  g.commandConnStatus = -7;
  EXPECT_EQ(0, refreshSharedData());
  EXPECT_EQ(1, g.commandConnStatus);
  EXPECT_TRUE(isBlacklistIPCCreated());
}

// An unprivileged main process cannot remove a squatter's objects: it
// leaves them alone and works under fresh names of its own, which its
// workers use through what they inherit.
TEST_F(SharedObjectsTest, UnprivilegedServerWorksBesideSquattedNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to another user";
  std::vector<FileId> squatters;
  for (const std::string &base : bases()) {
    ASSERT_NO_FATAL_FAILURE(squat(base, 0));
    squatters.push_back(idOf(base));
  }
  const int status = runInChild([this] {
    alarm(60);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    if (createAll() != 0) _exit(11);
    handleFilterCommand(filterFor("from_main").c_str());
    if (!isBlacklistIPCCreated()) _exit(12);
    if (setCommandConnFd("cmd", 5) != 0) _exit(13);
    // Taken by the worker below: the mailbox keeps it until then.
    if (!sendMessageIPC("main")) _exit(14);
    // A worker: only the inherited mappings, no name opened.
    const int worker = runInChild([] {
      alarm(30);
      setSharedDataManager("child", 0);
      clearBlacklist();
      refreshSharedData();
      if (g.commandConnStatus != 0) _exit(20);
      startChildProcBlacklistSyncThread(g.blacklist);
      if (!waitFor([] { return isBlacklisted("from_main"); })) _exit(21);
      deleteBlacklist();
      if (!receiveMessageIPC("forkCallbackThread")) _exit(22);
    });
    if (worker != 0) _exit(30 + worker);
    _exit(0);
  });
  EXPECT_EQ(0, status) << "failed step, see the child's exit codes";
  const std::vector<std::string> names = bases();
  for (size_t i = 0; i < squatters.size(); ++i) {
    const std::string &base = names[i];
    const FileId now = idOf(base);
    EXPECT_EQ(squatters[i].inode, now.inode) << base << " was replaced";
    EXPECT_EQ(8, now.size) << base << " was changed";
    const std::vector<std::string> fresh = freshNamesFor(base);
    ASSERT_EQ(1u, fresh.size()) << base;
    EXPECT_EQ(kNobody, idOf(fresh[0]).uid) << fresh[0];
    EXPECT_EQ(0600u, idOf(fresh[0]).mode) << fresh[0];
  }
}

// The list's header and one long entry, word by word, as the segment holds
// them (each container keeps its allocator's pointer in front).
struct ListWords {
  uint64_t *vector = nullptr;  // buffer offset, size, capacity
  uint64_t *entry = nullptr;   // length (shifted, short flag clear), capacity, offset
};

// Finds the words in `list` and its entry 1 by their known values; false
// when the layout is not the one the damages assume.
bool locate(ShmVector &list, ListWords &words) {
  uint64_t *v = reinterpret_cast<uint64_t *>(&list);
  for (size_t k = 1; k + 1 < sizeof(ShmVector) / 8; ++k)
    if (v[k] == list.size() && v[k + 1] == list.capacity()) words.vector = v + k - 1;
  uint64_t *e = reinterpret_cast<uint64_t *>(&list[1]);
  for (size_t k = 0; k + 2 < sizeof(ShmString) / 8; ++k)
    if ((e[k] & 1) == 0 && (e[k] >> 1) == list[1].size()) words.entry = e + k;
  return words.vector != nullptr && words.entry != nullptr;
}

// Damages written into the blacklist segment: each is refused by the
// workers' pass, nothing of it reaches a set, and a reset starts afresh.
TEST_F(SharedObjectsTest, DamagedBlacklistIsRefusedAndResetStartsAfresh) {
  struct Case {
    const char *name;
    std::function<void(ListWords &)> damage;
  };
  const uint64_t far = uint64_t(1) << 40;
  const Case cases[] = {
      {"count beyond the buffer", [](ListWords &w) { w.vector[1] = 400000; }},
      {"more names than a set may hold", [](ListWords &w) { w.vector[1] = w.vector[2] = 60000; }},
      {"buffer beyond the segment", [](ListWords &w) { w.vector[2] = 400000; }},
      {"buffer outside the segment", [far](ListWords &w) { w.vector[0] += far; }},
      {"entry outside the segment", [far](ListWords &w) { w.entry[2] += far; }},
      {"entry longer than the segment", [far](ListWords &w) { w.entry[0] = far << 1; }},
  };
  const std::string longName(40, 'L');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ASSERT_TRUE(initBlacklistIPC(kBlacklistSegmentSize));
    for (const std::string &name : {std::string("a"), longName, std::string("c")})
      handleFilterCommand(filterFor(name).c_str());
    clearBlacklist();

    {
      BlacklistShm shm(bip::open_only, blacklistName.c_str());
      ShmVector *list = shm.find<ShmVector>(kSharedMemoryVectorName).first;
      ASSERT_NE(nullptr, list);
      ASSERT_EQ(longName, std::string((*list)[1].data(), (*list)[1].size()));
      ListWords words;
      ASSERT_TRUE(locate(*list, words));
      c.damage(words);
    }

    startChildProcBlacklistSyncThread(g.blacklist);
    EXPECT_TRUE(waitFor([&] { return log.countContaining("blacklist shared memory refused: ") >= 1; }));
    g.blacklist->haltSync();
    EXPECT_EQ(0u, blacklistSize());
    EXPECT_FALSE(isBlacklistIPCCreated());

    handleResetCommand();
    handleFilterCommand(filterFor("after").c_str());
    clearBlacklist();
    startChildProcBlacklistSyncThread(g.blacklist);
    EXPECT_TRUE(waitFor([] { return isBlacklisted("after"); }));
    g.blacklist->haltSync();
    EXPECT_EQ(1u, blacklistSize());
    EXPECT_TRUE(isBlacklistIPCCreated());
  }
}

// Another process of the same user cut the files to nothing: nothing reads
// the mappings any more (that would end in SIGBUS), every user of them
// fails as when the object is missing.
TEST_F(SharedObjectsTest, TruncatedObjectsAreRefusedWithoutAFault) {
  LogCapture log;
  ASSERT_EQ(0, createAll());
  handleFilterCommand(filterFor("before").c_str());
  ASSERT_EQ(0, setCommandConnFd("cmd", 4));
  for (const std::string &base : bases()) ASSERT_NO_FATAL_FAILURE(truncateObject(base));

  testing::internal::CaptureStderr();
  clearBlacklist();
  startChildProcBlacklistSyncThread(g.blacklist);
  EXPECT_TRUE(waitFor([&] {
    return log.countContaining("blacklist shared memory refused: the shared object is smaller than its mapping") >=
           1;
  }));
  g.blacklist->haltSync();
  EXPECT_EQ(0u, blacklistSize());
  handleFilterCommand(filterFor("after").c_str());
  EXPECT_TRUE(isBlacklisted("after"));
  EXPECT_EQ(1, log.count("cmd", "Could not insert item into blacklist shared memory"));
  handleResetCommand();
  EXPECT_EQ(1u, blacklistSize());
  EXPECT_EQ(0u, getBlacklistFreeSharedMemory());
  EXPECT_FALSE(isBlacklistIPCCreated());

  g.commandConnStatus = 0;
  EXPECT_EQ(-1, refreshSharedData());
  EXPECT_EQ(1, g.commandConnStatus);
  EXPECT_EQ(-1, setCommandConnPaused("cmd", 1));
  EXPECT_EQ(-1, getConnectionCount());
  EXPECT_EQ(0, getStatus("main"));
  EXPECT_FALSE(initializeThreadForFCGI());
  EXPECT_FALSE(sendMessageIPC("main"));
  testing::internal::GetCapturedStderr();
}

// A process that took the blacklist segment's lock and never gave it back:
// every user of the lock gives up within its bound.
TEST_F(SharedObjectsTest, BlacklistLockHeldForeverHangsNobody) {
  LogCapture log;
  ASSERT_TRUE(initBlacklistIPC(kBlacklistSegmentSize));
  handleFilterCommand(filterFor("before").c_str());
  ASSERT_EQ(0, runInChild([this] {
              BlacklistShm shm(bip::open_only, blacklistName.c_str());
              shm.find<bip::interprocess_sharable_mutex>(kSharedMemoryMutexName).first->lock();
            }));

  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  handleFilterCommand(filterFor("after").c_str());
  EXPECT_TRUE(isBlacklisted("after"));
  EXPECT_EQ(1, log.countContaining("timed out waiting for the blacklist shared memory lock"));
  handleResetCommand();
  EXPECT_EQ(2u, blacklistSize());  // a reset without the lock changes nothing
  EXPECT_FALSE(isBlacklistIPCCreated());
  clearBlacklist();
  startChildProcBlacklistSyncThread(g.blacklist);
  // A few passes, each skipped after its bounded wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto halting = std::chrono::steady_clock::now();
  g.blacklist->haltSync();
  EXPECT_LT(std::chrono::steady_clock::now() - halting, std::chrono::seconds(3));
  EXPECT_EQ(0u, blacklistSize());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  testing::internal::GetCapturedStderr();
}

// The main process's set is bounded like the segment, and growing it name
// by name stays cheap (each name is copied a few times over its life, not
// once per later name).
TEST_F(SharedObjectsTest, SetRefusesNamesPastItsBounds) {
  LogCapture log;
  ASSERT_TRUE(initBlacklistIPC(kBlacklistSegmentSize));
  Blacklist &bl = *g.blacklist;
  for (size_t i = 0; i < kMaxBlacklistNames; ++i) ASSERT_FALSE(bl.addFunction("f" + std::to_string(i)));
  EXPECT_EQ(kMaxBlacklistNames, blacklistSize());
  for (size_t i = 0; i < kMaxBlacklistNames; i += 997) EXPECT_TRUE(isBlacklisted(("f" + std::to_string(i)).c_str()));
  EXPECT_FALSE(isBlacklisted("f50000"));

  const size_t free = getBlacklistFreeSharedMemory();
  handleFilterCommand(filterFor("one_too_many").c_str());
  EXPECT_FALSE(isBlacklisted("one_too_many"));
  EXPECT_EQ(free, getBlacklistFreeSharedMemory()) << "a refused name reached the segment";
  EXPECT_EQ(0u, bl.addFunctions({"x", "y", "f1"}));
  EXPECT_EQ(1, log.countContaining("function blacklist full (at most 50000 names, 8000000 bytes): name refused. "
                                   "Refused count: 1"));
  // The batch's two refusals make one line.
  EXPECT_EQ(2, log.countContaining("function blacklist full"));

  // The byte bound: long names fill it long before the count does.
  clearBlacklist();
  const std::string filler(1000, 'n');
  size_t added = 0;
  while (!bl.addFunction(filler + std::to_string(added))) ++added;
  EXPECT_GT(added, kMaxBlacklistBytes / 1004 - 10);
  EXPECT_LT(added, kMaxBlacklistBytes / 1000);
  EXPECT_TRUE(isBlacklisted((filler + "0").c_str()));
}

}  // namespace

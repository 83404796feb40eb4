#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <functional>

#include "common/TestSupport.h"
#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "support/LogFiles.h"
#include "common/LogFacadeReset.h"
#include "support/LogSystem.h"
#include "support/RotatingLogFile.h"

using orvo_test::TempDir;
using orvo_test::fileExists;
using orvo_test::readFile;
using orvo_test::readLines;
using orvo_test::runInChild;

namespace {

const unsigned kMainId = 4711;

std::string format(const char *fmt, unsigned a, int b = 0) {
  char buf[256];
  snprintf(buf, sizeof(buf), fmt, a, b);
  return buf;
}

std::string mainFile(const TempDir &dir) {
  return dir.file(format("orvo_php_agent_%05u.log", kMainId));
}

std::string workerFile(const TempDir &dir, int pid, int n) {
  return dir.file(format("orvo_php_agent_%05u-%05d", kMainId, pid) + "_" +
                  std::to_string(n) + ".log");
}

std::string executableName() {
  char path[1024];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  path[n > 0 ? n : 0] = '\0';
  std::string s = path;
  return s.substr(s.rfind('/') + 1);
}

// The main process sets up its file as module start does; workers are
// forked from it afterwards and inherit the logger and the threshold.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLogFacadeForTesting();
    orvo_php_agent_globals.mainPid = getpid();
    orvo_php_agent_globals.logger = nullptr;
    initFileLogger(dir.path().c_str(), kMainId);
    setLogLevel(LOG_LEVEL_INFO);
  }
  void TearDown() override {
    destroyLogger();
    resetLogFacadeForTesting();
  }
  TempDir dir;
};

TEST_F(LogFilesTest, MainProcessAppendsToItsNamedFile) {
  destroyLogger();
  orvo_test::writeFile(mainFile(dir), "an earlier line\n");
  initFileLogger(dir.path().c_str(), kMainId);
  setLogLevel(LOG_LEVEL_INFO);
  logInfo("main", "hello");
  auto lines = readLines(mainFile(dir));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "an earlier line");
  EXPECT_NE(lines[1].find(":main hello"), std::string::npos);
}

TEST_F(LogFilesTest, WorkerWritesItsOwnFileInTheWorkerFormat) {
  int workerPid = 0;
  int status = runInChild([&] {
    initFileLogger(dir.path().c_str(), kMainId);
    logInfo("main", "initializing dataqueue in pid %d", getpid());
    logDebug("main", "below the inherited threshold");
  }, &workerPid);
  ASSERT_EQ(status, 0);

  auto lines = readLines(workerFile(dir, workerPid, 0));
  ASSERT_EQ(lines.size(), 1u);
  const std::string channel = format("%05u-%05d", kMainId, workerPid);
  std::regex shape(R"(^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d (AM|PM) <info>  )" +
                   executableName() + R"(:\|)" + channel +
                   R"(\|:main  initializing dataqueue in pid )" +
                   std::to_string(workerPid) + "$");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  // Nothing of the worker reached the main process's file.
  EXPECT_EQ(readFile(mainFile(dir)).find("initializing"), std::string::npos);
}

TEST_F(LogFilesTest, WorkerFileRotatesAfterOneMebibyte) {
  int workerPid = 0;
  int status = runInChild([&] {
    initFileLogger(dir.path().c_str(), kMainId);
    std::string chunk(900, 'r');
    for (int i = 0; i < 1300; ++i) logInfo("main", "%04d %s", i, chunk.c_str());
  }, &workerPid);
  ASSERT_EQ(status, 0);

  struct stat first;
  ASSERT_EQ(stat(workerFile(dir, workerPid, 0).c_str(), &first), 0);
  EXPECT_GE(first.st_size, 1048576 - 1024);
  EXPECT_LE(first.st_size, 1048576 + 1024);
  auto second = readLines(workerFile(dir, workerPid, 1));
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second.back().find("1299 rrr"), std::string::npos);
  EXPECT_FALSE(fileExists(workerFile(dir, workerPid, 2)));
}

TEST_F(LogFilesTest, WorkerFileNumbersContinueAfterTheFilesAlreadyThere) {
  int workerPid = 0;
  int status = runInChild([&] {
    const int pid = getpid();
    // Files an earlier process with the same id left behind.
    orvo_test::writeFile(workerFile(dir, pid, 0), "old 0\n");
    orvo_test::writeFile(workerFile(dir, pid, 3), "old 3\n");
    initFileLogger(dir.path().c_str(), kMainId);
    logInfo("main", "fresh");
  }, &workerPid);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(readFile(workerFile(dir, workerPid, 0)), "old 0\n");
  EXPECT_EQ(readFile(workerFile(dir, workerPid, 3)), "old 3\n");
  EXPECT_NE(readFile(workerFile(dir, workerPid, 4)).find("main  fresh"),
            std::string::npos);
}

TEST_F(LogFilesTest, ProcessForkedFromAWorkerNeverWritesIntoTheWorkersFile) {
  // The grandchild's pid is known only inside the worker: it leaves it in a
  // file for the test.
  const std::string grandchildPidFile = dir.file("grandchild.pid");
  int workerPid = 0;
  int status = runInChild([&] {
    initFileLogger(dir.path().c_str(), kMainId);
    logInfo("main", "from the worker");
    int grandchildPid = 0;
    int grandchild = runInChild([&] {
      initFileLogger(dir.path().c_str(), kMainId);
      logInfo("main", "from the grandchild");
    }, &grandchildPid);
    if (grandchild != 0) throw 1;
    logInfo("main", "worker again");
    orvo_test::writeFile(grandchildPidFile, std::to_string(grandchildPid));
  }, &workerPid);
  ASSERT_EQ(status, 0);
  const int grandchildPid = std::stoi(readFile(grandchildPidFile));

  std::string worker = readFile(workerFile(dir, workerPid, 0));
  EXPECT_NE(worker.find("from the worker"), std::string::npos);
  EXPECT_NE(worker.find("worker again"), std::string::npos);
  EXPECT_EQ(worker.find("from the grandchild"), std::string::npos);
  EXPECT_NE(readFile(workerFile(dir, grandchildPid, 0)).find("from the grandchild"),
            std::string::npos);
}

TEST_F(LogFilesTest, UnusableLogDirectoryNeverStopsTheProcess) {
  // A path below a regular file can be neither created nor written, even
  // by root.
  orvo_test::writeFile(dir.file("plain"), "");
  const std::string bad = dir.file("plain/logs");

  // Main process: the file cannot be opened; lines are dropped quietly.
  destroyLogger();
  initFileLogger(bad.c_str(), kMainId);
  EXPECT_TRUE(logInfoEnabled());
  logError("main", "goes nowhere");

  // Worker: the directory cannot be created; set-up says so on standard
  // output and the worker goes on without a log file.
  const std::string out = dir.file("stdout.txt");
  int status = runInChild([&] {
    if (freopen(out.c_str(), "w", stdout) == nullptr) throw 1;
    resetLogFacadeForTesting();
    initFileLogger(bad.c_str(), kMainId);
    if (logErrorEnabled()) throw 2;  // set-up failed, so nothing is enabled
    logError("main", "goes nowhere either");
  });
  EXPECT_EQ(status, 0);
  std::string said = readFile(out);
  EXPECT_TRUE(std::regex_match(
      said, std::regex("^caught \\(and ignored\\): .+ while initializing the "
                       "logging subsystem\n$")))
      << said;
}

// Forks, runs `body` in the child and waits for it at most `deadline`;
// a child still running then is killed. Returns the exit status, or -1
// when the child had to be killed.
int runInChildWithin(const std::function<void()> &body,
                     std::chrono::seconds deadline, int *childPid = nullptr) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    body();
    fflush(nullptr);
    _exit(0);
  }
  if (childPid) *childPid = pid;
  int status = 0;
  const bool ended = orvo_test::waitFor(
      [&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every file of the worker's rotation that is still there (the oldest may
// have been removed by the size limit of the rotation).
std::string allWorkerFiles(const TempDir &dir, int pid) {
  const std::string prefix = format("orvo_php_agent_%05u-%05d_", kMainId, pid);
  std::string all;
  for (const std::string &name : orvo_test::listDir(dir.path()))
    if (name.compare(0, prefix.size(), prefix) == 0)
      all += readFile(dir.file(name));
  return all;
}

int countOf(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++n;
  return n;
}

sigjmp_buf timeoutJump;
void leaveByLongJump(int) { siglongjmp(timeoutJump, 1); }

// The engine's time-out leaves the interpreter's thread by a long jump out
// of a signal handler, wherever it is, also in the middle of a log line.
// Alarms land at different moments of a stream of lines; after each jump a
// line must still be written at once, and at the end a line from another
// thread. A lock left held by a jump would drop lines after a second's wait
// each (main-process file) or stop the log for good (worker file); the
// deadline catches both.
TEST_F(LogFilesTest, ALongJumpOutOfALogLineLeavesNoLockBehind) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers a signal's handler to its next intercepted call
  // and runs it there whatever the thread's signal mask has become since,
  // so it can jump out of a section that blocked the signal in time.
  GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
#endif
  for (bool mainProcess : {true, false}) {
    SCOPED_TRACE(mainProcess ? "main process" : "worker");
    const unsigned id = mainProcess ? 4713 : kMainId;
    const int kRounds = 100;
    int pid = 0;
    const int status = runInChildWithin(
        [&] {
          if (mainProcess) orvo_php_agent_globals.mainPid = getpid();
          initFileLogger(dir.path().c_str(), id);
          struct sigaction action;
          memset(&action, 0, sizeof(action));
          action.sa_handler = leaveByLongJump;
          sigaction(SIGALRM, &action, nullptr);
          for (int round = 0; round < kRounds; ++round) {
            if (sigsetjmp(timeoutJump, 1) == 0) {
              struct itimerval alarmIn;
              memset(&alarmIn, 0, sizeof(alarmIn));
              alarmIn.it_value.tv_usec = 5 + (round * 37) % 300;
              setitimer(ITIMER_REAL, &alarmIn, nullptr);
              for (int n = 0;; ++n) logWarning("main", "filler %d", n);
            }
            logWarning("main", "after jump %d", round);
          }
          std::thread other([] { logWarning("data", "from another thread"); });
          other.join();
        },
        std::chrono::seconds(60), &pid);
    EXPECT_EQ(status, 0) << "-1: the child hung and was killed";
    const std::string written =
        mainProcess ? readFile(dir.file(format("orvo_php_agent_%05u.log", id)))
                    : allWorkerFiles(dir, pid);
    EXPECT_EQ(countOf(written, "after jump "), kRounds);
    EXPECT_EQ(countOf(written, "from another thread"), 1);
  }
}

// A process forked while another thread of its parent writes a line must
// find no lock of the log system held, set up its own file, and at its exit
// leave the parent's file alone (not flushed, closed or rotated for it). A
// process made the main one writes nothing through the logger it inherited.
TEST_F(LogFilesTest, ProcessesForkedWhileAnotherThreadLogsSetUpTheirOwnFiles) {
#if defined(__SANITIZE_THREAD__)
  const int kForks = 10;  // a fork of a threaded process is slow there
#else
  const int kForks = 30;
#endif
  int workerPid = 0;
  const int status = runInChildWithin(
      [&] {
        initFileLogger(dir.path().c_str(), kMainId);  // a worker's file
        std::atomic<bool> stop(false);
        std::thread busy([&] {
          for (int n = 0; !stop.load(); ++n) logWarning("data", "busy %d", n);
        });
        for (int round = 0; round < kForks; ++round) {
          const int child = runInChildWithin(
              [&] {
                initFileLogger(dir.path().c_str(), kMainId);
                logWarning("main", "from the forked process");
#if defined(__SANITIZE_ADDRESS__)
                // LeakSanitizer would count the per-thread log data of the
                // parent's busy thread, which does not exist here, as
                // leaked; the other builds check the exit itself.
                _exit(0);
#else
                exit(0);  // with the static destructors of the log system
#endif
              },
              std::chrono::seconds(20));
          if (child != 0) _exit(10 + round % 10);
        }
        stop.store(true);
        busy.join();
        logWarning("main", "worker after its children");
      },
      std::chrono::seconds(120), &workerPid);
  ASSERT_EQ(status, 0) << "-1: hung; 10..19: a forked process hung or failed";
  // The worker's file was neither moved nor cut by its children's exits.
  const std::string worker = allWorkerFiles(dir, workerPid);
  EXPECT_EQ(countOf(worker, "worker after its children"), 1);
  EXPECT_EQ(countOf(worker, "from the forked process"), 0);
  char workerPart[32];
  snprintf(workerPart, sizeof(workerPart), "-%05d_", workerPid);
  int forkedLines = 0;
  for (const std::string &name : orvo_test::listDir(dir.path()))
    if (name.find("orvo_php_agent_04711-") == 0 &&
        name.find(workerPart) == std::string::npos)
      forkedLines += countOf(readFile(dir.file(name)), "from the forked process");
  EXPECT_EQ(forkedLines, kForks);

  // Made the main process before opening its own file: the inherited
  // logger is the parent's and takes nothing.
  const int promoted = runInChildWithin(
      [&] {
        orvo_php_agent_globals.mainPid = getpid();
        logError("main", "through the inherited logger");
        initFileLogger(dir.path().c_str(), 4714);
        logError("main", "through its own logger");
      },
      std::chrono::seconds(20));
  EXPECT_EQ(promoted, 0);
  EXPECT_EQ(countOf(readFile(mainFile(dir)), "through the inherited logger"), 0);
  EXPECT_EQ(countOf(readFile(dir.file("orvo_php_agent_04714.log")),
                    "through its own logger"),
            1);
}

// Whoever can write in the log directory can put something at the name the
// next process will open: a link to a file elsewhere, a FIFO, a file of
// their own. The probe writes into none of them, neither in the main
// process (name taken before module start) nor in a worker (name taken
// after set-up, before its first line); it says so once on standard error
// and logs nowhere. A name taken before a worker's set-up is skipped.
TEST_F(LogFilesTest, ANameTakenByALinkOrAnotherUsersFileIsNeverWrittenThrough) {
  enum Plant { kSymlink, kDanglingSymlink, kHardLink, kFifo, kOtherUsersFile };
  const struct {
    Plant plant;
    const char *what;
  } plants[] = {{kSymlink, "symbolic link to a file elsewhere"},
                {kDanglingSymlink, "symbolic link to a name not yet there"},
                {kHardLink, "hard link to a file elsewhere"},
                {kFifo, "FIFO"},
                {kOtherUsersFile, "file of another user"}};
  TempDir elsewhere;
  const std::string victim = elsewhere.file("secret");
  const std::string absent = elsewhere.file("absent");
  for (const auto &p : plants) {
    if (p.plant == kOtherUsersFile && geteuid() != 0) continue;  // needs chown
    for (bool mainProcess : {true, false}) {
      SCOPED_TRACE(std::string(p.what) + (mainProcess ? ", main" : ", worker"));
      TempDir logs;
      orvo_test::writeFile(victim, "precious\n");
      ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
      auto plant = [&](const std::string &name) {
        switch (p.plant) {
          case kSymlink: return symlink(victim.c_str(), name.c_str()) == 0;
          case kDanglingSymlink:
            return symlink(absent.c_str(), name.c_str()) == 0;
          case kHardLink: return link(victim.c_str(), name.c_str()) == 0;
          case kFifo: return mkfifo(name.c_str(), 0666) == 0;
          case kOtherUsersFile:
            orvo_test::writeFile(name, "");
            return chmod(name.c_str(), 0666) == 0 &&
                   chown(name.c_str(), 65534, 65534) == 0;
        }
        return false;
      };
      const std::string err = logs.file("stderr.txt");
      const int status = runInChildWithin(
          [&] {
            const int errFd =
                open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (errFd < 0 || dup2(errFd, STDERR_FILENO) < 0) _exit(3);
            if (mainProcess) {
              orvo_php_agent_globals.mainPid = getpid();
              if (!plant(logs.file(format("orvo_php_agent_%05u.log", kMainId))))
                _exit(4);
              initFileLogger(logs.path().c_str(), kMainId);
            } else {
              initFileLogger(logs.path().c_str(), kMainId);
              if (!plant(workerFile(logs, getpid(), 0))) _exit(4);
            }
            logError("main", "planted-mark one");
            logError("main", "planted-mark two");
          },
          std::chrono::seconds(20));
      ASSERT_EQ(status, 0) << "-1: hung in open; 4: could not plant";
      EXPECT_EQ(readFile(victim), "precious\n");
      EXPECT_FALSE(fileExists(absent));
      for (const std::string &name : orvo_test::listDir(logs.path())) {
        struct stat st;
        ASSERT_EQ(lstat(logs.file(name).c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) {
          EXPECT_EQ(readFile(logs.file(name)).find("planted-mark"),
                    std::string::npos) << name;
        }
      }
      const std::string said = readFile(err);
      EXPECT_EQ(countOf(said, "refused the log file"), 1) << said;
    }
  }

  // Taken before the worker's set-up: the worker's numbering goes past it.
  TempDir logs;
  int workerPid = 0;
  const int status = runInChild([&] {
    if (symlink(victim.c_str(), workerFile(logs, getpid(), 0).c_str()) != 0)
      throw 1;
    initFileLogger(logs.path().c_str(), kMainId);
    logError("main", "past the link");
  }, &workerPid);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(readFile(victim), "precious\n");
  EXPECT_NE(readFile(workerFile(logs, workerPid, 1)).find("past the link"),
            std::string::npos);
}

// What the probe creates gets its modes whatever the umask: directories
// 0750, files 0640. A directory that is there already keeps its mode.
TEST_F(LogFilesTest, CreatedDirectoriesAndFilesGetFixedModesWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    SCOPED_TRACE(mask);
    TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0711), 0);
    const std::string logs = base.file("made/logs");
    int workerPid = 0;
    const int status = runInChild([&] {
      umask(mask);
      initFileLogger(logs.c_str(), kMainId);  // a worker makes the directory
      logError("main", "worker line");
      const pid_t worker = getpid();
      orvo_php_agent_globals.mainPid = worker;  // now as the main process
      initFileLogger(logs.c_str(), 4715);
      logError("main", "main line");
    }, &workerPid);
    ASSERT_EQ(status, 0);
    auto modeOf = [](const std::string &path) {
      struct stat st;
      return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
    };
    EXPECT_EQ(modeOf(base.file("made")), 0750u);
    EXPECT_EQ(modeOf(logs), 0750u);
    EXPECT_EQ(modeOf(base.path()), 0711u);
    const std::string workerLog =
        logs + "/" +
        format("orvo_php_agent_%05u-%05d_0.log", kMainId, workerPid);
    const std::string mainLog = logs + "/orvo_php_agent_04715.log";
    EXPECT_EQ(modeOf(workerLog), 0640u);
    EXPECT_EQ(modeOf(mainLog), 0640u);
    EXPECT_NE(readFile(workerLog).find("worker line"), std::string::npos);
    EXPECT_NE(readFile(mainLog).find("main line"), std::string::npos);
  }
}

// The worker's file set with small limits: files of two 40-byte lines, old
// files removed oldest first once the closed ones would pass their total or
// the file system has less free space than asked for. A file of the set
// left by an earlier process counts as the oldest; other names are left
// alone.
TEST(RotatingLogFileTest, KeepsTheNewestClosedFilesWithinTheLimits) {
  const struct {
    const char *what;
    RotatingLogFile::Limits limits;
    std::vector<int> kept;
  } cases[] = {
      {"total of closed files", {100, 250, 0}, {10, 11, 12, 13}},
      {"free space", {100, 1u << 30, UINTMAX_MAX}, {12, 13}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    orvo_test::writeFile(dir.file("set_3.log"), "earlier\n");
    orvo_test::writeFile(dir.file("set_x.log"), "not of the set\n");
    {
      RotatingLogFile files(dir.path(), "set_", ".log", c.limits);
      EXPECT_EQ(files.nextNumber(), 4u);
      const std::string line(39, 'l');
      for (int i = 0; i < 20; ++i)
        files.consume(boost::log::record_view(), line);
    }
    std::vector<std::string> expected = {"set_x.log"};
    for (int n : c.kept)
      expected.push_back("set_" + std::to_string(n) + ".log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(orvo_test::listDir(dir.path()), expected);
    EXPECT_EQ(readFile(dir.file("set_12.log")), std::string(39, 'l') + "\n" +
                                                  std::string(39, 'l') + "\n");
  }
}

}  // namespace

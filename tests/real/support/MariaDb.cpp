#include "support/MariaDb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include "support/RealServers.h"

#ifndef ORVO_BINARY_DIR
#error "ORVO_BINARY_DIR must name the build tree"
#endif

namespace orvo_real {

namespace fs = std::filesystem;
using orvo_test::readFile;
using orvo_test::waitFor;
using orvo_test::writeFile;

const char MariaDb::kUser[] = "orvo_app";
const char MariaDb::kPassword[] = "orvo-app-secret";

namespace {

const char kServer[] = "/usr/sbin/mariadbd";
const char kInstall[] = "/usr/bin/mariadb-install-db";
const char kClient[] = "/usr/bin/mariadb";

const auto kStartWait = std::chrono::seconds(30);
const auto kStopWait = std::chrono::seconds(15);
const auto kClientWait = std::chrono::seconds(30);

bool runningAsRoot() { return geteuid() == 0; }

// Small and quick rather than durable: the data lives for one test program.
// The system tables are made with the same settings the server runs with.
std::vector<std::string> storageOptions() {
  return {"--innodb-buffer-pool-size=16M", "--innodb-log-file-size=4M",
          "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0",
          "--innodb-use-native-aio=0", "--skip-log-bin", "--skip-name-resolve"};
}

// Starts args[0] in a process group of its own, its standard input from
// `in` and output and errors into `out`. The child dies with the test
// program, so a test that crashes leaves no server behind.
pid_t spawn(std::vector<std::string> args, const std::string &in, const std::string &out) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int input = open(in.c_str(), O_RDONLY);
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

bool ended(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits up to `wait` for a child, kills what is left of its group and reaps
// it. Its exit code, or -1 when it had to be killed or a signal ended it.
int finish(pid_t pid, std::chrono::milliseconds wait) {
  const bool byItself = waitFor([&] { return ended(pid); }, wait);
  killpg(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return byItself && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program to its end; its exit code (-1: killed after `wait`).
int run(const std::vector<std::string> &args, const std::string &in, const std::string &out,
        std::chrono::milliseconds wait) {
  const pid_t pid = spawn(args, in, out);
  return pid > 0 ? finish(pid, wait) : -1;
}

std::string tail(const std::string &text, size_t lines) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at > 0; ++n) {
    const size_t newline = text.rfind('\n', at - 1);
    if (newline == std::string::npos) return text;
    at = newline;
  }
  return text.substr(at + 1);
}

// The system tables of this MariaDB, made once per build tree: the name
// carries the server binary's size and time, so an upgraded server gets
// new ones. Several test programs may ask at once; one makes them, under
// a lock, the others wait for it. Empty with *error set when they cannot
// be made.
std::string systemTables(std::string *error) {
  struct stat binary;
  if (stat(kServer, &binary) != 0) {
    *error = std::string(kServer) + " is missing: install mariadb-server (scripts/setup.sh does)";
    return "";
  }
  const std::string base = std::string(ORVO_BINARY_DIR) + "/tests/real";
  fs::create_directories(base);
  const std::string made = base + "/mariadb-system-" + std::to_string(binary.st_size) + "-" +
                           std::to_string(static_cast<long long>(binary.st_mtime));
  const int lock = open((made + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *error = "cannot lock " + made + ".lock: " + strerror(errno);
    if (lock >= 0) close(lock);
    return "";
  }
  if (!fs::exists(made + "/mysql")) {
    // Made aside and moved in whole: a run cut short leaves no half of it.
    const std::string partial = made + ".partial";
    const std::string log = made + ".log";
    fs::remove_all(partial);
    std::vector<std::string> args = {kInstall, "--no-defaults", "--datadir=" + partial,
                                     "--auth-root-authentication-method=normal", "--skip-test-db"};
    if (runningAsRoot()) args.push_back("--user=root");
    for (const std::string &o : storageOptions()) args.push_back(o);
    const int code = run(args, "/dev/null", log, std::chrono::seconds(120));
    std::error_code ignored;
    if (code == 0 && fs::exists(partial + "/mysql")) fs::rename(partial, made, ignored);
    if (!fs::exists(made + "/mysql"))
      *error = "mariadb-install-db failed (exit " + std::to_string(code) + "):\n" +
               tail(readFile(log), 20);
    fs::remove_all(partial, ignored);
  }
  close(lock);
  return error->empty() ? made : "";
}

}  // namespace

MariaDb::~MariaDb() { stop(); }

bool MariaDb::start() {
  error_.clear();
  // Another program may take the free port before the server binds it:
  // then it is tried on another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (startOnce(freePort())) return true;
    const bool portTaken = logTail().find("Address already in use") != std::string::npos;
    const std::string why = error_;
    stop();
    error_ = why;
    if (!portTaken) break;
  }
  return false;
}

bool MariaDb::startOnce(unsigned port) {
  const std::string tables = systemTables(&error_);
  if (tables.empty()) return false;
  dir_.reset(new orvo_test::TempDir());
  const std::string root = dir_->path();
  // The workers reach the socket through this directory; the data stays
  // the server's own (its directory is private).
  chmod(root.c_str(), 0755);
  std::error_code copyError;
  fs::copy(tables, root + "/data", fs::copy_options::recursive, copyError);
  if (copyError) {
    error_ = "cannot copy " + tables + ": " + copyError.message();
    return false;
  }
  port_ = port;
  socket_ = root + "/mariadb.sock";
  std::vector<std::string> args = {kServer,
                                   "--no-defaults",
                                   "--datadir=" + root + "/data",
                                   "--socket=" + socket_,
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--pid-file=" + root + "/mariadb.pid",
                                   "--log-error=" + root + "/mariadb.log",
                                   "--tmpdir=" + root,
                                   "--max-connections=64"};
  if (runningAsRoot()) args.push_back("--user=root");
  for (const std::string &o : storageOptions()) args.push_back(o);
  pid_ = spawn(args, "/dev/null", root + "/mariadb.out");
  if (pid_ <= 0) {
    pid_ = 0;
    error_ = std::string("cannot start ") + kServer + ": " + strerror(errno);
    return false;
  }

  bool died = false;
  const bool up = waitFor(
      [&] {
        if (ended(pid_)) return died = true;
        return loopbackAccepts(port_) && sql("SELECT 1");
      },
      kStartWait);
  if (!up || died) {
    error_ = std::string("MariaDB ") + (died ? "exited" : "did not answer within 30 s") +
             " on port " + std::to_string(port_) + "; its log ends:\n" + logTail();
    return false;
  }
  // Over TCP the workers come from 127.0.0.1, over the socket from localhost.
  std::string out;
  const std::string account = std::string("'") + kUser + "'@'%s' IDENTIFIED BY '" + kPassword + "'";
  std::string grants;
  for (const char *host : {"%", "localhost"}) {
    std::string a = account;
    a.replace(a.find("%s"), 2, host);
    grants += "CREATE USER " + a + "; GRANT ALL ON *.* TO " + a + ";\n";
  }
  if (!sql(grants, &out)) {
    error_ = "cannot create the application's account: " + out;
    return false;
  }
  return true;
}

bool MariaDb::stop() {
  bool clean = true;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    clean = finish(pid_, kStopWait) == 0;
    pid_ = 0;
  }
  dir_.reset();
  return clean;
}

std::string MariaDb::logTail() const {
  if (!dir_) return "";
  return tail(readFile(dir_->path() + "/mariadb.log") + readFile(dir_->path() + "/mariadb.out"),
              20);
}

bool MariaDb::sql(const std::string &statements, std::string *output) const {
  if (!dir_ || pid_ <= 0) {
    if (output) *output = "the server is not running";
    return false;
  }
  // Files rather than pipes: nothing to deadlock on.
  static std::atomic<int> serial(0);
  const std::string stem = dir_->path() + "/client-" + std::to_string(++serial);
  writeFile(stem + ".sql", statements);
  const int code = run({kClient, "--no-defaults", "--batch", "--skip-column-names", "--user=root",
                        "--socket=" + socket_},
                       stem + ".sql", stem + ".out", kClientWait);
  if (output) *output = readFile(stem + ".out");
  unlink((stem + ".sql").c_str());
  unlink((stem + ".out").c_str());
  return code == 0;
}

// ---------------------------------------------------------------------------

namespace {
std::unique_ptr<MariaDb> gShared;
}

void MariaDbEnvironment::SetUp() {
  gShared.reset(new MariaDb());
  if (!gShared->start()) {
    const std::string why = gShared->error();
    gShared.reset();
    FAIL() << why;
  }
}

void MariaDbEnvironment::TearDown() {
  if (gShared) {
    EXPECT_TRUE(gShared->stop()) << "MariaDB had to be killed";
  }
  gShared.reset();
}

MariaDb *MariaDbEnvironment::server() { return gShared.get(); }

}  // namespace orvo_real

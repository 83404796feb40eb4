#include "common/StandinPhpProcess.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/TestSupport.h"

#ifndef ORVO_BINARY_DIR
#error "ORVO_BINARY_DIR must name the build directory"
#endif

namespace orvo_test {

namespace {

// Runs args[0] with standard output and error in the two files; in a
// process group of its own when asked, so that every process it forks can
// be killed with it.
// Whether an ini file names the probe's module. Only a regular file is
// read (tests also hand standin-php devices and missing files), and only
// as much of it as standin-php itself would take.
bool iniLoadsProbe(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return false;
  return readFile(path).find("orvo_php_agent.so") != std::string::npos;
}

// The environment for standin-php. A run that loads the probe forks its
// workers while the main process's command thread runs, and the leak
// checker cannot examine a process forked from a multithreaded parent (it
// finds the parent's threads in its registry and gives up with a fatal
// error of its own). Such runs are checked by AddressSanitizer without its
// leak check; every other run, and the probe's in-process tests, keep it.
std::vector<std::string> childEnvironment(const std::vector<std::string> &args) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  bool loadsProbe = false;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-c" && iniLoadsProbe(args[i + 1])) loadsProbe = true;
  if (!loadsProbe) return env;
  bool found = false;
  for (std::string &e : env) {
    if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
      e += ":detect_leaks=0";
      found = true;
    }
  }
  if (!found) env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return env;
}

pid_t spawn(std::vector<std::string> args, const std::string &outPath, const std::string &errPath,
            bool ownGroup) {
  // Built before the fork: the child only calls what is safe after a fork
  // of a multithreaded process.
  std::vector<std::string> env = childEnvironment(args);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (ownGroup) setpgid(0, 0);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

std::string standinPhpBinary() {
  return std::string(ORVO_BINARY_DIR) + "/standin-php";
}

std::string probeModule() {
  return std::string(ORVO_BINARY_DIR) + "/orvo_php_agent.so";
}

StandinRun runStandinPhp(const std::string &workDir, const std::string &ini,
                         const std::string &scenario,
                         const std::string &responses,
                         const std::vector<std::string> &extraArgs,
                         std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {standinPhpBinary(), "-c", ini, scenario};
  if (!responses.empty()) {
    args.push_back("--responses");
    args.push_back(responses);
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  const std::string outPath = workDir + "/standin-php.stdout";
  const std::string errPath = workDir + "/standin-php.stderr";
  StandinRun run;
  run.pid = spawn(args, outPath, errPath, false);
  if (run.pid < 0) return run;
  int status = 0;
  struct rusage usage = {};
  bool ended = waitFor(
      [&] { return wait4(run.pid, &status, WNOHANG, &usage) == run.pid; }, timeout);
  if (!ended) {
    // A hung host: kill its whole family, not only the loading process.
    kill(run.pid, SIGKILL);
    wait4(run.pid, &status, 0, &usage);
  }
  run.peakRssKb = usage.ru_maxrss;
  run.exited = ended && WIFEXITED(status);
  run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

StandinServer::~StandinServer() {
  if (pid_ > 0) {
    killpg(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool StandinServer::start(const std::string &workDir, const std::string &ini, const std::string &scenario,
                          const std::vector<std::string> &extraArgs) {
  workDir_ = workDir;
  std::vector<std::string> args = {standinPhpBinary(), "-c", ini, "--serve", "127.0.0.1:0", scenario};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  const std::string outPath = workDir + "/standin-php.stdout";
  const std::string errPath = workDir + "/standin-php.stderr";
  pid_ = spawn(args, outPath, errPath, true);
  if (pid_ < 0) return false;
  setpgid(pid_, pid_);
  const std::string marker = "listening on 127.0.0.1:";
  bool said = waitFor(
      [&] {
        std::string text = readFile(errPath);
        size_t at = text.find(marker);
        if (at == std::string::npos) return waitpid(pid_, nullptr, WNOHANG) == pid_ ? (pid_ = 0, true) : false;
        port_ = static_cast<unsigned>(std::stoul(text.substr(at + marker.size())));
        return true;
      },
      std::chrono::seconds(30));
  if (!said || port_ == 0) {
    lastError_ = readFile(errPath);
    return false;
  }
  return true;
}

bool StandinServer::signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

std::string StandinServer::err() const { return readFile(workDir_ + "/standin-php.stderr"); }

StandinRun StandinServer::wait(std::chrono::milliseconds timeout) {
  StandinRun run;
  run.pid = pid_;
  int status = 0;
  // Seen to end without being reaped: until it is reaped its number, and
  // the id of its process group, cannot go to another process (another
  // test's server), so killing what the run left behind reaches only its
  // own.
  bool ended = pid_ > 0 && waitFor(
                               [&] {
                                 siginfo_t info;
                                 memset(&info, 0, sizeof(info));
                                 return waitid(P_PID, static_cast<id_t>(pid_), &info,
                                               WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                        info.si_pid == pid_;
                               },
                               timeout);
  // Whatever the run left behind goes with it. Never with no server: a
  // group of 0 is the caller's own (the test, and the test runner with it).
  if (pid_ > 0) {
    killpg(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = 0;
  run.exited = ended && WIFEXITED(status);
  run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
  run.out = readFile(workDir_ + "/standin-php.stdout");
  run.err = readFile(workDir_ + "/standin-php.stderr");
  return run;
}

}  // namespace orvo_test

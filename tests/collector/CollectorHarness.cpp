/*
 * Runs the collector binary as a child process and talks to it over loopback TCP for tests. spawn
 * forks and execs with chosen standard descriptors, and reap waits against a deadline, killing a
 * child that outlives it; runToExit joins the two to get an exit code. startLogging points
 * standard error at a file only while a CollectorProcess is built. Client wraps one connected
 * socket: send loops until every byte is out, receive and waitClosed poll against a deadline, and
 * receiveNow takes only what is already queued.
 */
#include "CollectorHarness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace collector_test {

namespace {

using Clock = std::chrono::steady_clock;

// Returns milliseconds until the deadline, clamped at zero, so poll never gets a negative timeout,
// which would block without end.
int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads errno, so it must be called right after the call that failed.
void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// fork + exec with the given standard descriptors (-1: /dev/null).
pid_t spawn(const std::vector<std::string> &args, int in, int out, int err) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // In the child, each standard descriptor passed as negative is bound to /dev/null. If execv
    // fails, the child ends with 127.
    int devnull = open("/dev/null", O_RDWR);
    dup2(in >= 0 ? in : devnull, 0);
    dup2(out >= 0 ? out : devnull, 1);
    dup2(err >= 0 ? err : devnull, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Gives the exit code, or 128 plus the signal number when the child was killed by a signal, and -1
// otherwise.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps `pid` within the timeout; kills it when it does not end.
int reap(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  // Polls with WNOHANG until the child is reaped or the timeout passes.
  bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (ended) return decodeStatus(status);
  // Kills the child and waits without WNOHANG, so no zombie remains; -1 marks the timeout.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

size_t countLines(const std::string &text) {
  size_t n = 0;
  for (char ch : text) n += ch == '\n';
  return n;
}

// Each "key=value" line becomes an entry. Lines with no "=" or an empty key are skipped, a
// repeated key keeps its last value, and stoull throws on a value that is not numeric.
std::map<std::string, uint64_t> parseSummary(const std::string &text) {
  std::map<std::string, uint64_t> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    values[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
  }
  return values;
}

int runToExit(const std::vector<std::string> &args) {
  std::vector<std::string> full{orvo_test::collectorBinary()};
  full.insert(full.end(), args.begin(), args.end());
  // Runs with all three standard descriptors on /dev/null and a ten-second deadline.
  return reap(spawn(full, -1, -1, -1), 10s);
}

CollectorProcess startLogging(const std::vector<std::string> &args, const std::string &logPath) {
  // The child inherits standard error while it starts; ours is put back
  // once the collector listens (the result is built before `saved` ends).
  struct Redirect {
    // Initialized before the constructor body runs, so the original standard error is duplicated
    // before it is replaced.
    int saved = dup(2);
    explicit Redirect(const std::string &path) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || saved < 0) fail("redirect standard error");
      dup2(fd, 2);
      ::close(fd);
    }
    // Restores standard error when startLogging returns, after the CollectorProcess has been
    // constructed.
    ~Redirect() {
      dup2(saved, 2);
      ::close(saved);
    }
  } redirect(logPath);
  return CollectorProcess(args);
}

Client::Client(uint16_t port, int receiveBuffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  // The receive buffer is set before connect, and only when a positive size is asked for.
  if (receiveBuffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fail("connect");
}

Client::~Client() { close(); }

void Client::send(const std::string &bytes) {
  const char *p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Partial sends continue from where
    // they stopped, and EINTR is retried.
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send");
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Collects up to `bytes` bytes and never asks recv for more than what remains. It returns short on
// timeout, peer close or error.
std::string Client::receive(size_t bytes, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = Clock::now() + timeout;
  while (got.size() < bytes) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, millisLeft(deadline)) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd_, buf, std::min(sizeof buf, bytes - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string Client::receiveNow() {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Data that arrives is read and discarded. It returns true on end of stream or an error other than
// EAGAIN, EWOULDBLOCK or EINTR, and false once the deadline passes first.
bool Client::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, millisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

// fd_ at -1 marks the socket closed, so calling this again, as the destructor does, has no further
// effect.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace collector_test

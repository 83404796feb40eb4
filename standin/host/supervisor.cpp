#include "supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace standin_host {
namespace {

const int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT};

volatile sig_atomic_t gStop = 0;
int gPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  if (sig != SIGCHLD) gStop = 1;
  if (gPipe[1] >= 0) {
    char c = 0;
    ssize_t n = write(gPipe[1], &c, 1);  // a full pipe already wakes the reader
    (void)n;
  }
  errno = saved;
}

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until a signal arrived or timeoutMs passed (-1: no limit).
void waitForSignal(int timeoutMs) {
  struct pollfd p = {StopSignals::fd(), POLLIN, 0};
  if (p.fd < 0) {
    if (timeoutMs > 0) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return;
  }
  if (poll(&p, 1, timeoutMs) > 0) StopSignals::drain();
}

// 0 clean, 4 passed on, 3 otherwise; says why on standard error.
int judge(int status, const std::string &what, pid_t pid) {
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "standin-php: %s (pid %d) ended by signal %d\n", what.c_str(), pid, WTERMSIG(status));
    return kExitChild;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    if (WEXITSTATUS(status) == kExitWaitTimeout) return kExitWaitTimeout;
    fprintf(stderr, "standin-php: %s (pid %d) exited with status %d\n", what.c_str(), pid, WEXITSTATUS(status));
    return kExitChild;
  }
  return kExitOk;
}

int worse(int a, int b) {
  if (a == kExitWaitTimeout || b == kExitWaitTimeout) return kExitWaitTimeout;
  return a != kExitOk ? a : b;
}

}  // namespace

void StopSignals::install(bool watchChildren) {
  reset();
  if (pipe2(gPipe, O_NONBLOCK | O_CLOEXEC) != 0) gPipe[0] = gPipe[1] = -1;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking call returns EINTR and the process looks at
  // the stop flag.
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  if (watchChildren) {
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
  }
}

void StopSignals::reset() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  sigaction(SIGCHLD, &sa, nullptr);
  for (int &fd : gPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  gStop = 0;
}

bool StopSignals::stopRequested() { return gStop != 0; }

int StopSignals::fd() { return gPipe[0]; }

void StopSignals::drain() {
  char buf[64];
  while (gPipe[0] >= 0 && read(gPipe[0], buf, sizeof(buf)) > 0) {
  }
}

void StopSignals::block(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, old);
}

void StopSignals::restore(const sigset_t &old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

void pauseUnlessStopped(long ms) {
  long long end = nowMs() + ms;
  for (long long left = ms; left > 0 && !StopSignals::stopRequested(); left = end - nowMs()) {
    waitForSignal(static_cast<int>(left));
  }
}

int waitForChild(pid_t pid, const char *what) {
  bool passedOn = false;
  for (;;) {
    if (StopSignals::stopRequested() && !passedOn) {
      kill(pid, SIGTERM);
      passedOn = true;
    }
    int status = 0;
    pid_t r = waitpid(pid, &status, StopSignals::fd() >= 0 ? WNOHANG : 0);
    if (r == pid) return judge(status, what, pid);
    if (r < 0 && errno != EINTR) {
      fprintf(stderr, "standin-php: cannot wait for the %s (pid %d): %s\n", what, pid, strerror(errno));
      return kExitChild;
    }
    if (r == 0) waitForSignal(-1);
  }
}

int runWorkerPool(const PoolOptions &options, const std::function<int(int slot)> &workerMain) {
  struct Slot {
    pid_t pid = 0;
    long long startedMs = 0;
    long long respawnAtMs = 0;  // a replacement is due (0: none)
  };
  std::vector<Slot> slots(static_cast<size_t>(options.workers));
  int result = kExitOk;
  int live = 0;

  auto forkWorker = [&](int slot) {
    sigset_t old;
    StopSignals::block(&old);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      StopSignals::reset();
      if (options.workersHandleStop) StopSignals::install(false);
      StopSignals::restore(old);
      int code = workerMain(slot);
      fflush(nullptr);
      exit(code);
    }
    StopSignals::restore(old);
    if (pid < 0) {
      fprintf(stderr, "standin-php: cannot fork a worker: %s\n", strerror(errno));
      result = kExitChild;
      return;
    }
    slots[static_cast<size_t>(slot)].pid = pid;
    slots[static_cast<size_t>(slot)].startedMs = nowMs();
    slots[static_cast<size_t>(slot)].respawnAtMs = 0;
    ++live;
  };

  if (options.forkDelayMs > 0) pauseUnlessStopped(options.forkDelayMs);
  if (!StopSignals::stopRequested()) {
    for (int w = 0; w < options.workers; ++w) forkWorker(w);
  }
  if (options.onStarted) options.onStarted();

  bool stopPassedOn = false;
  for (;;) {
    if (StopSignals::stopRequested() && !stopPassedOn) {
      for (const Slot &s : slots) {
        if (s.pid > 0) kill(s.pid, SIGTERM);
      }
      stopPassedOn = true;
    }
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) {
      // No child left to wait for, whatever the slots say.
      for (Slot &s : slots) s.pid = 0;
      live = 0;
    }
    if (pid > 0) {
      for (size_t w = 0; w < slots.size(); ++w) {
        Slot &s = slots[w];
        if (s.pid != pid) continue;
        s.pid = 0;
        --live;
        std::string what = "worker " + std::to_string(w);
        int code = judge(status, what, pid);
        if (!options.respawn || StopSignals::stopRequested()) {
          result = worse(result, code);
        } else {
          // A worker that reached its request limit is replaced at once; one
          // that died is too, unless it died young: then a second later, so
          // that a worker crashing at start cannot make the parent spin.
          long long now = nowMs();
          s.respawnAtMs = (code == kExitOk || now - s.startedMs >= 1000) ? now : now + 1000;
          if (code != kExitOk) fprintf(stderr, "standin-php: forking a replacement for %s\n", what.c_str());
        }
      }
      continue;
    }
    if (StopSignals::stopRequested() || !options.respawn) {
      if (live == 0) break;
      waitForSignal(-1);
      continue;
    }
    long long now = nowMs();
    long long next = -1;
    for (size_t w = 0; w < slots.size(); ++w) {
      Slot &s = slots[w];
      if (s.pid != 0 || s.respawnAtMs == 0) continue;
      if (s.respawnAtMs <= now) {
        forkWorker(static_cast<int>(w));
      } else if (next < 0 || s.respawnAtMs < next) {
        next = s.respawnAtMs;
      }
    }
    if (live == 0 && next < 0) break;
    waitForSignal(next < 0 ? -1 : static_cast<int>(next - now));
  }
  return result;
}

}  // namespace standin_host

#include "transport/ThreadControl.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "support/ThreadSignals.h"
#include "transport/CollectorConnection.h"

namespace {

const long kNanosPerSecond = 1000000000L;

// Creates a joinable thread that starts with the asynchronous signals
// blocked. Returns 0 or the error number.
int createProbeThread(pthread_t *thread, OrvoPhpAgentThreadRoutine routine) {
  AsyncSignalsBlockedScope signalsBlocked;
  return pthread_create(thread, nullptr, routine, nullptr);
}

// A byte wakes the reader even when a forked child still holds a copy of
// the write end (a hang-up is reported only when every copy is closed).
void wakeReader(ConnData *c) {
  if (c->wakePipe[1] >= 0) {
    const char byte = 0;
    ssize_t written = write(c->wakePipe[1], &byte, 1);
    (void)written;  // a full pipe already wakes the reader
    close(c->wakePipe[1]);
    c->wakePipe[1] = -1;
  }
}

// The longest wait the bounded join accepts: a larger setting (the
// setting's range allows about 9e9 seconds) would overflow the deadline.
const double kLongestJoinWaitSeconds = 86400.0 * 365;

// How long a cancelled thread is given to unwind before it is left to end
// by itself.
const double kCancelGraceSeconds = 0.1;

// Now plus the configured wait, on the clock pthread_timedjoin_np uses.
struct timespec joinDeadline(double waitSeconds) {
  if (!(waitSeconds > 0)) waitSeconds = 0;  // negative or not a number
  if (waitSeconds > kLongestJoinWaitSeconds) waitSeconds = kLongestJoinWaitSeconds;
  const time_t wholeSeconds = static_cast<time_t>(waitSeconds);
  const long nanos = static_cast<long>(
      (waitSeconds - static_cast<double>(wholeSeconds)) * kNanosPerSecond);
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += wholeSeconds;
  deadline.tv_nsec += nanos;
  while (deadline.tv_nsec >= kNanosPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNanosPerSecond;
  }
  if (deadline.tv_nsec < 0) deadline.tv_nsec = 0;
  return deadline;
}

// A record a forked child inherited: its threads are the parent's, and
// neither they nor its lock are used. (Nothing is logged: the child's log
// system may not be set up again yet.)
void resetIfInherited(ConnData *c) {
  if (orvoPhpAgentIsConnDataInherited(c)) orvoPhpAgentResetInheritedConnData(c);
}

}  // namespace

extern "C" void orvoPhpAgentStartThread(ConnData *c,
                                        OrvoPhpAgentThreadRoutine readRoutine,
                                        OrvoPhpAgentThreadRoutine writeRoutine) {
  resetIfInherited(c);
  if (writeRoutine != nullptr) {
    logInfo(mainThreadName, "creating %s write thread", c->name);
    int rc = createProbeThread(&c->writeThread, writeRoutine);
    if (rc != 0) {
      logError(mainThreadName, "can't start %s write thread: %s", c->name,
               strerror(rc));
      c->writeThread = 0;
    }
  } else {
    c->writeThread = 0;
  }
  if (readRoutine != nullptr) {
    logInfo(mainThreadName, "creating %s read thread", c->name);
    int rc = createProbeThread(&c->readThread, readRoutine);
    if (rc != 0) {
      logError(mainThreadName, "can't start %s read thread: %s", c->name,
               strerror(rc));
      c->readThread = 0;
    }
  } else {
    c->readThread = 0;
  }
}

extern "C" void orvoPhpAgentStartChildProcessForkThread(
    ConnData *c, OrvoPhpAgentThreadRoutine routine) {
  resetIfInherited(c);
  if (routine == nullptr || createProbeThread(&c->forkThread, routine) != 0)
    c->forkThread = 0;
}

extern "C" void orvoPhpAgentStopThread(ConnData *c) {
  resetIfInherited(c);
  if (c->readThread == 0 && c->writeThread == 0) return;
  logInfo(mainThreadName, "telling %s  threads to exit", c->name);
  // A reader waiting in poll returns at once.
  wakeReader(c);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  pthread_mutex_lock(&c->lock);
  c->exitRequestedAt = static_cast<long long>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
  c->exitFlag = 1;
  pthread_cond_broadcast(&c->cond);
  pthread_mutex_unlock(&c->lock);
}

extern "C" int orvoPhpAgentJoinSingleThread(pthread_t thread, const char *kind,
                                            const char *connectionName) {
  const struct timespec deadline =
      joinDeadline(orvo_php_agent_globals.threadExitWaitTime);

  logInfo(mainThreadName, "waiting for %s %s thread to exit", connectionName,
          kind);
  int rc = pthread_timedjoin_np(thread, nullptr, &deadline);
  if (rc == 0) {
    logInfo(mainThreadName, "%s %s thread exited", connectionName, kind);
    return 1;
  }
  logInfo(mainThreadName, "pthread_timedjoin_np(%s): %s", connectionName,
          strerror(rc));
  if (rc != ETIMEDOUT) return 0;

  logInfo(mainThreadName, "trying to cancel %s %s thread", connectionName, kind);
  rc = pthread_cancel(thread);
  if (rc != 0)
    logInfo(mainThreadName, "pthread_cancel(%s): %s", connectionName,
            strerror(rc));
  logInfo(mainThreadName, "waiting for %s %s thread to exit after cancel",
          connectionName, kind);
  // A thread cancelled at a blocking call ends within moments; one that is
  // busy where it cannot be cancelled may run on. That one is detached, so
  // that it releases its resources when it ends by itself, and the caller
  // is told: what the thread uses must then outlive this shutdown.
  const struct timespec grace = joinDeadline(kCancelGraceSeconds);
  rc = pthread_timedjoin_np(thread, nullptr, &grace);
  if (rc == 0) return 1;
  logInfo(mainThreadName, "pthread_timedjoin_np(%s): %s", connectionName,
          strerror(rc));
  pthread_detach(thread);
  return 0;
}

extern "C" int orvoPhpAgentJoinThread(ConnData *c) {
  resetIfInherited(c);
  int collected = 1;
  if (c->readThread != 0) {
    collected &= orvoPhpAgentJoinSingleThread(c->readThread, "read", c->name);
    c->readThread = 0;
  }
  if (c->writeThread != 0) {
    collected &= orvoPhpAgentJoinSingleThread(c->writeThread, "write", c->name);
    c->writeThread = 0;
  }
  return collected;
}

extern "C" void orvoPhpAgentJoinChildProcessForkThread(ConnData *c) {
  resetIfInherited(c);
  if (c->forkThread != 0) {
    orvoPhpAgentJoinSingleThread(c->forkThread, "forkCallbackThread", c->name);
    c->forkThread = 0;
  }
}

extern "C" int orvoPhpAgentInitLock(ConnData *c) {
  int rc = pthread_mutex_init(&c->lock, nullptr);
  if (rc != 0) {
    logInfo(mainThreadName, "pthread_mutex_init: %s", strerror(rc));
    return -1;
  }
  // Waits on the condition are relative pauses: a monotonic clock keeps a
  // change of the wall clock from stretching them.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  rc = pthread_cond_init(&c->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    logInfo(mainThreadName, "pthread_cond_init: %s", strerror(rc));
    pthread_mutex_destroy(&c->lock);
    return -1;
  }
  return 0;
}

extern "C" int orvoPhpAgentGetExitFlag(ConnData *c) {
  pthread_mutex_lock(&c->lock);
  int flag = c->exitFlag;
  pthread_mutex_unlock(&c->lock);
  return flag;
}

int waitForExitOrTimeout(ConnData *c, long millis) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += millis / 1000;
  deadline.tv_nsec += (millis % 1000) * 1000000L;
  if (deadline.tv_nsec >= kNanosPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNanosPerSecond;
  }
  // Cancellation stays disabled here: the wait ends at once on an exit
  // request anyway, and a cancel inside it would leave the lock held.
  pthread_mutex_lock(&c->lock);
  while (c->exitFlag == 0) {
    if (pthread_cond_timedwait(&c->cond, &c->lock, &deadline) == ETIMEDOUT)
      break;
  }
  int flag = c->exitFlag;
  pthread_mutex_unlock(&c->lock);
  return flag;
}

bool exitEndsConnectAttempt(ConnData *c) {
  if (!orvoPhpAgentGetExitFlag(c)) return false;
  if (c->lastAttemptUntil <= 0) return true;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * kNanosPerSecond + now.tv_nsec >= c->lastAttemptUntil;
}

int enterConnectionThread() {
  int rc = pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  return rc != 0 ? rc : pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

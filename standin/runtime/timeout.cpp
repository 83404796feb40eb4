// The request's time-out, as the engine keeps it: a profiling interval timer
// (the process's CPU time, so sleeping does not count) is armed at request
// start with max_execution_time and disarmed at request end. The finer
// max_execution_time_ms, for tests, uses a wall-clock timer (SIGALRM)
// instead: the kernel charges CPU time by whole scheduler ticks, so a CPU
// timer of a millisecond or two fires at tick boundaries only, and a test
// of short requests could not count on it. Its signal
// handler raises the fatal error "Maximum execution time of N seconds
// exceeded" from inside the handler, and the error leaves the request by the
// bailout long jump: whatever the interpreter thread was doing at that moment,
// engine or extension code, is abandoned half-way.
//
// The engine's own allocator and the server's output cannot be left half-way,
// since the error path uses them again at once: while the interpreter thread
// is inside them the time-out is held back and raised the moment it leaves.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>

#include "engine_internal.h"

namespace standin {
namespace {

volatile sig_atomic_t gHeld = 0;     // depth of held sections
volatile sig_atomic_t gPending = 0;  // the timer fired while held
volatile sig_atomic_t gArmed = 0;
pthread_t gInterpreter;
bool gHandlersInstalled = false;
int gTimer = ITIMER_PROF;  // the timer armed for this request

void raiseTimeout() {
  gArmed = 0;
  gPending = 0;
  long seconds = EG(timeout_seconds);
  zend_error(E_ERROR, "Maximum execution time of %ld second%s exceeded", seconds, seconds == 1 ? "" : "s");
  // The engine never comes back from it, whatever a replaced error callback did.
  markObjectsDestructed();
  zend_bailout();
}

void onTimer(int sig) {
  int savedErrno = errno;
  if (gArmed) {
    if (!pthread_equal(pthread_self(), gInterpreter)) {
      // A thread that does not block the signal took it: it belongs to the
      // interpreter's thread.
      pthread_kill(gInterpreter, sig);
    } else if (gHeld || !EG(bailout)) {
      // Inside the allocator or the output, or between the request's
      // protected steps: raised as soon as that is over.
      gPending = 1;
    } else {
      raiseTimeout();  // does not return
    }
  }
  errno = savedErrno;
}

void installHandlers() {
  if (gHandlersInstalled) return;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = onTimer;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPROF, &action, nullptr);
  sigaction(SIGALRM, &action, nullptr);
  gHandlersInstalled = true;
}

void setTimer(long ms) {
  struct itimerval t;
  memset(&t, 0, sizeof(t));
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_usec = (ms % 1000) * 1000;
  setitimer(gTimer, &t, nullptr);
}

}  // namespace

void holdInterruptions() {
  gHeld = gHeld + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void releaseInterruptions() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gHeld = gHeld - 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (gHeld == 0 && gPending && gArmed && EG(bailout)) raiseTimeout();
}

void timeoutRequestStartup() {
  gHeld = 0;
  gPending = 0;
  long seconds = settingLong("max_execution_time", 0);
  long ms = settingLong("max_execution_time_ms", 0);
  if (seconds < 0) seconds = 0;
  gTimer = ms > 0 ? ITIMER_REAL : ITIMER_PROF;
  if (ms <= 0) {
    ms = seconds * 1000;
  } else {
    seconds = (ms + 999) / 1000;  // what the message says: whole seconds
  }
  EG(timeout_seconds) = static_cast<int>(seconds);
  if (ms <= 0) return;
  installHandlers();
  // A bailout out of the handler leaves the signal blocked in this thread
  // (the jump does not restore the signal mask): unblocked for each request.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, gTimer == ITIMER_REAL ? SIGALRM : SIGPROF);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  gInterpreter = pthread_self();
  gArmed = 1;
  setTimer(ms);
}

void timeoutRequestShutdown() {
  if (!gArmed && !gPending && EG(timeout_seconds) == 0) return;
  gArmed = 0;
  setTimer(0);
  gPending = 0;
  gHeld = 0;
}

void bailoutReleasesHolds() {
  // A fatal error raised inside a held section (the memory limit) jumps out
  // of it: nothing is held any more after the jump.
  gHeld = 0;
}

}  // namespace standin

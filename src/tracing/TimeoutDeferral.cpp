#include "tracing/TimeoutDeferral.h"

#include <signal.h>
#include <string.h>

#include <atomic>

#include "tracing/EngineAccess.h"

volatile sig_atomic_t orvoPhpAgentTimeoutHolds = 0;
volatile sig_atomic_t orvoPhpAgentTimeoutPending = 0;

namespace {

// The signals an engine's time-out may use: the profiling timer's, and the
// wall-clock timer's.
const int kSignals[] = {SIGPROF, SIGALRM};
const int kSignalCount = 2;

struct Wrapped {
  struct sigaction engine;  // the engine's handler, called through ours
  bool active;
};
Wrapped gWrapped[kSignalCount];

volatile sig_atomic_t &gDepth = orvoPhpAgentTimeoutHolds;
volatile sig_atomic_t &gPending = orvoPhpAgentTimeoutPending;
siginfo_t gPendingInfo;

int indexOf(int sig) { return sig == SIGPROF ? 0 : 1; }

void deliver(int index, siginfo_t *info, void *context) {
  const struct sigaction &engine = gWrapped[index].engine;
  const int sig = kSignals[index];
  if (engine.sa_flags & SA_SIGINFO) {
    if (engine.sa_sigaction) engine.sa_sigaction(sig, info, context);
  } else if (engine.sa_handler != SIG_DFL && engine.sa_handler != SIG_IGN && engine.sa_handler) {
    engine.sa_handler(sig);
  }
}

void onTimerSignal(int sig, siginfo_t *info, void *context) {
  const int index = indexOf(sig);
  if (!gWrapped[index].active) return;
  if (gDepth > 0) {
    if (info) gPendingInfo = *info;
    gPending = index + 1;
    return;
  }
  deliver(index, info, context);  // may not return
}

bool isOurs(const struct sigaction &action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == onTimerSignal;
}

}  // namespace

void orvoPhpAgentTimeoutDeferralRequestStart() {
  gDepth = 0;
  gPending = 0;
  if (!orvoPhpAgentTimeoutArmed()) return;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current;
    if (sigaction(kSignals[i], nullptr, &current) != 0 || isOurs(current)) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO)
                             ? current.sa_sigaction != nullptr
                             : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (!handled) continue;
    gWrapped[i].engine = current;
    gWrapped[i].active = true;
    struct sigaction ours = current;  // the engine's mask and flags
    ours.sa_flags |= SA_SIGINFO;
    ours.sa_sigaction = onTimerSignal;
    if (sigaction(kSignals[i], &ours, nullptr) != 0) gWrapped[i].active = false;
  }
}

void orvoPhpAgentTimeoutDeferralRequestEnd() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (!gWrapped[i].active) continue;
    struct sigaction current;
    // Put back only over our own: a handler installed since is left alone.
    if (sigaction(kSignals[i], nullptr, &current) == 0 && isOurs(current))
      sigaction(kSignals[i], &gWrapped[i].engine, nullptr);
    gWrapped[i].active = false;
  }
  gPending = 0;
  gDepth = 0;
}

void orvoPhpAgentAbandonTimeoutHolds() {
  gDepth = 0;
  gPending = 0;
}

void orvoPhpAgentDeliverHeldTimeout() {
  if (gDepth != 0 || !gPending) return;
  const int index = gPending - 1;
  gPending = 0;
  siginfo_t info = gPendingInfo;
  deliver(index, &info, nullptr);  // may not return
}

// The engine's time-out, held back while the probe works on the
// interpreter's thread.
//
// The engine raises its time-out fatal error from the handler of its timer
// signal, on this thread, wherever the thread is, and leaves by a long jump.
// Inside the probe's own work (malloc, the event queue, the call stack) that
// would leave a lock held or a call half-sent. So at request start, when a
// time-out is armed, the probe puts its own handler in front of the
// engine's (for the timer signals SIGPROF and SIGALRM); while a hold is
// open it only notes the signal, and the last hold to close hands it to the
// engine's handler, at a point where the probe's state is whole. Outside
// holds the engine's handler runs at once. No system call is made per hold.
//
// Request end puts the engine's handlers back. A handler the engine
// installs during the request (a script that sets a new time limit) is not
// wrapped until the next request starts.
#ifndef ORVO_TRACING_TIMEOUT_DEFERRAL_H
#define ORVO_TRACING_TIMEOUT_DEFERRAL_H

#include <signal.h>

#include <atomic>

void orvoPhpAgentTimeoutDeferralRequestStart();
void orvoPhpAgentTimeoutDeferralRequestEnd();

// Holds open, and the signal noted during one (index + 1). Inline: a traced
// call opens and closes two holds.
extern volatile sig_atomic_t orvoPhpAgentTimeoutHolds;
extern volatile sig_atomic_t orvoPhpAgentTimeoutPending;
// Hands the noted signal to the engine's handler (may not return).
void orvoPhpAgentDeliverHeldTimeout();

inline void orvoPhpAgentHoldTimeout() {
  orvoPhpAgentTimeoutHolds = orvoPhpAgentTimeoutHolds + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
// Before a fatal error leaves by the engine's long jump: the holds open
// where it was raised are never closed; a noted time-out is dropped (the
// request ends anyway).
void orvoPhpAgentAbandonTimeoutHolds();
// May run the engine's handler, which raises the fatal error and does not
// return.
inline void orvoPhpAgentReleaseTimeout() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  orvoPhpAgentTimeoutHolds = orvoPhpAgentTimeoutHolds - 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (orvoPhpAgentTimeoutHolds == 0 && orvoPhpAgentTimeoutPending) orvoPhpAgentDeliverHeldTimeout();
}

// A hold for the length of a scope. Its end may leave by the engine's long
// jump, so it must be the scope's first object: destroyed last, after
// everything declared after it.
class TimeoutHold {
 public:
  TimeoutHold() { orvoPhpAgentHoldTimeout(); }
  ~TimeoutHold() { orvoPhpAgentReleaseTimeout(); }
  TimeoutHold(const TimeoutHold &) = delete;
  TimeoutHold &operator=(const TimeoutHold &) = delete;
};

#endif

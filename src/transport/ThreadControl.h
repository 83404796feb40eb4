// Starting, stopping and the bounded join of a connection's threads, and the
// connection's lock and exit flag that every blocking loop of the transport
// polls. An unresponsive collector can never hold the interpreter's
// shutdown: a thread that does not end within the configured wait is
// cancelled at one of its blocking calls.
//
// Thread rules: starting, stopping and joining run on the thread that owns
// the connection's thread ids in the owning process (the interpreter's
// thread, or the fork-callback thread); they never run concurrently for one
// record. orvoPhpAgentGetExitFlag and waitForExitOrTimeout are for the
// connection's own threads. On a record a forked child inherited, every
// starting, stopping and joining function first resets the record
// (orvoPhpAgentResetInheritedConnData): the parent's threads are forgotten,
// never joined or cancelled, and the inherited lock is never taken.
#ifndef ORVO_TRANSPORT_THREAD_CONTROL_H
#define ORVO_TRANSPORT_THREAD_CONTROL_H

#include <pthread.h>

#include "transport/ConnData.h"

#ifdef __cplusplus
extern "C" {
#endif

// Thread routines find their connection record in the global state record;
// the argument is unused.
typedef void *(*OrvoPhpAgentThreadRoutine)(void *);

void orvoPhpAgentStartThread(ConnData *c, OrvoPhpAgentThreadRoutine readRoutine,
                             OrvoPhpAgentThreadRoutine writeRoutine);
void orvoPhpAgentStartChildProcessForkThread(ConnData *c,
                                             OrvoPhpAgentThreadRoutine routine);
void orvoPhpAgentStopThread(ConnData *c);
// Returns 1 when every thread of the connection ended and was collected, 0
// when one outlived the bounded wait and its cancel and was left running.
int orvoPhpAgentJoinThread(ConnData *c);
void orvoPhpAgentJoinChildProcessForkThread(ConnData *c);
// The wait setting is clamped to 0 .. one year; a setting that is not a
// number counts as 0. A thread still running at the deadline is cancelled;
// returns 1 when the thread was collected, 0 when it was left running.
int orvoPhpAgentJoinSingleThread(pthread_t thread, const char *kind,
                                 const char *connectionName);
int orvoPhpAgentInitLock(ConnData *c);
int orvoPhpAgentGetExitFlag(ConnData *c);

#ifdef __cplusplus
}

// Waits up to `millis` on the record's condition; returns at once when the
// threads are told to exit. Returns the exit flag.
int waitForExitOrTimeout(ConnData *c, long millis);

// Whether a connect attempt (its lookup, its wait for a connect in
// progress) is to end now: told to exit, and not in a last attempt whose
// time (`lastAttemptUntil`) is still running.
bool exitEndsConnectAttempt(ConnData *c);

// The connection threads run with cancellation disabled and enable it only
// around their few blocking calls (connect, send, receive, poll), so that a
// cancel after the bounded join's time-out never lands in memory
// allocation, a destructor, a log write or while a lock is held.
class CancellationPoint {
 public:
  CancellationPoint() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous); }
  ~CancellationPoint() { pthread_setcancelstate(previous, nullptr); }
  CancellationPoint(const CancellationPoint &) = delete;
  CancellationPoint &operator=(const CancellationPoint &) = delete;

 private:
  int previous;
};

// First act of every connection thread: deferred cancellation, disabled
// outside the blocking calls. Returns 0 or the error number.
int enterConnectionThread();
#endif

#endif

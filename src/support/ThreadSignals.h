// The probe's own threads must never receive the asynchronous signals meant
// for the server's process manager (termination, reload, child exit, timers,
// broken pipes). A thread inherits the signal mask of its creator, so the
// mask is set around thread creation: no signal can reach the new thread
// before it could block it itself.
#ifndef ORVO_SUPPORT_THREAD_SIGNALS_H
#define ORVO_SUPPORT_THREAD_SIGNALS_H

#include <signal.h>

// Holds the asynchronous signals back in the calling thread for its
// lifetime; a signal that arrives meanwhile is delivered when it ends.
class AsyncSignalsBlockedScope {
 public:
  AsyncSignalsBlockedScope();
  // Only when block is true (a mask change is a system call each way).
  explicit AsyncSignalsBlockedScope(bool block);
  ~AsyncSignalsBlockedScope();

  AsyncSignalsBlockedScope(const AsyncSignalsBlockedScope &) = delete;
  AsyncSignalsBlockedScope &operator=(const AsyncSignalsBlockedScope &) =
      delete;

 private:
  sigset_t previous;
  bool restore;
};

// Blocks the asynchronous signals in the calling thread.
void blockAsyncSignalsInThisThread();

#endif

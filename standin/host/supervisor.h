// Process supervision for the server models: the signals that stop a
// server process gracefully, and the pool of workers that a prefork parent
// or a PHP-FPM master forks, watches and replaces.
#ifndef STANDIN_HOST_SUPERVISOR_H
#define STANDIN_HOST_SUPERVISOR_H

#include <signal.h>

#include <functional>

namespace standin_host {

const int kExitOk = 0;
const int kExitExtension = 1;
const int kExitUsage = 2;
const int kExitChild = 3;
const int kExitWaitTimeout = 4;
const int kExitListen = 5;

// SIGTERM, SIGINT and SIGQUIT ask the process to stop gracefully; they, and
// SIGCHLD when children are watched, become a byte on a pipe so that the
// process can wait for them with poll() next to its other descriptors.
class StopSignals {
 public:
  // Installs the handlers in this process (again after a fork).
  static void install(bool watchChildren);
  // Back to the default dispositions, the pipe closed (a fresh child).
  static void reset();
  static bool stopRequested();
  static int fd();       // readable once a signal arrived; -1 when not installed
  static void drain();   // empties the pipe
  // Blocks the signals above (around fork, so that a child never runs a
  // handler meant for its parent); restore() puts the old mask back.
  static void block(sigset_t *old);
  static void restore(const sigset_t &old);
};

struct PoolOptions {
  int workers = 1;
  bool respawn = false;           // serve mode: a worker that ends is replaced
  long forkDelayMs = 0;           // before the first worker is forked
  bool workersHandleStop = false; // workers install StopSignals themselves (graceful stop)
  std::function<void()> onStarted;  // after the first workers are forked
};

// Forks the workers, each running workerMain(slot) and exiting with its
// result, and waits for them. A graceful stop (StopSignals) is passed on to
// every worker. Returns 0 when every worker ended cleanly, 4 when one gave
// up waiting (exit code 4), otherwise 3.
int runWorkerPool(const PoolOptions &options, const std::function<int(int slot)> &workerMain);

// Waits for one child, passing a graceful stop on to it; the child's exit
// code (0 clean, 4 passed on, 3 otherwise).
int waitForChild(pid_t pid, const char *what);

// Sleeps for ms milliseconds or until a graceful stop is asked.
void pauseUnlessStopped(long ms);

}  // namespace standin_host

#endif

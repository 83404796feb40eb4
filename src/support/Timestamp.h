// The process clock: a small thread refreshes the wall-clock time in
// milliseconds every millisecond, so that the interpreter's thread reads the
// time of each event with one atomic load instead of a system call.
//
// Thread rules: one clock per process, created and deleted by the thread
// that owns the process's per-process objects (the interpreter's thread);
// any thread may read it. A forked child inherits the parent's clock object
// but not its thread: the copy says it is running while nothing refreshes
// it, and its thread handle and lock belong to the parent. The child must
// not use it; deleteTimestampThread recognises it (by the process that
// created it) and lets it go without interrupting or joining anything, and
// the child creates a clock of its own.
#ifndef ORVO_SUPPORT_TIMESTAMP_H
#define ORVO_SUPPORT_TIMESTAMP_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <atomic>

#include <boost/thread/thread.hpp>

class Timestamp {
 public:
  Timestamp();
  ~Timestamp();

  Timestamp(const Timestamp &) = delete;
  Timestamp &operator=(const Timestamp &) = delete;

  void run();
  // Interrupts the clock thread and waits for it; readers refresh from then on.
  void stop();
  void refresh();
  void waitForFirstValue();
  // Never 0: a clock whose thread has not produced a value yet, or has
  // stopped, is refreshed on the reader's thread.
  unsigned long currentTimeMillis() {
    if (currentMillis.load() == 0 || !running.load()) refresh();
    return currentMillis.load();
  }
  bool isRunning() const { return running.load(); }
  // True in a forked child holding a copy of its parent's clock.
  bool isInherited() const;

 private:
  const pid_t ownerPid;
  std::atomic<uint64_t> currentMillis;
  std::atomic<bool> running;
  boost::thread thread;
};

extern "C" {
#else
typedef struct Timestamp Timestamp;
#endif

// A running clock, or null (with an error line) when its thread cannot be
// started.
Timestamp *createTimestampThread(void);
// Stops and destroys the clock; null: nothing. A clock inherited from the
// parent process is not stopped (its thread is not this process's) and its
// memory is left as it is: destroying it would touch the parent's thread
// handle and lock.
void deleteTimestampThread(Timestamp *clock);
// 0 for a null clock.
unsigned long currentTimeMillis(Timestamp *clock);
// 1 when `clock` was created by another process (this one is a forked
// child holding a copy), else 0; 0 for null.
int isTimestampInherited(Timestamp *clock);

#ifdef __cplusplus
}
#endif

#endif

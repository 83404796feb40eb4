// The record of one collector connection (the command connection or the
// data connection) and the line buffer of the command connection's reader.
//
// Thread rules. The record belongs to the process that initialised it
// (`ownerPid`). In that process:
// - the thread that connects (the data write thread, or the command thread)
//   owns `fd`: only it stores a new socket into it and only it closes it;
// - any other thread that needs to watch the socket (the data read thread)
//   never uses the number in `fd` directly: it takes its own duplicate of
//   the socket (orvoPhpAgentTakeSocketCopy) under `lock`, so a number the
//   owner has closed, and the system may have handed out again, is never
//   polled, read or shut down by it;
// - thread ids are written and read only by the thread that starts and
//   joins the connection's threads (the interpreter's thread, or the
//   fork-callback thread).
// A forked child inherits a copy of the record whose threads do not exist
// in the child and whose lock may have been held at the fork by one of
// them: such a record is recognised by `ownerPid` and reset
// (orvoPhpAgentResetInheritedConnData) before anything else touches it.
#ifndef ORVO_TRANSPORT_CONN_DATA_H
#define ORVO_TRANSPORT_CONN_DATA_H

#include <pthread.h>
#include <stddef.h>
#include <netinet/in.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Builds the opening message sent after every successful connect; returns
// the number of characters written (snprintf-style).
typedef int (*OrvoPhpAgentInitMessageBuilder)(char *buffer, size_t size);

typedef struct ConnData {
  const char *name;  // "command connection" or "data connection"
  OrvoPhpAgentInitMessageBuilder initMessage;
  int fd;        // -1 when not connected
  int exitFlag;  // 0, or 1 once the threads were told to exit; under lock
  pthread_t readThread;   // 0 = none
  pthread_t writeThread;  // 0 = none
  pthread_t forkThread;   // 0 = none
  pthread_mutex_t lock;   // guards exitFlag
  pthread_cond_t cond;    // signalled when exitFlag is set
  int wakePipe[2];        // read end, write end; -1 when absent
  pid_t ownerPid;         // the process that initialised the record
  unsigned fdGeneration;  // counts every change of fd (atomic access)
  // When the threads were told to exit (CLOCK_MONOTONIC nanoseconds, 0 =
  // not yet); under lock. The bounded join's wait counts from about then.
  long long exitRequestedAt;
  // The write thread's last connect attempt after an exit request runs
  // until this time (CLOCK_MONOTONIC nanoseconds; 0 = no such attempt): up
  // to then the exit request does not end the attempt's lookup or connect.
  // Written and read by the connecting thread only.
  long long lastAttemptUntil;
  // The collector address as last resolved, so that a reconnect does not
  // ask the resolver again (only IPv4 addresses are kept).
  char resolvedHost[256];
  char resolvedPort[32];
  int resolvedCount;  // -1: not resolved
  struct sockaddr_in resolvedAddrs[8];
} ConnData;

enum { kLineBufferSize = 1024 };

typedef struct LineBuffer {
  char data[kLineBufferSize];
  int length;  // bytes held
} LineBuffer;

// The socket is shared by a connection's threads without a lock (the data
// write thread connects and sends, the read thread watches it); loads and
// stores are atomic so that each thread sees a whole, recent value.
static inline int orvoPhpAgentConnFd(const ConnData *c) {
  return __atomic_load_n(&c->fd, __ATOMIC_ACQUIRE);
}
static inline void orvoPhpAgentSetConnFd(ConnData *c, int fd) {
  __atomic_store_n(&c->fd, fd, __ATOMIC_RELEASE);
  __atomic_add_fetch(&c->fdGeneration, 1, __ATOMIC_ACQ_REL);
}
static inline unsigned orvoPhpAgentConnFdGeneration(const ConnData *c) {
  return __atomic_load_n(&c->fdGeneration, __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
}
#endif

#endif

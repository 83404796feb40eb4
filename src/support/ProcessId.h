// The id of the calling process, without a system call each time.
//
// Asking the kernel costs a system call (about a microsecond on a virtual
// machine), too much for code that checks on every key or clock reading
// whether it still runs in the process that made its objects. The id is
// read once and read again in the child of every fork, by a fork handler.
#ifndef ORVO_SUPPORT_PROCESS_ID_H
#define ORVO_SUPPORT_PROCESS_ID_H

#include <sys/types.h>

// Equal to getpid() in every process, also right after a fork made by
// fork() (the library's fork runs the handler before the child goes on).
pid_t orvoPhpAgentCurrentPid(void);

#endif

// Resolving and connecting to the collector with retries, the opening
// message, sending with reconnection, closing, and the line reader.
//
// Every function takes a short label that is written as the thread label of
// its log lines. Transport functions return 0 on success and -1 when they
// give up (told to exit, or the collector host cannot be resolved).
//
// Thread rules (see also ConnData.h): connecting, sending and closing run
// on the one thread that owns the record's socket (the data write thread,
// or the command thread); the line reader runs on the command thread, which
// owns its socket. orvoPhpAgentTakeSocketCopy is for any other thread that
// watches the socket. orvoPhpAgentInitConnData and
// orvoPhpAgentResetInheritedConnData run while no thread of the record
// exists in the calling process.
#ifndef ORVO_TRANSPORT_COLLECTOR_CONNECTION_H
#define ORVO_TRANSPORT_COLLECTOR_CONNECTION_H

#include "transport/ConnData.h"

#ifdef __cplusplus
extern "C" {
#endif

int orvoPhpAgentInitConnData(ConnData *c, int withPipe, const char *name,
                             OrvoPhpAgentInitMessageBuilder initMessage);
int orvoPhpAgentConnectToTcp(ConnData *c, const char *host, const char *port,
                             const char *label);
void orvoPhpAgentSetBlocking(int fd, int blocking, const char *label);
int orvoPhpAgentConnectToCollectorAndInitialize(ConnData *c,
                                                const char *label);
int orvoPhpAgentSendToCollectorOnce(ConnData *c, const char *text,
                                    const char *label);
int orvoPhpAgentSendToCollector(ConnData *c, const char *text,
                                const char *label);
void orvoPhpAgentCloseConnection(ConnData *c, const char *label);
int orvoPhpAgentReadLine(ConnData *c, LineBuffer *b, const char *label);
// A duplicate of the record's socket that the caller owns and closes, or -1
// when not connected; `generation` (may be null) receives the record's
// socket generation at that moment. The socket's owner may close its own
// number at any time: the copy stays valid, and the owner's shutdown on
// close makes a wait on the copy see the end at once.
int orvoPhpAgentTakeSocketCopy(ConnData *c, unsigned *generation);
// 1 when the record was initialised by another process (this one is a
// forked child holding a copy), else 0.
int orvoPhpAgentIsConnDataInherited(const ConnData *c);
// For an inherited record: forgets the parent's threads without joining
// them, closes this process's copies of the socket and the wake pipe
// without shutting the parent's connection down, and sets up a fresh lock,
// condition and (when the record had one) wake pipe, never touching the
// inherited lock. The record then belongs to this process, with the exit
// flag 0 and nothing connected. Nothing happens to a record of this
// process. Returns what orvoPhpAgentInitLock returns (0 when nothing was
// to be done).
int orvoPhpAgentResetInheritedConnData(ConnData *c);
char *orvoPhpAgentFindLineEnd(LineBuffer *b);

#ifdef __cplusplus
}

#include <sys/types.h>

// What one wait on a connection's socket and its wake pipe saw.
enum class SocketWait { kFailed, kInterrupted, kWoken, kTimedOut, kReadable };

// Waits up to `timeoutMs` for input on `fd` (ignored when negative) and for
// the wake pipe to hang up, as a cancellation point. kFailed leaves errno
// set.
SocketWait waitForSocketOrWake(ConnData *c, int fd, int timeoutMs);

// recv() as a cancellation point.
ssize_t receiveCancellable(int fd, char *buffer, size_t size);
#endif

#endif

// The data connection of this process: the write thread drains the event
// queue and sends the events as batches of JSON lines behind a "dataConn"
// opening message; the read thread watches the socket for the collector
// closing it. While the collector is not steering the probe the queue is
// emptied instead of sent.
//
// Thread rules:
// - orvoPhpAgentDataConnWriteThreadMain is the only consumer of the queue
//   and the owner of the record's socket: it alone connects, sends, and
//   closes (shutting the socket down first).
// - orvoPhpAgentDataConnReadThreadMain never uses the record's socket
//   number: it watches its own duplicate, taken under the record's lock,
//   and on end of stream shuts that socket down through its duplicate so
//   that the write thread's next check or send closes it.
// - orvoPhpAgentSocketReadNothing may run on any thread of the owning
//   process; it works on a duplicate of its own.
// - orvoPhpAgentDataConnInitMsg runs on the write thread (it writes that
//   thread's id), from the connect step.
// On an exit request (orvoPhpAgentStopThread) the write thread, if it is
// connected and the collector steers, sends what is queued until half the
// bounded join's wait has passed, then drops and counts the rest; it ends
// the socket's receiving side at once so that the read thread ends without
// waiting for that pass. The record is best set up with a wake pipe, which
// wakes the read thread even before the write thread has seen the request.
//
// Accounting: the write thread counts each line it hands to the socket as
// sent (a batch sent again after a reconnect counts once), what it takes
// and cannot send as dropped, and what it discards while not steered as
// cleared. It clears only what was pushed before it read the status: the
// interpreter turns the status live at request start before it pushes, so
// the events of a request that started live are never cleared by a pass
// that read the status just before. A stop before the connection came up
// (or while it was coming up) gets one last connect attempt, bounded by the
// same deadline; when that fails too, what is queued is dropped and
// counted.
#ifndef ORVO_TRANSPORT_DATA_CONNECTION_H
#define ORVO_TRANSPORT_DATA_CONNECTION_H

#include <stddef.h>

#include "transport/ConnData.h"

#ifdef __cplusplus
extern "C" {
#endif

int orvoPhpAgentDataConnInitMsg(char *buffer, size_t size);
void *orvoPhpAgentDataConnWriteThreadMain(void *unused);
void *orvoPhpAgentDataConnReadThreadMain(void *unused);
// One wait-and-discard step of the read thread: 1 keep going, 0 end of
// stream or error, -1 told to exit.
int orvoPhpAgentSocketReadNothing(ConnData *c, const char *label);

#ifdef __cplusplus
}
#endif

#endif

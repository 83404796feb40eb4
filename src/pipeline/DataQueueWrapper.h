// The event queue as the engine-facing half sees it: plain C functions to
// create, clear, test, count and delete a queue, and the three enqueue entry
// points that the execute hook and the tracers call for every event.
//
// Every function is safe on a null queue and never lets a C++ exception
// out. Enqueueing never blocks and never fails visibly: a refused event is
// destroyed, counted and reported in the log with a back-off.
#ifndef ORVO_PIPELINE_DATA_QUEUE_WRAPPER_H
#define ORVO_PIPELINE_DATA_QUEUE_WRAPPER_H

#include <stdint.h>

#include "pipeline/OrvoPhpParams.h"

#ifdef __cplusplus
class DataQueue;
extern "C" {
#else
typedef struct DataQueue DataQueue;
#endif

// Sizes from the settings in the global state record; null (with an error
// line) when the initial pool cannot be reserved, which includes an initial
// capacity beyond the machine's memory. An increment or maximum beyond it
// is cut to it.
DataQueue *newDataQueue(void);
DataQueue *newCustomDataQueue(unsigned long initial, unsigned long increment,
                              unsigned long maximum);
// Destroys the queue with every record still in it. Takes no lock, so it
// may also dispose of a copy inherited over fork.
void deleteDataQueue(DataQueue *q);
// 1 when `q` was made by another process: this process is a forked child
// holding a copy of its parent's queue, whose write thread does not exist
// here. Such a copy is deleted and replaced by a queue of this process's
// own; until then it refuses to grow.
int isDataQueueInherited(DataQueue *q);
void clearDataQueue(DataQueue *q);
// The request's start, on the interpreter's thread: a push that a long jump
// abandoned half-way no longer counts as under way.
void dataQueueRequestStart(DataQueue *q);
// 1 when empty or null, else 0.
int isDataQueueEmpty(DataQueue *q);
// 0 for a null queue.
unsigned long getDroppedCount(DataQueue *q);
// At shutdown, once the write thread is gone: what is still queued or was
// in its hands unsent counts as dropped, and the line "event accounting:
// produced P sent S dropped D cleared C" is logged (P = S + D + C). Nothing
// for a null or inherited queue.
void settleAndLogDataQueueAccounting(DataQueue *q);

// Enqueue one event on the process's queue (`dataQueue` of the global
// state record), stamped with the process clock and carrying the Cloud
// Foundry identity when there is one. Texts and `params` stay the
// caller's; a null `fn` enqueues nothing.
void orvoPhpAgentQueueMessageWithExceptionForDataConn(
    OrvoPhpAgentDataOp op, const char *fn, unsigned long long seq,
    const char *excClass, const char *excMsg, const char *excFn,
    const char *excFile, int excLine, _OrvoPhpParams *params);
void orvoPhpAgentQueueMessageForDataConn(OrvoPhpAgentDataOp op, const char *fn,
                                         unsigned long long seq);
// A call or return event without details whose name is interned
// (orvoPhpAgentInternName, NameTable.h): the event points to the name
// instead of copying it. `nameLength` bytes, followed by a NUL.
void orvoPhpAgentQueueNamedEvent(OrvoPhpAgentDataOp op, const char *name, uint32_t nameLength,
                                 unsigned long long seq);
// An event the queue refused: counted as dropped, with the thinned line.
void orvoPhpAgentCountRefusedEvent(DataQueue *q);
// Note the order: the parameter record comes before the sequence number.
void orvoPhpAgentQueueMessageWithParamsForDataConn(OrvoPhpAgentDataOp op,
                                                   const char *fn,
                                                   _OrvoPhpParams *params,
                                                   unsigned long long seq);

#ifdef __cplusplus
}
#endif

#endif

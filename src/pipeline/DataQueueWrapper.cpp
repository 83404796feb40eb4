/*
 * Implements the engine-facing C functions over DataQueue. Each checks for a null queue before
 * forwarding and keeps C++ exceptions from escaping: queue creation reports a failure and returns
 * null. The main enqueue path stamps the event with the global clock, deep-copies it into a new
 * DataQueueItem, and hands it to the queue. If allocation fails or the queue refuses the record,
 * the record is freed and the event is counted as dropped through countDrop, which logs with
 * back-off. Named events skip the record entirely and offer only a pointer to the interned name.
 */
#include "pipeline/DataQueueWrapper.h"

#include <stdio.h>

#include <atomic>
#include <exception>
#include <new>

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueue.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/Timestamp.h"

namespace {

const char *const kWriterLabel = "writer";

// Any exception from the DataQueue constructor is logged and turned into a null return, so C
// callers only ever see null.
DataQueue *makeQueue(unsigned long initial, unsigned long increment,
                     unsigned long maximum) {
  try {
    return new DataQueue(initial, increment, maximum);
  } catch (const std::exception &e) {
    reportCaughtException(kWriterLabel, "could not create the data queue", e);
  } catch (...) {
    reportCaughtUnknown(kWriterLabel, "could not create the data queue");
  }
  return nullptr;
}

// incrementDroppedCount returns the new total, and loggingBackoff decides from that total whether
// this drop gets a log line. With no queue there is nothing to count.
void countDrop(DataQueue *q) {
  if (!q) return;
  unsigned long n = q->incrementDroppedCount();
  if (loggingBackoff(n))
    logError(dataQueueThreadName,
             "Queue currently full.  total %lu messages dropped", n);
}

// Records that could not be made, thinned like the drop line: with no
// memory left every event would fail the same way.
std::atomic<unsigned long> recordFailures(0);

// The counter is relaxed because it is only a tally. n is 1-based: the first failure sees 1. e is
// null for exceptions not derived from std::exception.
void reportRecordFailure(const std::exception *e) {
  const unsigned long n =
      recordFailures.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!loggingBackoff(n)) return;
  char failed[96];
  snprintf(failed, sizeof(failed), "could not make an event record (%lu so far)",
           n);
  if (e)
    reportCaughtException(dataQueueThreadName, failed, *e);
  else
    reportCaughtUnknown(dataQueueThreadName, failed);
}

}  // namespace

extern "C" {

DataQueue *newDataQueue(void) {
  return makeQueue(orvo_php_agent_globals.dataQueueInitialCapacity,
                   orvo_php_agent_globals.dataQueueCapacityIncrement,
                   orvo_php_agent_globals.dataQueueMaximumCapacity);
}

DataQueue *newCustomDataQueue(unsigned long initial, unsigned long increment,
                              unsigned long maximum) {
  return makeQueue(initial, increment, maximum);
}

void deleteDataQueue(DataQueue *q) { delete q; }

int isDataQueueInherited(DataQueue *q) {
  return q && q->isInherited() ? 1 : 0;
}

void clearDataQueue(DataQueue *q) {
  if (q) q->clear();
}

void dataQueueRequestStart(DataQueue *q) {
  if (q) q->writerRecovered();
}

int isDataQueueEmpty(DataQueue *q) { return !q || q->empty() ? 1 : 0; }

unsigned long getDroppedCount(DataQueue *q) {
  return q ? q->getDroppedCount() : 0;
}

// An inherited copy has no write thread in this process, so its numbers are not this process's.
// Settling must come first so that still-queued events are counted as dropped before the totals
// are read.
void settleAndLogDataQueueAccounting(DataQueue *q) {
  if (!q || q->isInherited()) return;
  q->settleForShutdown();
  const DataQueue::Accounting a = q->accounting();
  logInfo(dataQueueThreadName,
          "event accounting: produced %lu sent %lu dropped %lu cleared %lu",
          a.produced, a.sent, a.dropped, a.cleared);
}

void orvoPhpAgentQueueMessageWithExceptionForDataConn(
    OrvoPhpAgentDataOp op, const char *fn, unsigned long long seq,
    const char *excClass, const char *excMsg, const char *excFn,
    const char *excFile, int excLine, _OrvoPhpParams *params) {
  // A null name returns before any drop is counted.
  if (!fn) return;
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  DataQueue *q = g.dataQueue;
  Timestamp *clock = g.timestampClock;
  // Without a clock, events are stamped 0.
  const unsigned long now = clock ? clock->currentTimeMillis() : 0;
  // The whole identity is passed only when an app id is set; the constructor also requires an
  // instance index.
  const bool cloudFoundry = g.cfAppId != nullptr;

  DataQueueItem *item = nullptr;
  try {
    item = new DataQueueItem(op, fn, now, seq, excClass, excMsg, excFn,
                             excFile, excLine, params,
                             cloudFoundry ? g.cfAppName : nullptr,
                             cloudFoundry ? g.cfAppId : nullptr,
                             cloudFoundry ? g.cfInstanceIndex : nullptr);
  } catch (const std::exception &e) {
    // No memory for the record itself: the event is lost and counted like
    // one that found the queue full.
    reportRecordFailure(&e);
    countDrop(q);
    return;
  } catch (...) {
    reportRecordFailure(nullptr);
    countDrop(q);
    return;
  }
  // On success the queue owns the record. On refusal it is still ours, so it is deleted here and
  // counted like a full queue.
  if (addToDataQueue(q, item)) return;
  delete item;
  countDrop(q);
}

void orvoPhpAgentCountRefusedEvent(DataQueue *q) { countDrop(q); }

void orvoPhpAgentQueueNamedEvent(OrvoPhpAgentDataOp op, const char *name, uint32_t nameLength,
                                 unsigned long long seq) {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  DataQueue *q = g.dataQueue;
  // With no queue there is nowhere to count the drop, so only an error line is written.
  if (!q) {
    logError(kWriterLabel, "data queue pointer in DataQueueWrapper is not set.");
    return;
  }
  Timestamp *clock = g.timestampClock;
  // Nothing is allocated for a named event, so a refusal only needs counting.
  if (!q->offerNamed(seq, clock ? clock->currentTimeMillis() : 0, name, nameLength, op, true))
    countDrop(q);
}

void orvoPhpAgentQueueMessageForDataConn(OrvoPhpAgentDataOp op, const char *fn,
                                         unsigned long long seq) {
  orvoPhpAgentQueueMessageWithExceptionForDataConn(
      op, fn, seq, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
}

void orvoPhpAgentQueueMessageWithParamsForDataConn(OrvoPhpAgentDataOp op,
                                                   const char *fn,
                                                   _OrvoPhpParams *params,
                                                   unsigned long long seq) {
  orvoPhpAgentQueueMessageWithExceptionForDataConn(
      op, fn, seq, nullptr, nullptr, nullptr, nullptr, 0, params);
}

}  // extern "C"

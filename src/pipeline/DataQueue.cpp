#include "pipeline/DataQueue.h"
#include "support/ProcessId.h"

#include <unistd.h>

#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "support/ThreadSignals.h"

namespace {
const char *const kWriterLabel = "writer";

// Sizes beyond what the machine's memory could ever hold are cut to that:
// growth then stops at what can exist instead of reserving until the
// process is killed for want of memory.
uint64_t clampToMemory(unsigned long nodes) {
  const uint64_t most = EventNodeQueue::maxNodes();
  return nodes < most ? nodes : most;
}
}  // namespace

DataQueue::DataQueue()
    : DataQueue(orvo_php_agent_globals.dataQueueInitialCapacity,
                orvo_php_agent_globals.dataQueueCapacityIncrement,
                orvo_php_agent_globals.dataQueueMaximumCapacity) {}

DataQueue::DataQueue(unsigned long initial, unsigned long increment,
                     unsigned long maximum)
    : queue(initial),
      capacityNodes(initial),
      capacityIncrement(clampToMemory(increment)),
      maxCapacity(clampToMemory(maximum)),
      droppedCount(0),
      owner(orvoPhpAgentCurrentPid()) {}

DataQueue::~DataQueue() {
  DataQueueItem *item = nullptr;
  while (queue.pop(item)) delete item;
}

bool DataQueue::isInherited() const { return owner != orvoPhpAgentCurrentPid(); }

void DataQueue::clear() {
  unsigned long n = 0;
  while (DataQueueItem *item = dequeue()) {
    delete item;
    ++n;
  }
  clearedCount.fetch_add(n, std::memory_order_relaxed);
}

unsigned long DataQueue::clearQueuedBefore(uint64_t mark) {
  unsigned long n = 0;
  while (takenCount.load(std::memory_order_relaxed) < mark) {
    DataQueueItem *item = dequeue();
    if (item == nullptr) break;
    delete item;
    ++n;
  }
  clearedCount.fetch_add(n, std::memory_order_relaxed);
  return n;
}

void DataQueue::countTakenAndDropped(unsigned long n) {
  takenDroppedCount.fetch_add(n, std::memory_order_relaxed);
  droppedCount.fetch_add(n, std::memory_order_relaxed);
}

unsigned long DataQueue::settleForShutdown() {
  unsigned long left = 0;
  while (DataQueueItem *item = dequeue()) {
    delete item;
    ++left;
  }
  const uint64_t settled = sentCount.load(std::memory_order_relaxed) +
                           clearedCount.load(std::memory_order_relaxed) +
                           takenDroppedCount.load(std::memory_order_relaxed);
  const uint64_t taken = takenCount.load(std::memory_order_relaxed);
  const unsigned long n =
      static_cast<unsigned long>(taken > settled ? taken - settled : 0);
  if (n != 0) countTakenAndDropped(n);
  return n;
}

DataQueue::Accounting DataQueue::accounting() const {
  Accounting a;
  a.produced = producedCount.load(std::memory_order_relaxed);
  a.sent = sentCount.load(std::memory_order_relaxed);
  a.dropped = droppedCount.load(std::memory_order_relaxed);
  a.cleared = clearedCount.load(std::memory_order_relaxed);
  return a;
}

unsigned long DataQueue::addCapacity(bool *shortOfMemory) {
  if (shortOfMemory) *shortOfMemory = false;
  // Claim the step in the count first: overlapping steps then each see the
  // other's claim, and the count never passes the maximum.
  uint64_t current = capacityNodes.load(std::memory_order_acquire);
  uint64_t step;
  do {
    if (current >= maxCapacity) return 0;
    const uint64_t room = maxCapacity - current;
    step = capacityIncrement < room ? capacityIncrement : room;
    if (step == 0) return 0;
  } while (!capacityNodes.compare_exchange_weak(current, current + step,
                                                std::memory_order_acq_rel,
                                                std::memory_order_acquire));
  // The nodes of a step become usable at once, slab by slab; if memory
  // runs out part way the count gives back what was not added.
  const uint64_t added = queue.reserve(step);
  if (added < step) {
    capacityNodes.fetch_sub(step - added, std::memory_order_acq_rel);
    if (shortOfMemory) *shortOfMemory = true;
  }
  return static_cast<unsigned long>(added);
}

bool addToDataQueue(DataQueue *q, DataQueueItem *item) {
  if (!q) {
    logError(kWriterLabel, "data queue pointer in DataQueueWrapper is not set.");
    return false;
  }
  if (q->enqueue_bounded(item)) return true;
  if (q->full()) return false;
  // A copy inherited over fork keeps whatever state the parent's lock had;
  // it is replaced, never locked.
  if (q->isInherited()) return false;

  bool pushed = false;
  bool reachedMaximum = false;
  bool shortOfMemory = false;
  unsigned long steps = 0;
  {
    // No long jump can leave the section below: the signals that could
    // start one wait until the lock is released.
    AsyncSignalsBlockedScope noJumps;
    q->lock();
    // Another producer may have grown the queue while we waited for the
    // lock; and producers that push without the lock may take the nodes of
    // a step before we do, so grow until the event fits or nothing more can
    // be added. Each pass adds nodes, so the loop ends by the maximum.
    pushed = q->enqueue_bounded(item);
    while (!pushed) {
      if (q->full()) {
        reachedMaximum = true;
        break;
      }
      const unsigned long added = q->addCapacity(&shortOfMemory);
      if (added != 0) ++steps;
      if (shortOfMemory || added == 0) {
        pushed = added != 0 && q->enqueue_bounded(item);
        break;
      }
      pushed = q->enqueue_bounded(item);
    }
    q->unlock();
  }
  // Logged outside the lock: a line may wait for the log file.
  if (shortOfMemory)
    logError(kWriterLabel,
             "data queue capacity increase stopped at %lu: out of memory",
             q->capacity());
  if (logDebugEnabled()) {
    if (steps != 0) {
      logDebug(kWriterLabel, "data queue capacity reached - attempting add...");
      logDebug(kWriterLabel, "data queue capacity increased to: %lu.",
               q->capacity());
    }
    if (reachedMaximum)
      logDebug(kWriterLabel, "data queue max capacity reached.");
  }
  return pushed;
}

// The event queue of one process: the interpreter's thread (and any other
// tracing thread) pushes records, the data connection's write thread alone
// pops them.
//
// The interpreter never waits on it. A push takes a node from a pool that
// was reserved in advance and never allocates; when the pool is used up the
// queue grows by one step (under `spinLock`, taken only then) up to its
// maximum, and past the maximum the event is dropped and counted.
//
// Growth runs with the asynchronous signals blocked: the engine leaves the
// interpreter's thread by a long jump out of a signal handler (its time-out
// fatal error), and a jump out of the locked section would leave the lock
// held and every later growth spinning for ever. A pending signal is
// delivered as soon as the lock is released again.
//
// A queue belongs to the process that made it. A forked child inherits a
// copy whose consumer thread does not exist there; the child recognises it
// by its owner (isInherited) and replaces it, and never takes its lock.
//
// The queue underneath is EventNodeQueue rather than Boost.Lockfree's: the
// same contract (bounded push from a reserved pool, a reserve that may run
// during pushes and pops, a pop that reports emptiness), with 16-byte nodes
// instead of cache-line-sized ones, growth by whole slabs instead of one
// allocation per node, and no unsynchronised reads of recycled nodes.
#ifndef ORVO_PIPELINE_DATA_QUEUE_H
#define ORVO_PIPELINE_DATA_QUEUE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "pipeline/DataQueueItem.h"
#include "pipeline/EventNodeQueue.h"
#include "pipeline/SpinLock.h"

class DataQueue {
 public:
  // Sizes from the settings in the global state record.
  DataQueue();
  // Explicit sizes. An initial capacity above the maximum is kept as it is
  // and the queue never grows. Throws std::bad_alloc when the initial pool
  // cannot be reserved (an initial capacity that leaves no room for the
  // queue's own spare node counts as such).
  DataQueue(unsigned long initial, unsigned long increment,
            unsigned long maximum);
  // Destroys every record still queued.
  ~DataQueue();

  DataQueue(const DataQueue &) = delete;
  DataQueue &operator=(const DataQueue &) = delete;

  // False when no reserved node is free; never allocates.
  bool enqueue_bounded(DataQueueItem *item) {
    return queue.bounded_push(item);
  }
  // The oldest record, or null when the queue is empty.
  DataQueueItem *dequeue() {
    DataQueueItem *item = nullptr;
    return queue.pop(item) ? item : nullptr;
  }
  bool empty() const { return queue.empty(); }
  // Pops and destroys every record; nothing counts as dropped.
  void clear();

  bool full() const { return capacity() >= maxCapacity; }
  unsigned long capacity() const {
    return capacityNodes.load(std::memory_order_acquire);
  }
  // One growth step of min(increment, maximum - capacity) nodes; nothing
  // when full. The step is counted before its nodes exist, so that the
  // count never exceeds the maximum even when steps overlap; memory that
  // cannot be had ends the step early and the count is cut back to exactly
  // the nodes that were added (and `*shortOfMemory` set). Returns how many
  // were added. Never throws; writes no log line.
  unsigned long addCapacity(bool *shortOfMemory = nullptr);

  unsigned long incrementDroppedCount() {
    return droppedCount.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  unsigned long getDroppedCount() const {
    return droppedCount.load(std::memory_order_relaxed);
  }

  void lock() { spinLock.acquire(); }
  void unlock() { spinLock.release(); }

  // The process that made the queue, and whether that is another process
  // (this one is a forked child holding a copy).
  pid_t ownerPid() const { return owner; }
  bool isInherited() const;

 private:
  EventNodeQueue queue;
  // Read without the lock by producers deciding whether to try growing; a
  // stale value costs one extra locked attempt or one drop.
  std::atomic<uint64_t> capacityNodes;
  const uint64_t capacityIncrement;
  const uint64_t maxCapacity;
  SpinLock spinLock;
  std::atomic<uint64_t> droppedCount;
  const pid_t owner;
};

// Pushes `item`, growing the queue when the pool is used up. False when the
// queue is null, at its maximum, out of memory, or inherited from the
// parent process: the caller still owns `item`. The growth lines (debug
// level) are written after the lock is released.
bool addToDataQueue(DataQueue *q, DataQueueItem *item);

#endif

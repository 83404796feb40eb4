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
    if (!queue.bounded_push(item)) return false;
    // Release: whatever the producer wrote before this push (the tracing
    // status it acted on) is seen by a consumer that reads the count.
    queuedCount.fetch_add(1, std::memory_order_release);
    return true;
  }
  // The oldest record, or null when the queue is empty. Consumer only.
  DataQueueItem *dequeue() {
    DataQueueItem *item = nullptr;
    if (!queue.pop(item)) return nullptr;
    takenCount.fetch_add(1, std::memory_order_relaxed);
    return item;
  }
  bool empty() const { return queue.empty(); }
  // Records pushed and not taken yet: exact once the producers have stopped.
  uint64_t waiting() const {
    return queuedCount.load(std::memory_order_acquire) - takenCount.load(std::memory_order_relaxed);
  }
  // Pops and destroys every record, counting them as cleared (discarded
  // while nobody steers); nothing counts as dropped.
  void clear();

  // Accounting. Every event offered to the queue ends in exactly one of
  // sent, dropped or cleared; an event still queued or in a batch being
  // sent is none of them yet (settleForShutdown settles those).
  struct Accounting {
    unsigned long produced, sent, dropped, cleared;
  };
  // An event offered by a producer, whether or not it gets in.
  void countProduced() {
    producedCount.fetch_add(1, std::memory_order_relaxed);
  }
  // The consumer's mark for clearing: the number of pushes so far. A
  // status read after it (acquire) is at least as new as the status any
  // of those pushes' producers acted on.
  uint64_t queuedMark() const {
    return queuedCount.load(std::memory_order_acquire);
  }
  // Clears the records pushed before `mark` that are still queued, the
  // oldest first, and leaves the later ones; returns how many it cleared.
  // Consumer only.
  unsigned long clearQueuedBefore(uint64_t mark);
  // Lines the consumer handed to the socket, and records it took but could
  // not send (counted as dropped).
  void countSent(unsigned long n) {
    sentCount.fetch_add(n, std::memory_order_relaxed);
  }
  void countTakenAndDropped(unsigned long n);
  // Once the consumer is gone: records still queued, and records it had
  // taken and neither sent nor dropped (a batch in hand when it was
  // cancelled), are dropped and counted. Returns how many.
  unsigned long settleForShutdown();
  Accounting accounting() const;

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
  std::atomic<uint64_t> producedCount{0};
  std::atomic<uint64_t> queuedCount{0};
  std::atomic<uint64_t> takenCount{0};
  std::atomic<uint64_t> sentCount{0};
  std::atomic<uint64_t> clearedCount{0};
  // Of droppedCount, the records that were taken from the queue first.
  std::atomic<uint64_t> takenDroppedCount{0};
};

// Pushes `item`, growing the queue when the pool is used up. False when the
// queue is null, at its maximum, out of memory, or inherited from the
// parent process: the caller still owns `item`. The growth lines (debug
// level) are written after the lock is released.
bool addToDataQueue(DataQueue *q, DataQueueItem *item);

#endif

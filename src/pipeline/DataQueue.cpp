#include "pipeline/DataQueue.h"

#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "support/ProcessId.h"
#include "support/ThreadSignals.h"

namespace {
const char *const kWriterLabel = "writer";

// Sizes beyond what the machine's memory could ever hold are cut to that:
// growth then stops at what can exist instead of reserving until the
// process is killed for want of memory.
uint64_t clampToMemory(unsigned long events) {
  const uint64_t most = DataQueue::maxEvents();
  return events < most ? events : most;
}

// Chunks needed to hold `events` events at any position: the one being
// filled may have been started part way, and the reader keeps the chunk it
// has just emptied until its next take.
uint64_t chunksFor(uint64_t events) {
  return (events + DataQueue::kChunkEvents - 1) / DataQueue::kChunkEvents + 2;
}
}  // namespace

size_t DataQueue::maxEvents() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return SIZE_MAX / sizeof(QueuedEvent) - 1;
  const unsigned long long bytes =
      static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
  return static_cast<size_t>(bytes / sizeof(QueuedEvent));
}

DataQueue::DataQueue()
    : DataQueue(orvo_php_agent_globals.dataQueueInitialCapacity,
                orvo_php_agent_globals.dataQueueCapacityIncrement,
                orvo_php_agent_globals.dataQueueMaximumCapacity) {}

DataQueue::DataQueue(unsigned long initial, unsigned long increment, unsigned long maximum)
    : tail_(nullptr),
      capacity_(initial),
      capacityIncrement_(clampToMemory(increment)),
      maxCapacity_(clampToMemory(maximum)),
      owner_(orvoPhpAgentCurrentPid()),
      head_(nullptr) {
  if (initial >= maxEvents()) throw std::bad_alloc();
  // Room for the initial capacity is reserved now: a push allocates only
  // when the queue grows.
  const uint64_t reserve = chunksFor(initial);
  for (uint64_t i = 0; i < reserve; ++i) {
    Chunk *c = static_cast<Chunk *>(::operator new(sizeof(Chunk), std::nothrow));
    if (!c) {
      freeChain(spare_);
      throw std::bad_alloc();
    }
    c->next.store(spare_, std::memory_order_relaxed);
    spare_ = c;
  }
  chunksMade_.store(reserve, std::memory_order_relaxed);
  Chunk *first = spare_;
  spare_ = first->next.load(std::memory_order_relaxed);
  first->next.store(nullptr, std::memory_order_relaxed);
  first->base = 0;
  tail_ = first;
  head_ = first;
}

void DataQueue::freeChain(Chunk *c) {
  while (c) {
    Chunk *next = c->next.load(std::memory_order_relaxed);
    ::operator delete(c);
    c = next;
  }
}

DataQueue::~DataQueue() {
  QueuedEvent e;
  while (dequeue(e)) delete e.record();
  // The chain from the reader's chunk to the writer's (and a chunk a push
  // linked before it was abandoned).
  freeChain(head_);
  freeChain(spare_);
  freeChain(reused_);
  freeChain(returned_.load(std::memory_order_acquire));
}

bool DataQueue::isInherited() const { return owner_ != orvoPhpAgentCurrentPid(); }

size_t DataQueue::reservedBytes() const {
  return static_cast<size_t>(chunksMade_.load(std::memory_order_relaxed)) * sizeof(Chunk);
}

// --- Writer ---

DataQueue::Chunk *DataQueue::takeChunk() {
  // A worker's resident memory would otherwise grow request by request
  // until every reserved chunk had been written once.
  if (!reused_) reused_ = returned_.exchange(nullptr, std::memory_order_acquire);
  if (reused_) {
    Chunk *c = reused_;
    reused_ = c->next.load(std::memory_order_relaxed);
    return c;
  }
  if (spare_) {
    Chunk *c = spare_;
    spare_ = c->next.load(std::memory_order_relaxed);
    return c;
  }
  // Never more chunks than the capacity needs: the reader hands back what
  // it has passed.
  const uint64_t made = chunksMade_.load(std::memory_order_relaxed);
  if (made >= chunksFor(capacity_.load(std::memory_order_relaxed))) return nullptr;
  // No long jump may leave the allocator half-way: the signals that could
  // start one wait until it is done (once per chunk of events).
  AsyncSignalsBlockedScope noJumps;
  Chunk *c = static_cast<Chunk *>(::operator new(sizeof(Chunk), std::nothrow));
  if (c) chunksMade_.store(made + 1, std::memory_order_relaxed);
  return c;
}

// The chunk that holds the writer's next position, linked in when the
// current one is full. A link made by a push that was abandoned before it
// published is found and used again.
DataQueue::Chunk *DataQueue::chunkForWriter() {
  const uint64_t pos = pushed_.load(std::memory_order_relaxed);
  if (pos - tail_->base < kChunkEvents) return tail_;
  Chunk *next = tail_->next.load(std::memory_order_relaxed);
  if (!next) {
    next = takeChunk();
    if (!next) return nullptr;
    next->next.store(nullptr, std::memory_order_relaxed);
    next->base = pos;
    // Published to the reader by the release store of `pushed_` that
    // follows the first event written there.
    tail_->next.store(next, std::memory_order_relaxed);
  } else {
    next->base = pos;
  }
  tail_ = next;
  return next;
}

DataQueue::PushResult DataQueue::push(const QueuedEvent &event) {
  const uint64_t pos = pushed_.load(std::memory_order_relaxed);
  if (pos - takenSeen_ >= capacity_.load(std::memory_order_relaxed)) {
    takenSeen_ = taken_.load(std::memory_order_acquire);
    if (pos - takenSeen_ >= capacity_.load(std::memory_order_relaxed)) return PushResult::kFull;
  }
  Chunk *c = chunkForWriter();
  if (!c) return PushResult::kNoChunk;
  c->slots[pos - c->base] = event;
  pushed_.store(pos + 1, std::memory_order_release);
  return PushResult::kPushed;
}

unsigned long DataQueue::addCapacity() {
  const uint64_t current = capacity_.load(std::memory_order_relaxed);
  if (current >= maxCapacity_) return 0;
  const uint64_t room = maxCapacity_ - current;
  const uint64_t step = capacityIncrement_ < room ? capacityIncrement_ : room;
  capacity_.store(current + step, std::memory_order_relaxed);
  return static_cast<unsigned long>(step);
}

bool DataQueue::pushWithGrowth(const QueuedEvent &event, PushResult result) {
  // At the maximum with every slot taken: dropped at once, without a line
  // (a sustained overload drops every event here, and should cost no more
  // than a push; the drop line is thinned by the caller).
  if (result == PushResult::kFull && full()) return false;
  if (isInherited()) return false;
  // The lines below allocate: no long jump may leave them half-way.
  AsyncSignalsBlockedScope noJumps;
  bool reachedMaximum = false;
  bool shortOfMemory = false;
  unsigned long steps = 0;
  while (result != PushResult::kPushed) {
    if (result == PushResult::kNoChunk) {
      // Room in the count but no chunk to be had: memory ran out.
      shortOfMemory = true;
      break;
    }
    if (addCapacity() == 0) {
      reachedMaximum = true;
      break;
    }
    ++steps;
    result = push(event);
  }
  if (shortOfMemory)
    logError(kWriterLabel, "data queue capacity increase stopped at %lu: out of memory",
             capacity());
  if (logDebugEnabled()) {
    if (steps != 0) {
      logDebug(kWriterLabel, "data queue capacity reached - attempting add...");
      logDebug(kWriterLabel, "data queue capacity increased to: %lu.", capacity());
    }
    if (reachedMaximum) logDebug(kWriterLabel, "data queue max capacity reached.");
  }
  return result == PushResult::kPushed;
}

bool DataQueue::offer(const QueuedEvent &event) {
  if (writerBusy_) return false;
  writerBusy_ = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const PushResult result = push(event);
  const bool pushed = result == PushResult::kPushed || pushWithGrowth(event, result);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  writerBusy_ = false;
  return pushed;
}

bool DataQueue::offer(DataQueueItem *item) {
  return offer(QueuedEvent::full(item));
}

bool DataQueue::enqueue_bounded(DataQueueItem *item) {
  if (writerBusy_) return false;
  return push(QueuedEvent::full(item)) == PushResult::kPushed;
}

// --- Reader ---

void DataQueue::giveBack(Chunk *c) {
  Chunk *top = returned_.load(std::memory_order_relaxed);
  do {
    c->next.store(top, std::memory_order_relaxed);
  } while (!returned_.compare_exchange_weak(top, c, std::memory_order_release,
                                            std::memory_order_relaxed));
}

bool DataQueue::dequeue(QueuedEvent &event) {
  const uint64_t pos = taken_.load(std::memory_order_relaxed);
  if (pos == pushedSeen_) {
    pushedSeen_ = pushed_.load(std::memory_order_acquire);
    if (pos == pushedSeen_) return false;
  }
  if (pos - head_->base >= kChunkEvents) {
    Chunk *passed = head_;
    head_ = passed->next.load(std::memory_order_relaxed);
    giveBack(passed);
  }
  event = head_->slots[pos - head_->base];
  taken_.store(pos + 1, std::memory_order_release);
  return true;
}

DataQueueItem *DataQueue::dequeue() {
  QueuedEvent e;
  if (!dequeue(e)) return nullptr;
  if (DataQueueItem *item = e.record()) return item;
  std::string name(e.name());
  DataQueueItem *item =
      new (std::nothrow) DataQueueItem(static_cast<OrvoPhpAgentDataOp>(e.op), name.c_str(),
                                       e.timestamp, e.seq, nullptr, nullptr, nullptr, nullptr, 0,
                                       nullptr, nullptr, nullptr, nullptr);
  if (!item) countTakenAndDropped(1);
  return item;
}

void DataQueue::clear() {
  QueuedEvent e;
  unsigned long n = 0;
  while (dequeue(e)) {
    delete e.record();
    ++n;
  }
  cleared_.fetch_add(n, std::memory_order_relaxed);
}

unsigned long DataQueue::clearQueuedBefore(uint64_t mark) {
  QueuedEvent e;
  unsigned long n = 0;
  while (taken_.load(std::memory_order_relaxed) < mark && dequeue(e)) {
    delete e.record();
    ++n;
  }
  cleared_.fetch_add(n, std::memory_order_relaxed);
  return n;
}

unsigned long DataQueue::settleForShutdown() {
  QueuedEvent e;
  while (dequeue(e)) delete e.record();
  const uint64_t settled = sent_.load(std::memory_order_relaxed) +
                           cleared_.load(std::memory_order_relaxed) +
                           readerDropped_.load(std::memory_order_relaxed);
  const uint64_t taken = taken_.load(std::memory_order_relaxed);
  const unsigned long n = static_cast<unsigned long>(taken > settled ? taken - settled : 0);
  if (n != 0) countTakenAndDropped(n);
  return n;
}

DataQueue::Accounting DataQueue::accounting() const {
  Accounting a;
  a.produced = static_cast<unsigned long>(pushed_.load(std::memory_order_acquire) +
                                          writerDropped_.load(std::memory_order_relaxed));
  a.sent = static_cast<unsigned long>(sent_.load(std::memory_order_relaxed));
  a.dropped = getDroppedCount();
  a.cleared = static_cast<unsigned long>(cleared_.load(std::memory_order_relaxed));
  return a;
}

bool addToDataQueue(DataQueue *q, DataQueueItem *item) {
  if (!q) {
    logError(kWriterLabel, "data queue pointer in DataQueueWrapper is not set.");
    return false;
  }
  return q->offer(item);
}

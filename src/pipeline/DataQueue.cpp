#include "pipeline/DataQueue.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/NameTable.h"
#include "support/Log.h"
#include "support/MapIn.h"
#include "support/ProcessId.h"
#include "support/ThreadSignals.h"

namespace {
const char *const kWriterLabel = "writer";
// Blocks start on a page boundary (where pages are larger, the block's
// whole pages are mapped in at once and the rest as written).
const size_t kPageAlignment = 4096;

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
  while (chunksMade_.load(std::memory_order_relaxed) < reserve) {
    if (!reserveBlockFor(reserve - chunksMade_.load(std::memory_order_relaxed))) {
      freeBlocks();
      throw std::bad_alloc();
    }
  }
  Chunk *first = freshChunk();
  first->next.store(nullptr, std::memory_order_relaxed);
  first->base = 0;
  tail_ = first;
  head_ = first;
}

bool DataQueue::reserveBlockFor(uint64_t chunksWanted) {
  if (chunksMade_.load(std::memory_order_relaxed) >= kLargeAfterChunks)
    return reserveBlock(kLargeBlockChunks, true);
  return reserveBlock(chunksWanted < kBlockChunks ? chunksWanted : kBlockChunks, false);
}

bool DataQueue::reserveBlock(uint64_t chunks, bool large) {
  Block *b = new (std::nothrow) Block;
  if (!b) return false;
  b->large = large;
  // Whole pages, so that they can be mapped in at once.
  b->memory = static_cast<char *>(b->large ? orvoPhpAgentMapLarge(chunks * kChunkBytes)
                                           : aligned_alloc(kPageAlignment, chunks * kChunkBytes));
  if (!b->memory) {
    delete b;
    return false;
  }
  b->next = nullptr;
  b->chunks = static_cast<uint32_t>(chunks);
  b->used = 0;
  if (lastBlock_)
    lastBlock_->next = b;
  else
    blocks_ = b;
  lastBlock_ = b;
  if (!using_) using_ = b;
  chunksMade_.store(chunksMade_.load(std::memory_order_relaxed) + chunks,
                    std::memory_order_relaxed);
  return true;
}

DataQueue::Chunk *DataQueue::freshChunk() {
  while (using_ && using_->used == using_->chunks) using_ = using_->next;
  if (!using_) return nullptr;
  // The block's pages, mapped in with one call before its first chunk is
  // written.
  if (using_->used == 0)
    orvoPhpAgentMapIn(using_->memory, static_cast<size_t>(using_->chunks) * kChunkBytes);
  char *at = using_->memory + static_cast<size_t>(using_->used) * kChunkBytes;
  ++using_->used;
  return new (at) Chunk;
}

void DataQueue::freeBlocks() {
  for (Block *b = blocks_; b;) {
    Block *next = b->next;
    if (b->large)
      orvoPhpAgentUnmapLarge(b->memory, static_cast<size_t>(b->chunks) * kChunkBytes);
    else
      free(b->memory);
    delete b;
    b = next;
  }
  blocks_ = lastBlock_ = using_ = nullptr;
}

DataQueue::~DataQueue() {
  QueuedEvent e;
  while (dequeue(e)) delete e.record();
  // Every chunk, queued, spare or handed back, lies in a block.
  freeBlocks();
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
  if (Chunk *c = freshChunk()) {
    // A block reserved ahead has just been started: the next one is
    // reserved now.
    if (using_->large && using_->used == 1) reserveLargeBlockAhead();
    return c;
  }
  // Never more chunks than the capacity needs: the reader hands back what
  // it has passed.
  const uint64_t made = chunksMade_.load(std::memory_order_relaxed);
  const uint64_t needed = chunksFor(capacity_.load(std::memory_order_relaxed));
  if (made >= needed) return nullptr;
  // No long jump may leave the allocator half-way: the signals that could
  // start one wait until it is done (once per block of chunks).
  AsyncSignalsBlockedScope noJumps;
  if (!reserveBlockFor(needed - made)) return nullptr;
  Chunk *c = freshChunk();
  if (c && using_->large) reserveLargeBlockAhead();
  return c;
}

void DataQueue::reserveLargeBlockAhead() {
  if (using_->next || chunksMade_.load(std::memory_order_relaxed) >= chunksFor(maxCapacity_))
    return;
  AsyncSignalsBlockedScope noJumps;
  if (reserveBlock(kLargeBlockChunks, true))
    mapInAhead_.store(lastBlock_->memory, std::memory_order_release);
}

// The reader's side: done between two chunks, while the writer is still a
// block behind.
void DataQueue::mapInBlockAhead() {
  if (!mapInAhead_.load(std::memory_order_relaxed)) return;
  if (char *memory = mapInAhead_.exchange(nullptr, std::memory_order_acquire))
    orvoPhpAgentMapIn(memory, kLargeBlockChunks * kChunkBytes);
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
    // The fast path asks for the lines ahead of the slot it writes; the
    // first ones of a chunk are asked for here.
    for (size_t at = 0; at < kPrefetchAhead; at += 64)
      orvoPhpAgentPrefetchForWrite(reinterpret_cast<const char *>(next->slots) + at);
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
  if (!write(c, pos - c->base, event)) return PushResult::kNoCopy;
  pushed_.store(pos + 1, std::memory_order_release);
  return PushResult::kPushed;
}

bool DataQueue::write(Chunk *c, uint64_t index, const QueuedEvent &event) {
  if (index == 0) {
    c->baseSeq = event.seq;
    c->baseTime = event.timestamp;
  }
  EventSlot &slot = c->slots[index];
  if (DataQueueItem *item = event.record()) {
    slot.word = reinterpret_cast<uintptr_t>(item);
    slot.detail = EventSlot::kRecord;
    return true;
  }
  if (event.interned && EventSlot::light(static_cast<const char *>(event.payload), event.op,
                                         event.seq, event.timestamp, c->baseSeq, c->baseTime,
                                         &slot))
    return true;
  // No long jump may leave the allocator half-way (a rare event: a name
  // not in the table, or numbers too far from the chunk's first event's).
  AsyncSignalsBlockedScope noJumps;
  QueuedEvent *copy = new (std::nothrow) QueuedEvent(event);
  if (!copy) return false;
  slot.word = reinterpret_cast<uintptr_t>(copy);
  slot.detail = EventSlot::kCopy;
  return true;
}

void DataQueue::read(const Chunk *c, uint64_t index, QueuedEvent &event) {
  const EventSlot slot = c->slots[index];
  if (slot.word & EventSlot::kLight) {
    const char *name = reinterpret_cast<const char *>(
        static_cast<uintptr_t>(slot.word & ((uint64_t(1) << EventSlot::kNameBits) - 1)));
    const int op = static_cast<int>((slot.word >> EventSlot::kNameBits) & 0x7f);
    const uint64_t seq =
        c->baseSeq + static_cast<uint64_t>(static_cast<int64_t>(slot.detail) >> EventSlot::kTimeBits);
    const uint64_t timestamp =
        c->baseTime + (slot.detail & ((uint64_t(1) << EventSlot::kTimeBits) - 1));
    event = QueuedEvent::named(seq, timestamp, name, op,
                               static_cast<uint32_t>(orvoPhpAgentInternedLength(name)), true);
  } else if (slot.detail == EventSlot::kRecord) {
    event = QueuedEvent::full(reinterpret_cast<DataQueueItem *>(static_cast<uintptr_t>(slot.word)));
  } else {
    QueuedEvent *copy = reinterpret_cast<QueuedEvent *>(static_cast<uintptr_t>(slot.word));
    event = *copy;
    delete copy;
  }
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
    if (result == PushResult::kNoCopy) break;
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
  // Without memory for a copy of the event, growth would not help.
  const bool pushed = result == PushResult::kPushed ||
                      (result != PushResult::kNoCopy && pushWithGrowth(event, result));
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
    mapInBlockAhead();
  }
  read(head_, pos - head_->base, event);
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

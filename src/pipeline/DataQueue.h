// The event queue of one process: a ring of fixed-size event slots with a
// single writer (the thread that runs the engine) and a single reader (the
// data connection's write thread).
//
// The common event, a call or a return of a named function, is one 16-byte
// slot: a pointer to the function's name in the name table (NameTable.h),
// which lives as long as the process, its op, and its sequence number and
// time as differences from those of the first event of its chunk (kept in
// the chunk's header). An event with more to say (an exception, a
// frontend's or a backend's details) carries a full record (DataQueueItem)
// made on the heap, and its slot points to that; so does a light event
// that does not fit a slot (a name not in the table, a time or sequence
// number too far from the chunk's first), in a copy of its own. The reader
// gets every event back whole, as a QueuedEvent.
//
// Slots live in chunks that are reserved in advance, handed back by the
// reader once it has passed them and reused by the writer, so that the
// writer allocates nothing while the queue holds fewer events than it has
// room for. The limits from the settings are numbers of events: the queue
// starts with room for `initial` events, grows by `increment` when full, up
// to `maximum`; past that an event is dropped and counted.
//
// A chunk is 32 KiB, page-aligned, its header in a cache line of its own, so
// that every slot lies in one line. Chunks are reserved in blocks of a few,
// and a block's pages are mapped in with one system call when its first
// chunk is used: page by page, the first use of fresh memory costs the
// interpreter a page fault every 256 events, and a page fault can cost more
// than a hundred events' worth of work. (These small blocks, mapped in
// ahead by the reader's thread instead, measured no faster: their lines
// then start in the reader's cache.) A queue that runs a backlog grows by
// large blocks on large pages instead, and those are mapped in ahead by the
// reader (see kLargeAfterChunks): there the writer would otherwise zero
// megabytes of fresh memory itself.
//
// The interpreter never waits on the queue: a push is a few plain stores
// and one release store of the count of events written, and the reader's
// count is read again only when the writer's copy of it says the queue is
// full. Nothing of a push is visible before that last store, so a push
// abandoned half-way (the engine leaves its thread by a long jump) leaves
// the queue as it was; a push made while another is under way on the same
// thread (from a signal handler) is refused and counted as dropped rather
// than written over the first.
//
// A queue belongs to the process that made it. A forked child inherits a
// copy whose reader does not exist there; the child recognises it by its
// owner (isInherited) and replaces it.
#ifndef ORVO_PIPELINE_DATA_QUEUE_H
#define ORVO_PIPELINE_DATA_QUEUE_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline/DataQueueItem.h"
#include "support/WritePrefetch.h"

// One queued event. `nameLength` is kFullRecord when `payload` is a
// DataQueueItem (the reader owns it once taken); otherwise `payload` is the
// name's text, `nameLength` bytes followed by a NUL, which outlives the
// event: a name from the name table (`interned`, whose JSON form the
// reader copies as it is) or a text the writer keeps alive otherwise.
struct QueuedEvent {
  static constexpr uint32_t kFullRecord = UINT32_MAX;

  uint64_t seq;
  uint64_t timestamp;
  const void *payload;
  uint32_t nameLength;
  int16_t op;  // a full record keeps its own
  uint8_t interned;
  uint8_t unused;

  // A light event: its name outlives it (see above).
  static QueuedEvent named(uint64_t seq, uint64_t timestamp, const char *name, int op,
                           uint32_t nameLength, bool interned) {
    return QueuedEvent{seq, timestamp, name, nameLength, static_cast<int16_t>(op),
                       static_cast<uint8_t>(interned ? 1 : 0), 0};
  }
  // An event with details, carried by its record.
  static QueuedEvent full(DataQueueItem *item) {
    return QueuedEvent{item->getSeq(), item->getTimestamp(), item, kFullRecord, 0, 0, 0};
  }

  bool isFullRecord() const { return nameLength == kFullRecord; }
  DataQueueItem *record() const {
    return isFullRecord() ? static_cast<DataQueueItem *>(const_cast<void *>(payload)) : nullptr;
  }
  std::string_view name() const {
    return std::string_view(static_cast<const char *>(payload), nameLength);
  }
};
static_assert(sizeof(QueuedEvent) == 32, "an event as the reader gets it");

// An event as it is queued (see above). `word` is a light event's name with
// its op and kLight, or the pointer to a record or copy; `detail` is a
// light event's sequence difference (signed, the high 40 bits) and time
// difference (milliseconds, the low 24 bits), or what `word` points to.
struct EventSlot {
  static constexpr uint64_t kLight = uint64_t(1) << 63;
  static constexpr unsigned kNameBits = 56;
  static constexpr unsigned kTimeBits = 24;
  static constexpr unsigned kSequenceBits = 40;
  static constexpr uint64_t kRecord = 0;  // `word` is a DataQueueItem
  static constexpr uint64_t kCopy = 1;    // `word` is a QueuedEvent of the queue's

  uint64_t word;
  uint64_t detail;

  // A light event's slot, or false when it does not fit one.
  static bool light(const char *name, int op, uint64_t seq, uint64_t timestamp, uint64_t baseSeq,
                    uint64_t baseTime, EventSlot *slot) {
    const uint64_t address = reinterpret_cast<uintptr_t>(name);
    const uint64_t time = timestamp - baseTime;  // a time before the base wraps: too far
    const uint64_t sequence = seq - baseSeq + (uint64_t(1) << (kSequenceBits - 1));
    if ((address >> kNameBits) != 0 || op < 0 || op > 0x7f || time >> kTimeBits != 0 ||
        sequence >> kSequenceBits != 0)
      return false;
    slot->word = address | uint64_t(op) << kNameBits | kLight;
    slot->detail = (seq - baseSeq) << kTimeBits | time;
    return true;
  }
};
static_assert(sizeof(EventSlot) == 16, "four events to a cache line");

class DataQueue {
 public:
  // Sizes from the settings in the global state record.
  DataQueue();
  // Explicit sizes. An initial capacity above the maximum is kept as it is
  // and the queue never grows. Throws std::bad_alloc when room for the
  // initial capacity cannot be reserved (a capacity beyond the machine's
  // memory counts as such).
  DataQueue(unsigned long initial, unsigned long increment, unsigned long maximum);
  // Destroys every full record still queued.
  ~DataQueue();

  DataQueue(const DataQueue &) = delete;
  DataQueue &operator=(const DataQueue &) = delete;

  // --- Writer side (the thread running the engine) ---

  // A light event, written straight into its slot when there is room (the
  // path of nearly every call and return); otherwise as offer(event).
  bool offerNamed(uint64_t seq, uint64_t timestamp, const char *name, uint32_t nameLength,
                  int op, bool interned) {
    if (writerBusy_ || !interned) return offerCopy(seq, timestamp, name, nameLength, op, interned);
    const uint64_t pos = pushed_.load(std::memory_order_relaxed);
    Chunk *c = tail_;
    if (pos - takenSeen_ >= capacity_.load(std::memory_order_relaxed) ||
        pos - c->base >= kChunkEvents)
      return offerCopy(seq, timestamp, name, nameLength, op, interned);
    writerBusy_ = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const uint64_t index = pos - c->base;
    // The first event of a chunk sets the numbers the others are told by.
    if (index == 0) {
      c->baseSeq = seq;
      c->baseTime = timestamp;
    }
    EventSlot &slot = c->slots[index];
    // The slots ahead were last read by the reader's core: asking for them
    // now, to be written, keeps this thread from waiting for each line when
    // it gets there. (A prefetch past the chunk's end is harmless.)
    orvoPhpAgentPrefetchForWrite(reinterpret_cast<const char *>(&slot) + kPrefetchAhead);
    if (!EventSlot::light(name, op, seq, timestamp, c->baseSeq, c->baseTime, &slot)) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      writerBusy_ = false;
      return offerCopy(seq, timestamp, name, nameLength, op, interned);
    }
    pushed_.store(pos + 1, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    writerBusy_ = false;
    return true;
  }
  // A light event the fast path could not write, as offer(event).
  __attribute__((noinline)) bool offerCopy(uint64_t seq, uint64_t timestamp, const char *name,
                                           uint32_t nameLength, int op, bool interned) {
    return offer(QueuedEvent::named(seq, timestamp, name, op, nameLength, interned));
  }
  // Queues `event` when there is room, growing the queue by a step when it
  // is full and below its maximum. False when it is at its maximum, out of
  // memory, inherited from the parent process, or busy with a push this
  // one interrupted: the caller still owns a full record then. The growth
  // lines (debug level) are written here.
  bool offer(const QueuedEvent &event);
  // Queues a full record the same way (the tests' and tools' entry point).
  bool offer(DataQueueItem *item);
  // Queues without growing: false when the room is used up.
  bool enqueue_bounded(DataQueueItem *item);
  // An event the writer offered and could not queue (the queue was full,
  // or its record could not be made). Every event offered is either
  // pushed or counted here, so the two make the count of events produced.
  unsigned long incrementDroppedCount() {
    const uint64_t n = writerDropped_.load(std::memory_order_relaxed) + 1;
    writerDropped_.store(n, std::memory_order_relaxed);
    return static_cast<unsigned long>(n + readerDropped_.load(std::memory_order_relaxed));
  }
  // A push abandoned by a long jump leaves the writer marked busy: the
  // request's start clears the mark (nothing of this thread can be inside
  // a push then).
  void writerRecovered() { writerBusy_ = false; }

  bool full() const { return capacity_.load(std::memory_order_relaxed) >= maxCapacity_; }
  unsigned long capacity() const {
    return static_cast<unsigned long>(capacity_.load(std::memory_order_relaxed));
  }
  // One growth step of min(increment, maximum - capacity) events; nothing
  // when full. Writer only. Returns how many events of room were added.
  unsigned long addCapacity();

  // --- Reader side (the data connection's write thread) ---

  // The oldest event; false when the queue is empty.
  bool dequeue(QueuedEvent &event);
  // The oldest event as a full record (one is made for a slot that has
  // none), or null when the queue is empty or memory ran out (the event is
  // then counted as dropped).
  DataQueueItem *dequeue();
  bool empty() const {
    return taken_.load(std::memory_order_relaxed) == pushed_.load(std::memory_order_acquire);
  }
  // Events pushed and not taken yet: exact once the writer has stopped.
  uint64_t waiting() const {
    return pushed_.load(std::memory_order_acquire) - taken_.load(std::memory_order_relaxed);
  }
  // Takes and discards every event, counting them as cleared (discarded
  // while nobody steers); nothing counts as dropped.
  void clear();
  // The reader's mark for clearing: the number of pushes so far. A status
  // read after it (acquire) is at least as new as the status any of those
  // pushes' producers acted on.
  uint64_t queuedMark() const { return pushed_.load(std::memory_order_acquire); }
  // Clears the events pushed before `mark` that are still queued, the
  // oldest first, and leaves the later ones; returns how many it cleared.
  unsigned long clearQueuedBefore(uint64_t mark);
  // Lines the reader handed to the socket, and events it took but could
  // not send (counted as dropped).
  void countSent(unsigned long n) { sent_.fetch_add(n, std::memory_order_relaxed); }
  void countTakenAndDropped(unsigned long n) {
    readerDropped_.fetch_add(n, std::memory_order_relaxed);
  }
  // Once the reader is gone: events still queued, and events it had taken
  // and neither sent nor dropped (a batch in hand when it was cancelled),
  // are dropped and counted. Returns how many.
  unsigned long settleForShutdown();

  // Accounting. Every event offered to the queue ends in exactly one of
  // sent, dropped or cleared; an event still queued or in a batch being
  // sent is none of them yet (settleForShutdown settles those).
  struct Accounting {
    unsigned long produced, sent, dropped, cleared;
  };
  Accounting accounting() const;
  unsigned long getDroppedCount() const {
    return static_cast<unsigned long>(writerDropped_.load(std::memory_order_relaxed) +
                                      readerDropped_.load(std::memory_order_relaxed));
  }

  // The process that made the queue, and whether that is another process
  // (this one is a forked child holding a copy).
  pid_t ownerPid() const { return owner_; }
  bool isInherited() const;

  // Events per chunk of slots (a chunk is 32 KiB), chunks per block of
  // reserved memory, and the most events the machine's memory could hold.
  static constexpr size_t kChunkBytes = 32 * 1024;
  static constexpr size_t kChunkEvents = (kChunkBytes - 64) / sizeof(EventSlot);
  static constexpr size_t kBlockChunks = 8;
  // Once a queue has held this many chunks (about 130 000 events), it is
  // running a backlog: it grows by large blocks on large pages, whose one
  // fault replaces 512 (a backlog's growth otherwise costs the writer most
  // of an event's price in page faults). The writer keeps one large block
  // reserved ahead of the one it fills, for the reader to map in meanwhile,
  // so that the writer meets no fault at all. Such a queue may hold up to
  // two large blocks more than its capacity needs (the one being filled and
  // the one ahead), and never more than one beyond what its maximum needs;
  // the capacity still bounds the events.
  static constexpr size_t kLargeAfterChunks = 64;
  static constexpr size_t kLargeBlockChunks = 64;
  // How far ahead of the slot being written the writer asks for its lines.
  static constexpr size_t kPrefetchAhead = 512;
  static size_t maxEvents();
  // Bytes the queue holds in chunks now (the memory figure of the
  // benchmarks).
  size_t reservedBytes() const;

 private:
  struct Chunk {
    // The next chunk in the queue (set by the writer before it publishes an
    // event there), or the next returned chunk while the chunk is spare.
    std::atomic<Chunk *> next;
    // The position (count of events pushed before it) of the first slot.
    uint64_t base;
    // The sequence number and time of the chunk's first event (the
    // writer's, read after the events are published).
    uint64_t baseSeq;
    uint64_t baseTime;
    alignas(64) EventSlot slots[kChunkEvents];
  };
  static_assert(sizeof(Chunk) == kChunkBytes, "a chunk fills its pages");

  // Reserved memory for a run of chunks, handed out in order (the writer's
  // alone).
  struct Block {
    Block *next;
    char *memory;
    uint32_t chunks;
    uint32_t used;
    bool large;  // on large pages, mapped apart from the heap
  };

  enum class PushResult { kPushed, kFull, kNoChunk, kNoCopy };
  bool write(Chunk *c, uint64_t index, const QueuedEvent &event);
  static void read(const Chunk *c, uint64_t index, QueuedEvent &event);
  PushResult push(const QueuedEvent &event);
  bool pushWithGrowth(const QueuedEvent &event, PushResult result);
  Chunk *chunkForWriter();
  Chunk *takeChunk();
  Chunk *freshChunk();
  bool reserveBlock(uint64_t chunks, bool large);
  bool reserveBlockFor(uint64_t chunksWanted);
  void reserveLargeBlockAhead();
  void mapInBlockAhead();
  void giveBack(Chunk *chunk);
  void freeBlocks();

  // Writer's state.
  Chunk *tail_;
  // The reserved blocks in order (fresh chunks come from `using_`), and
  // chunks the reader handed back (taken over from `returned_`).
  // Handed-back ones are used first: they are in memory and likely in
  // cache, while a fresh one costs resident memory the first time.
  Block *blocks_ = nullptr;
  Block *lastBlock_ = nullptr;
  Block *using_ = nullptr;
  Chunk *reused_ = nullptr;
  uint64_t takenSeen_ = 0;  // the reader's count as last read
  bool writerBusy_ = false;
  std::atomic<uint64_t> capacity_;
  const uint64_t capacityIncrement_;
  const uint64_t maxCapacity_;
  std::atomic<uint64_t> chunksMade_{0};
  std::atomic<uint64_t> writerDropped_{0};
  const pid_t owner_;

  // Written by the writer, read by the reader.
  alignas(64) std::atomic<uint64_t> pushed_{0};
  // Chunks the reader has passed, for the writer to reuse.
  alignas(64) std::atomic<Chunk *> returned_{nullptr};
  // A large block reserved ahead of the writer, for the reader to map in.
  std::atomic<char *> mapInAhead_{nullptr};

  // Reader's state.
  alignas(64) Chunk *head_;
  uint64_t pushedSeen_ = 0;  // the writer's count as last read
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> cleared_{0};
  // Of the dropped events, those the reader took first.
  std::atomic<uint64_t> readerDropped_{0};
};

// Offers a full record on `q` (the writer's side): false when `q` is null
// (with an error line) or the record did not get in, which leaves it the
// caller's.
bool addToDataQueue(DataQueue *q, DataQueueItem *item);

#endif

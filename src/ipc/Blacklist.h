// The function blacklist: the names of functions the collector told the
// probe to stop tracing.
//
// Every process keeps its own copy of the set in one `Blacklist`, whose
// address is the `blacklist` field of the global state record. The main
// process changes its copy when a filter or reset command arrives on the
// command connection and mirrors the change into the blacklist segment
// (BlacklistSegment.h); each worker pulls the names from there on its own
// synchronisation thread.
//
// Engine-facing code uses the plain C functions below. None of them lets a
// C++ exception out; without an object they log "blacklist ptr is not
// created" and return false, 0 or nothing.
#ifndef ORVO_IPC_BLACKLIST_H
#define ORVO_IPC_BLACKLIST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/thread/thread.hpp>

#include "pipeline/SpinLock.h"

// How much one process's set holds at most, as the segment that carries it
// to the workers is bounded: the collector may send names without end, and
// each costs memory (twice: the set and its published view) in every
// process. The bytes allow twice what the segment carries, so that the
// names the segment overflowed with stay blacklisted in the main process.
// A name past either bound is refused.
constexpr size_t kMaxBlacklistNames = 50000;
constexpr size_t kMaxBlacklistBytes = 8000000;

class Blacklist {
public:
  Blacklist();
  ~Blacklist();
  Blacklist(const Blacklist &) = delete;
  Blacklist &operator=(const Blacklist &) = delete;

  void lock() { spinLock.acquire(); }
  void unlock() { spinLock.release(); }

  // True when nothing changed: `name` was already present, or the set is
  // full (the name is refused, and that is logged, thinned out). Otherwise
  // inserts it and returns false. Names compare byte for byte.
  bool addFunction(const std::string &name);
  // Inserts every name and publishes the change once. Returns how many
  // were added (refused names are not counted).
  size_t addFunctions(const std::vector<std::string> &batch);
  bool isBlacklisted(const std::string &name);
  // The look-up the execute hooks make on every call. It takes no lock: the
  // lock's guard blocks and restores the signals, two system calls that
  // cost more than the rest of a traced call, and the interpreter's thread
  // asks for every call. It reads the set's current snapshot instead (see
  // `current`). A name added meanwhile is seen at the next call, as if the
  // lock had been taken a moment later.
  bool contains(const char *name, size_t length) const noexcept;
  bool isEmpty() const { return current.load(std::memory_order_acquire) == nullptr; }
  void clear();
  size_t size();
  // Appends every name to `out`, then sorts the whole of `out` in ascending
  // byte order once the lock is released.
  void getBlacklist(std::vector<std::string> &out);

  bool isRunning() const { return running.load(); }
  // Starts this worker's synchronisation thread (BlacklistSegment.cpp).
  void startChildProcBlacklistSyncThread();
  // Interrupts the synchronisation thread and joins it, if it runs.
  void haltSync();
  // One second, interruptible; takes no lock.
  void waitForSync();

  // The synchronisation thread's body (BlacklistSegment.cpp).
  void childProcBlacklistSync();
  void childProcBlacklistSyncEx();

private:
  // Holds `spinLock` with the asynchronous signals blocked: the engine
  // leaves the interpreter's thread by a long jump out of a signal handler,
  // and a jump out of a held section would leave the set locked for good.
  class Section;

  SpinLock spinLock;
  // Holds the lock; publishes a snapshot of `names` after `added` (the
  // names just inserted) went into it, or after a reset.
  void publish(std::vector<std::string> added);
  // Whether one more name of `length` bytes fits. Under the lock.
  bool hasRoomFor(size_t length) const;
  void reportRefused(size_t refusedNow);

  // Changed under the lock.
  std::unordered_set<std::string> names;
  size_t nameBytes;
  // What readers see: an immutable view of `names`, replaced after every
  // change (null while the set is empty). It is made of immutable chunks,
  // each older one at least twice the size of the next: a change adds one
  // chunk and merges the small ones, so each name is copied a logarithmic
  // number of times over its life instead of once per later name (a copy
  // of the whole set per filter command made thousands of names cost
  // minutes), and a look-up visits a logarithmic number of chunks.
  struct Chunk;
  struct Snapshot;
  std::vector<std::shared_ptr<const Chunk>> chunks;  // under the lock
  std::atomic<const Snapshot *> current;
  std::atomic<unsigned long> refused;
  // Readers count themselves in around their look-up; a replaced snapshot
  // is freed by a later change that sees nobody counted in. A reader left
  // by a long jump in the middle of a look-up stays counted in: replaced
  // snapshots are then kept until the object is destroyed, never freed
  // under a reader. Under the lock.
  mutable std::atomic<int> readers;
  std::vector<const Snapshot *> retired;
  std::atomic<bool> running;
  // Owned by the process in `syncOwner`. A process forked from a worker
  // inherits the object without the thread behind it; it lets that object
  // go unjoined.
  std::unique_ptr<boost::thread> syncThread;
  pid_t syncOwner;
};

// Reads the function name of a filter command: the top-level member "fn" of
// a JSON object, a non-empty plain value. False for anything else (not JSON,
// nested too deeply, no "fn", an object or array as "fn"). Never throws.
bool parseFilterCommand(const std::string &command, std::string &name);

// Parses a filter command ("fn" names the function), adds the name to `bl`
// and, when it is new, mirrors it into the blacklist segment. A malformed
// command is logged and ignored.
void handleFilterCommand(Blacklist &bl, const std::string &command);
// Empties `bl` and the segment's name list under the segment lock.
void handleResetCommand(Blacklist &bl);

extern "C" {
#else
typedef struct Blacklist Blacklist;
#endif

// Module start (main process): creates the process's blacklist and stores
// it in the global state record.
void initBlacklist(void);
// Module shutdown (every process): stops the synchronisation thread and
// destroys the object. Waits for a filter or reset command that the
// command connection thread is handling at that moment, so that thread
// never touches a deleted object.
void deleteBlacklist(void);
// `name` is copied with strlen; false without an object.
bool isBlacklisted(const char *name);
// Changes (after the change is visible to look-ups) whenever the set this
// process looks names up in changes or is replaced; never 0. A verdict
// kept from one generation is looked up again under another.
uint64_t orvoPhpAgentBlacklistGeneration(void);
void orvoPhpAgentBlacklistChanged(void);
// This process's set only; nothing is written to the segment.
void addBlacklistedFunction(const char *name);
void clearBlacklist(void);
size_t blacklistSize(void);
// The sorted names as a malloc'ed array of malloc'ed strings, the number in
// `*count`. Null (and `*count` untouched) without an object or memory. The
// caller frees every string and the array.
char **getBlacklist(long *count);
// Command connection thread: the whole command line of a "flt" or "rst"
// config command.
void handleFilterCommand(const char *command);
void handleResetCommand(void);
// Records the blacklist segment's name in the global state record. The
// string must outlive the module (module start passes blackListSegName).
void setBlacklistSharedMemoryName(const char *name);
// Sleeps one second so that a worker's synchronisation thread can catch up
// before a script reads the set.
void waitForBlacklistSync(void);

#ifdef __cplusplus
}
#endif

#endif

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

class Blacklist {
public:
  Blacklist();
  ~Blacklist();
  Blacklist(const Blacklist &) = delete;
  Blacklist &operator=(const Blacklist &) = delete;

  void lock() { spinLock.acquire(); }
  void unlock() { spinLock.release(); }

  // True if `name` was already present (nothing changes); otherwise inserts
  // it and returns false. Names compare byte for byte.
  bool addFunction(const std::string &name);
  // Inserts every name and publishes the set once: adding k names one by
  // one would copy the whole set k times. Returns how many were new.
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
  // Holds the lock; publishes a snapshot of `names`.
  void publish();

  // Changed under the lock.
  std::unordered_set<std::string> names;
  // What readers see: an immutable copy of `names`, replaced after every
  // change (null while the set is empty). Filter commands are rare and the
  // set small, so a copy per change costs little.
  struct Snapshot;
  std::atomic<const Snapshot *> current;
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

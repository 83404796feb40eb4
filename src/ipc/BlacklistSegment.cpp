#include "ipc/BlacklistSegment.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/containers/vector.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <boost/interprocess/sync/mutex_family.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/sharable_lock.hpp>
#include <boost/thread/thread.hpp>

#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "ipc/OwnedShm.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/ThreadSignals.h"

namespace bi = boost::interprocess;

const char *const kSharedMemorySegmentName = "APMPhpBlacklistSHMSeg_%05u";
const char *const kSharedMemoryVectorName = "APMPhpBlacklistSHMVector";
const char *const kSharedMemoryMutexName = "APMPhpBlacklistSHMMutex";

namespace {

// Only the main process allocates in the segment, and only under the
// segment lock held exclusively (creation is single-threaded): the
// allocator needs no lock of its own, so no wait on one can hang.
typedef bi::basic_managed_shared_memory<char,
                                        bi::rbtree_best_fit<bi::null_mutex_family>,
                                        bi::iset_index>
    BlacklistShm;
typedef BlacklistShm::segment_manager SegmentManager;
typedef bi::allocator<char, SegmentManager> CharAllocator;
typedef bi::basic_string<char, std::char_traits<char>, CharAllocator> ShmString;
typedef bi::allocator<ShmString, SegmentManager> ShmStringAllocator;
typedef bi::vector<ShmString, ShmStringAllocator> ShmVector;
typedef bi::interprocess_sharable_mutex ShmMutex;

const char *const kMainLabel = "main";
const char *const kCmdLabel = "cmd";
const char *const kSyncLabel = "child-bl-sync";

// The segment lock is never waited for without limit. A worker killed in
// the middle of a pass would otherwise leave the main process's command
// thread (and with it module shutdown) waiting for ever; a main process
// gone in the middle of an append would stop every worker's thread.
const boost::posix_time::milliseconds kAppendLockWait(1000);
const boost::posix_time::milliseconds kSyncLockWait(500);

boost::posix_time::ptime
deadlineAfter(const boost::posix_time::time_duration &wait) {
  return boost::posix_time::microsec_clock::universal_time() + wait;
}

const char *recordedSegmentName() {
  const char *name = __atomic_load_n(
      &orvo_php_agent_globals.blacklistSegmentName, __ATOMIC_SEQ_CST);
  if (name == nullptr)
    throw bi::interprocess_exception(
        "no blacklist shared memory segment name recorded");
  return name;
}

// Standard error through write(2): no stream lock is taken.
void toStandardError(const std::string &text) {
  const std::string line = text + "\n";
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, p, left);
    if (written <= 0)
      return;
    p += written;
    left -= static_cast<size_t>(written);
  }
}

// The segment as the main process created and mapped it at module start.
// Workers are forked after that and use the same mapping; nobody opens the
// segment by name. The list and the lock were found once, at creation, in
// a segment nobody else could reach yet; what the list holds later is still
// checked before it is used.
struct BlacklistMapping {
  std::unique_ptr<BlacklistShm> shm;
  ShmVector *vector = nullptr;
  ShmMutex *mutex = nullptr;
  uintptr_t begin = 0;
  uintptr_t end = 0;
  orvo_ipc::ObjectFile file;
  std::string name;

  ~BlacklistMapping() {
    if (file.fd >= 0)
      close(file.fd);
  }
};

// Set at module start and cleared at module shutdown of the main process,
// on the interpreter's thread, when no synchronisation thread runs and no
// command uses the blacklist (deleteBlacklist has waited for them).
std::atomic<BlacklistMapping *> gMapping{nullptr};

BlacklistMapping &requireMapping() {
  BlacklistMapping *m = gMapping.load();
  if (m == nullptr)
    throw bi::interprocess_exception("no blacklist shared memory segment");
  const char *problem = orvo_ipc::mappingProblem(
      m->file, static_cast<size_t>(m->end - m->begin), false);
  if (problem != nullptr)
    throw bi::interprocess_exception(problem);
  return *m;
}

// The list's header and entries, checked against the mapping. A bad value
// comes from someone else writing into the segment: the list is refused,
// never followed out of the mapping.
struct ListView {
  const ShmString *entries = nullptr;
  size_t count = 0;
};

bool inside(const BlacklistMapping &m, uintptr_t at, size_t length) {
  return at >= m.begin && at <= m.end && length <= m.end - at;
}

const char *checkList(const BlacklistMapping &m, ListView &view) {
  const ShmVector &names = *m.vector;
  const size_t count = names.size();
  if (count > names.capacity())
    return "the list is longer than its buffer";
  if (count > kMaxBlacklistNames)
    return "the list holds more names than a blacklist may";
  view.count = count;
  view.entries = nullptr;
  if (names.capacity() == 0)
    return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(names.data());
  if (at % alignof(ShmString) != 0)
    return "the list's buffer is misaligned";
  const size_t room = (m.end - m.begin) / sizeof(ShmString);
  if (names.capacity() > room ||
      !inside(m, at, names.capacity() * sizeof(ShmString)))
    return "the list's buffer lies outside the segment";
  view.entries = names.data();
  return nullptr;
}

// Copies entries [from, count) into `out`; null, or why the list is refused
// (then `out` is left empty).
const char *copyEntries(const BlacklistMapping &m, const ListView &view,
                        size_t from, std::vector<std::string> &out) {
  // Overlapping entries could otherwise make a small segment look like
  // gigabytes of names.
  size_t total = 0;
  const size_t budget = static_cast<size_t>(m.end - m.begin);
  for (size_t i = from; i < view.count; ++i) {
    const ShmString &entry = view.entries[i];
    const size_t length = entry.size();
    const uintptr_t at = reinterpret_cast<uintptr_t>(entry.data());
    if (!inside(m, at, length) || length > budget - total) {
      out.clear();
      return "an entry lies outside the segment";
    }
    total += length;
  }
  out.reserve(view.count - from);
  for (size_t i = from; i < view.count; ++i)
    out.emplace_back(view.entries[i].data(), view.entries[i].size());
  return nullptr;
}

const char *checkEntries(const BlacklistMapping &m, const ListView &view) {
  size_t total = 0;
  const size_t budget = static_cast<size_t>(m.end - m.begin);
  for (size_t i = 0; i < view.count; ++i) {
    const size_t length = view.entries[i].size();
    const uintptr_t at = reinterpret_cast<uintptr_t>(view.entries[i].data());
    if (!inside(m, at, length) || length > budget - total)
      return "an entry lies outside the segment";
    total += length;
  }
  return nullptr;
}

std::atomic<unsigned long> gRefusedLists{0};

// Rate-limited: a damaged list is met at every pass.
void reportRefusedList(const char *label, const char *why) {
  const unsigned long count = ++gRefusedLists;
  if (loggingBackoff(count))
    logError(label,
             "blacklist shared memory refused: %s. Refusal count: %lu", why,
             count);
}

} // namespace

void initBlacklistIPCEx(size_t size) {
  destroyBlacklistIPC();
  const char *name = recordedSegmentName();
  logInfo(kMainLabel, "Creating Blacklist IPC %s", name);
  std::unique_ptr<BlacklistMapping> made(new BlacklistMapping);
  made->name = orvo_ipc::createExclusively(
      kMainLabel, name, [&](const char *candidate) {
        made->shm.reset(new BlacklistShm(bi::create_only, candidate, size,
                                         nullptr, orvo_ipc::ownerOnly()));
      });
  // From here on the segment is ours: whatever fails removes it again.
  try {
    BlacklistShm &segment = *made->shm;
    made->vector = segment.construct<ShmVector>(kSharedMemoryVectorName)(
        segment.get_segment_manager());
    if (made->vector == nullptr)
      logError(kMainLabel,
               "Error Blacklist IPC vector - construct returned null.");
    made->mutex = segment.construct<ShmMutex>(kSharedMemoryMutexName)();
    if (made->mutex == nullptr)
      logError(kMainLabel,
               "Error Blacklist IPC mutex - construct returned null.");
    if (made->vector == nullptr || made->mutex == nullptr)
      throw bi::interprocess_exception(
          "blacklist shared memory holds no name vector or lock");
    made->begin = reinterpret_cast<uintptr_t>(segment.get_address());
    made->end = made->begin + segment.get_size();
    made->file = orvo_ipc::openCreatedDescriptor(made->name.c_str(),
                                                 segment.get_size());
  } catch (...) {
    bi::shared_memory_object::remove(made->name.c_str());
    throw;
  }
  // The mapping stays for the workers to inherit.
  gMapping.store(made.release());
}

void parentProcessBlacklistSyncEx(std::string name) {
  BlacklistMapping &m = requireMapping();
  BlacklistShm &segment = *m.shm;
  ShmVector &names = *m.vector;
  {
    ListView view;
    const char *problem = checkList(m, view);
    if (problem != nullptr)
      throw bi::interprocess_exception(problem);
  }
  // A full list moves to a buffer twice its size, allocated while the old
  // one is still held: that buffer has to fit next to the name, or the
  // append fails half way once the segment is nearly full. Only this
  // thread writes the list, so its size and capacity can be read before
  // the lock is taken.
  size_t growTo = 0;
  if (names.size() == names.capacity())
    growTo = names.capacity() == 0 ? 1 : 2 * names.capacity();
  const size_t needed =
      name.size() + kBlackListSafetyMargin + growTo * sizeof(ShmString);
  if (segment.get_free_memory() >= needed) {
    bi::scoped_lock<ShmMutex> lock(*m.mutex, deadlineAfter(kAppendLockWait));
    if (!lock.owns())
      throw bi::interprocess_exception(
          "timed out waiting for the blacklist shared memory lock");
    try {
      if (growTo != 0)
        names.reserve(growTo);
      ShmString copy(CharAllocator(segment.get_segment_manager()));
      copy.assign(name.begin(), name.end());
      names.push_back(boost::move(copy));
      return;
    } catch (const bi::bad_alloc &) {
      // Free bytes scattered in pieces too small for the name: the segment
      // is full all the same. Nothing was appended.
    }
  }
  // Only the main process's command thread counts overflows.
  const uint64_t count = ++orvo_php_agent_globals.blacklistOverflowCount;
  if (loggingBackoff(static_cast<unsigned long>(count)))
    logWarning(kCmdLabel,
               "exceeded function blacklist capacity. Overflow count: %u",
               static_cast<unsigned>(count));
}

void parentProcessBlacklistSync(std::string name) {
  try {
    parentProcessBlacklistSyncEx(std::move(name));
  } catch (const bi::interprocess_exception &e) {
    logFatal(kCmdLabel, "failure to update blacklist ipc. diag info: %s",
             e.what());
    toStandardError(std::string("failure to update blacklist ipc.: ") +
                    e.what());
    throw;
  } catch (const boost::exception &e) {
    const std::string diag = boost::diagnostic_information(e);
    logFatal(kCmdLabel, "failure to update blacklist ipc. diag info: %s",
             diag.c_str());
    toStandardError("failure to update blacklist ipc.: " + diag);
    throw;
  } catch (const std::exception &e) {
    logFatal(kCmdLabel, "failure to update blacklist ipc.. diag info: %s",
             e.what());
    toStandardError(std::string("failure to update blacklist ipc.: ") +
                    e.what());
    throw;
  } catch (...) {
    logFatal(kCmdLabel, "failure to update blacklist ipc.");
    toStandardError("failure to update blacklist ipc.");
    throw;
  }
}

void resetBlacklistSegment(Blacklist &bl) {
  BlacklistMapping &m = requireMapping();
  bi::scoped_lock<ShmMutex> lock(*m.mutex, deadlineAfter(kAppendLockWait));
  if (!lock.owns())
    throw bi::interprocess_exception(
        "timed out waiting for the blacklist shared memory lock");
  ListView view;
  const char *problem = checkList(m, view);
  if (problem == nullptr && view.count != 0)
    problem = checkEntries(m, view);
  if (problem != nullptr) {
    // Freeing what a damaged list points to would damage the allocator
    // too: the list starts again empty, and what it held stays allocated.
    reportRefusedList(kCmdLabel, problem);
    new (m.vector) ShmVector(m.shm->get_segment_manager());
  } else {
    m.vector->clear();
  }
  bl.clear();
}

void Blacklist::startChildProcBlacklistSyncThread() {
  if (syncThread) {
    if (syncOwner != getpid()) {
      // Inherited from the worker this process was forked from.
      syncThread.release();
      running.store(false);
    } else if (running.load()) {
      return;
    } else {
      haltSync();
    }
  }
  running.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  try {
    AsyncSignalsBlockedScope signalsStayWithTheServer;
    syncThread.reset(
        new boost::thread(&Blacklist::childProcBlacklistSync, this));
    syncOwner = getpid();
  } catch (...) {
    running.store(false);
    throw;
  }
}

void Blacklist::childProcBlacklistSync() {
  pthread_setname_np(pthread_self(), "orvo-bl-sync");
  orvoPhpAgentThreadName = kSyncLabel;
  try {
    childProcBlacklistSyncEx();
  } catch (const bi::interprocess_exception &e) {
    logFatal(kSyncLabel, "failure to sync blacklist. diag info: %s", e.what());
    toStandardError(std::string("failure to sync blacklist .: ") + e.what());
  } catch (const boost::exception &e) {
    const std::string diag = boost::diagnostic_information(e);
    logFatal(kSyncLabel, "failure to sync blacklist. diag info: %s",
             diag.c_str());
    toStandardError("failure to sync blacklist.: " + diag);
  } catch (const std::exception &e) {
    logFatal(kSyncLabel, "failure to sync blacklist. diag info: %s", e.what());
    toStandardError(std::string("failure to sync blacklist.: ") + e.what());
  } catch (...) {
    logFatal(kSyncLabel, "failure to sync blacklist.");
    toStandardError("failure to sync blacklist.");
  }
  running.store(false);
}

void Blacklist::childProcBlacklistSyncEx() {
  // Drawn once, so that the workers' passes spread out.
  const unsigned jitter = static_cast<unsigned>(rand()) % kChildSyncJitter;
  // Inherited from the main process; it stays mapped while this thread
  // runs (only the main process's module start and shutdown replace it).
  BlacklistMapping *m = gMapping.load();
  if (m == nullptr) {
    logFatal(
        kSyncLabel,
        "problem setting up IPC for blacklist.  child process sync exiting.");
    running.store(false);
    return;
  }
  try {
    while (isRunning()) {
      size_t added = 0;
      bool cleared = false;
      const char *refused = orvo_ipc::mappingProblem(
          m->file, static_cast<size_t>(m->end - m->begin), false);
      std::vector<std::string> fresh;
      if (refused == nullptr) {
        bi::sharable_lock<ShmMutex> lock(*m->mutex,
                                         deadlineAfter(kSyncLockWait));
        // Without the lock this pass is skipped; the next one tries again.
        if (lock.owns()) {
          ListView view;
          refused = checkList(*m, view);
          const size_t n = view.count;
          const size_t have = size();
          if (refused != nullptr) {
            // Nothing of a damaged list is taken; the set stays as it is.
          } else if (have < n) {
            // The first `have` entries are the names this process already
            // has. Only copied under the lock, which the main process's
            // appends wait for: they go into the set once it is released.
            refused = copyEntries(*m, view, have, fresh);
          } else if (n < have) {
            // A reset: the next pass copies the whole list again.
            clear();
            cleared = true;
          }
        }
      }
      if (refused != nullptr)
        reportRefusedList(kSyncLabel, refused);
      if (!fresh.empty())
        added = addFunctions(fresh);
      // Written after the segment lock is released: a line may wait for
      // the log file.
      if (added != 0)
        logInfo(kSyncLabel, "found %d new items in blacklist shm.",
                static_cast<int>(added));
      if (cleared)
        logInfo(kSyncLabel,
                "sync vector smaller than blacklist.  clearing blacklist");
      boost::this_thread::sleep_for(
          boost::chrono::microseconds(jitter + kChildSyncThreadSleep));
    }
  } catch (const boost::thread_interrupted &) {
    // haltSync: leave at once.
  }
  running.store(false);
  logInfo(kSyncLabel, "blacklist sync thread terminating");
}

extern "C" {

const char *setBlacklistSegmentNameForPid(unsigned mainPid) {
  snprintf(blackListSegName, sizeof(blackListSegName), kSharedMemorySegmentName,
           mainPid);
  setBlacklistSharedMemoryName(blackListSegName);
  return blackListSegName;
}

bool initBlacklistIPC(size_t size) {
  try {
    initBlacklistIPCEx(size);
    return true;
  } catch (const bi::interprocess_exception &e) {
    logFatal(kMainLabel,
             "Error constructing blacklist shared data segment. diag info: %s",
             e.what());
    toStandardError(
        std::string("Error constructing blacklist shared data segment: ") +
        e.what());
  } catch (const boost::exception &e) {
    const std::string diag = boost::diagnostic_information(e);
    logFatal(kMainLabel,
             "Error constructing shared data segment. diag info: %s",
             diag.c_str());
    toStandardError("Error constructing blacklist shared data segment: " +
                    diag);
  } catch (const std::exception &e) {
    logFatal(kMainLabel,
             "Error constructing blacklist shared data segment. diag info: %s",
             e.what());
    toStandardError(
        std::string("Error constructing blacklist shared data segment: ") +
        e.what());
  } catch (...) {
    logFatal(kMainLabel, "Error constructing shared data segment");
    toStandardError("Error constructing blacklist shared data segment");
  }
  return false;
}

void destroyBlacklistIPC(void) {
  // This process's mapping goes first: nothing uses it any more (module
  // shutdown has stopped the synchronisation thread and the commands).
  BlacklistMapping *m = gMapping.exchange(nullptr);
  std::string created;
  if (m != nullptr) {
    created = m->name;
    delete m;
  }
  const char *name = __atomic_load_n(
      &orvo_php_agent_globals.blacklistSegmentName, __ATOMIC_SEQ_CST);
  if (name == nullptr)
    return;
  logDebug(kMainLabel,
           "Deleting previous blacklist shared memory segment  %s, if present.",
           name);
  if (!bi::shared_memory_object::remove(name))
    logDebug(kMainLabel, "Failure to remove shared memory blacklist segment.");
  // Made under a fresh name because the recorded one was taken.
  if (!created.empty() && created != name)
    bi::shared_memory_object::remove(created.c_str());
}

void startChildProcBlacklistSyncThread(Blacklist *blacklist) {
  logInfo(kMainLabel, "starting child proc blacklist sync thread");
  if (blacklist == nullptr)
    return;
  try {
    blacklist->startChildProcBlacklistSyncThread();
  } catch (const std::exception &e) {
    reportCaughtException(kMainLabel,
                          "could not start the blacklist sync thread", e);
  } catch (...) {
    reportCaughtUnknown(kMainLabel,
                        "could not start the blacklist sync thread");
  }
}

size_t getBlacklistFreeSharedMemory(void) {
  try {
    BlacklistMapping &m = requireMapping();
    // Read without the lock: one word, for a script function's report.
    const size_t free = m.shm->get_free_memory();
    return free <= static_cast<size_t>(m.end - m.begin) ? free : 0;
  } catch (...) {
    return 0;
  }
}

bool isBlacklistIPCCreated(void) {
  try {
    BlacklistMapping &m = requireMapping();
    bi::sharable_lock<ShmMutex> lock(*m.mutex, deadlineAfter(kSyncLockWait));
    if (!lock.owns())
      return false;
    ListView view;
    if (checkList(m, view) != nullptr || checkEntries(m, view) != nullptr)
      return false;
    // The allocator's own check follows its links through the segment:
    // only sound once the list is known to be in bounds, and only where
    // that allocator's writer lives.
    return m.shm->check_sanity();
  } catch (...) {
    return false;
  }
}

} // extern "C"

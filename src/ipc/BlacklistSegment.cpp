#include "ipc/BlacklistSegment.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>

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
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/sharable_lock.hpp>
#include <boost/thread/thread.hpp>

#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/ThreadSignals.h"

namespace bi = boost::interprocess;

const char *const kSharedMemorySegmentName = "APMPhpBlacklistSHMSeg_%05u";
const char *const kSharedMemoryVectorName = "APMPhpBlacklistSHMVector";
const char *const kSharedMemoryMutexName = "APMPhpBlacklistSHMMutex";

namespace {

typedef bi::managed_shared_memory::segment_manager SegmentManager;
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

struct SegmentObjects {
  ShmVector *vector = nullptr;
  ShmMutex *mutex = nullptr;
};

SegmentObjects findObjects(bi::managed_shared_memory &segment) {
  SegmentObjects found;
  found.vector = segment.find<ShmVector>(kSharedMemoryVectorName).first;
  found.mutex = segment.find<ShmMutex>(kSharedMemoryMutexName).first;
  return found;
}

SegmentObjects requireObjects(bi::managed_shared_memory &segment) {
  const SegmentObjects found = findObjects(segment);
  if (found.vector == nullptr || found.mutex == nullptr)
    throw bi::interprocess_exception(
        "blacklist shared memory holds no name vector or lock");
  return found;
}

} // namespace

void initBlacklistIPCEx(size_t size) {
  destroyBlacklistIPC();
  const char *name = recordedSegmentName();
  logInfo(kMainLabel, "Creating Blacklist IPC %s", name);
  bi::permissions unrestricted;
  unrestricted.set_unrestricted();
  bi::managed_shared_memory segment(bi::create_only, name, size, nullptr,
                                    unrestricted);
  ShmVector *vector = segment.construct<ShmVector>(kSharedMemoryVectorName)(
      segment.get_segment_manager());
  if (vector == nullptr)
    logError(kMainLabel,
             "Error Blacklist IPC vector - construct returned null.");
  ShmMutex *mutex = segment.construct<ShmMutex>(kSharedMemoryMutexName)();
  if (mutex == nullptr)
    logError(kMainLabel,
             "Error Blacklist IPC mutex - construct returned null.");
  // Closing the mapping leaves the segment in the system for the workers.
}

void parentProcessBlacklistSyncEx(std::string name) {
  bi::managed_shared_memory segment(bi::open_only, recordedSegmentName());
  const SegmentObjects objects = requireObjects(segment);
  ShmVector &names = *objects.vector;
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
    bi::scoped_lock<ShmMutex> lock(*objects.mutex,
                                   deadlineAfter(kAppendLockWait));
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
  bi::managed_shared_memory segment(bi::open_only, recordedSegmentName());
  const SegmentObjects objects = requireObjects(segment);
  bi::scoped_lock<ShmMutex> lock(*objects.mutex,
                                 deadlineAfter(kAppendLockWait));
  if (!lock.owns())
    throw bi::interprocess_exception(
        "timed out waiting for the blacklist shared memory lock");
  bl.clear();
  objects.vector->clear();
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
  std::unique_ptr<bi::managed_shared_memory> segment;
  SegmentObjects objects;
  try {
    segment.reset(
        new bi::managed_shared_memory(bi::open_only, recordedSegmentName()));
    objects = findObjects(*segment);
  } catch (const bi::interprocess_exception &) {
    // Reported below as a segment that is not there.
  }
  if (objects.vector == nullptr || objects.mutex == nullptr) {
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
      std::vector<std::string> fresh;
      {
        bi::sharable_lock<ShmMutex> lock(*objects.mutex,
                                         deadlineAfter(kSyncLockWait));
        // Without the lock this pass is skipped; the next one tries again.
        if (lock.owns()) {
          const size_t n = objects.vector->size();
          const size_t m = size();
          if (m < n) {
            // The first m entries are the names this process already has.
            // Only copied under the lock, which the main process's appends
            // wait for: they go into the set once it is released.
            fresh.reserve(n - m);
            for (size_t i = m; i < n; ++i) {
              const ShmString &entry = (*objects.vector)[i];
              fresh.emplace_back(entry.data(), entry.size());
            }
          } else if (n < m) {
            // A reset: the next pass copies the whole list again.
            clear();
            cleared = true;
          }
        }
      }
      if (!fresh.empty()) {
        addFunctions(fresh);
        added = fresh.size();
      }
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
  const char *name = __atomic_load_n(
      &orvo_php_agent_globals.blacklistSegmentName, __ATOMIC_SEQ_CST);
  if (name == nullptr)
    return;
  logDebug(kMainLabel,
           "Deleting previous blacklist shared memory segment  %s, if present.",
           name);
  if (!bi::shared_memory_object::remove(name))
    logDebug(kMainLabel, "Failure to remove shared memory blacklist segment.");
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
    bi::managed_shared_memory segment(bi::open_only, recordedSegmentName());
    return segment.get_free_memory();
  } catch (...) {
    return 0;
  }
}

bool isBlacklistIPCCreated(void) {
  try {
    bi::managed_shared_memory segment(bi::open_only, recordedSegmentName());
    return segment.check_sanity();
  } catch (...) {
    return false;
  }
}

} // extern "C"

#include "ipc/SharedData.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/sharable_lock.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <new>

#include "ipc/OwnedShm.h"
#include "php_engine.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "transport/ThreadControl.h"

// The server interface's name only goes into a debug line. A weak reference
// keeps this file usable where no engine is linked (unit tests); in the
// module the host process provides the symbol as usual.
#pragma weak sapi_module

namespace bip = boost::interprocess;

namespace {

const char *const kMainLabel = "main";
const char *const kRefreshLabel = "---";

// The record and the lock fit in far less; the segment is one page.
const long kSharedDataMinimumSize = 160;

const long kLockWaitSeconds = 2;

const int kStatusPolls = 30;
const long kStatusPollMicros = 500000;
const int kSyncPolls = 5;
const long kSyncPollMicros = 1000000;
const int kReceiveAttempts = 30;
const long kReceiveRetryMicros = 1000000;

// The only message ever sent: "take over".
const int32_t kHandOverMessage = 1;

const char *label(const char *threadLabel) {
  return threadLabel ? threadLabel : "--";
}

const char *segmentName() {
  return orvo_php_agent_globals.sharedDataSegmentName;
}
const char *queueName() { return orvo_php_agent_globals.messageQueueIpcName; }

const char *printable(const char *name) { return name ? name : ""; }

const char *serverInterfaceName() {
  if (&sapi_module == nullptr || sapi_module.name == nullptr) return "";
  return sapi_module.name;
}

// Standard error through write(2): no stream lock, so a line is safe in a
// freshly forked child too. `diag` (when given) follows `text` directly.
void toStandardError(const char *text, const char *diag = nullptr) {
  const char *parts[3] = {text, diag ? diag : "", "\n"};
  for (const char *part : parts) {
    size_t left = strlen(part);
    while (left > 0) {
      const ssize_t n = write(STDERR_FILENO, part, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      part += n;
      left -= static_cast<size_t>(n);
    }
  }
}

// The library's exceptions carry their text; so do the ones we raise for a
// segment that lacks its name or its objects.
[[noreturn]] void fail(const char *what) {
  throw bip::interprocess_exception(what);
}

const char *requireName(const char *name, const char *what) {
  if (name == nullptr || name[0] == '\0') fail(what);
  return name;
}

// A sleep between polls. It is the one place where a cancelled thread (the
// fork callback thread waiting for the hand-over) may leave these loops;
// no lock is held here.
void pauseMicros(long micros) {
  struct timespec left;
  left.tv_sec = micros / 1000000;
  left.tv_nsec = (micros % 1000000) * 1000;
  CancellationPoint cancellable;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Unlocked fields are single words written and read whole.
int32_t load(const int32_t &field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
void store(int32_t &field, int32_t value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// The data threads read the status while the interpreter's thread refreshes
// it.
void publishCommandConnStatus(int status) {
  __atomic_store_n(&orvo_php_agent_globals.commandConnStatus, status,
                   __ATOMIC_RELAXED);
}

boost::posix_time::ptime lockDeadline() {
  return boost::posix_time::microsec_clock::universal_time() +
         boost::posix_time::seconds(kLockWaitSeconds);
}

// The state segment as the main process created it at module start, mapped
// for the life of the process. Workers (and the hand-over candidate) are
// forked afterwards and use the same mapping; nobody opens the segment by
// name, so workers that run as another user than the main process need no
// access to the object in /dev/shm, which stays the owner's only. The record
// and the lock were found once, at creation.
struct StateMapping {
  std::unique_ptr<bip::managed_shared_memory> shm;
  OrvoPhpAgentShmData *record = nullptr;
  bip::interprocess_sharable_mutex *mutex = nullptr;
  size_t size = 0;
  orvo_ipc::ObjectFile file;
  std::string name;

  ~StateMapping() {
    if (file.fd >= 0) close(file.fd);
  }
};

// Replaced only by the module start of the main process (on the
// interpreter's thread, before any thread of the probe runs).
std::atomic<StateMapping *> gState{nullptr};

// The hand-over mailbox: one word in a page of its own, 0 while empty. A
// word read and written atomically needs no lock, so neither end can be
// held up by a process that died half-way.
struct Mailbox {
  std::unique_ptr<bip::shared_memory_object> object;
  std::unique_ptr<bip::mapped_region> region;
  int32_t *slot = nullptr;
  size_t size = 0;
  orvo_ipc::ObjectFile file;
  std::string name;
};

std::atomic<Mailbox *> gMailbox{nullptr};

size_t pageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// This process's mapping of the segment, while it can still be used: a
// segment that was removed counts as gone, as when it was opened by name,
// and a file shrunk under the mapping would fault at the first read.
StateMapping &currentState() {
  StateMapping *m = gState.load();
  if (m == nullptr) fail("no shared data segment mapped in this process");
  const char *problem = orvo_ipc::mappingProblem(m->file, m->size, true);
  if (problem != nullptr) fail(problem);
  return *m;
}

Mailbox &currentMailbox() {
  Mailbox *box = gMailbox.load();
  if (box == nullptr) fail("no message queue in this process");
  const char *problem = orvo_ipc::mappingProblem(box->file, box->size, false);
  if (problem != nullptr) fail(problem);
  return *box;
}

// The segment for one operation.
class OpenSegment {
 public:
  OpenSegment() : m(currentState()) {}

  OrvoPhpAgentShmData &data() { return *m.record; }

  // The lock is held for a few instructions at a time, but a process killed
  // while holding it would keep it forever: waiting is bounded, so that no
  // module start, shutdown or fork can hang on it.
  bip::scoped_lock<bip::interprocess_sharable_mutex> exclusive() {
    bip::scoped_lock<bip::interprocess_sharable_mutex> held(*m.mutex,
                                                            lockDeadline());
    if (!held.owns()) fail("shared data lock not available");
    return held;
  }
  bip::sharable_lock<bip::interprocess_sharable_mutex> shared() {
    bip::sharable_lock<bip::interprocess_sharable_mutex> held(*m.mutex,
                                                              lockDeadline());
    if (!held.owns()) fail("shared data lock not available");
    return held;
  }

 private:
  StateMapping &m;
};

SharedData *object() { return orvo_php_agent_globals.sharedData; }

}  // namespace

SharedData::SharedData() : sharedMemoryManager(false) {}

SharedData::~SharedData() {
  if (!sharedMemoryManager) return;
  try {
    if (segmentName() != nullptr) deleteSharedMemory();
  } catch (...) {
  }
  try {
    if (queueName() != nullptr) deleteMessageQueue();
  } catch (...) {
  }
}

void SharedData::initSharedMemory() {
  logDebug(kMainLabel, "Creating SharedData::initSharedMemory()");
  sharedMemoryManager = true;
  // A main process with the same id may have left its segment behind.
  deleteSharedMemory();

  const size_t page = pageSize();
  const size_t size = (kSharedDataMinimumSize + page - 1) / page * page;

  const char *name =
      requireName(segmentName(), "no shared data segment name recorded");
  logDebug(kMainLabel, "Creating SharedData IPC %s", name);

  // Owner-only: workers use the mapping they inherit, whatever user they
  // run as. A name somebody else holds is not adopted.
  std::unique_ptr<StateMapping> made(new StateMapping);
  made->name = orvo_ipc::createExclusively(
      kMainLabel, name, [&](const char *candidate) {
        made->shm.reset(new bip::managed_shared_memory(
            bip::create_only, candidate, size, nullptr,
            orvo_ipc::ownerOnly()));
      });
  try {
    made->mutex = made->shm->construct<bip::interprocess_sharable_mutex>(
        kSharedDataShmMutexName)();
    made->record =
        made->shm->construct<OrvoPhpAgentShmData>(bip::unique_instance)();
    if (made->mutex == nullptr || made->record == nullptr)
      fail("shared data record or lock could not be constructed");
    store(made->record->commandConnPaused, 0);
    store(made->record->commandConnFd, -1);
    store(made->record->status, 0);
    store(made->record->connectionCount, 0);
    made->size = made->shm->get_size();
    made->file = orvo_ipc::openCreatedDescriptor(made->name.c_str(), made->size);
  } catch (...) {
    bip::shared_memory_object::remove(made->name.c_str());
    throw;
  }
  // The previous mapping of this process (a second module start) goes; the
  // new one stays for the life of the process, for the workers to inherit.
  delete gState.exchange(made.release());
}

void SharedData::deleteSharedMemory() {
  const char *name = segmentName();
  if (name == nullptr) return;
  logDebug(kMainLabel, "in SharedData::deleteSharedMemory() %s", name);
  logDebug(kMainLabel,
           "in SharedData::deleteSharedMemory() sapi_module.name: %s "
           "orvoPhpAgentisCFInstance: %d",
           serverInterfaceName(), orvo_php_agent_globals.cloudFoundry ? 1 : 0);
  const bool removed = bip::shared_memory_object::remove(name);
  logDebug(kMainLabel, "in shared_memory_object::remove() after %s", name);
  if (!removed)
    logDebug(kMainLabel, "Failure to remove shared memory segment: %s", name);
  // A segment made in place of a name someone else held. The mapping
  // itself stays: a thread may still read it; it reads as removed.
  StateMapping *m = gState.load();
  if (m != nullptr && m->name != name)
    bip::shared_memory_object::remove(m->name.c_str());
}

int SharedData::getCommandConnPaused() {
  OpenSegment segment;
  return load(segment.data().commandConnPaused);
}

void SharedData::setCommandConnPaused(int paused) {
  OpenSegment segment;
  store(segment.data().commandConnPaused, paused);
}

int SharedData::getCommandConnFd() {
  OpenSegment segment;
  return load(segment.data().commandConnFd);
}

void SharedData::setCommandConnFd(int fd) {
  OpenSegment segment;
  store(segment.data().commandConnFd, fd);
}

void SharedData::incrementConnectionCount() {
  OpenSegment segment;
  auto exclusive = segment.exclusive();
  store(segment.data().connectionCount,
        load(segment.data().connectionCount) + 1);
}

void SharedData::decrementConnectionCount() {
  OpenSegment segment;
  auto exclusive = segment.exclusive();
  store(segment.data().connectionCount,
        load(segment.data().connectionCount) - 1);
}

int SharedData::getConnectionCount() {
  OpenSegment segment;
  auto shared = segment.shared();
  return load(segment.data().connectionCount);
}

void SharedData::updateStatus(const char *threadLabel, int status) {
  (void)threadLabel;
  OpenSegment segment;
  auto exclusive = segment.exclusive();
  // The process that took over is a live main process from now on.
  if (status == 2)
    store(segment.data().connectionCount,
          load(segment.data().connectionCount) + 1);
  store(segment.data().status, status);
}

bool SharedData::initializeThreadForFCGI() {
  try {
    OpenSegment segment;
    // Decided under the exclusive lock: of children forked at the same
    // time exactly one finds no candidate yet.
    auto exclusive = segment.exclusive();
    if (load(segment.data().status) != 0) return false;
    store(segment.data().status, 1);
    orvo_php_agent_globals.forkThreadOwner = 1;
    return true;
  } catch (const std::exception &e) {
    toStandardError("Shared Data shm exception while reading: ", e.what());
  } catch (...) {
    toStandardError("Shared Data shm exception while reading");
  }
  return false;
}

namespace {

// A segment that is gone stays gone for every later request: the failure is
// written thinned out rather than once per request.
unsigned long refreshFailures = 0;

}  // namespace

bool SharedData::refresh() {
  const char *name = segmentName();
  try {
    // Read the two words without any lock.
    const OrvoPhpAgentShmData &record = *currentState().record;
    int status = 0;
    if (load(record.commandConnFd) < 0)
      status = 1;
    else if (load(record.commandConnPaused) != 0)
      status = 2;
    publishCommandConnStatus(status);
    return true;
  } catch (const std::exception &e) {
    if (loggingBackoff(++refreshFailures)) {
      logFatal(kRefreshLabel,
               "Unable to open shared memory segment %s. diag info: %s",
               printable(name), e.what());
      toStandardError("error opening shared memory: ", e.what());
    }
  } catch (...) {
    if (loggingBackoff(++refreshFailures)) {
      logFatal(kRefreshLabel,
               "Unable to open shared memory segment %s.  Possibly deleted "
               "from the system?",
               printable(name));
      toStandardError("error opening shared memory.");
    }
  }
  // Without the segment nobody can tell whether the collector is there:
  // trace nothing.
  publishCommandConnStatus(1);
  return false;
}

bool SharedData::initMessageQueue() {
  deleteMessageQueue();
  try {
    const char *name =
        requireName(queueName(), "no message queue name recorded");
    logDebug(kMainLabel, "Creating MessageQueue IPC %s", name);
    std::unique_ptr<Mailbox> box(new Mailbox);
    box->size = pageSize();
    box->name = orvo_ipc::createExclusively(
        kMainLabel, name, [&](const char *candidate) {
          box->object.reset(new bip::shared_memory_object(
              bip::create_only, candidate, bip::read_write,
              orvo_ipc::ownerOnly()));
        });
    try {
      const int fd = box->object->get_mapping_handle().handle;
      (void)fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
      box->object->truncate(static_cast<bip::offset_t>(box->size));
      box->region.reset(new bip::mapped_region(*box->object, bip::read_write,
                                               0, box->size));
      box->slot = static_cast<int32_t *>(box->region->get_address());
      box->file = orvo_ipc::describeDescriptor(fd);
      __atomic_store_n(box->slot, 0, __ATOMIC_SEQ_CST);
    } catch (...) {
      bip::shared_memory_object::remove(box->name.c_str());
      throw;
    }
    delete gMailbox.exchange(box.release());
    return true;
  } catch (const bip::interprocess_exception &) {
    logError(kMainLabel, "Message Queue error");
  }
  return false;
}

void SharedData::deleteMessageQueue() {
  const char *name = queueName();
  if (name == nullptr) return;
  if (!bip::shared_memory_object::remove(name))
    logDebug(kMainLabel, "Failure to remove message queue %s.", name);
  Mailbox *box = gMailbox.load();
  if (box != nullptr && box->name != name)
    bip::shared_memory_object::remove(box->name.c_str());
}

bool SharedData::sendMessageIPC(const char *threadLabel) {
  try {
    requireName(queueName(), "no message queue name recorded");
    // The candidate takes the word at its next try. A message still
    // waiting is the same message.
    __atomic_store_n(currentMailbox().slot, kHandOverMessage, __ATOMIC_SEQ_CST);
    logDebug(label(threadLabel), "Sent message to child process successfully");
    return true;
  } catch (const std::exception &e) {
    logDebug(label(threadLabel),
             "Unable to send a message through message queue. diag info: %s",
             e.what());
  } catch (...) {
    logDebug(label(threadLabel),
             "Unable to send a message through message queue");
  }
  return false;
}

bool SharedData::receiveMessageIPC(const char *threadLabel) {
  try {
    requireName(queueName(), "no message queue name recorded");
    int32_t message = 0;
    bool arrived = false;
    for (int attempt = 0; attempt < kReceiveAttempts && !arrived; ++attempt) {
      message = __atomic_exchange_n(currentMailbox().slot, 0, __ATOMIC_SEQ_CST);
      arrived = message != 0;
      if (!arrived) pauseMicros(kReceiveRetryMicros);
    }
    if (!arrived || message != kHandOverMessage) {
      updateStatus(threadLabel, -1);
      return false;
    }
    updateStatus(threadLabel, 2);
    const pid_t self = getpid();
    // Other threads of this process read these words as they run.
    __atomic_store_n(&orvo_php_agent_globals.mainSid,
                     static_cast<int>(getsid(self)), __ATOMIC_RELAXED);
    __atomic_store_n(&orvo_php_agent_globals.mainPid, self, __ATOMIC_RELAXED);
    return true;
  } catch (abi::__forced_unwind &) {
    throw;  // a cancelled thread must finish unwinding
  } catch (const std::exception &e) {
    toStandardError(
        "Unable to receive a message from message queue. diag info:", e.what());
  } catch (...) {
    toStandardError("Unable to receive a message from message queue.");
  }
  // The hand-over failed: say so to the old main process, if the segment
  // can still be reached.
  try {
    updateStatus(threadLabel, -1);
  } catch (...) {
  }
  return false;
}

extern "C" {

void initSharedData(const char *threadLabel) {
  if (object() != nullptr) return;
  try {
    orvo_php_agent_globals.sharedData = new SharedData();
  } catch (...) {
    logError(label(threadLabel), "Error constructing shared data segment");
  }
}

int initSharedDataSharedMemory(const char *threadLabel) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) {
    logError(label(threadLabel),
             "Creation of Shared Data Shared memory ignored, Shared Data has "
             "not been "
             "initialized");
    return -1;
  }
  logDebug(kMainLabel, "in SharedData::initSharedDataSharedMemory() %s",
           label(threadLabel));
  try {
    sharedData->initSharedMemory();
    return 0;
  } catch (const std::exception &e) {
    logFatal(label(threadLabel),
             "Error constructing shared data segment. diag info: %s", e.what());
    toStandardError("Error constructing shared data segment: ", e.what());
  } catch (...) {
    logFatal(label(threadLabel), "Error constructing shared data segment");
    toStandardError("Error constructing shared data segment");
  }
  return -1;
}

void deleteSharedData(const char *threadLabel) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) {
    logWarning(label(threadLabel),
               "Deletion of Shared Data ignored, Shared Data has not been "
               "initialized");
    return;
  }
  orvo_php_agent_globals.sharedData = nullptr;
  delete sharedData;
}

void setSharedDataManager(const char *threadLabel, int manager) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) {
    logWarning(label(threadLabel),
               "cannot set manager flag - shared data not found.");
    return;
  }
  sharedData->setSharedMemoryManager(manager != 0);
}

int refreshSharedData(void) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) {
    logWarning("--", "cannot refresh shared data.");
    publishCommandConnStatus(1);
    return -1;
  }
  try {
    return sharedData->refresh() ? 0 : -1;
  } catch (...) {
    // refresh() reports its own failures; this is only the C boundary.
  }
  publishCommandConnStatus(1);
  return -1;
}

int getCommandConnPaused(const char *threadLabel) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) {
    logError(
        label(threadLabel),
        "Unable to get Paused status, Shared Data has not been initialized");
    return 0;
  }
  try {
    return sharedData->getCommandConnPaused();
  } catch (...) {
    logError(label(threadLabel),
             "Unable to retrieve Paused status in shared data segment");
  }
  return 0;
}

int setCommandConnPaused(const char *threadLabel, int paused) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) {
    logError(
        label(threadLabel),
        "Unable to set Paused status, Shared Data has not been initialized");
    return -1;
  }
  try {
    sharedData->setCommandConnPaused(paused);
    return 0;
  } catch (const bip::interprocess_exception &e) {
    logFatal(
        label(threadLabel),
        "Unable to set Paused status in shared data segment. diag info: %s",
        e.what());
    toStandardError("Unable to set Paused status in shared data segment: ",
                    e.what());
  } catch (const std::exception &e) {
    logFatal(
        label(threadLabel),
        "Unable to set Paused status in shared data segment. diag info: %s",
        e.what());
    toStandardError("Unable to set CPaused status in shared data segment: ",
                    e.what());
  } catch (...) {
    logFatal(label(threadLabel),
             "Unable to Paused status in shared data segment");
    toStandardError("Unable to set Paused status in shared data segment");
  }
  return -1;
}

int getCommandConnFd(const char *threadLabel) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) {
    logError(label(threadLabel),
             "Unable to get Command Connection fd, Shared Data has not been "
             "initialized");
    return -1;
  }
  try {
    return sharedData->getCommandConnFd();
  } catch (...) {
    logError(label(threadLabel),
             "Unable to retrieve Command Connection fd in shared data segment");
  }
  return -1;
}

int setCommandConnFd(const char *threadLabel, int fd) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) {
    logError(label(threadLabel),
             "Unable to set Command Connection fd, Shared Data has not been "
             "initialized");
    return -1;
  }
  try {
    sharedData->setCommandConnFd(fd);
    return 0;
  } catch (const std::exception &e) {
    logFatal(label(threadLabel),
             "Unable to set Command Connection fd in shared data segment. diag "
             "info: %s",
             e.what());
    toStandardError(
        "Unable to set Command Connection fd in shared data segment: ",
        e.what());
  } catch (...) {
    logFatal(label(threadLabel),
             "Unable to set Command Connection fd in shared data segment");
    toStandardError(
        "Unable to set Command Connection fd in shared data segment");
  }
  return -1;
}

void incrementConnectionCount(void) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) return;
  try {
    sharedData->incrementConnectionCount();
  } catch (const std::exception &e) {
    reportCaughtException(orvoPhpAgentThreadName,
                          "could not count a main process", e);
  } catch (...) {
    reportCaughtUnknown(orvoPhpAgentThreadName,
                        "could not count a main process");
  }
}

void decrementConnectionCount(void) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) return;
  try {
    sharedData->decrementConnectionCount();
  } catch (const std::exception &e) {
    reportCaughtException(orvoPhpAgentThreadName,
                          "could not uncount a main process", e);
  } catch (...) {
    reportCaughtUnknown(orvoPhpAgentThreadName,
                        "could not uncount a main process");
  }
}

int getConnectionCount(void) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) return -1;
  try {
    return sharedData->getConnectionCount();
  } catch (const std::exception &e) {
    reportCaughtException(orvoPhpAgentThreadName,
                          "could not read the main process count", e);
  } catch (...) {
    reportCaughtUnknown(orvoPhpAgentThreadName,
                        "could not read the main process count");
  }
  return -1;
}

int getStatus(const char *threadLabel) {
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    int status = 0;
    try {
      OpenSegment segment;
      auto shared = segment.shared();
      status = load(segment.data().status);
    } catch (const std::exception &e) {
      logDebug(label(threadLabel),
               "Shared Data shm exception while reading. diag info: %s",
               e.what());
      return 0;
    } catch (...) {
      logDebug(label(threadLabel), "Shared Data shm exception while reading");
      return 0;
    }
    if (status != 0) return status;
    pauseMicros(kStatusPollMicros);
  }
  return 0;
}

bool initializeThreadForFCGI(void) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) return false;
  try {
    return sharedData->initializeThreadForFCGI();
  } catch (...) {
  }
  return false;
}

void waitForChildProcessSync(const char *threadLabel) {
  try {
    OpenSegment segment;
    for (int poll = 0; poll < kSyncPolls; ++poll) {
      // One main process left: the candidate has taken over.
      if (load(segment.data().connectionCount) == 1) return;
      pauseMicros(kSyncPollMicros);
    }
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (const std::exception &e) {
    logDebug(label(threadLabel),
             "Shared Data shm exception while reading. diag info: %s",
             e.what());
  } catch (...) {
    logDebug(label(threadLabel), "Shared Data shm exception while reading");
  }
}

int initSharedMessageQueue(const char *threadLabel) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) {
    logError(label(threadLabel),
             "Create of Message Queue ignored, Message Queue has not been "
             "initialized");
    return -1;
  }
  try {
    return sharedData->initMessageQueue() ? 0 : -1;
  } catch (const std::exception &e) {
    logFatal(label(threadLabel),
             "Error constructing message queue. diag info: %s", e.what());
    toStandardError("Error constructing message queue: ", e.what());
  } catch (...) {
    logFatal(label(threadLabel), "Error constructing message queue");
    toStandardError("Error constructing message queue");
  }
  return -1;
}

bool sendMessageIPC(const char *threadLabel) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) return false;
  try {
    return sharedData->sendMessageIPC(threadLabel);
  } catch (...) {
  }
  return false;
}

bool receiveMessageIPC(const char *threadLabel) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) return false;
  try {
    return sharedData->receiveMessageIPC(threadLabel);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
  }
  return false;
}

void destroyMessageQueueIPC(const char *threadLabel) {
  SharedData *sharedData = object();
  if (sharedData == nullptr) return;
  try {
    sharedData->deleteMessageQueue();
  } catch (...) {
    logDebug(label(threadLabel), "Unable to delete a message queue");
  }
}

void setSharedDataMemorySegmentName(const char *name) {
  orvo_php_agent_globals.sharedDataSegmentName = name;
}

void setSharedMessageQueueName(const char *name) {
  orvo_php_agent_globals.messageQueueIpcName = name;
}

void orvoPhpAgentFormatSharedNames(pid_t mainPid) {
  snprintf(sharedDataSegName, sizeof(sharedDataSegName),
           kSharedDataShmSegmentName, static_cast<unsigned>(mainPid));
  snprintf(messageQueueName, sizeof(messageQueueName), kSharedMessageQueueName,
           static_cast<unsigned>(mainPid));
  setSharedDataMemorySegmentName(sharedDataSegName);
  setSharedMessageQueueName(messageQueueName);
}

}  // extern "C"

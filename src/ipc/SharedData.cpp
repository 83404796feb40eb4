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
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/sharable_lock.hpp>
#include <exception>
#include <memory>
#include <string>
#include <new>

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
const unsigned kHandOverPriority = 1;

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

// The segment opened for one operation, with its record and lock found.
class OpenSegment {
 public:
  OpenSegment()
      : shm(bip::open_only,
            requireName(segmentName(),
                        "no shared data segment name recorded")) {
    record = shm.find<OrvoPhpAgentShmData>(bip::unique_instance).first;
    if (record == nullptr) fail("shared data record not found in the segment");
    mutex = shm.find<bip::interprocess_sharable_mutex>(kSharedDataShmMutexName)
                .first;
    if (mutex == nullptr) fail("shared data lock not found in the segment");
  }

  OrvoPhpAgentShmData &data() { return *record; }

  // The lock is held for a few instructions at a time, but a process killed
  // while holding it would keep it forever: waiting is bounded, so that no
  // module start, shutdown or fork can hang on it.
  bip::scoped_lock<bip::interprocess_sharable_mutex> exclusive() {
    bip::scoped_lock<bip::interprocess_sharable_mutex> held(*mutex,
                                                            lockDeadline());
    if (!held.owns()) fail("shared data lock not available");
    return held;
  }
  bip::sharable_lock<bip::interprocess_sharable_mutex> shared() {
    bip::sharable_lock<bip::interprocess_sharable_mutex> held(*mutex,
                                                              lockDeadline());
    if (!held.owns()) fail("shared data lock not available");
    return held;
  }

 private:
  bip::managed_shared_memory shm;
  OrvoPhpAgentShmData *record = nullptr;
  bip::interprocess_sharable_mutex *mutex = nullptr;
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

  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  const long size = (kSharedDataMinimumSize + page - 1) / page * page;

  const char *name =
      requireName(segmentName(), "no shared data segment name recorded");
  logDebug(kMainLabel, "Creating SharedData IPC %s", name);

  // Workers may run as another user than the main process.
  bip::permissions everyone;
  everyone.set_unrestricted();
  bip::managed_shared_memory shm(bip::create_only, name,
                                 static_cast<size_t>(size), nullptr, everyone);
  shm.construct<bip::interprocess_sharable_mutex>(kSharedDataShmMutexName)();
  OrvoPhpAgentShmData *record =
      shm.construct<OrvoPhpAgentShmData>(bip::unique_instance)();
  if (record != nullptr) {
    store(record->commandConnPaused, 0);
    store(record->commandConnFd, -1);
    store(record->status, 0);
    store(record->connectionCount, 0);
  }
  // The mapping closes here; the segment stays in the system.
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

// The record as this process last mapped it for reading. Every request
// start of every process reads it, so the mapping is kept rather than made
// and unmade each time (that cost more than the request itself on an empty
// page); a descriptor of the same segment tells whether it is still the
// one in the system: a removed or replaced segment has no link left, and
// is then mapped afresh by name. A forked child shares the parent's view,
// which reads the same segment. Used only on the interpreter's thread.
struct RecordView {
  std::unique_ptr<bip::managed_shared_memory> shm;
  const OrvoPhpAgentShmData *record = nullptr;
  int fd = -1;
  std::string name;
};

// Never destroyed: a request may start while static destructors run.
RecordView &recordView() {
  static RecordView *view = new RecordView;
  return *view;
}

void dropRecordView(RecordView &view) {
  view.record = nullptr;
  view.shm.reset();
  if (view.fd >= 0) close(view.fd);
  view.fd = -1;
  view.name.clear();
}

bool recordViewIsCurrent(const RecordView &view, const char *name) {
  if (view.record == nullptr || view.name != name) return false;
  struct stat st;
  return fstat(view.fd, &st) == 0 && st.st_nlink > 0;
}

// Throws what the segment's opening throws.
const OrvoPhpAgentShmData *mapRecordView(RecordView &view, const char *name) {
  dropRecordView(view);
  // The descriptor first: if the segment is replaced between the two
  // opens, the descriptor names the old one and the next request maps
  // again.
  const std::string path = std::string("/") + name;
  const int fd = shm_open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) throw bip::interprocess_exception(bip::error_info(bip::system_error_code()));
  try {
    std::unique_ptr<bip::managed_shared_memory> shm(
        new bip::managed_shared_memory(bip::open_read_only, name));
    const OrvoPhpAgentShmData *record = shm->find_no_lock<OrvoPhpAgentShmData>(bip::unique_instance).first;
    if (record == nullptr) fail("shared data record not found in the segment");
    view.shm = std::move(shm);
    view.record = record;
    view.fd = fd;
    view.name = name;
    return record;
  } catch (...) {
    close(fd);
    throw;
  }
}

}  // namespace

bool SharedData::refresh() {
  const char *name = segmentName();
  try {
    // Read the two words without any lock.
    requireName(name, "no shared data segment name recorded");
    RecordView &view = recordView();
    const OrvoPhpAgentShmData *record =
        recordViewIsCurrent(view, name) ? view.record : mapRecordView(view, name);
    int status = 0;
    if (load(record->commandConnFd) < 0)
      status = 1;
    else if (load(record->commandConnPaused) != 0)
      status = 2;
    publishCommandConnStatus(status);
    return true;
  } catch (const std::exception &e) {
    logFatal(kRefreshLabel,
             "Unable to open shared memory segment %s. diag info: %s",
             printable(name), e.what());
    toStandardError("error opening shared memory: ", e.what());
  } catch (...) {
    logFatal(kRefreshLabel,
             "Unable to open shared memory segment %s.  Possibly deleted from "
             "the system?",
             printable(name));
    toStandardError("error opening shared memory.");
  }
  // Without the segment nobody can tell whether the collector is there:
  // trace nothing.
  dropRecordView(recordView());
  publishCommandConnStatus(1);
  return false;
}

bool SharedData::initMessageQueue() {
  deleteMessageQueue();
  try {
    const char *name =
        requireName(queueName(), "no message queue name recorded");
    logDebug(kMainLabel, "Creating MessageQueue IPC %s", name);
    bip::permissions everyone;
    everyone.set_unrestricted();
    bip::message_queue queue(bip::create_only, name, 1, sizeof(int32_t),
                             everyone);
    return true;
  } catch (const bip::interprocess_exception &) {
    logError(kMainLabel, "Message Queue error");
  }
  return false;
}

void SharedData::deleteMessageQueue() {
  const char *name = queueName();
  if (name == nullptr) return;
  if (!bip::message_queue::remove(name))
    logDebug(kMainLabel, "Failure to remove message queue %s.", name);
}

bool SharedData::sendMessageIPC(const char *threadLabel) {
  try {
    bip::message_queue queue(
        bip::open_only,
        requireName(queueName(), "no message queue name recorded"));
    queue.send(&kHandOverMessage, sizeof(kHandOverMessage), kHandOverPriority);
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
    bip::message_queue queue(
        bip::open_only,
        requireName(queueName(), "no message queue name recorded"));
    int32_t message = 0;
    bip::message_queue::size_type received = 0;
    unsigned priority = 0;
    bool arrived = false;
    for (int attempt = 0; attempt < kReceiveAttempts && !arrived; ++attempt) {
      arrived =
          queue.try_receive(&message, sizeof(message), received, priority);
      if (!arrived) pauseMicros(kReceiveRetryMicros);
    }
    if (!arrived || received != sizeof(message) ||
        message != kHandOverMessage) {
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

#include "engine/ModuleLifecycle.h"

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "backend/BackendEngineAccess.h"
#include "backend/TracerRegistry.h"
#include "correlation/CoridGenerator.h"
#include "engine/EngineHooks.h"
#include "engine/HostIdentity.h"
#include "engine/ModuleSettings.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "ipc/BlacklistSegment.h"
#include "ipc/ForkHandover.h"
#include "ipc/SharedData.h"
#include "php_engine.h"
#include "pipeline/DataQueueWrapper.h"
#include "support/Log.h"
#include "support/LogFiles.h"
#include "support/Timestamp.h"
#include "tracing/CallStack.h"
#include "pipeline/NameTable.h"
#include "tracing/CallNameCache.h"
#include "tracing/FrontendCapture.h"
#include "transport/CollectorConnection.h"
#include "transport/CommandConnection.h"
#include "transport/DataConnection.h"
#include "transport/ThreadControl.h"
#include "tracing/TimeoutDeferral.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

bool isMainProcess() { return getpid() == g.mainPid; }

// A zeroed record would name descriptor 0 as its socket and wake pipe;
// until a record is prepared it must name none, so that stopping the
// threads of a connection that never started touches nothing.
void markConnectionUnprepared(ConnData *c) {
  c->fd = -1;
  c->wakePipe[0] = -1;
  c->wakePipe[1] = -1;
  c->resolvedCount = -1;
}

void raiseCoreFileLimit() {
  struct rlimit unlimited;
  unlimited.rlim_cur = RLIM_INFINITY;
  unlimited.rlim_max = RLIM_INFINITY;
  (void)setrlimit(RLIMIT_CORE, &unlimited);
}

const size_t kBlacklistShmSize = 4000000;

void createBlacklistAndSegment() {
  initBlacklist();
  g.blacklistShmSize = kBlacklistShmSize;
  logInfo(mainThreadName, "blacklist shared mem size=%lu", static_cast<unsigned long>(g.blacklistShmSize));
  // A segment that cannot be made is reported where it failed; each
  // process then keeps the blacklist the command connection gives it.
  (void)initBlacklistIPC(g.blacklistShmSize);
  logInfo(mainThreadName, "Creating function blacklist and shared memory synchronization.");
}

void createSharedState() {
  logDebug(mainThreadName, "in PHP_MINIT_FUNCTION::initSharedData() start- %s", orvoPhpAgentThreadName);
  initSharedData(orvoPhpAgentThreadName);
  logDebug(mainThreadName, "in PHP_MINIT_FUNCTION::initSharedData() end- %s", orvoPhpAgentThreadName);
  logDebug(mainThreadName, "in PHP_MINIT_FUNCTION::initSharedDataSharedMemory() start- %s",
           orvoPhpAgentThreadName);
  const int created = initSharedDataSharedMemory(orvoPhpAgentThreadName);
  logDebug(mainThreadName, "in PHP_MINIT_FUNCTION::initSharedDataSharedMemory() end- %s",
           orvoPhpAgentThreadName);
  // Reported where it failed. Without a segment there is nothing for the
  // workers to follow: they see no command connection, and request start
  // does not try to open a segment that is not there at every request.
  if (created != 0) deleteSharedData(orvoPhpAgentThreadName);
}

// The pieces below belong to subsystems that are wired in as they are
// built: each has its one place in the order of module start, shutdown and
// request handling, and does nothing until then.

// The tracer table and the per-request tables of the SQL and HTTP tracers.
void createTracerTables() { orvoPhpAgentCreateTracerTables(); }
void destroyTracerTables() { orvoPhpAgentDestroyTracerTables(); }
void registerBackendTracers() {
  orvoPhpAgentRegisterSqlBackendTracers();
  orvoPhpAgentRegisterHttpBackendTracers();
}
// Resource numbers and object handles name a connection within one
// request only: what the tracers learned about them goes at request end.
void cleanBackendRequestData() {
  if (g.dbBackendSupport) cleanSQLCachedData();
  if (g.httpBackendSupport) cleanHTTPCachedData();
  // A finish handler left by a long jump never gave its loan back.
  orvoPhpAgentEndResultLoan(OrvoPhpAgentResultLoan{nullptr, nullptr});
}
// Process-manager mode: the fork handler and the hand-over of the main role.
void registerForkHandler() { (void)orvoPhpAgentRegisterForkHandler(); }
void handOverMainRole() { orvoPhpAgentHandOverMainRole(); }
void joinForkCallbackThread() { orvoPhpAgentJoinForkCallbackThread(); }
// Correlation ids. The generator is made here, in the parent, and
// inherited by every worker; its keys still carry the id of the worker
// that makes them.
void createCorrelationGenerator() {
  if (!orvoPhpAgentAppCorrelationSupport()) return;
  g.coridGenerator = createCoridGenerator(g.ipAddress);
}
void resetCorrelation() { resetCorId(); }

// A worker inherits the parent's queue, clock and data connection record
// as they stood at the fork. None of them is its own: the threads behind
// them do not exist here, and their locks may have been held at the fork.
// Each is let go without being joined, locked or closed on the parent's
// behalf, then made afresh.
void replaceInheritedProcessObjects() {
  if (g.dataQueue != nullptr && isDataQueueInherited(g.dataQueue)) {
    deleteDataQueue(g.dataQueue);
    g.dataQueue = nullptr;
  }
  if (g.timestampClock != nullptr) {
    deleteTimestampThread(g.timestampClock);
    g.timestampClock = nullptr;
  }
  orvoPhpAgentResetInheritedConnData(&g.dataConnection);
  // The record is prepared afresh below, with a pipe of its own.
  for (int &end : g.dataConnection.wakePipe) {
    if (end >= 0) close(end);
    end = -1;
  }
}

// A process may leave by plain exit() without module shutdown (a server
// whose children end that way, or a script's exit in a process that never
// shuts its modules down). Static destructors then run while this process's
// threads still log and read the queue; so before them, at exit, the
// threads are stopped as shutdown would, within the same bounded waits.
// After a module shutdown there is nothing left to stop.
// Returns whether it stopped threads and every one of them ended.
bool stopConnectionThreadsAtExit(ConnData *c) {
  if (!orvoPhpAgentIsConnDataInherited(c) && (c->readThread != 0 || c->writeThread != 0)) {
    orvoPhpAgentStopThread(c);
    return orvoPhpAgentJoinThread(c) != 0;
  }
  return false;
}

void stopProcessThreadsAtExit() {
  // Leaving without module shutdown still gives the process's event count.
  if (stopConnectionThreadsAtExit(&g.dataConnection)) settleAndLogDataQueueAccounting(g.dataQueue);
  if (isMainProcess()) stopConnectionThreadsAtExit(&g.commandConnection);
  if (g.timestampClock != nullptr && !isTimestampInherited(g.timestampClock)) {
    deleteTimestampThread(g.timestampClock);
    g.timestampClock = nullptr;
  }
}

// Registered once in each process, after that process has set up its log:
// exit handlers run in the reverse order of registration, destructors of
// statics included, so this one runs before the log system it writes to
// goes away. A forked child inherits its parent's registration too; that
// one runs later and finds nothing of the child's left to stop.
void stopThreadsAtExitOnce() {
  static pid_t registeredIn = 0;
  const pid_t self = getpid();
  if (registeredIn == self) return;
  if (atexit(stopProcessThreadsAtExit) == 0) registeredIn = self;
}

long long wallClockMillis() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

}  // namespace

extern "C" int zm_startup_orvo_php_agent(int type, int moduleNumber) {
  (void)type;
  raiseCoreFileLimit();
  orvoPhpAgentRegisterSettings(moduleNumber);
  memset(&g, 0, sizeof(g));
  markConnectionUnprepared(&g.commandConnection);
  markConnectionUnprepared(&g.dataConnection);
  g.mainPid = getpid();
  g.mainSid = getsid(g.mainPid);
  orvoPhpAgentThreadName = mainThreadName;

  orvoPhpAgentReadLoggingFlags();
  if (!g.disableLogging) orvoPhpAgentSetUpMainLog();
  const char *sapiName = sapi_module.name != nullptr ? sapi_module.name : "";
  if (strcmp(sapiName, "cli") == 0) {
    logDebug(mainThreadName, "skipping module init for %s", sapiName);
    return SUCCESS;
  }

  orvoPhpAgentReadExecutablePath();
  orvoPhpAgentInitConnData(&g.commandConnection, 1, "command connection", orvoPhpAgentCommandConnInitMsg);
  orvoPhpAgentLogHostAndVersions();
  orvoPhpAgentReadWebserverCorrelation();
  if (g.webserverCorrelation) orvoPhpAgentResolveIPAddress();
  orvoPhpAgentReadApplicationName();
  bool fpmDaemon = false;
  orvoPhpAgentIdentifyServerInterface(&fpmDaemon);
  orvoPhpAgentResolveProcessManagerSupport(orvoPhpAgentIsFpm(), fpmDaemon);
  orvoPhpAgentReadDecorationSettings();
  orvoPhpAgentReadSnippetSettings();
  orvoPhpAgentLogProcessManagerSupport();
  if (g.processManagerSupport) registerForkHandler();
  orvoPhpAgentReadBackendSettings();
  if (g.dbBackendSupport || g.httpBackendSupport) createTracerTables();
  orvoPhpAgentReadCollectorAndQueueSettings();
  orvoPhpAgentInstallHooks();

  orvoPhpAgentFormatSharedNames(g.mainPid);
  setBlacklistSegmentNameForPid(static_cast<unsigned>(g.mainPid));
  createSharedState();
  createBlacklistAndSegment();
  // The command thread's opening message carries the container id, so it
  // is known before that thread starts; it is logged in its place below.
  findContainerId();
  if (!g.processManagerSupport) {
    stopThreadsAtExitOnce();
    orvoPhpAgentStartThread(&g.commandConnection, orvoPhpAgentCommandConnThreadMain, nullptr);
  }
  orvoPhpAgentInitServerKeyHashes();
  if (g.processManagerSupport) initSharedMessageQueue(orvoPhpAgentThreadName);
  createCorrelationGenerator();
  orvoPhpAgentLogContainerId();
  incrementConnectionCount();
  logInfo(mainThreadName, "orvo php module init complete.");
  return SUCCESS;
}

extern "C" int zm_shutdown_orvo_php_agent(int type, int moduleNumber) {
  (void)type;
  (void)moduleNumber;
  const bool mainProcess = isMainProcess();
  if (mainProcess) decrementConnectionCount();
  orvoPhpAgentThreadName = mainThreadName;
  logInfo(mainThreadName, "shutdown starting");
  orvoPhpAgentRestoreHooks();
  orvoPhpAgentStopThread(&g.dataConnection);
  deleteBlacklist();
  if (mainProcess) orvoPhpAgentStopThread(&g.commandConnection);
  // A data thread that outlived its bounded wait and its cancel may still
  // reach the queue and the log: those are then left in place for the
  // process's exit rather than freed under it.
  const bool dataThreadsEnded = orvoPhpAgentJoinThread(&g.dataConnection) != 0;
  if (mainProcess) {
    orvoPhpAgentJoinThread(&g.commandConnection);
    if (g.processManagerSupport && !g.forkThreadOwner) handOverMainRole();
  }
  if (g.forkThreadOwner) joinForkCallbackThread();
  if (g.dataQueue != nullptr && dataThreadsEnded) {
    settleAndLogDataQueueAccounting(g.dataQueue);
    deleteDataQueue(g.dataQueue);
    g.dataQueue = nullptr;
    // Queued events pointed into it; nothing is left to read it. The call
    // names cached for the request point into it too.
    orvoPhpAgentNameTableRelease();
    orvoPhpAgentCallNamesForget();
  } else if (g.dataQueue != nullptr) {
    logWarning(mainThreadName,
               "a data connection thread is still running: its event queue is left in place and "
               "the event accounting is not settled");
  }
  // No main process of the family is left to use the shared objects.
  const bool familyEnded = mainProcess && getConnectionCount() == 0;
  if (familyEnded) destroyBlacklistIPC();
  if (g.timestampClock != nullptr) {
    deleteTimestampThread(g.timestampClock);
    g.timestampClock = nullptr;
  }
  if (mainProcess && g.processManagerSupport) destroyMessageQueueIPC(mainThreadName);
  // The state segment goes with the family too: a server whose main process
  // lives for one request (php-cgi run as a CGI program) would otherwise
  // leave one segment behind per request. Not in a process-manager loader,
  // though: the master it forked carries the family on, and its workers
  // read the segment at every request (without it, tracing stays off
  // quietly, as when the hand-over failed).
  if (familyEnded && (!g.processManagerSupport || g.forkThreadOwner))
    deleteSharedData(mainThreadName);
  if (g.dbBackendSupport || g.httpBackendSupport) destroyTracerTables();
  orvoPhpAgentReleaseIdentity();
  free(g.lastUrlSegment);
  g.lastUrlSegment = nullptr;
  logInfo(mainThreadName, "shutdown complete");
  if (dataThreadsEnded) destroyLogger();
  return SUCCESS;
}

// Request start and end, and the process's first hook, run while the
// engine's time-out may be armed: a time-out that falls in them waits until
// they are done (its fatal error would be raised from a signal handler and
// leave them half-way, with malloc's or a queue's state half-changed, and
// the process's set-up half-made and done again at the next call).

extern "C" int zm_activate_orvo_php_agent(int type, int moduleNumber) {
  (void)type;
  (void)moduleNumber;
  // The engine armed its time-out before the modules' request start.
  orvoPhpAgentTimeoutDeferralRequestStart();
  TimeoutHold noJumps;
  if (g.responseDecoration) {
    long long now = g.timestampClock != nullptr
                        ? static_cast<long long>(currentTimeMillis(g.timestampClock))
                        : 0;
    g.requestStartMillis = now != 0 ? now : wallClockMillis();
  }
  orvoPhpAgentUpdateCmdConnStatus();
  logDebug(mainThreadName, "Request start");
  orvoPhpAgentStackClear();
  orvoPhpAgentCallNamesNewRequest();
  dataQueueRequestStart(g.dataQueue);
  resetCorrelation();
  return SUCCESS;
}

extern "C" int zm_deactivate_orvo_php_agent(int type, int moduleNumber) {
  (void)type;
  (void)moduleNumber;
  TimeoutHold noJumps;
  // Calls still open (exit, or a bailout past their frames) are closed
  // first: unwinding queues their return events.
  if (g.callStack != nullptr) orvoPhpAgentStackUnwind("_orvo_php_abort", nullptr, nullptr, nullptr, 0);
  if (g.dbBackendSupport || g.httpBackendSupport) cleanBackendRequestData();
  g.snippetInjected = false;
  g.backendError = false;
  g.stackUnwound = false;
  g.btHeaderSeen = false;
  free(g.injectedOutput);
  g.injectedOutput = nullptr;
  g.scannedLength = 0;
  logDebug(mainThreadName, "Request end");
  // A time-out noted since is dropped: the request is over.
  orvoPhpAgentTimeoutDeferralRequestEnd();
  return SUCCESS;
}

extern "C" void orvoPhpAgentInitializeProcess(const char *callerName) {
  if (g.processInitialized) return;
  TimeoutHold noJumps;
  orvoPhpAgentThreadName = mainThreadName;
  const pid_t pid = getpid();
  if (pid != g.mainPid) {
    if (g.processManagerSupport) {
      const pid_t parent = getppid();
      if (parent > 1) {
        g.mainPid = parent;
        g.mainSid = getsid(parent);
      }
    }
    setSharedDataManager(mainThreadName, 0);
    if (!g.disableLogging) initFileLogger(g.logDir, static_cast<unsigned>(g.mainSid));
    if (logInfoEnabled())
      logInfo(mainThreadName, "initializing from %s, main pid is %d", callerName,
              static_cast<int>(g.mainPid));
    // The main process's command socket is not ours to use; letting the
    // record go closes this process's copy only, and forgets the reader
    // thread that exists only in the parent.
    orvoPhpAgentResetInheritedConnData(&g.commandConnection);
    startChildProcBlacklistSyncThread(g.blacklist);
  }
  if (g.blacklist != nullptr) {
    if (logInfoEnabled())
      logInfo(mainThreadName, "verifying blacklist expecting 0: %d.", isBlacklisted("self-check") ? 1 : 0);
  } else {
    logError(mainThreadName, "failure to create blacklist in pid %d.", static_cast<int>(pid));
  }
  replaceInheritedProcessObjects();
  g.dataQueue = newDataQueue();
  if (logInfoEnabled())
    logInfo(mainThreadName, "initializing dataqueue in pid %d.", static_cast<int>(pid));
  // With a wake pipe, telling the threads to exit reaches a read thread
  // that waits on an idle socket at once, not at its next poll time-out.
  orvoPhpAgentInitConnData(&g.dataConnection, 1, "data connection", orvoPhpAgentDataConnInitMsg);
  stopThreadsAtExitOnce();
  g.timestampClock = createTimestampThread();
  orvoPhpAgentStartThread(&g.dataConnection, orvoPhpAgentDataConnReadThreadMain,
                          orvoPhpAgentDataConnWriteThreadMain);
  orvoPhpAgentUpdateCmdConnStatus();
  g.processInitialized = 1;
  registerBackendTracers();
}

extern "C" void orvoPhpAgentUpdateCmdConnStatus(void) {
  // Without a shared segment (the command-line interpreter, or a segment
  // that could not be made, which module start reported) there is no
  // command connection to follow.
  if (g.sharedData == nullptr) {
    g.commandConnStatus = 1;
    return;
  }
  refreshSharedData();
}

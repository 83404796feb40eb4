#include "engine/ModuleLifecycle.h"

#include <unistd.h>

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueueWrapper.h"
#include "support/Log.h"
#include "support/LogFiles.h"
#include "support/Timestamp.h"
#include "transport/CollectorConnection.h"
#include "transport/DataConnection.h"
#include "transport/ThreadControl.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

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
}

}  // namespace

extern "C" void orvoPhpAgentInitializeProcess(const char *callerName) {
  if (g.processInitialized) return;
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
    if (!g.disableLogging) initFileLogger(g.logDir, static_cast<unsigned>(g.mainSid));
    if (logInfoEnabled())
      logInfo(mainThreadName, "initializing from %s, main pid is %d", callerName,
              static_cast<int>(g.mainPid));
    // The main process's command socket is not ours to use; forgetting the
    // record closes this process's copy only.
    orvoPhpAgentResetInheritedConnData(&g.commandConnection);
  }
  replaceInheritedProcessObjects();
  if (g.blacklist == nullptr) logError(mainThreadName, "failure to create blacklist in pid %d.", pid);
  g.dataQueue = newDataQueue();
  if (logInfoEnabled()) logInfo(mainThreadName, "initializing dataqueue in pid %d.", pid);
  orvoPhpAgentInitConnData(&g.dataConnection, 1, "data connection", orvoPhpAgentDataConnInitMsg);
  g.timestampClock = createTimestampThread();
  orvoPhpAgentStartThread(&g.dataConnection, orvoPhpAgentDataConnReadThreadMain,
                          orvoPhpAgentDataConnWriteThreadMain);
  orvoPhpAgentUpdateCmdConnStatus();
  g.processInitialized = 1;
}

extern "C" void orvoPhpAgentUpdateCmdConnStatus(void) {}

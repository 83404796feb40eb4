#include "ipc/ForkHandover.h"

#include <cxxabi.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>

#include "engine/orvo_php_agent_globals.h"
#include "ipc/SharedData.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/ModulePin.h"
#include "transport/CollectorConnection.h"
#include "transport/CommandConnection.h"
#include "transport/ThreadControl.h"

namespace {

const char *const kForkLabel = "forkCallbackThread";

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// The handler cannot be taken back once registered; a second module start
// in the same process finds it in place.
bool forkHandlerRegistered = false;

// Module shutdown stops the new main process's command thread. A process
// that leaves by plain exit() skips module shutdown, and the static
// destructors (the log system's among them) would then run under a thread
// that still logs: it is stopped first, within the same bounded wait.
// The log system was set up by module start, before the fork, so this
// handler, registered later, runs before the log system's destructors.
// Inherited by the workers, where it finds nothing of theirs to stop.
void stopCommandThreadAtExit() {
  ConnData *c = &g.commandConnection;
  if (getpid() != g.mainPid || orvoPhpAgentIsConnDataInherited(c) || c->readThread == 0) return;
  orvoPhpAgentStopThread(c);
  orvoPhpAgentJoinThread(c);
}

}  // namespace

extern "C" int orvoPhpAgentRegisterForkHandler(void) {
  // Every later fork of this process runs the handler, also after the engine
  // has unloaded the extension: its code must stay where the handler points.
  orvoPhpAgentPinModuleCode();
  if (!forkHandlerRegistered) {
    if (pthread_atfork(nullptr, nullptr, childForkCallBackfunc) != 0) return -1;
    forkHandlerRegistered = true;
  }
  logDebug(mainThreadName, "Child process callback registered successfully");
  return 0;
}

extern "C" void childForkCallBackfunc(void) {
  // A candidate, and every process forked from one, leaves the role alone;
  // so do the workers of the new main process, forked long after.
  if (g.forkThreadOwner) return;
  // Only the forking thread exists here, and nothing is written but to
  // standard error: this process's log is not its own yet. Both calls
  // report their own failures and throw nothing.
  if (!initializeThreadForFCGI()) return;
  orvoPhpAgentStartChildProcessForkThread(&g.commandConnection, orvoPhpAgentMakeChildAsMainCheck);
}

extern "C" void *orvoPhpAgentMakeChildAsMainCheck(void *) {
  // The bounded join of this process's shutdown may cancel the thread while
  // it waits. Cancellation is deferred and stays disabled except in the
  // one-second sleeps between tries, where no lock of the queue or of the
  // segment is held; so it is disabled first of all.
  (void)enterConnectionThread();
  pthread_setname_np(pthread_self(), "orvo-fork");
  orvoPhpAgentThreadName = kForkLabel;
  try {
    // On the message this process is recorded as the main process, the
    // status becomes 2 and the count of main processes goes up by one;
    // otherwise the status is -1 and the family runs without a command
    // connection.
    if (!receiveMessageIPC(kForkLabel)) return nullptr;
    (void)atexit(stopCommandThreadAtExit);
    // The command thread sets up this process's own log file first.
    orvoPhpAgentStartThread(&g.commandConnection, orvoPhpAgentCommandConnThreadMain, nullptr);
  } catch (abi::__forced_unwind &) {
    throw;  // cancelled: the thread must finish unwinding
  } catch (const std::exception &e) {
    reportCaughtException(kForkLabel, "could not take over the main role", e);
  } catch (...) {
    reportCaughtUnknown(kForkLabel, "could not take over the main role");
  }
  return nullptr;
}

extern "C" void orvoPhpAgentHandOverMainRole(void) {
  // getStatus waits up to about 15 seconds for a candidate to appear; -1
  // means the candidate gave up waiting, so nobody would read the message.
  if (getStatus(mainThreadName) <= 0) return;
  if (!sendMessageIPC(mainThreadName)) return;
  // Back to one main process: the candidate has counted itself in.
  waitForChildProcessSync(mainThreadName);
}

extern "C" void orvoPhpAgentJoinForkCallbackThread(void) {
  ConnData *c = &g.commandConnection;
  orvoPhpAgentJoinChildProcessForkThread(c);
  // The message may have arrived while this process was already shutting
  // down, after the point where a main process stops its command thread:
  // the thread just started by the fork callback thread is stopped here
  // (joining the fork callback thread makes its writes to the record
  // visible).
  if (getpid() == g.mainPid && !orvoPhpAgentIsConnDataInherited(c) && c->readThread != 0) {
    orvoPhpAgentStopThread(c);
    orvoPhpAgentJoinThread(c);
  }
}

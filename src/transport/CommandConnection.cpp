#include "transport/CommandConnection.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "ipc/SharedData.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/LogFiles.h"
#include "transport/CollectorConnection.h"
#include "transport/CommandProtocol.h"
#include "transport/ThreadControl.h"

namespace {

const char *kCommandLabel = "cmd ";
const long kReconnectDelayMs = 500;
const char kSpeakReply[] = "{\"op\":\"arf\"}\n";

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

}  // namespace

extern "C" int orvoPhpAgentCommandConnInitMsg(char *buffer, size_t size) {
  try {
    CommandConnOpening values;
    values.instanceId = static_cast<unsigned>(g.mainPid);
    values.program = g.exePath[0] != '\0' ? g.exePath : "?";
    values.appName = g.applicationName;
    values.hostName = g.customHostname != nullptr ? g.customHostname : g.hostname;
    values.containerId = g.containerId;
    const std::string line = commandConnOpeningMessage(values);
    return snprintf(buffer, size, "%s", line.c_str());
  } catch (const std::exception &e) {
    reportCaughtException(kCommandLabel, "cannot build the command connection's opening message", e);
  } catch (...) {
    reportCaughtUnknown(kCommandLabel, "cannot build the command connection's opening message");
  }
  if (size > 0) buffer[0] = '\0';
  return -1;
}

namespace {

void handleCommandLine(const char *line, size_t length, const char *label) {
  switch (classifyCollectorCommand(line, length)) {
    case CollectorCommand::kIgnore:
      return;
    case CollectorCommand::kPause:
      logInfo(label, "\"pause\" from collector");
      setCommandConnPaused(label, 1);
      return;
    case CollectorCommand::kContinue:
      logInfo(label, "\"continue\" from collector");
      setCommandConnPaused(label, 0);
      return;
    case CollectorCommand::kSpeak:
      orvoPhpAgentSendToCollector(&g.commandConnection, kSpeakReply, label);
      return;
    case CollectorCommand::kFilter:
      handleFilterCommand(line);
      return;
    case CollectorCommand::kReset:
      handleResetCommand();
      return;
    case CollectorCommand::kOtherConfig:
      logDebug(label, "Message received from Collector agent : %s", line);
      return;
    case CollectorCommand::kUnknownConfig:
      logInfo(label, "command reader thread got unknown **config** command %s", line);
      return;
    case CollectorCommand::kUnknown:
      logInfo(label, "command reader thread got unknown command %s", line);
      return;
    case CollectorCommand::kRefused:
      logError(label, "command reader thread refused a command holding a NUL byte: %s", line);
      return;
  }
}

}  // namespace

extern "C" void orvoPhpAgentHandleCommand(const char *line, const char *label) {
  handleCommandLine(line, line != nullptr ? strlen(line) : 0, label);
}

extern "C" int orvoPhpAgentReadCommandConn(const char *label) {
  LineBuffer buffer;
  buffer.length = 0;
  while (true) {
    const int n = orvoPhpAgentReadLine(&g.commandConnection, &buffer, label);
    if (n < 0) return -1;
    if (n == 0) return 0;
    buffer.data[n - 1] = '\0';
    handleCommandLine(buffer.data, static_cast<size_t>(n - 1), label);
    // A second line may already be in the buffer: it is handled without
    // waiting for the socket.
    memmove(buffer.data, buffer.data + n, static_cast<size_t>(buffer.length - n));
    buffer.length -= n;
  }
}

extern "C" void *orvoPhpAgentCommandConnThreadMain(void *) {
  pthread_setname_np(pthread_self(), "orvo-cmd");
  // A cancel after the bounded join's time-out ends the thread in connect,
  // send or poll, never in an allocation, a destructor or a log write.
  const int rc = enterConnectionThread();
  orvoPhpAgentThreadName = kCommandLabel;
  // The process that took the main role over from a shutting-down main
  // process writes to a log file of its own from now on.
  if (g.forkThreadOwner && getpid() == g.mainPid) {
    initFileLogger(g.logDir, static_cast<unsigned>(g.mainPid));
    setLogLevel(g.logLevel);
  }
  logInfo(kCommandLabel, "command connection thread starting");
  if (getpid() != g.mainPid) {
    logInfo(kCommandLabel, "not main process, command connection thread skipped");
    return nullptr;
  }
  if (rc != 0) logInfo(kCommandLabel, "pthread_setcanceltype in command connection thread: %s", strerror(rc));
  ConnData *c = &g.commandConnection;
  while (true) {
    logInfo(kCommandLabel, "command connection connecting to collector");
    orvoPhpAgentSendToCollector(c, nullptr, kCommandLabel);
    setCommandConnFd(kCommandLabel, orvoPhpAgentConnFd(c));
    const int read = orvoPhpAgentReadCommandConn(kCommandLabel);
    orvoPhpAgentCloseConnection(c, kCommandLabel);
    if (read < 0 || orvoPhpAgentGetExitFlag(c)) break;
    if (waitForExitOrTimeout(c, kReconnectDelayMs)) break;
  }
  logInfo(kCommandLabel, "command connection thread is exiting");
  return nullptr;
}

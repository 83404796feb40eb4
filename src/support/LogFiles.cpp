#include "support/LogFiles.h"

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "engine/orvo_php_agent_globals.h"
#include "support/CaughtException.h"
#include "support/LogGate.h"
#include "support/LogSystem.h"
#include "support/RotatingLogFile.h"
#include "support/SingleProcessLogger.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

namespace {

const size_t kLogFileNameBufferSize = 1024;
const size_t kChannelBufferSize = 12;
const uintmax_t kRotationSize = 1048576;
const uintmax_t kCollectorMaxSize = 10485760;
const uintmax_t kCollectorMinFreeSpace = 104857600;

}  // namespace

extern "C" void initFileLogger(const char *logDir, unsigned id) {
  if (logDir == nullptr) return;
  // Before the first logger exists, so that no fork can find the log
  // system's locks held.
  installLogForkHandlers();
  std::string diag;
  bool fileSystemError = false;
  {
    LogGate gate;
    try {
      if (isParentProcess())
        initFileLoggerParent(logDir, static_cast<int>(id));
      else
        initFileLoggerChild(logDir, static_cast<int>(id));
      enableLogFacade();
      return;
    } catch (const boost::filesystem::filesystem_error &e) {
      fileSystemError = true;
      diag = e.what();
    } catch (const std::exception &e) {
      diag = e.what();
    } catch (...) {
      diag = "unknown exception";
    }
  }
  // Outside the gate: the report writes through the facade (into a logger
  // set up earlier, if there is one) and on standard error.
  if (fileSystemError)
    printf("caught (and ignored): %s while initializing the logging subsystem\n",
           diag.c_str());
  else
    printf("exception caught (and ignored) while initializing the logging "
           "subsystem\n");
  fflush(stdout);
  reportCaughtFailure("main", "could not set up the log file", diag.c_str());
}

extern "C" void destroyLogger(void) {
  LogGate gate;
  if (isParentProcess()) destroyLoggerImpl();
}

void initFileLoggerParent(const char *logDir, int id) {
  char name[kLogFileNameBufferSize];
  snprintf(name, sizeof(name), "%s/orvo_php_agent_%05u.log", logDir,
           static_cast<unsigned>(id));
  // Warning until setLogLevel says otherwise. A logger already stored is
  // replaced without being closed: it may still be in use by another thread.
  orvo_php_agent_globals.logger =
      new SingleProcessLogger(true, name, LOG_LEVEL_WARNING);
}

void initFileLoggerChild(const char *logDir, int id) {
  // The pointer inherited from the parent names the parent's logger: this
  // process's copy of the object is let go (see destroyLoggerImpl). The
  // parent's sinks, inherited with the log core, are set aside the same way.
  destroyLoggerImpl();
  setAsideInheritedSinks();

  const int pid = static_cast<int>(getpid());
  // The worker's file set: "<dir>/orvo_php_agent_<id>-<pid>_<n>.log".
  char prefix[kLogFileNameBufferSize];
  snprintf(prefix, sizeof(prefix), "orvo_php_agent_%05u-%05d_",
           static_cast<unsigned>(id), pid);
  char channel[kChannelBufferSize];
  snprintf(channel, sizeof(channel), "%05u-%05d", static_cast<unsigned>(id),
           pid);

  // Makes the directory (with its parents) or throws before anything is
  // registered, so a failed set-up leaves no half-made sink behind.
  typedef sinks::synchronous_sink<RotatingLogFile> FileSink;
  const RotatingLogFile::Limits limits = {kRotationSize, kCollectorMaxSize,
                                          kCollectorMinFreeSpace};
  auto backend =
      boost::make_shared<RotatingLogFile>(logDir, prefix, ".log", limits);
  auto sink = boost::make_shared<FileSink>(backend);
  sink->set_formatter(getFormatter());
  // Every sink keeps the channel of the process that made it, so a process
  // forked from this worker never writes into this worker's file.
  sink->set_filter(expr::attr<std::string>("Channel") == std::string(channel));
  logging::core::get()->add_sink(sink);
  addSinkOfThisProcess(sink);
  getLogger().channel(channel);
}

void destroyLoggerImpl() {
  SingleProcessLogger *logger = orvo_php_agent_globals.logger;
  orvo_php_agent_globals.logger = nullptr;
  if (logger == nullptr) return;
  if (logger->ownerPid() == getpid()) {
    delete logger;
    return;
  }
  // A logger made by another process (inherited over fork) is not ours to
  // close: its object is kept as it is, a few bytes for the life of this
  // process, and its descriptor stays open until the process ends.
  static std::vector<SingleProcessLogger *> *inherited =
      new std::vector<SingleProcessLogger *>();
  inherited->push_back(logger);
}

#include "support/Log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <string>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/current_process_name.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/make_shared.hpp>

#include "engine/orvo_php_agent_globals.h"
#include "support/CaughtException.h"
#include "support/LogGate.h"
#include "support/LogSystem.h"
#include "support/SingleProcessLogger.h"

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace attrs = boost::log::attributes;

namespace orvo_log_state {
// Both are written only during set-up and by setLogLevel and read on every
// check from every thread: relaxed atomics, plain loads on the hot path,
// and the latest value is good enough.
std::atomic<bool> disabled(true);
std::atomic<int> severityLevel(LOG_LEVEL_INFO);
}  // namespace orvo_log_state

namespace {

const size_t kLogMessageBufferSize = 1024;
// Room for a message of which every byte is escaped as "\xHH".
const size_t kEscapedMessageBufferSize = 4 * (kLogMessageBufferSize - 1) + 1;

using orvo_log_state::disabled;
using orvo_log_state::severityLevel;

bool levelEnabled(int level) {
  return !disabled.load(std::memory_order_relaxed) &&
         level >= severityLevel.load(std::memory_order_relaxed);
}

const char *workerLevelName(LogLevel level) {
  switch (level) {
    case LOG_LEVEL_TRACE: return "trace";
    case LOG_LEVEL_DEBUG: return "debug";
    case LOG_LEVEL_INFO: return "info";
    case LOG_LEVEL_WARNING: return "warning";
    case LOG_LEVEL_ERROR: return "error";
    case LOG_LEVEL_FATAL: return "fatal";
  }
  return "";
}

// Lines the log system refused with an exception. Such a failure cannot be
// logged; it goes to standard error, thinned like other repeated messages.
std::atomic<unsigned long> lostLines(0);

void noteLostLine(const char *diag) {
  const unsigned long n = lostLines.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!loggingBackoff(n)) return;
  char failed[80];
  snprintf(failed, sizeof(failed), "could not write a log line (%lu lost)", n);
  reportOnStandardError(failed, diag);
}

void writeToWorkerLog(LogLevel level, const char *threadLabel,
                      const char *message) {
  try {
    OrvoChildLogger &lg = getLogger();
    logging::record rec = lg.open_record(logging::keywords::severity = level);
    if (!rec) return;
    rec.attribute_values().insert(
        "ThreadId",
        attrs::make_attribute_value(std::string(threadLabel)));
    {
      logging::record_ostream strm(rec);
      strm << message;
      strm.flush();
    }
    lg.push_record(boost::move(rec));
  } catch (const std::exception &e) {
    noteLostLine(e.what());
  } catch (...) {
    noteLostLine("unknown exception");
  }
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Messages quote the application's texts (a driver's error, a header, a
// file name): a newline there would forge a line of its own and an escape
// sequence would act on the terminal of whoever reads the log. Control
// bytes are written as text instead: "\n", "\r", "\t", otherwise "\xHH".
// Returns `message` itself when there is nothing to escape.
char *escapeControls(char *message, char *escaped) {
  const char *p = message;
  while (*p != '\0' && !isControl(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') return message;
  static const char kHex[] = "0123456789abcdef";
  char *out = escaped;
  memcpy(out, message, static_cast<size_t>(p - message));
  out += p - message;
  for (; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!isControl(c)) {
      *out++ = static_cast<char>(c);
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '\t': *out++ = 't'; break;
      default:
        *out++ = 'x';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xf];
    }
  }
  *out = '\0';
  return escaped;
}

void writeLog(LogLevel level, const char *threadLabel, const char *format,
              va_list args) {
  char formatted[kLogMessageBufferSize];
  int n = vsnprintf(formatted, sizeof(formatted), format, args);
  if (n <= 0 || formatted[0] == '\0') return;
  char escaped[kEscapedMessageBufferSize];
  char *message = escapeControls(formatted, escaped);
  if (threadLabel == nullptr) threadLabel = "";
  LogGate gate;
  const pid_t self = getpid();
  if (self == orvo_php_agent_globals.mainPid) {
    // A logger inherited over fork (this process was made the main process
    // and has not opened its own file yet) is the parent's: not written to.
    SingleProcessLogger *logger = orvo_php_agent_globals.logger;
    if (logger != nullptr && logger->ownerPid() == self &&
        !logger->log(level, threadLabel, message) && logger->shouldLog(level))
      noteLostLine("the main-process log file did not take the line");
    return;
  }
  if (hasSinkOfThisProcess()) writeToWorkerLog(level, threadLabel, message);
}

void formatSeverity(const logging::record_view &rec,
                    logging::formatting_ostream &strm) {
  auto level = logging::extract<LogLevel>("Severity", rec);
  if (level) strm << workerLevelName(*level);
}

// The worker stamp: local time as "%m-%d-%Y %I:%M:%S %p", then the
// time-zone field, which is empty for a local time, after one blank.
// Formatted here, not by the log library's date-time formatter: that one
// writes the 12-hour field one ahead (17:00 comes out as 06).
void formatTimeStamp(const logging::record_view &rec,
                     logging::formatting_ostream &strm) {
  auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", rec);
  if (!stamp || stamp->is_special()) return;
  std::tm local = boost::posix_time::to_tm(*stamp);
  char text[64];
  if (strftime(text, sizeof(text), "%m-%d-%Y %I:%M:%S %p ", &local) > 0)
    strm << text;
}

}  // namespace

#define ORVO_DEFINE_LOG_WRITE(function, level)                          \
  extern "C" void function(const char *threadLabel, const char *format, \
                           ...) {                                       \
    if (!levelEnabled(level)) return;                                   \
    va_list args;                                                       \
    va_start(args, format);                                             \
    writeLog(level, threadLabel, format, args);                         \
    va_end(args);                                                       \
  }

ORVO_DEFINE_LOG_WRITE(logTrace, LOG_LEVEL_TRACE)
ORVO_DEFINE_LOG_WRITE(logDebug, LOG_LEVEL_DEBUG)
ORVO_DEFINE_LOG_WRITE(logInfo, LOG_LEVEL_INFO)
ORVO_DEFINE_LOG_WRITE(logWarning, LOG_LEVEL_WARNING)
ORVO_DEFINE_LOG_WRITE(logError, LOG_LEVEL_ERROR)
ORVO_DEFINE_LOG_WRITE(logFatal, LOG_LEVEL_FATAL)

extern "C" bool logTraceEnabled(void) { return levelEnabled(LOG_LEVEL_TRACE); }
extern "C" bool logDebugEnabled(void) { return levelEnabled(LOG_LEVEL_DEBUG); }
extern "C" bool logInfoEnabled(void) { return levelEnabled(LOG_LEVEL_INFO); }
extern "C" bool logWarningEnabled(void) {
  return levelEnabled(LOG_LEVEL_WARNING);
}
extern "C" bool logErrorEnabled(void) { return levelEnabled(LOG_LEVEL_ERROR); }
extern "C" bool logFatalEnabled(void) { return levelEnabled(LOG_LEVEL_FATAL); }

extern "C" void setLogLevel(int level) {
  if (level > LOG_LEVEL_FATAL) level = LOG_LEVEL_FATAL;
  if (level < LOG_LEVEL_TRACE) level = LOG_LEVEL_TRACE;
  severityLevel.store(level, std::memory_order_relaxed);
  if (disabled.load(std::memory_order_relaxed)) return;
  LogGate gate;
  if (isParentProcess()) {
    if (orvo_php_agent_globals.logger != nullptr)
      orvo_php_agent_globals.logger->setLevel(level);
    return;
  }
  try {
    logging::core::get()->set_filter(
        expr::attr<LogLevel>("Severity") >= static_cast<LogLevel>(level));
  } catch (const std::exception &e) {
    reportOnStandardError("could not set the log threshold", e.what());
  } catch (...) {
    reportOnStandardError("could not set the log threshold", "unknown exception");
  }
}

extern "C" bool loggingBackoff(unsigned long count) {
  if (count == 0) return false;
  // Nine counts in ten end here: a queue that drops every event asks for
  // each of them.
  if (count >= 10 && count % 10 != 0) return false;
  unsigned long step = 1;
  while (count / step >= 10) step *= 10;
  return count % step == 0;
}

extern "C" void initConsoleLogger(void) {
  installLogForkHandlers();
  LogGate gate;
  try {
    typedef logging::sinks::synchronous_sink<
        logging::sinks::text_ostream_backend>
        ConsoleSink;
    auto sink = boost::make_shared<ConsoleSink>();
    sink->locked_backend()->add_stream(
        boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
    sink->locked_backend()->auto_flush(true);
    sink->set_formatter(getFormatter());
    logging::core::get()->add_sink(sink);
    addSinkOfThisProcess(sink);
    disabled.store(false, std::memory_order_relaxed);
    char channel[6];
    snprintf(channel, sizeof(channel), "%05d", static_cast<int>(getpid()));
    getLogger().channel(channel);
  } catch (const std::exception &e) {
    reportOnStandardError("could not set up the console logger", e.what());
  } catch (...) {
    reportOnStandardError("could not set up the console logger",
                          "unknown exception");
  }
}

bool isParentProcess() { return getpid() == orvo_php_agent_globals.mainPid; }

int getLogLevel() { return severityLevel.load(std::memory_order_relaxed); }

OrvoChildLogger &getLogger() {
  static OrvoChildLogger childLogger(
      logging::keywords::channel = std::string("<unset>"),
      logging::keywords::severity = LOG_LEVEL_INFO);
  return childLogger;
}

logging::formatter getFormatter() {
  boost::shared_ptr<logging::core> core = logging::core::get();
  core->add_global_attribute("TimeStamp", attrs::local_clock());
  core->add_global_attribute("Process", attrs::current_process_name());
  return expr::stream
         << expr::wrap_formatter(&formatTimeStamp)
         << "<" << expr::wrap_formatter(&formatSeverity) << ">  "
         << expr::attr<std::string>("Process") << ":"
         << "|" << expr::attr<std::string>("Channel") << "|"
         << ":" << expr::attr<std::string>("ThreadId") << "  "
         << expr::smessage;
}

void enableLogFacade() { disabled.store(false, std::memory_order_relaxed); }

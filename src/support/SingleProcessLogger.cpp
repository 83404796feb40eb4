#include "support/SingleProcessLogger.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <boost/chrono/duration.hpp>
#include <boost/thread/lock_types.hpp>

#include "support/CaughtException.h"
#include "support/LogFileOpen.h"

namespace {
const size_t kTimeStampBufferSize = 64;
}

SingleProcessLogger::SingleProcessLogger(bool toFile, char *path,
                                         LogLevel level)
    : level(level), toFile(toFile), fd(-1), owner(getpid()) {
  // A file that cannot be opened leaves no descriptor; writes then do
  // nothing and the process goes on.
  if (!toFile || path == nullptr) return;
  const char *why = "";
  if (openLogFileForAppend(path, &fd, &why) == LOG_FILE_REFUSED) {
    char failed[1200];
    snprintf(failed, sizeof(failed),
             "refused the log file %s; this process writes no log lines", path);
    reportOnStandardError(failed, why);
  }
}

SingleProcessLogger::~SingleProcessLogger() {
  if (fd >= 0) close(fd);
}

bool SingleProcessLogger::shouldLog(LogLevel messageLevel) const {
  return toFile && messageLevel >= level;
}

void SingleProcessLogger::setLevel(int newLevel) {
  switch (newLevel) {
    case LOG_LEVEL_TRACE:
    case LOG_LEVEL_DEBUG:
    case LOG_LEVEL_INFO:
    case LOG_LEVEL_ERROR:
    case LOG_LEVEL_FATAL:
      level = static_cast<LogLevel>(newLevel);
      break;
    default:
      level = LOG_LEVEL_WARNING;
  }
}

const char *SingleProcessLogger::getLevelString(LogLevel level) {
  switch (level) {
    case LOG_LEVEL_TRACE: return "<trace>";
    case LOG_LEVEL_DEBUG: return "<debug>";
    case LOG_LEVEL_INFO: return "<info.>";
    case LOG_LEVEL_WARNING: return "<warn.>";
    case LOG_LEVEL_ERROR: return "<error>";
    case LOG_LEVEL_FATAL: return "<fatal>";
  }
  return "<     >";
}

bool SingleProcessLogger::log(LogLevel messageLevel, const char *threadLabel,
                              char *message) {
  if (!shouldLog(messageLevel)) return false;
  char stamp[kTimeStampBufferSize];
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr ||
      strftime(stamp, sizeof(stamp), "%m-%d-%Y %I:%M:%S %p", &local) == 0)
    stamp[0] = '\0';
  // The id is cut to five characters so that every line has the same shape.
  char pid[6];
  snprintf(pid, sizeof(pid), "%05d", static_cast<int>(getpid()));
  try {
    std::string line;
    line.reserve(64 + strlen(threadLabel) + strlen(message));
    line.append(stamp).append(" ").append(getLevelString(messageLevel));
    line.append(" process:").append(pid).append(":");
    line.append(threadLabel).append(" ").append(message).append("\n");
    return writeToFile(line);
  } catch (...) {
    return false;
  }
}

bool SingleProcessLogger::writeToFile(std::string &line) {
  // A writer stuck for a second is not waited for: the line is dropped.
  boost::unique_lock<boost::timed_mutex> guard(fileLock,
                                               boost::chrono::seconds(1));
  if (!guard.owns_lock() || fd < 0) return true;
  // One write per line (the file is opened for appending); a short one is
  // continued.
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

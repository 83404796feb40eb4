// The main process's log file: one file, appended to, one line per message,
// writes serialised by a lock that is waited for at most one second. The
// file is opened by openLogFileForAppend (LogFileOpen.h): a name taken by a
// link or by another user's file is refused, said once on standard error,
// and this logger then writes nothing, as when the file cannot be opened.
//
// Thread rules: any thread may call log(); the facade calls it inside the
// log gate (LogGate.h), so the lock is never held across a long jump or a
// fork. The logger belongs to the process that made it (ownerPid): a child
// that inherits the pointer over fork never writes through it.
#ifndef ORVO_SUPPORT_SINGLE_PROCESS_LOGGER_H
#define ORVO_SUPPORT_SINGLE_PROCESS_LOGGER_H

#include <sys/types.h>

#include <string>

#include <boost/thread/mutex.hpp>

#include "support/Log.h"

class SingleProcessLogger {
 public:
  SingleProcessLogger(bool toFile, char *path, LogLevel level);
  ~SingleProcessLogger();

  SingleProcessLogger(const SingleProcessLogger &) = delete;
  SingleProcessLogger &operator=(const SingleProcessLogger &) = delete;

  bool shouldLog(LogLevel level) const;
  // 0, 1, 2, 4 and 5 are kept; any other value means warning.
  void setLevel(int level);
  LogLevel getLevel() const { return level; }
  pid_t ownerPid() const { return owner; }
  static const char *getLevelString(LogLevel level);
  // False when the line was to be written and the file did not take it.
  bool log(LogLevel level, const char *threadLabel, char *message);
  bool writeToFile(std::string &line);

 private:
  LogLevel level;
  bool toFile;
  int fd;  // -1 when no file was requested or it could not be opened
  boost::timed_mutex fileLock;
  const pid_t owner;
};

#endif

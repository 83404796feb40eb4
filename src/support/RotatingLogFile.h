// A worker's rotating log file set, as a backend of the log system: files
// "<directory>/<prefix><n><suffix>" with n counting up from the first
// number not already taken in the directory. A file is closed and the next
// one started when a line would bring it to the rotation size, and at local
// midnight. Closed files (those found at set-up included) are kept up to a
// total size and while the file system keeps a minimum of free space; the
// oldest go first.
//
// Files are opened by openLogFileForAppend (LogFileOpen.h): a name taken by
// a link or by someone else's file is refused, said once on standard error,
// and the set writes nothing from then on. Every line goes to the file
// with one write, nothing is buffered.
//
// Thread rules: the log system's synchronous frontend serialises consume();
// the facade calls it inside the log gate.
#ifndef ORVO_SUPPORT_ROTATING_LOG_FILE_H
#define ORVO_SUPPORT_ROTATING_LOG_FILE_H

#include <stdint.h>
#include <time.h>

#include <deque>
#include <string>

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>

class RotatingLogFile
    : public boost::log::sinks::basic_formatted_sink_backend<
          char, boost::log::sinks::synchronized_feeding> {
 public:
  struct Limits {
    uintmax_t rotationSize;     // bytes per file
    uintmax_t maxClosedTotal;   // bytes of closed files kept
    uintmax_t minFreeSpace;     // bytes left free on the file system
  };

  // Makes the directory (with its parents) if it is missing and takes the
  // files of the set already there into account. Throws a file-system
  // error when the directory cannot be made.
  RotatingLogFile(const std::string &directory, const std::string &prefix,
                  const std::string &suffix, const Limits &limits);
  ~RotatingLogFile();

  RotatingLogFile(const RotatingLogFile &) = delete;
  RotatingLogFile &operator=(const RotatingLogFile &) = delete;

  // Writes one line (the formatted record and a newline). Throws when the
  // file cannot be opened or written; the line is then lost.
  void consume(const boost::log::record_view &record,
               const std::string &formatted);

  // The number the next file will get.
  unsigned long nextNumber() const { return counter; }

 private:
  struct ClosedFile {
    std::string path;
    uintmax_t size;
  };

  std::string nameOf(unsigned long number) const;
  void scanDirectory();
  void openNext();
  void closeCurrent();
  void keepWithinLimits(uintmax_t incoming);

  const std::string directory;
  const std::string prefix;
  const std::string suffix;
  const Limits limits;

  int fd = -1;
  std::string currentPath;
  uintmax_t written = 0;
  time_t nextMidnight = 0;
  unsigned long counter = 0;
  bool refused = false;
  std::deque<ClosedFile> closed;  // oldest first
  uintmax_t closedTotal = 0;
};

#endif

#include "support/RotatingLogFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "support/CaughtException.h"
#include "support/LogFileOpen.h"

namespace {

time_t nextLocalMidnight(time_t now) {
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return now + 24 * 60 * 60;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_mday += 1;
  local.tm_isdst = -1;
  const time_t midnight = mktime(&local);
  return midnight > now ? midnight : now + 24 * 60 * 60;
}

// The number in "<prefix><digits><suffix>", or false for any other name.
bool numberOf(const char *name, const std::string &prefix,
              const std::string &suffix, unsigned long *number) {
  const size_t length = strlen(name);
  if (length <= prefix.size() + suffix.size()) return false;
  if (prefix.compare(0, prefix.size(), name, prefix.size()) != 0) return false;
  if (suffix.compare(0, suffix.size(), name + length - suffix.size(),
                     suffix.size()) != 0)
    return false;
  unsigned long n = 0;
  for (size_t i = prefix.size(); i < length - suffix.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    n = n * 10 + static_cast<unsigned long>(name[i] - '0');
  }
  *number = n;
  return true;
}

uintmax_t freeSpaceOf(const std::string &directory) {
  struct statvfs fs;
  if (statvfs(directory.c_str(), &fs) != 0) return UINTMAX_MAX;
  return static_cast<uintmax_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace

RotatingLogFile::RotatingLogFile(const std::string &directory,
                                 const std::string &prefix,
                                 const std::string &suffix,
                                 const Limits &limits)
    : directory(directory), prefix(prefix), suffix(suffix), limits(limits) {
  const int error = makeLogDirectory(directory.c_str());
  if (error != 0)
    throw boost::filesystem::filesystem_error(
        "cannot make the log directory", directory,
        boost::system::error_code(error, boost::system::system_category()));
  scanDirectory();
}

RotatingLogFile::~RotatingLogFile() {
  if (fd >= 0) close(fd);
}

std::string RotatingLogFile::nameOf(unsigned long number) const {
  return directory + "/" + prefix + std::to_string(number) + suffix;
}

// Files of this set left by an earlier process with the same name pattern
// count as closed files, oldest first; numbering goes on after the highest.
void RotatingLogFile::scanDirectory() {
  DIR *d = opendir(directory.c_str());
  if (d == nullptr) return;
  struct Found {
    unsigned long number;
    time_t modified;
    uintmax_t size;
  };
  std::vector<Found> found;
  while (struct dirent *entry = readdir(d)) {
    unsigned long number = 0;
    if (!numberOf(entry->d_name, prefix, suffix, &number)) continue;
    struct stat st;
    if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    // Whatever else holds a number of the set is skipped over, never
    // counted, opened or removed.
    if (number >= counter) counter = number + 1;
    if (!S_ISREG(st.st_mode)) continue;
    found.push_back({number, st.st_mtime, static_cast<uintmax_t>(st.st_size)});
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
    return a.modified != b.modified ? a.modified < b.modified
                                    : a.number < b.number;
  });
  for (const Found &f : found) {
    closed.push_back({nameOf(f.number), f.size});
    closedTotal += f.size;
  }
}

void RotatingLogFile::consume(const boost::log::record_view &,
                              const std::string &formatted) {
  if (refused) return;
  if (fd >= 0 && (written + formatted.size() >= limits.rotationSize ||
                  time(nullptr) >= nextMidnight))
    closeCurrent();
  if (fd < 0) openNext();
  if (fd < 0) return;

  char newline = '\n';
  struct iovec parts[2] = {
      {const_cast<char *>(formatted.data()), formatted.size()},
      {&newline, 1}};
  int part = 0;
  while (part < 2) {
    const ssize_t n = writev(fd, parts + part, 2 - part);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(),
                              "could not write the log file " + currentPath);
    }
    written += static_cast<uintmax_t>(n);
    // A short write (a full file system) goes on where it stopped.
    size_t left = static_cast<size_t>(n);
    while (part < 2 && left >= parts[part].iov_len) {
      left -= parts[part].iov_len;
      ++part;
    }
    if (part < 2) {
      parts[part].iov_base = static_cast<char *>(parts[part].iov_base) + left;
      parts[part].iov_len -= left;
    }
  }
}

void RotatingLogFile::openNext() {
  // The directory may have been removed since set-up.
  makeLogDirectory(directory.c_str());
  const std::string path = nameOf(counter);
  int opened = -1;
  const char *why = "";
  switch (openLogFileForAppend(path.c_str(), &opened, &why)) {
    case LOG_FILE_OPENED:
      break;
    case LOG_FILE_REFUSED: {
      // Someone else decided what this name is: this process logs nowhere
      // rather than there, and says so once.
      refused = true;
      std::string failed = "refused the log file " + path +
                           "; this process writes no more log lines";
      reportOnStandardError(failed.c_str(), why);
      return;
    }
    case LOG_FILE_FAILED:
      // The same name is tried again with the next line.
      throw std::runtime_error("could not open the log file " + path + ": " +
                               why);
  }
  ++counter;
  fd = opened;
  currentPath = path;
  struct stat st;
  written = fstat(fd, &st) == 0 ? static_cast<uintmax_t>(st.st_size) : 0;
  nextMidnight = nextLocalMidnight(time(nullptr));
}

void RotatingLogFile::closeCurrent() {
  close(fd);
  fd = -1;
  keepWithinLimits(written);
  closed.push_back({currentPath, written});
  closedTotal += written;
  written = 0;
}

// Before a closed file joins the kept ones: the oldest go while the kept
// ones would exceed their total or the file system is short of space. The
// file just closed is never among them.
void RotatingLogFile::keepWithinLimits(uintmax_t incoming) {
  uintmax_t freeSpace =
      limits.minFreeSpace > 0 ? freeSpaceOf(directory) : UINTMAX_MAX;
  while (!closed.empty() && (closedTotal + incoming > limits.maxClosedTotal ||
                             freeSpace < limits.minFreeSpace)) {
    const ClosedFile &oldest = closed.front();
    // unlink removes the name only: a link put in place of an old file
    // takes nothing else with it.
    unlink(oldest.path.c_str());
    if (freeSpace != UINTMAX_MAX) freeSpace += oldest.size;
    closedTotal -= oldest.size;
    closed.pop_front();
  }
}

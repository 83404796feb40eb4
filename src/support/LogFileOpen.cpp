#include "support/LogFileOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Not O_CREAT: added where the file is to be made. O_NONBLOCK so that a
// FIFO planted at the name cannot hold the process in open(); O_NOCTTY so
// that a terminal planted there never becomes the controlling one.
const int kOpenFlags =
    O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

LogFileOpenResult refuse(int fd, const char *reason, const char **why) {
  if (fd >= 0) close(fd);
  if (why != nullptr) *why = reason;
  return LOG_FILE_REFUSED;
}

LogFileOpenResult openFailed(int error, const char **why) {
  switch (error) {
    case ELOOP:  // the name is a symbolic link (O_NOFOLLOW)
      return refuse(-1, "it is a symbolic link", why);
    case ENXIO:  // a FIFO without reader, a socket
    case EISDIR:
    case ENODEV:
      return refuse(-1, "it is not a regular file", why);
  }
  if (why != nullptr) *why = strerror(error);
  return LOG_FILE_FAILED;
}

// Sets the mode of a directory just made here, reached without following a
// link (the name could have been swapped since mkdir).
void fixDirectoryMode(const char *path) {
  const int d = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) return;
  struct stat st;
  if (fstat(d, &st) == 0 && st.st_uid == geteuid())
    fchmod(d, kLogDirectoryMode);
  close(d);
}

int makeOne(const char *path) {
  if (mkdir(path, kLogDirectoryMode) == 0) {
    // mkdir's mode went through the umask: set it as intended.
    fixDirectoryMode(path);
    return 0;
  }
  // An existing name is checked by the next step (a file in the middle of
  // the path makes it fail with ENOTDIR) or by the final check.
  return errno == EEXIST ? 0 : errno;
}

bool isDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

LogFileOpenResult openLogFileForAppend(const char *path, int *fd,
                                       const char **why) {
  *fd = -1;
  if (why != nullptr) *why = "";
  // Made here (O_EXCL, so never through a link) or, when the name exists,
  // opened as it is. A name that disappears in between is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool created = true;
    int f = open(path, kOpenFlags | O_CREAT | O_EXCL, kLogFileMode);
    if (f < 0 && errno == EEXIST) {
      created = false;
      f = open(path, kOpenFlags);
      if (f < 0 && errno == ENOENT) continue;
    }
    if (f < 0) return openFailed(errno, why);

    struct stat st;
    if (fstat(f, &st) != 0) {
      const int error = errno;
      close(f);
      return openFailed(error, why);
    }
    if (!S_ISREG(st.st_mode)) return refuse(f, "it is not a regular file", why);
    if (st.st_uid != geteuid())
      return refuse(f, "it belongs to another user", why);
    // A second name is a hard link to a file elsewhere.
    if (st.st_nlink > 1) return refuse(f, "it has more than one name", why);

    const int flags = fcntl(f, F_GETFL);
    if (flags >= 0) fcntl(f, F_SETFL, flags & ~O_NONBLOCK);
    // The create mode went through the umask: set it as intended. A file
    // that was there already keeps the mode it was given.
    if (created) fchmod(f, kLogFileMode);
    *fd = f;
    return LOG_FILE_OPENED;
  }
  return openFailed(ENOENT, why);
}

int makeLogDirectory(const char *path) {
  if (path == nullptr || path[0] == '\0') return ENOENT;
  if (isDirectory(path)) return 0;
  char partial[4096];
  const size_t length = strlen(path);
  if (length >= sizeof(partial)) return ENAMETOOLONG;
  memcpy(partial, path, length + 1);
  // Every parent first, then the directory itself.
  for (size_t i = 1; i <= length; ++i) {
    if (partial[i] != '/' && partial[i] != '\0') continue;
    if (partial[i - 1] == '/') continue;  // "//" or a trailing slash
    const char kept = partial[i];
    partial[i] = '\0';
    const int error = makeOne(partial);
    partial[i] = kept;
    if (error != 0) return error;
  }
  return isDirectory(path) ? 0 : ENOTDIR;
}

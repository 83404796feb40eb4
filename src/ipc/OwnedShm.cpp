/*
 * Creates and checks the owner-only shared objects: unpredictable replacement names, a descriptor
 * opened and vetted right after exclusive creation, and a later check that a kept descriptor still
 * names the same full-sized file. The device and inode recorded when the descriptor is taken are
 * what mappingProblem compares against on each use.
 */
#include "ipc/OwnedShm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/Log.h"

namespace bip = boost::interprocess;

namespace orvo_ipc {

bip::permissions ownerOnly() { return bip::permissions(0600); }

bool freshObjectName(const char *base, std::string &out) {
  unsigned char bytes[8];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop gathers all 8; EINTR retries, while
  // any other error or a zero return gives up with false.
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  // One underscore, 16 hex digits and a terminator: 18 bytes. Each snprintf writes two digits and
  // a NUL that the next one overwrites; byte 0x0a becomes "0a".
  char suffix[2 * sizeof(bytes) + 2];
  suffix[0] = '_';
  for (size_t i = 0; i < sizeof(bytes); ++i)
    snprintf(suffix + 1 + 2 * i, 3, "%02x", bytes[i]);
  out = std::string(base) + suffix;
  return true;
}

ObjectFile openCreatedDescriptor(const char *name, size_t size) {
  const std::string path = std::string("/") + name;
  // Read-only is enough for fstat; O_NOFOLLOW refuses a symbolic link put in the name's place.
  const int fd = shm_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0)
    throw bip::interprocess_exception(
        bip::error_info(bip::system_error_code()));
  struct stat st;
  const char *problem = nullptr;
  if (fstat(fd, &st) != 0)
    problem = "the new shared object cannot be examined";
  else if (st.st_uid != geteuid() || (st.st_mode & 07777) != 0600 ||
           !S_ISREG(st.st_mode))
    problem = "the new shared object is not owner-only";
  else if (static_cast<unsigned long long>(st.st_size) < size)
    problem = "the new shared object is smaller than made";
  // The descriptor is closed before throwing, so a rejected object leaves nothing open.
  if (problem != nullptr) {
    close(fd);
    throw bip::interprocess_exception(problem);
  }
  ObjectFile file;
  file.fd = fd;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return file;
}

ObjectFile describeDescriptor(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    throw bip::interprocess_exception(
        "the new shared object cannot be examined");
  ObjectFile file;
  file.fd = fd;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return file;
}

const char *mappingProblem(const ObjectFile &file, size_t size,
                           bool mustBeLinked) {
  struct stat st;
  // A descriptor number closed and reused for another file fails here, because its device or inode
  // differs.
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || st.st_dev != file.device ||
      st.st_ino != file.inode)
    return "the shared object cannot be examined";
  if (mustBeLinked && st.st_nlink == 0)
    return "the shared object was removed";
  // A negative size is rejected before the unsigned cast could turn it into a huge one.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) < size)
    return "the shared object is smaller than its mapping";
  return nullptr;
}

void reportNameTaken(const char *label, const char *name) {
  logError(label,
           "shared object %s exists and was not created by this server: it "
           "is not used",
           name);
}

void reportFreshName(const char *label, const char *base, const char *fresh) {
  logWarning(label, "shared object %s created in place of %s", fresh, base);
}

}  // namespace orvo_ipc

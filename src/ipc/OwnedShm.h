// Shared objects that only the server's own processes may touch.
//
// The probe's segments and its hand-over mailbox live in /dev/shm, where
// every local user can create, open and change objects whose permissions
// allow it. So the main process creates each object for its owner only and
// exclusively (an object of the same name that it did not create itself is
// never adopted: it takes a fresh, unpredictable name instead), maps it
// before the workers are forked, and keeps the mapping and a descriptor for
// the life of the process. Workers use what they inherit and never open an
// object by name, which also lets workers that switch to another user after
// the fork go on reading objects their root parent made.
//
// What lies inside an object is still read as untrusted: a mapping is only
// used while its file has kept its size (a shrunk file would raise SIGBUS on
// the next access), and callers check every count, length and offset they
// read from it.
#ifndef ORVO_IPC_OWNED_SHM_H
#define ORVO_IPC_OWNED_SHM_H

#include <stddef.h>

#include <string>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>

namespace orvo_ipc {

// Read and write for the owner, nothing for anybody else.
boost::interprocess::permissions ownerOnly();

// `base` + "_" + 16 random hexadecimal digits. False when the system gives
// no random bytes.
bool freshObjectName(const char *base, std::string &out);

// A descriptor of a mapped object, and which file it named when it was
// opened (a descriptor closed behind our back and reused would otherwise
// answer for another file).
struct ObjectFile {
  int fd = -1;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

// Called right after the object `name` was created exclusively: opens a
// read-only, close-on-exec descriptor of it and checks that it is this
// user's, mode 0600 and at least `size` bytes long. Throws an
// interprocess_exception otherwise.
ObjectFile openCreatedDescriptor(const char *name, size_t size);
// The same for a descriptor already held; throws when it cannot be examined.
ObjectFile describeDescriptor(int fd);

// Null while the object behind `file` can still be used through a mapping
// of `size` bytes: the descriptor still names it, the file is not smaller,
// and (when `mustBeLinked`) its name has not been removed. Otherwise the
// reason.
const char *mappingProblem(const ObjectFile &file, size_t size,
                           bool mustBeLinked);

// Runs `create(name)` (which must create exclusively and throw what
// Boost.Interprocess throws) with `base`; when that name is taken by an
// object this process could not remove (someone else's), logs it and
// creates under a fresh unpredictable name instead. Returns the name used.
// Throws when no name could be had or on any other error.
template <typename Create>
std::string createExclusively(const char *label, const char *base,
                              Create create);

// The log lines of createExclusively.
void reportNameTaken(const char *label, const char *name);
void reportFreshName(const char *label, const char *base, const char *fresh);

inline bool nameTaken(const boost::interprocess::interprocess_exception &e) {
  return e.get_error_code() == boost::interprocess::already_exists_error;
}

template <typename Create>
std::string createExclusively(const char *label, const char *base,
                              Create create) {
  try {
    create(base);
    return base;
  } catch (const boost::interprocess::interprocess_exception &e) {
    if (!nameTaken(e))
      throw;
  }
  reportNameTaken(label, base);
  // A squatter cannot guess the next name; still, a taken one is skipped.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string fresh;
    if (!freshObjectName(base, fresh))
      break;
    try {
      create(fresh.c_str());
      reportFreshName(label, base, fresh.c_str());
      return fresh;
    } catch (const boost::interprocess::interprocess_exception &e) {
      if (!nameTaken(e))
        throw;
    }
  }
  throw boost::interprocess::interprocess_exception(
      "the shared object's name is taken and no fresh name could be created");
}

}  // namespace orvo_ipc

#endif

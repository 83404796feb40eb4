// The shared memory objects a probe family leaves in /dev/shm: the state
// segment outlives its main process by design, and a killed main process
// leaves its blacklist segment and hand-over queue too. Tests remove them
// when they end, with any made under a fresh name in place of a taken one.
#ifndef ORVO_TESTS_COMMON_PROBE_SEGMENTS_H
#define ORVO_TESTS_COMMON_PROBE_SEGMENTS_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace orvo_test {

inline std::string sharedSegmentPath(pid_t mainPid) {
  char name[64];
  snprintf(name, sizeof(name), "/dev/shm/APMPhpSharedDataSHMSeg_%05u", static_cast<unsigned>(mainPid));
  return name;
}

inline std::string blacklistSegmentPath(pid_t mainPid) {
  char name[64];
  snprintf(name, sizeof(name), "/dev/shm/APMPhpBlacklistSHMSeg_%05u", static_cast<unsigned>(mainPid));
  return name;
}

inline std::string messageQueuePath(pid_t mainPid) {
  char name[64];
  snprintf(name, sizeof(name), "/dev/shm/APMPhpMessageQueue_%05u", static_cast<unsigned>(mainPid));
  return name;
}

// Removes `path` and every "<path>_<suffix>" beside it.
inline void removeObjectAndFreshNames(const std::string &path) {
  unlink(path.c_str());
  const std::string prefix = path.substr(path.rfind('/') + 1) + "_";
  DIR *dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (struct dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) unlink(("/dev/shm/" + name).c_str());
  }
  closedir(dir);
}

// Removes the objects of every main process it was given when it goes.
class SegmentCleanup {
 public:
  ~SegmentCleanup() {
    for (pid_t pid : pids) {
      removeObjectAndFreshNames(sharedSegmentPath(pid));
      removeObjectAndFreshNames(blacklistSegmentPath(pid));
      removeObjectAndFreshNames(messageQueuePath(pid));
    }
  }
  void add(pid_t pid) { pids.push_back(pid); }

 private:
  std::vector<pid_t> pids;
};

}  // namespace orvo_test

#endif

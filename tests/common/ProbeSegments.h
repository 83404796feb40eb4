// The shared memory segments a probe family leaves in /dev/shm: the state
// segment outlives its main process by design, and a killed main process
// leaves its blacklist segment too. Tests remove them when they end.
#ifndef ORVO_TESTS_COMMON_PROBE_SEGMENTS_H
#define ORVO_TESTS_COMMON_PROBE_SEGMENTS_H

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

// Removes the segments of every main process it was given when it goes.
class SegmentCleanup {
 public:
  ~SegmentCleanup() {
    for (pid_t pid : pids) {
      unlink(sharedSegmentPath(pid).c_str());
      unlink(blacklistSegmentPath(pid).c_str());
    }
  }
  void add(pid_t pid) { pids.push_back(pid); }

 private:
  std::vector<pid_t> pids;
};

}  // namespace orvo_test

#endif

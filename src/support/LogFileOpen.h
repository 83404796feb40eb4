// Opening a log file and making its directory without trusting the
// directory's other users.
//
// A log directory may be writable by others (a shared /tmp, a directory
// opened up for the server's workers). Whoever can write there can plant a
// symbolic link, a hard link or a file of their own at the name this
// process is about to open; a server running as root would then append its
// lines to a file elsewhere. So a log file is opened without following a
// link at its last component and kept only when it turns out to be a
// regular file of this process's effective user with a single name. What
// this process creates gets fixed modes whatever the umask: files 0640,
// directories 0750.
//
// Plain system calls, no allocation: usable inside the log gate.
#ifndef ORVO_SUPPORT_LOG_FILE_OPEN_H
#define ORVO_SUPPORT_LOG_FILE_OPEN_H

#include <sys/types.h>

enum LogFileOpenResult {
  LOG_FILE_OPENED,
  // The name is taken by something this process must not write to (a link,
  // a device, a directory, another user's file): never retried.
  LOG_FILE_REFUSED,
  // The file could not be opened (no directory, no permission, no space):
  // may work later.
  LOG_FILE_FAILED
};

const mode_t kLogFileMode = 0640;
const mode_t kLogDirectoryMode = 0750;

// Opens `path` for appending (creating it with kLogFileMode when absent),
// close-on-exec. On LOG_FILE_OPENED `*fd` is the descriptor; otherwise it
// is -1 and `why` (when not null) says what was wrong, in a few words.
LogFileOpenResult openLogFileForAppend(const char *path, int *fd,
                                       const char **why);

// Makes the directory `path` with any missing parents, each one made here
// with kLogDirectoryMode; directories that exist are left as they are.
// Returns 0, or the errno value of the step that failed.
int makeLogDirectory(const char *path);

#endif

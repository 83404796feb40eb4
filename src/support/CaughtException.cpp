#include "support/CaughtException.h"

#include <stdio.h>
#include <unistd.h>

#include "support/Log.h"

namespace {

// Standard error through write(2) rather than stdio: no stream lock is
// taken, so the line is safe on the interpreter's thread too.
void toStandardError(const char *failed, const char *diag) {
  char line[1024];
  const int n = snprintf(line, sizeof(line), "orvo_php_agent: %s, diag info: %s\n",
                         failed, diag);
  if (n <= 0) return;
  size_t left = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n)
                                                      : sizeof(line) - 1;
  const char *p = line;
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, p, left);
    if (written <= 0) return;
    p += written;
    left -= static_cast<size_t>(written);
  }
}

void report(const char *threadLabel, const char *failed, const char *diag) {
  if (failed == nullptr) failed = "operation failed";
  if (diag == nullptr) diag = "";
  logError(threadLabel ? threadLabel : "--", "%s, diag info: %s", failed, diag);
  toStandardError(failed, diag);
}

}  // namespace

void reportCaughtException(const char *threadLabel, const char *failed,
                           const std::exception &e) {
  // what() of a standard exception does not throw; a library's own may.
  const char *diag = "";
  try {
    diag = e.what();
  } catch (...) {
  }
  report(threadLabel, failed, diag);
}

void reportCaughtUnknown(const char *threadLabel, const char *failed) {
  report(threadLabel, failed, "unknown exception");
}

void reportCaughtFailure(const char *threadLabel, const char *failed,
                         const char *diag) {
  report(threadLabel, failed, diag);
}

void reportOnStandardError(const char *failed, const char *diag) {
  toStandardError(failed ? failed : "operation failed", diag ? diag : "");
}

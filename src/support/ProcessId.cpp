#include "support/ProcessId.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "support/ModulePin.h"

namespace {

std::atomic<pid_t> cachedPid{0};

void refreshInChild() { cachedPid.store(getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t orvoPhpAgentCurrentPid(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler must outlive any unload of the module.
    orvoPhpAgentPinModuleCode();
    pthread_atfork(nullptr, nullptr, refreshInChild);
    cachedPid.store(getpid(), std::memory_order_relaxed);
  });
  return cachedPid.load(std::memory_order_relaxed);
}

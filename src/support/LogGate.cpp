#include "support/LogGate.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/log/core.hpp>

#include "support/ModulePin.h"

namespace {

// A flag rather than a mutex: it is taken before a fork and released in the
// child by the thread that continues the forking one, which a mutex allows
// only by convention (and thread checkers do not follow). A waiter yields a
// few times, then sleeps briefly between attempts: the holder only writes
// one line.
std::atomic<bool> gateHeld(false);

void takeGate() {
  for (unsigned attempt = 0; gateHeld.exchange(true, std::memory_order_acquire);
       ++attempt) {
    if (attempt < 16) {
      sched_yield();
    } else {
      struct timespec pause = {0, 50 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}
void releaseGate() { gateHeld.store(false, std::memory_order_release); }

// The canonical use of fork handlers: the forking thread takes the gate
// before the fork and releases it on both sides after it.
void takeGateBeforeFork() { takeGate(); }
void releaseGateAfterFork() { releaseGate(); }

struct ProcessSink {
  pid_t owner;
  boost::shared_ptr<boost::log::sinks::sink> sink;
};

// Never destroyed: sinks set aside must outlive the core at exit.
std::vector<ProcessSink> &processSinks() {
  static std::vector<ProcessSink> *sinks = new std::vector<ProcessSink>();
  return *sinks;
}
std::vector<boost::shared_ptr<boost::log::sinks::sink>> &setAside() {
  static auto *sinks = new std::vector<boost::shared_ptr<boost::log::sinks::sink>>();
  return *sinks;
}

}  // namespace

LogGate::LogGate() { takeGate(); }

LogGate::~LogGate() { releaseGate(); }

void installLogForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handlers must outlive any unload of the module.
    orvoPhpAgentPinModuleCode();
    pthread_atfork(takeGateBeforeFork, releaseGateAfterFork, releaseGateAfterFork);
  });
}

void addSinkOfThisProcess(const boost::shared_ptr<boost::log::sinks::sink> &sink) {
  processSinks().push_back({getpid(), sink});
}

bool hasSinkOfThisProcess() {
  const pid_t self = getpid();
  for (const ProcessSink &s : processSinks())
    if (s.owner == self) return true;
  return false;
}

void setAsideInheritedSinks() {
  const pid_t self = getpid();
  std::vector<ProcessSink> &sinks = processSinks();
  for (auto it = sinks.begin(); it != sinks.end();) {
    if (it->owner == self) {
      ++it;
      continue;
    }
    setAside().push_back(it->sink);
    boost::log::core::get()->remove_sink(it->sink);
    it = sinks.erase(it);
  }
}

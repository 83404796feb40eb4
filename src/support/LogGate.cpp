#include "support/LogGate.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <boost/log/core.hpp>

namespace {

pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;

void takeGateBeforeFork() { pthread_mutex_lock(&gate); }
void releaseGateInParent() { pthread_mutex_unlock(&gate); }
// The child's only thread is the one that forked, which took the gate in
// the parent; a fresh mutex is the child's own.
void releaseGateInChild() { pthread_mutex_init(&gate, nullptr); }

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

LogGate::LogGate() { pthread_mutex_lock(&gate); }

LogGate::~LogGate() { pthread_mutex_unlock(&gate); }

void installLogForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&takeGateBeforeFork), &self) != 0 &&
        self.dli_fname != nullptr)
      dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    pthread_atfork(takeGateBeforeFork, releaseGateInParent, releaseGateInChild);
  });
}

void addSinkOfThisProcess(const boost::shared_ptr<boost::log::sinks::sink> &sink) {
  processSinks().push_back({getpid(), sink});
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

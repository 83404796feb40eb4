#include "support/Timestamp.h"
#include "support/ProcessId.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <exception>

#include <boost/chrono/duration.hpp>

#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/ThreadSignals.h"

namespace {
const int kTimeStampPeriod = 1000;  // microseconds
const int kStarupRetries = 3;
}  // namespace

Timestamp::Timestamp() : ownerPid(orvoPhpAgentCurrentPid()), currentMillis(0), running(false) {
  AsyncSignalsBlockedScope signalsBlocked;
  thread = boost::thread(&Timestamp::run, this);
}

Timestamp::~Timestamp() {
  try {
    stop();
  } catch (const std::exception &e) {
    reportCaughtException("main", "~Timestamp: cannot stop the clock", e);
  }
}

bool Timestamp::isInherited() const { return ownerPid != orvoPhpAgentCurrentPid(); }

void Timestamp::stop() {
  thread.interrupt();
  if (thread.joinable()) thread.join();
}

void Timestamp::run() {
  pthread_setname_np(pthread_self(), "orvo-clock");
  running.store(true);
  try {
    while (running.load()) {
      refresh();
      boost::this_thread::sleep_for(boost::chrono::microseconds(kTimeStampPeriod));
    }
  } catch (const boost::thread_interrupted &) {
  }
  running.store(false);
}

void Timestamp::refresh() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  currentMillis.store(static_cast<uint64_t>(now.tv_sec) * 1000 +
                      static_cast<uint64_t>(now.tv_usec) / 1000);
}

void Timestamp::waitForFirstValue() {
  for (int i = 0; i < kStarupRetries && currentMillis.load() == 0; ++i)
    boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
}

extern "C" Timestamp *createTimestampThread(void) {
  try {
    Timestamp *clock = new Timestamp();
    clock->waitForFirstValue();
    return clock;
  } catch (const std::exception &e) {
    // No clock: events carry time 0 rather than stopping the interpreter.
    reportCaughtException("main", "createTimestampThread: cannot start the clock", e);
  } catch (...) {
    reportCaughtUnknown("main", "createTimestampThread: cannot start the clock");
  }
  return nullptr;
}

extern "C" void deleteTimestampThread(Timestamp *clock) {
  if (clock == nullptr) return;
  // Let go, never joined: its thread ran in the parent.
  if (clock->isInherited()) return;
  try {
    clock->stop();
  } catch (const std::exception &e) {
    reportCaughtException("main", "deleteTimestampThread: cannot stop the clock", e);
  } catch (...) {
    reportCaughtUnknown("main", "deleteTimestampThread: cannot stop the clock");
  }
  delete clock;
}

extern "C" unsigned long currentTimeMillis(Timestamp *clock) {
  return clock == nullptr ? 0 : clock->currentTimeMillis();
}

extern "C" int isTimestampInherited(Timestamp *clock) {
  return clock != nullptr && clock->isInherited() ? 1 : 0;
}

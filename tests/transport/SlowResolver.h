// The resolver as the probe sees it in these tests (defined in
// CollectorConnectionTest.cpp): the name "slow.resolver.test" hangs until
// the test lets it answer (as 127.0.0.1), the others are looked up.
#ifndef ORVO_TESTS_TRANSPORT_SLOW_RESOLVER_H
#define ORVO_TESTS_TRANSPORT_SLOW_RESOLVER_H

#include <condition_variable>
#include <mutex>

namespace slow_resolver {
extern std::mutex lock;
extern std::condition_variable changed;
extern bool release;  // lookups of the slow name answer from now on
extern int entered;   // lookups of the slow name begun
extern int finished;  // and answered

// Holds lookups of the slow name again, with the counts at 0. Only while
// none is under way.
inline void reset() {
  std::lock_guard<std::mutex> g(lock);
  release = false;
  entered = 0;
  finished = 0;
}
}  // namespace slow_resolver

#endif

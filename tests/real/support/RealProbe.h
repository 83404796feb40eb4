// A traced run of a real server: the site, the collector the probe
// reports to, and the recorded events read back per request.
#ifndef ORVO_TESTS_REAL_REAL_PROBE_H
#define ORVO_TESTS_REAL_REAL_PROBE_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/CollectorProcess.h"
#include "common/ProbeEvents.h"
#include "support/RealServers.h"

namespace orvo_real {

using orvo_test::ProbeEvent;
using Shape = std::vector<std::string>;

const std::chrono::seconds kEventWait(30);

class TracedSite {
 public:
  explicit TracedSite(const std::string &app) : site(app) {}

  // The php.ini of a run that reports to this collector.
  std::string ini(PhpIni settings = PhpIni(), const std::string &name = "php.ini");

  // The probe's command connection is up and answers (tracing from now on):
  // a connection opened since the last one this confirmed, so that a second
  // server on the same collector is waited for too (a command written
  // before it connected would be lost).
  bool commandConnectionUp(std::chrono::milliseconds wait = kEventWait);

  // Every line recorded so far, parsed; a line that is not JSON fails the
  // test.
  std::vector<ProbeEvent> events() const;
  // Waits until the requests whose frontend URLs are given are recorded to
  // their frontend's return.
  bool waitForRequests(const std::vector<std::string> &urls,
                       std::chrono::milliseconds wait = kEventWait) const;
  // The events of the (first) request whose frontend URL is `url`: from
  // its frontend call up to the next frontend call of its process, so what
  // runs after the response (shutdown functions, destructors) is in it.
  // The second form looks in events already read.
  std::vector<ProbeEvent> request(const std::string &url) const;
  static std::vector<ProbeEvent> request(const std::vector<ProbeEvent> &all, const std::string &url);

  Site site;
  orvo_test::CollectorProcess collector;

 private:
  int confirmedConnections_ = 0;
};

// A member of an event's flattened map, or "" when it has none.
inline std::string valueOf(const std::map<std::string, std::string> &members, const std::string &key) {
  const auto found = members.find(key);
  return found == members.end() ? "" : found->second;
}

// The "C name" / "R name" shape of events.
using orvo_test::shapeOf;

// Every process's events pair up and are numbered without gap; "" when so.
std::string checkAllPairs(const std::vector<ProbeEvent> &events);

// How often `part` occurs in `text`.
int occurrences(const std::string &text, const std::string &part);

// The log file of the main process `pid` ("orvo_php_agent_%05u.log"), and
// the workers' log files ("orvo_php_agent_<id>-<pid>_<n>.log") by pid.
std::string mainLogOf(const Site &site, pid_t pid);
std::map<pid_t, std::string> workerLogsByPid(const Site &site);

// The processes that opened a command connection, from their opening
// lines, in order.
std::vector<pid_t> commandConnPids(const orvo_test::CollectorProcess &collector);

}  // namespace orvo_real

#endif

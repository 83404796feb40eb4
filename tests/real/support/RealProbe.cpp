#include "support/RealProbe.h"

#include <gtest/gtest.h>

#include "common/ProbeRun.h"

namespace orvo_real {

std::string TracedSite::ini(PhpIni settings, const std::string &name) {
  settings.collectorPort = collector.port();
  return writePhpIni(site, settings, name);
}

bool TracedSite::commandConnectionUp(std::chrono::milliseconds wait) {
  return orvo_test::commandConnectionUp(collector, wait);
}

std::vector<ProbeEvent> TracedSite::events() const {
  std::vector<std::string> errors;
  std::vector<ProbeEvent> all = orvo_test::parseEvents(collector.lines(), &errors);
  for (const std::string &e : errors) ADD_FAILURE() << e;
  return all;
}

bool TracedSite::waitForRequests(const std::vector<std::string> &urls,
                                 std::chrono::milliseconds wait) const {
  return orvo_test::waitFor(
      [&] {
        const std::vector<ProbeEvent> all = orvo_test::parseEvents(collector.lines());
        for (const std::string &url : urls)
          if (!orvo_test::requestRecorded(all, url)) return false;
        return true;
      },
      wait);
}

std::vector<ProbeEvent> TracedSite::request(const std::string &url) const {
  const std::vector<ProbeEvent> all = events();
  for (const std::string &pid : orvo_test::processesOf(all))
    for (const auto &r : orvo_test::requestsOf(orvo_test::eventsOfProcess(all, pid)))
      if (!r.empty() && r.front().prms.count("url") && r.front().prms.at("url") == url) return r;
  return {};
}

std::string checkAllPairs(const std::vector<ProbeEvent> &events) {
  for (const std::string &pid : orvo_test::processesOf(events)) {
    const std::string fault = orvo_test::checkCallPairs(orvo_test::eventsOfProcess(events, pid));
    if (!fault.empty()) return "process " + pid + ": " + fault;
  }
  return "";
}

}  // namespace orvo_real

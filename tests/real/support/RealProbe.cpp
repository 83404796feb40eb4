/*
 * Helpers for tests that trace a real site through a collector. They fill in the collector's port
 * when writing php.ini and wait for command connections and recorded requests. They parse the
 * collector's lines into events and pick out one request's events by URL, check call pairs process
 * by process, and read the agent's log files by pid.
 */
#include "support/RealProbe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/ProbeRun.h"

namespace orvo_real {

std::string TracedSite::ini(PhpIni settings, const std::string &name) {
  // Settings arrive by value, so the caller's copy keeps its own port.
  settings.collectorPort = collector.port();
  return writePhpIni(site, settings, name);
}

bool TracedSite::commandConnectionUp(std::chrono::milliseconds wait) {
  int connections = 0;
  const bool up =
      orvo_test::waitFor(
          [&] {
            connections = orvo_test::countMessages(collector.lines(), "commandConn");
            // Waits for more commandConn messages than were confirmed before, then for a command
            // round trip. The count is stored only when both succeed, so the next call needs
            // another new connection.
            return connections > confirmedConnections_;
          },
          wait) &&
      orvo_test::commandRoundTrip(collector, wait);
  if (up) confirmedConnections_ = connections;
  return up;
}

std::vector<ProbeEvent> TracedSite::events() const {
  std::vector<std::string> errors;
  std::vector<ProbeEvent> all = orvo_test::parseEvents(collector.lines(), &errors);
  // Unparsable lines become non-fatal failures; the parsed events are still returned.
  for (const std::string &e : errors) ADD_FAILURE() << e;
  return all;
}

bool TracedSite::waitForRequests(const std::vector<std::string> &urls,
                                 std::chrono::milliseconds wait) const {
  return orvo_test::waitFor(
      [&] {
        // Parsed without collecting errors, so polling adds no failures for malformed lines.
        const std::vector<ProbeEvent> all = orvo_test::parseEvents(collector.lines());
        for (const std::string &url : urls)
          if (!orvo_test::requestRecorded(all, url)) return false;
        return true;
      },
      wait);
}

std::vector<ProbeEvent> TracedSite::request(const std::string &url) const {
  return request(events(), url);
}

std::vector<ProbeEvent> TracedSite::request(const std::vector<ProbeEvent> &all, const std::string &url) {
  // Returns the first request, searching process by process, whose first event carries a "url"
  // parameter equal to `url`; empty when none does.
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

int occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  // Counts without overlap: "aaaa" holds "aa" twice.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string mainLogOf(const Site &site, pid_t pid) {
  char name[64];
  // The pid is padded to five digits, so pid 42 reads "/orvo_php_agent_00042.log".
  snprintf(name, sizeof(name), "/orvo_php_agent_%05u.log", static_cast<unsigned>(pid));
  return orvo_test::readFile(site.logs() + name);
}

std::map<pid_t, std::string> workerLogsByPid(const Site &site) {
  std::map<pid_t, std::string> logs;
  for (const std::string &name : orvo_test::listDir(site.logs())) {
    const size_t dash = name.find('-');
    // stol reads the digits after the first dash and stops at the extension; files naming the same
    // pid are appended together.
    if (name.rfind("orvo_php_agent_", 0) != 0 || dash == std::string::npos) continue;
    logs[static_cast<pid_t>(std::stol(name.substr(dash + 1)))] += orvo_test::readFile(site.logs() + "/" + name);
  }
  return logs;
}

std::vector<pid_t> commandConnPids(const orvo_test::CollectorProcess &collector) {
  std::vector<pid_t> pids;
  for (const std::string &line : collector.lines()) {
    if (line.find("\"op\":\"commandConn\"") == std::string::npos) continue;
    const std::map<std::string, std::string> opening = orvo_test::firstMessage({line}, "commandConn");
    // One pid per commandConn line, in the collector's order, with repeats kept; a non-numeric
    // instid gives 0.
    pids.push_back(static_cast<pid_t>(atol(valueOf(opening, "instid").c_str())));
  }
  return pids;
}

}  // namespace orvo_real

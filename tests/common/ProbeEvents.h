// The call events the probe sends, as the collector recorded them: parsed
// lines, grouped by process and by request, with the checks every traced
// run must pass (call and return events pair up, sequence numbers rise).
#ifndef ORVO_TESTS_COMMON_PROBE_EVENTS_H
#define ORVO_TESTS_COMMON_PROBE_EVENTS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvo_test {

struct ProbeEvent {
  std::string op;  // "fnC" or "fnR"
  std::string fn;
  std::string pid;
  uint64_t seq = 0;  // "seq" of a call, "cseq" of a return
  bool hasExc = false;
  std::map<std::string, std::string> exc;  // class, msg, fn, file, line
  bool hasPrms = false;
  std::map<std::string, std::string> prms;  // scalar members of "prms"
  bool hasHdrs = false;
  std::map<std::string, std::string> hdrs;  // prms.hdrs
  std::string line;                         // as recorded

  bool isCall() const { return op == "fnC"; }
  bool isFrontend() const { return isCall() && prms.count("frontend") != 0; }
};

// Parses recorded lines: every line must be one JSON object (a line that
// is not is reported in `errors`); only call and return events are kept.
std::vector<ProbeEvent> parseEvents(const std::vector<std::string> &lines,
                                    std::vector<std::string> *errors = nullptr);

// The first recorded line whose "op" is `op` ("commandConn", "dataConn",
// "arf"), parsed as a flat map of its scalar members and of "prms"'s (as
// "prms.<key>"); empty when there is none.
std::map<std::string, std::string> firstMessage(const std::vector<std::string> &lines, const std::string &op);
int countMessages(const std::vector<std::string> &lines, const std::string &op);

// The events of one process, in the order it sent them.
std::vector<ProbeEvent> eventsOfProcess(const std::vector<ProbeEvent> &events, const std::string &pid);
// The processes that sent events, in the order of their first event.
std::vector<std::string> processesOf(const std::vector<ProbeEvent> &events);

// One process's events cut into requests, each starting at a frontend call.
// Events before the first frontend call form no request.
std::vector<std::vector<ProbeEvent>> requestsOf(const std::vector<ProbeEvent> &processEvents);

// "C name" for a call, "R name" for a return, in order: a request's shape.
std::vector<std::string> shapeOf(const std::vector<ProbeEvent> &events);

// Checks one process's events: each return closes the innermost open call
// (same name, "cseq" equal to its "seq"), nothing stays open at the end,
// and the calls are numbered 1, 2, 3, ... without gap across requests.
// Returns "" when all holds, otherwise what does not.
std::string checkCallPairs(const std::vector<ProbeEvent> &processEvents);

// Whether the request whose frontend call carried `url` has been closed
// (its frontend's return event recorded).
bool requestRecorded(const std::vector<ProbeEvent> &events, const std::string &url);

}  // namespace orvo_test

#endif

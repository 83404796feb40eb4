// What `orvo-collector view` writes: the recording's summary and call trees
// as terminal text, the HTML report, and the two standard trace formats.
#ifndef ORVO_COLLECTOR_TRACE_VIEW_H
#define ORVO_COLLECTOR_TRACE_VIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "TraceModel.h"

namespace orvo_collector {

// Calls are indented by depth up to this many levels; deeper ones stay at
// that indentation and show their depth as a number ("[depth 57] ").
constexpr unsigned kMaxIndentDepth = 32;

// One request's call tree, indented two spaces per level, with a heading
// line for the request and detail lines (SQL, database, HTTP, errors)
// under the call they belong to. Ends with a newline.
std::string treeText(const Request &request);

// The lines shown under a call: SQL text and database, HTTP method, URL and
// response, and how it ended when that was not a plain return.
void callDetails(const CallNode &call, std::vector<std::string> &out);
// How a call ended, as one line ("" for a plain return or an open call).
std::string outcomeText(const CallNode &call);

// Durations. The probe stamps events in whole milliseconds, so one call's
// duration is a difference of two truncated stamps: "< 1 ms" when they are
// equal (nothing finer is known), "N ms" otherwise. Over many calls the
// differences average out (a call starts at a random phase of the clock's
// millisecond, so its difference is its duration plus a zero-mean error):
// the mean of `calls` calls whose differences sum to `sumMs` is shown in
// microseconds below a millisecond ("37 µs"). When no call crossed a
// millisecond tick the sum is 0; then the mean is bounded, not estimated:
// n calls whose mean is t ms all stay within their tick with probability
// at most exp(-n t), so "< 3000/n µs" holds with 95 % confidence (and
// "< 1 ms" for certain, however few the calls).
std::string callDuration(uint64_t ms);
std::string meanDuration(uint64_t sumMs, uint64_t calls);

// Per function, over every request of a recording: calls, total time (a
// call inside a call of the same function adds nothing more to it), self
// time, the sum of every call's duration (for the mean), longest call and
// errors; by total time, then by name.
struct FunctionTotals {
  std::string name;
  uint64_t calls = 0, total = 0, self = 0, sum = 0, max = 0, errors = 0;
};
std::vector<FunctionTotals> functionTotals(const Recording &recording);

// Counts, the slowest requests and calls, the errors and the per-function
// totals; `top` entries at most in each list (0: all of them).
std::string summaryText(const Recording &recording, size_t top);

// The HTML report: one file with its data, styles and script inside. The
// request numbered `selected` is shown first (0: the slowest one).
std::string htmlReport(const Recording &recording, const std::string &title, int selected);

// Chrome's trace event format: B and E events on one track per process,
// with the process's id for pid and tid.
std::string chromeTrace(const Recording &recording);

// OpenTelemetry spans in OTLP's JSON encoding: one resource per process,
// one span per call, the trace id from the request's correlation.
std::string otlpJson(const Recording &recording);

// A JSON string literal (quotes included) of `text`: control characters,
// quotes and backslashes escaped, ill-formed UTF-8 replaced by U+FFFD, and
// with `forHtml` also <, > and & escaped so it can sit inside a <script>.
void appendJsonString(std::string &out, const std::string &text, bool forHtml = false);

}  // namespace orvo_collector

#endif

// What `orvo-collector view` writes: the recording's summary and call trees
// as terminal text, the HTML report, and the two standard trace formats.
#ifndef ORVO_COLLECTOR_TRACE_VIEW_H
#define ORVO_COLLECTOR_TRACE_VIEW_H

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

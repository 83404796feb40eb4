// The view's terminal text: call trees and the summary.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "TraceView.h"

namespace orvo_collector {

namespace {

// Longest detail text shown whole; SQL can be pages long.
const size_t kMaxDetail = 2000;

// A value on one terminal line: line breaks and tabs become spaces, other
// control bytes '?', and very long texts are cut.
std::string oneLine(const std::string &text, size_t max = kMaxDetail) {
  // Room for the kept bytes plus the three dots of a cut; short texts reserve only their own size.
  std::string out;
  out.reserve(std::min(text.size(), max + 3));
  for (size_t i = 0; i < text.size(); ++i) {
    // Each input byte adds exactly one output byte, so this cut happens once `max` bytes are kept
    // and more remain. A 2500-byte SQL text gives 2000 bytes and "...". A text of exactly `max`
    // bytes ends the loop first and gets no dots.
    if (out.size() >= max) {
      out += "...";
      break;
    }
    // The cast keeps bytes of 0x80 and above (UTF-8 sequences) above 0x20, so they pass through
    // unchanged rather than being turned into '?'.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\t')
      out += ' ';
    else if (c < 0x20 || c == 0x7f)
      out += '?';
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string durationText(const CallNode &n) {
  // An open call's end is only the last thing known about it, so its duration is a lower bound and
  // gets the "+".
  if (n.outcome == Outcome::Open) return "open (" + std::to_string(n.duration()) + "+ ms)";
  return callDuration(n.duration());
}

// One decimal below `oneDecimalBelow`, whole numbers from there on.
std::string number(double value, double oneDecimalBelow) {
  // The caller chooses the threshold so that rounding cannot reach it. With a threshold of 10, the
  // value 9.96 would still print as "10.0"; meanDuration avoids that by switching at 9.95.
  char buffer[32];
  if (value < oneDecimalBelow)
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
  else
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

const char kMicro[] = "\xC2\xB5s";  // "µs" in UTF-8

// Nothing without a file; a line number alone is not shown.
std::string where(const ExceptionDetails &x) {
  std::string out;
  if (!x.file.empty()) {
    out += " at " + oneLine(x.file);
    if (!x.line.empty()) out += ":" + oneLine(x.line);
  }
  return out;
}

}  // namespace

// Zero means both stamps fell in the same millisecond.
std::string callDuration(uint64_t ms) {
  return ms == 0 ? "< 1 ms" : std::to_string(ms) + " ms";
}

std::string meanDuration(uint64_t sumMs, uint64_t calls) {
  if (calls == 0) return "";
  // A single difference is not averaged, so it reads like any one call.
  if (calls == 1) return callDuration(sumMs);
  if (sumMs == 0) {
    // The 95 % bound, 3/n ms, rounded up to whole microseconds; every call
    // stayed within one tick, so the mean is below 1 ms in any case.
    const uint64_t bound = (3000 + calls - 1) / calls;
    if (bound >= 1000) return "< 1 ms";
    return "< " + std::to_string(bound) + " " + kMicro;
  }
  // This is the mean in microseconds. For example, sumMs 37 over 1000 calls gives 37.0 µs.
  const double us = static_cast<double>(sumMs) * 1000.0 / static_cast<double>(calls);
  // Shown as it will be rounded: 999.7 µs reads "1.0 ms", not "1000 µs".
  if (us < 9.95) return number(us, 10) + " " + kMicro;
  // Whole microseconds up to 999.4, so 37.4 shows as "37 µs".
  if (us < 999.5) return number(us, 0) + " " + kMicro;
  // Milliseconds with one decimal below 99.95 ms ("1.0 ms" for 999.7 µs), whole ones above ("150
  // ms" for 150.2 ms).
  return number(us / 1000.0, 99.95) + " ms";
}

// A passed-on outcome gets a short form, because its details are shown on the call where it
// started.
std::string outcomeText(const CallNode &n) {
  const ExceptionDetails &x = n.exc;
  switch (n.outcome) {
    case Outcome::Exception:
      if (n.passedOn) return "exception: " + oneLine(x.cls) + " passed on";
      return "exception: " + oneLine(x.cls) + (x.msg.empty() ? "" : ": " + oneLine(x.msg)) +
             where(x);
    case Outcome::Fatal:
      if (n.passedOn) return "fatal error: unwound";
      // Parts that are empty drop out, except the message: "fatal error: " is kept even when msg
      // is empty.
      return "fatal error: " + oneLine(x.msg) + where(x) +
             (x.fn.empty() ? "" : " in " + oneLine(x.fn));
    case Outcome::Error:
      if (n.passedOn) return "error: passed on";
      return x.msg.empty() ? "error" : "error: " + oneLine(x.msg);
    case Outcome::Exit:
      if (n.passedOn) return "exit: unwound";
      // Open without a lost return (still running at recording end) and a plain return both give
      // "", so callDetails adds no line for them.
      return "exit: no return, closed at request end";
    case Outcome::Open:
      if (n.lostReturn) return "open: its return event is missing";
      return "";
    case Outcome::Returned:
      return "";
  }
  return "";
}

// The function appends to `out` and never clears it; treeText clears the vector before each call.
// SQL and HTTP lines come first, then the outcome line.
void callDetails(const CallNode &n, std::vector<std::string> &out) {
  if (n.kind == CallKind::Sql) {
    if (!n.sql.empty()) {
      std::string line = "sql: " + oneLine(n.sql);
      // A statement id goes on the same line as its SQL; without the text, it gets a line of its
      // own.
      if (!n.statementId.empty()) line += "  [statement " + oneLine(n.statementId) + "]";
      out.push_back(line);
    } else if (!n.statementId.empty()) {
      out.push_back("statement " + oneLine(n.statementId));
    }
    if (!n.url.empty()) out.push_back("db: " + oneLine(n.url));
  } else if (n.kind == CallKind::Http) {
    // An HTTP call always gets a line, at least "http:", even when method, URL and response are
    // all empty.
    std::string line = "http:";
    if (!n.method.empty()) line += " " + oneLine(n.method);
    if (!n.url.empty()) line += " " + oneLine(n.url);
    if (!n.resCode.empty() || !n.resMsg.empty()) {
      line += " ->";
      if (!n.resCode.empty()) line += " " + oneLine(n.resCode);
      if (!n.resMsg.empty()) line += " " + oneLine(n.resMsg);
    }
    out.push_back(line);
  }
  std::string outcome = outcomeText(n);
  if (!outcome.empty()) out.push_back(outcome);
}

namespace {

std::string pidText(const Request &r) {
  std::string out = "pid " + oneLine(r.pid, 64);
  // The first instance of a pid shows as the bare pid; instance 1 reads "/2", instance 2 "/3".
  if (r.instance > 0) out += "/" + std::to_string(r.instance + 1);
  return out;
}

std::string requestDuration(const Request &r) {
  if (r.open) return "open (" + std::to_string(r.duration()) + "+ ms)";
  return callDuration(r.duration());
}

std::string pad(std::string text, size_t width, bool right = true) {
  // A text at or over the width is returned whole, which pushes the later columns of its row to
  // the right.
  if (text.size() >= width) return text;
  return right ? std::string(width - text.size(), ' ') + text
               : text + std::string(width - text.size(), ' ');
}

}  // namespace

// The heading comes first, then host, trace and correlation on one line only if any is set, then
// the root's headers. After that each call follows in nodes order, which lists every parent before
// its children, so indenting by depth draws the tree.
std::string treeText(const Request &r) {
  const CallNode &root = r.root();
  std::string out = "request " + std::to_string(r.number) + "  " + oneLine(r.title()) + "  " +
                    pidText(r) + "  " + requestDuration(r) + "  " + statusText(r.status) + "\n";
  std::string about;
  if (!root.hostName.empty() || !root.hostPort.empty()) {
    about += "  host " + oneLine(root.hostName);
    if (!root.hostPort.empty()) about += ":" + oneLine(root.hostPort);
  }
  if (!root.traceId.empty()) about += "  trace " + oneLine(root.traceId);
  if (!root.corId.empty()) about += "  correlation " + oneLine(root.corId);
  if (!about.empty()) out += about + "\n";
  for (const auto &h : root.headers)
    out += "  header " + oneLine(h.first, 200) + ": " + oneLine(h.second) + "\n";
  std::vector<std::string> lines;
  for (const CallNode &n : r.nodes) {
    // Past kMaxIndentDepth the indentation stops growing and the depth is
    // written out: text that grew with depth would be quadratic in the
    // length of a deeply recursive recording.
    const bool deep = n.depth >= kMaxIndentDepth;
    // Capped at 2 * 32 = 64 spaces; a call at depth 57 gets 64 spaces and "[depth 57] ".
    const std::string indent(2 * static_cast<size_t>(deep ? kMaxIndentDepth : n.depth), ' ');
    out += indent;
    if (deep) out += "[depth " + std::to_string(n.depth) + "] ";
    out += oneLine(n.name) + "  " + durationText(n) + "\n";
    lines.clear();
    callDetails(n, lines);
    // Detail lines sit four spaces deeper than their call.
    for (const std::string &line : lines) out += indent + "    " + line + "\n";
  }
  return out;
}

std::string summaryText(const Recording &rec, size_t top) {
  const RecordingStats &s = rec.stats;
  // A `top` of 0 keeps every entry; otherwise each list is cut to `top`.
  auto limit = [&](size_t n) { return top == 0 ? n : std::min(n, top); };
  std::string out;
  out += "lines      " + std::to_string(s.lines) + " (" + std::to_string(s.calls) + " calls, " +
         std::to_string(s.returns) + " returns, " + std::to_string(s.other) + " other, " +
         std::to_string(s.invalid) + " not JSON, " + std::to_string(s.unusable) +
         " unusable events, " + std::to_string(s.blank) + " blank)\n";
  out += "processes  " + std::to_string(rec.processes.size());
  if (!rec.processes.empty()) {
    out += " (";
    for (size_t i = 0; i < rec.processes.size(); ++i) {
      // At most eight processes are named; the count before the parenthesis still covers all of
      // them.
      if (i == 8) {
        out += ", ...";
        break;
      }
      if (i) out += ", ";
      const ProcessStats &p = rec.processes[i];
      out += "pid " + oneLine(p.pid, 64) + ": " + std::to_string(p.requests) + " requests";
    }
    out += ")";
  }
  out += "\n";

  // This array fixes the order in which the status counts are listed; statuses with no request are
  // left out.
  const RequestStatus order[] = {RequestStatus::Ok,           RequestStatus::UncaughtException,
                                 RequestStatus::Fatal,        RequestStatus::Exit,
                                 RequestStatus::BackendError, RequestStatus::Open};
  out += "requests   " + std::to_string(rec.requests.size());
  std::string counts;
  for (RequestStatus st : order) {
    size_t n = 0;
    for (const Request &r : rec.requests) n += r.status == st;
    if (n == 0) continue;
    if (!counts.empty()) counts += ", ";
    counts += std::to_string(n) + " " + statusText(st);
  }
  if (!counts.empty()) out += " (" + counts + ")";
  out += "\n";
  out += "pairing    " + std::to_string(s.openCalls) + " calls without return, " +
         std::to_string(s.unmatchedReturns) + " returns without their call, " +
         std::to_string(s.repeated) + " lines repeated\n";

  if (!rec.requests.empty()) {
    std::vector<const Request *> slow;
    for (const Request &r : rec.requests) slow.push_back(&r);
    // The stable sort keeps requests of equal duration in their order in rec.requests.
    std::stable_sort(slow.begin(), slow.end(), [](const Request *a, const Request *b) {
      return a->duration() > b->duration();
    });
    // Cut only after sorting, so the slowest ones are the ones kept.
    slow.resize(limit(slow.size()));
    out += "\nslowest requests\n";
    out += "  request       duration  status         pid       request\n";
    for (const Request *r : slow)
      out += "  " + pad(std::to_string(r->number), 7) + "  " + pad(requestDuration(*r), 13) + "  " +
             pad(statusText(r->status), 13, false) + "  " + pad(oneLine(r->pid, 64), 8, false) +
             "  " + oneLine(r->title(), 200) + "\n";
  }

  struct CallRef {
    const Request *r;
    const CallNode *n;
  };
  // Calls from index 1 on, and only closed ones: an open call's duration is only a lower bound.
  std::vector<CallRef> calls;
  for (const Request &r : rec.requests)
    for (size_t i = 1; i < r.nodes.size(); ++i)
      if (r.nodes[i].outcome != Outcome::Open) calls.push_back({&r, &r.nodes[i]});
  // (The request's own top-level call is in the list of requests.)
  if (!calls.empty()) {
    std::stable_sort(calls.begin(), calls.end(), [](const CallRef &a, const CallRef &b) {
      return a.n->duration() > b.n->duration();
    });
    calls.resize(limit(calls.size()));
    out += "\nslowest calls\n";
    out += "     duration  request  call\n";
    for (const CallRef &c : calls)
      out += "  " + pad(callDuration(c.n->duration()), 11) + "  " + pad(std::to_string(c.r->number), 7) +
             "  " + oneLine(c.n->name, 200) + "\n";
  }

  // Errors are listed in request order, then call order, not sorted. The heading counts all of
  // them even when fewer are shown.
  std::vector<CallRef> errors;
  for (const Request &r : rec.requests)
    for (const CallNode &n : r.nodes)
      if (n.isError()) errors.push_back({&r, &n});
  if (!errors.empty()) {
    out += "\nerrors (" + std::to_string(errors.size()) + ")\n";
    const size_t shown = limit(errors.size());
    for (size_t i = 0; i < shown; ++i)
      out += "  request " + std::to_string(errors[i].r->number) + "  " +
             oneLine(errors[i].n->name, 200) + "  " + outcomeText(*errors[i].n) + "\n";
    if (shown < errors.size())
      out += "  ... and " + std::to_string(errors.size() - shown) + " more\n";
  }

  std::vector<FunctionTotals> rows = functionTotals(rec);
  if (!rows.empty()) {
    // Rows arrive sorted by total time, so this keeps the largest.
    rows.resize(limit(rows.size()));
    // Sums in whole milliseconds, as recorded; the means per call below a
    // millisecond in microseconds.
    out += "\nper function (by total time)\n";
    out += "     calls   total ms    self ms       mean  self mean     max ms  errors  function\n";
    for (const FunctionTotals &t : rows) {
      // pad() counts bytes: "µ" is two of them.
      auto meanCell = [&](uint64_t sum) {
        const std::string text = meanDuration(sum, t.calls);
        const bool micro = text.find(kMicro) != std::string::npos;
        // Width 10 for a cell with "µs" and 9 otherwise, so both kinds fill nine columns on
        // screen.
        return pad(text, micro ? 10 : 9);
      };
      out += "  " + pad(std::to_string(t.calls), 8) + "  " + pad(std::to_string(t.total), 9) +
             "  " + pad(std::to_string(t.self), 9) + "  " + meanCell(t.sum) + "  " +
             meanCell(t.self) + "  " + pad(t.max == 0 ? "< 1" : std::to_string(t.max), 9) +
             "  " + pad(std::to_string(t.errors), 6) + "  " + oneLine(t.name, 200) + "\n";
    }
  }
  return out;
}

std::vector<FunctionTotals> functionTotals(const Recording &rec) {
  // A call inside a call of the same function (recursion) adds to the
  // count and to the sum, but not again to the total time.
  std::unordered_map<std::string, FunctionTotals> totals;
  // This counts, per name, how many calls on the current ancestor path have that name. `path`
  // holds the indices of those ancestors.
  std::unordered_map<std::string, int> onPath;
  for (const Request &r : rec.requests) {
    std::vector<int> path;
    // The path is not emptied at the end of a request, so the counts are reset here.
    onPath.clear();
    for (size_t i = 0; i < r.nodes.size(); ++i) {
      const CallNode &n = r.nodes[i];
      // Nodes are in start order, so the parent is on the path; everything above it has ended and
      // is popped. A top-level call has parent -1, which empties the path.
      while (!path.empty() && path.back() != n.parent) {
        --onPath[r.nodes[static_cast<size_t>(path.back())].name];
        path.pop_back();
      }
      FunctionTotals &t = totals[n.name];
      ++t.calls;
      const uint64_t d = n.duration();
      t.sum += d;
      // Take f calling f calling g. The outer f adds to total, and the inner f adds only to calls
      // and sum because onPath["f"] is 1. g adds normally.
      if (onPath[n.name] == 0) t.total += d;
      uint64_t inChildren = 0;
      for (int c : n.children) inChildren += r.nodes[static_cast<size_t>(c)].duration();
      // Self time is the duration minus the children's durations, clamped at 0 so it cannot wrap
      // around.
      t.self += d > inChildren ? d - inChildren : 0;
      t.max = std::max(t.max, d);
      t.errors += n.isError();
      ++onPath[n.name];
      path.push_back(static_cast<int>(i));
    }
  }
  std::vector<FunctionTotals> rows;
  rows.reserve(totals.size());
  for (auto &entry : totals) {
    // Entries made by operator[] have an empty name; the map key fills it in.
    entry.second.name = entry.first;
    rows.push_back(std::move(entry.second));
  }
  // Ties on total are broken by name, so the order does not depend on the hash map's iteration
  // order.
  std::sort(rows.begin(), rows.end(), [](const FunctionTotals &a, const FunctionTotals &b) {
    if (a.total != b.total) return a.total > b.total;
    return a.name < b.name;
  });
  return rows;
}

}  // namespace orvo_collector

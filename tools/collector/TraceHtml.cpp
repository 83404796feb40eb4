// The HTML report: one file that needs nothing else (no network, no
// external styles or scripts). The recording travels as JSON inside it and
// a small script draws the request list and the waterfall of the chosen
// request; every text goes into the page as text, never as markup.
#include <algorithm>

#include "TraceView.h"

namespace orvo_collector {

namespace {

// Rows of the report's function table.
const size_t kReportFunctions = 200;

// The page is assembled as kHead, the title text, kStyle, the JSON data and kScript, in that
// order. kHead stops inside the open title element, so whatever is written next becomes the window
// title until the script replaces it.
const char kHead[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)html";

// Closes the title, holds the stylesheet, and lays out a body whose empty elements the script
// fills by id. It ends by opening the JSON script element, so the data must follow directly and
// kScript must close it. Class names here (status-*, bar-*, the open and error span states) must
// match the words the C++ side writes into the data.
const char kStyle[] = R"html(</title>
<style>
* { box-sizing: border-box; }
body { margin: 0; font: 13px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; color: #1d2433; background: #f5f6f8; }
header { padding: 10px 18px; background: #24324a; color: #fff; }
header h1 { margin: 0; font-size: 17px; font-weight: 600; }
header p { margin: 2px 0 0; color: #c9d3e4; }
main { padding: 10px 18px 24px; }
section { background: #fff; border: 1px solid #dde1e8; border-radius: 6px; margin-bottom: 12px; }
section h2 { margin: 0; padding: 8px 12px; font-size: 14px; border-bottom: 1px solid #e6e9ee; }
.scroll { max-height: 32vh; overflow: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 3px 10px; white-space: nowrap; }
th { position: sticky; top: 0; background: #f0f2f6; font-weight: 600; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.url { max-width: 50vw; overflow: hidden; text-overflow: ellipsis; }
tr.request { cursor: pointer; border-top: 1px solid #f0f1f4; }
tr.request:hover { background: #eef3fb; }
tr.request.selected { background: #dce8fb; }
.status { display: inline-block; padding: 0 6px; border-radius: 3px; font-size: 12px; }
.status-ok { background: #e1f3e6; color: #1f6f3a; }
.status-open { background: #fff0cc; color: #7a5200; }
.status-exit { background: #e8e8ec; color: #444; }
.status-fatal, .status-exception, .status-backend { background: #fbe0df; color: #9c1c17; }
#trace-about { margin: 0; padding: 6px 12px; color: #555; word-break: break-all; }
.legend { padding: 0 12px 6px; color: #555; }
.legend span { display: inline-block; width: 12px; height: 10px; margin: 0 4px 0 12px; border-radius: 2px; vertical-align: middle; }
#waterfall { padding: 0 0 6px; }
.span { display: flex; align-items: center; min-height: 20px; border-top: 1px solid #f3f4f6; cursor: pointer; }
.span:hover, .span.selected { background: #eef3fb; }
.span .label { flex: 0 0 38%; max-width: 38%; padding-right: 8px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
.span .label .name { font-family: ui-monospace, Menlo, Consolas, monospace; font-size: 12px; }
.span .label .dur { color: #667; margin-left: 6px; }
.span .label .depth { color: #667; }
.span .label .note { color: #2f5fb3; margin-left: 6px; }
.span.error .label .note { color: #b3261e; }
.span .lane { position: relative; flex: 1; height: 14px; margin-right: 12px; background: #f7f8fa; }
.span .bar { position: absolute; top: 1px; height: 12px; min-width: 2px; border-radius: 2px; }
.bar-php, .span .bar.bar-php { background: #8a94a6; }
.bar-frontend, .span .bar.bar-frontend { background: #4a6fa5; }
.bar-sql, .span .bar.bar-sql { background: #2e9a6a; }
.bar-http, .span .bar.bar-http { background: #d98a1c; }
.bar-error, .span.error .bar.bar-error, .span.error .bar { background: #d0392b; }
/* A failed SQL or HTTP call keeps its colour, outlined in red. */
.span.error .bar.bar-sql { background: #2e9a6a; box-shadow: 0 0 0 2px #d0392b; }
.span.error .bar.bar-http { background: #d98a1c; box-shadow: 0 0 0 2px #d0392b; }
.span.open .bar { background: repeating-linear-gradient(45deg, #e0a800, #e0a800 4px, #f5d76e 4px, #f5d76e 8px); }
#span-detail { margin: 0 12px 10px; padding: 8px 10px; background: #f7f8fa; border-radius: 4px; white-space: pre-wrap; word-break: break-all; font: 12px/1.45 ui-monospace, Menlo, Consolas, monospace; min-height: 2.2em; }
.empty { padding: 12px; color: #667; }
</style>
</head>
<body>
<header><h1 id="report-title"></h1><p id="overview"></p></header>
<main>
<section id="requests"><h2>Requests</h2><div class="scroll">
<table id="request-table"><thead><tr><th class="num">#</th><th>pid</th><th>request</th><th>status</th><th class="num">duration</th><th class="num">calls</th><th class="num">errors</th></tr></thead><tbody></tbody></table>
</div></section>
<section id="functions"><h2>Functions (by total time; mean per call)</h2><div class="scroll">
<table id="function-table"><thead><tr><th>function</th><th class="num">calls</th><th class="num">total</th><th class="num">self</th><th class="num">mean</th><th class="num">self mean</th><th class="num">max</th><th class="num">errors</th></tr></thead><tbody></tbody></table>
</div></section>
<section id="trace"><h2 id="trace-title"></h2><p id="trace-about"></p>
<div class="legend">calls<span class="bar-php"></span>php<span class="bar-frontend"></span>request<span class="bar-sql"></span>SQL<span class="bar-http"></span>HTTP<span class="bar-error"></span>error</div>
<div id="waterfall"></div>
<pre id="span-detail">Click a call to see its details.</pre>
</section>
</main>
<script type="application/json" id="report-data">)html";

// Reads the data back from the JSON element's text and fills every cell through textContent. The
// chosen request lives in the URL: a click only sets the hash to request-N, and the hashchange
// handler redraws. On load, a hash not of that form gives 0, so data.selected is used. Bars are
// placed as a share of the request's duration, floored at 1 so it never divides by zero. In a 200
// ms request, a call starting at 50 and lasting 20 gets left 25% and width 10%.
const char kScript[] = R"html(</script>
<script>
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("report-data").textContent);
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  var statusClass = {"ok": "ok", "open": "open", "exit": "exit", "fatal error": "fatal",
                     "exception": "exception", "backend error": "backend"};
  // Stamps are whole milliseconds: equal ones say only "under one".
  function msText(v) { return v ? v + " ms" : "< 1 ms"; }
  function durText(r) { return r.open ? r.ms + "+ ms" : msText(r.ms); }
  document.title = data.title;
  document.getElementById("report-title").textContent = data.title;
  document.getElementById("overview").textContent = data.overview;
  var body = document.querySelector("#request-table tbody");
  var rows = {};
  data.requests.forEach(function (r) {
    var tr = el("tr", "request status-row-" + statusClass[r.status]);
    tr.setAttribute("data-request", r.n);
    tr.appendChild(el("td", "num", String(r.n)));
    tr.appendChild(el("td", "", r.pid));
    var url = el("td", "url", r.title);
    url.title = r.title;
    tr.appendChild(url);
    var st = el("td");
    st.appendChild(el("span", "status status-" + statusClass[r.status], r.status));
    tr.appendChild(st);
    tr.appendChild(el("td", "num", durText(r)));
    tr.appendChild(el("td", "num", String(r.spans.length)));
    tr.appendChild(el("td", "num", String(r.errors)));
    tr.addEventListener("click", function () { location.hash = "request-" + r.n; });
    body.appendChild(tr);
    rows[r.n] = tr;
  });
  var functionBody = document.querySelector("#function-table tbody");
  data.functions.forEach(function (f) {
    var tr = el("tr", "function");
    var name = el("td", "url", f.n);
    name.title = f.n;
    tr.appendChild(name);
    tr.appendChild(el("td", "num", String(f.c)));
    tr.appendChild(el("td", "num", f.t + " ms"));
    tr.appendChild(el("td", "num", f.s + " ms"));
    tr.appendChild(el("td", "num", f.m));
    tr.appendChild(el("td", "num", f.sm));
    tr.appendChild(el("td", "num", msText(f.x)));
    tr.appendChild(el("td", "num", String(f.e)));
    functionBody.appendChild(tr);
  });
  if (!data.requests.length) {
    document.getElementById("waterfall").appendChild(el("div", "empty", "The recording holds no requests."));
  }
  var byNumber = {};
  data.requests.forEach(function (r) { byNumber[r.n] = r; });

  function show(n) {
    var r = byNumber[n];
    if (!r) return;
    Object.keys(rows).forEach(function (k) { rows[k].classList.toggle("selected", +k === n); });
    document.getElementById("trace-title").textContent =
        "Request " + r.n + ": " + r.title + " (" + durText(r) + ", " + r.status + ")";
    document.getElementById("trace-about").textContent = r.about;
    var detail = document.getElementById("span-detail");
    detail.textContent = "Click a call to see its details.";
    var box = document.getElementById("waterfall");
    box.textContent = "";
    box.setAttribute("data-request", r.n);
    var total = Math.max(r.ms, 1);
    r.spans.forEach(function (s) {
      var classes = "span kind-" + s.k + (s.o ? " " + s.o : "");
      var row = el("div", classes);
      row.setAttribute("data-seq", s.q);
      var label = el("div", "label");
      // Indentation stops growing at 32 levels, as in the text view;
      // deeper calls show their depth instead.
      label.style.paddingLeft = (8 + Math.min(s.d, 32) * 14) + "px";
      if (s.d >= 32) label.appendChild(el("span", "depth", "[depth " + s.d + "] "));
      label.appendChild(el("span", "name", s.n));
      label.appendChild(el("span", "dur", s.o === "open" ? s.t + "+ ms" : msText(s.t)));
      if (s.note) label.appendChild(el("span", "note", s.note));
      row.appendChild(label);
      var lane = el("div", "lane");
      var bar = el("div", "bar bar-" + s.k);
      // A call that takes no measurable time still shows, inside its lane.
      bar.style.left = "min(" + (100 * s.s / total) + "%, calc(100% - 2px))";
      bar.style.width = (100 * s.t / total) + "%";
      lane.appendChild(bar);
      row.appendChild(lane);
      row.title = s.n + (s.x ? "\n" + s.x : "");
      row.addEventListener("click", function () {
        box.querySelectorAll(".span.selected").forEach(function (x) { x.classList.remove("selected"); });
        row.classList.add("selected");
        detail.textContent = s.n + "\nstart +" + s.s + " ms, " +
            (s.o === "open" ? "open, at least " + s.t + " ms" : msText(s.t)) + (s.x ? "\n" + s.x : "");
      });
      box.appendChild(row);
    });
    if (rows[n]) rows[n].scrollIntoView({block: "nearest"});
  }
  function fromHash() {
    var m = /^#request-(\d+)$/.exec(location.hash);
    return m ? +m[1] : 0;
  }
  window.addEventListener("hashchange", function () { show(fromHash()); });
  show(fromHash() || data.selected);
})();
</script>
</body>
</html>
)html";

// A short note shown next to a call's name: its SQL, its HTTP request, or
// how it failed.
std::string noteOf(const CallNode &n) {
  // Keeps one line of callDetails: the last for a call that ended in Error, the first otherwise.
  // With no details the note is empty, but the caller checks the same lines first and then writes
  // no note at all.
  std::vector<std::string> lines;
  callDetails(n, lines);
  if (lines.empty()) return "";
  // A failed query says why rather than what.
  std::string note = n.outcome == Outcome::Error ? lines.back() : lines.front();
  // A longer note keeps 157 characters and gains three dots, so a 200-character query becomes
  // exactly 160.
  if (note.size() > 160) note = note.substr(0, 157) + "...";
  return note;
}

// Lines are joined by newlines, with none at the end, and no lines give an empty string. The
// result is the span's x field, which the script shows in the row tooltip and the detail box.
std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The span's state word, written as its o field; the script adds it as an extra CSS class on the
// row. Open is tested first, so an unfinished call is drawn as open even if it also looks failed.
// An HTTP call answered with a 4xx or higher code counts as an error although it returned. A
// normal return gives an empty word.
std::string spanState(const CallNode &n) {
  if (n.outcome == Outcome::Open) return "open";
  if (n.outcome == Outcome::Exception || n.outcome == Outcome::Fatal ||
      n.outcome == Outcome::Error || n.httpFailed())
    return "error";
  if (n.outcome == Outcome::Exit) return "exit";
  return "";
}

}  // namespace

// The script hard-codes 32 for both the indentation cap and the depth marker. This fails the build
// if the text view's limit changes without the script.
static_assert(kMaxIndentDepth == 32, "the report's script indents up to 32 levels");

// With no positive selection the slowest request is chosen. The strict comparison keeps the
// earliest among equals, so durations 30, 80, 80 select the second request. An empty recording
// keeps the value as given.
std::string htmlReport(const Recording &rec, const std::string &title, int selected) {
  if (selected <= 0 && !rec.requests.empty()) {
    const Request *slowest = &rec.requests.front();
    for (const Request &r : rec.requests)
      if (r.duration() > slowest->duration()) slowest = &r;
    selected = slowest->number;
  }
  // Events count the call and return lines taken into the recording. The error total sums each
  // request's own count, and open calls are mentioned only when there are some.
  std::string overview = std::to_string(rec.requests.size()) + " requests, " +
                         std::to_string(rec.processes.size()) + " processes, " +
                         std::to_string(rec.stats.calls + rec.stats.returns) + " events";
  size_t errors = 0;
  for (const Request &r : rec.requests) errors += static_cast<size_t>(r.errors);
  overview += ", " + std::to_string(errors) + " errors";
  if (rec.stats.openCalls) overview += ", " + std::to_string(rec.stats.openCalls) + " calls open";

  // The JSON is written by hand. Its short keys are the names the script reads, so renaming one
  // here needs the same change in kScript.
  std::string data = "{\"title\":";
  appendJsonString(data, title, true);
  data += ",\"overview\":";
  appendJsonString(data, overview, true);
  // Written even when it names no request, since the script's show returns early for a number it
  // does not know.
  data += ",\"selected\":" + std::to_string(selected) + ",\"requests\":[";
  std::vector<std::string> lines;
  for (size_t i = 0; i < rec.requests.size(); ++i) {
    const Request &r = rec.requests[i];
    const CallNode &root = r.root();
    if (i) data += ',';
    data += "\n{\"n\":" + std::to_string(r.number) + ",\"pid\":";
    appendJsonString(data, r.pid, true);
    data += ",\"title\":";
    appendJsonString(data, r.title(), true);
    data += ",\"status\":";
    appendJsonString(data, statusText(r.status), true);
    data += ",\"ms\":" + std::to_string(r.duration()) + ",\"open\":" + (r.open ? "true" : "false") +
            ",\"errors\":" + std::to_string(r.errors) + ",\"about\":";
    // The line under the waterfall title: the pid, then only those of the root's host, port, trace
    // and correlation values that are present.
    std::string about = "pid " + r.pid;
    if (!root.hostName.empty()) about += ", host " + root.hostName;
    if (!root.hostPort.empty()) about += ":" + root.hostPort;
    if (!root.traceId.empty()) about += ", trace " + root.traceId;
    if (!root.corId.empty()) about += ", correlation " + root.corId;
    appendJsonString(data, about, true);
    data += ",\"spans\":[";
    for (size_t k = 0; k < r.nodes.size(); ++k) {
      const CallNode &n = r.nodes[k];
      if (k) data += ',';
      // Per span: q sequence, d depth, s start relative to the request's start, t duration, k kind
      // name, o state. Kind and state come from fixed word lists, so they go between quotes
      // without escaping. In a request starting at 1000, a call stamped 1040 that lasts 15 gives s
      // 40 and t 15.
      data += "{\"q\":" + std::to_string(n.seq) + ",\"d\":" + std::to_string(n.depth) +
              ",\"s\":" + std::to_string(n.start - r.start()) +
              ",\"t\":" + std::to_string(n.duration()) + ",\"k\":\"" + callKindName(n.kind) +
              "\",\"o\":\"" + spanState(n) + "\",\"n\":";
      appendJsonString(data, n.name, true);
      // The vector is reused across spans. note and x are written only when the call has details,
      // and the script tests both before using them.
      lines.clear();
      callDetails(n, lines);
      if (!lines.empty()) {
        data += ",\"note\":";
        appendJsonString(data, noteOf(n), true);
        data += ",\"x\":";
        appendJsonString(data, joined(lines), true);
      }
      data += '}';
    }
    data += "]}";
  }
  data += "\n],\"functions\":[";
  // The functions that took the most time; the text view lists them all.
  std::vector<FunctionTotals> functions = functionTotals(rec);
  // Only the first kReportFunctions entries, in the order functionTotals returns them, reach the
  // page.
  if (functions.size() > kReportFunctions) functions.resize(kReportFunctions);
  for (size_t i = 0; i < functions.size(); ++i) {
    const FunctionTotals &f = functions[i];
    if (i) data += ',';
    data += "\n{\"n\":";
    appendJsonString(data, f.name, true);
    // Keys: c calls, t total, s self, m and sm the mean and self mean as ready-made text, x the
    // longest call, e errors. The script appends ms to t and s, shows m and sm unchanged, and
    // passes x through msText, so a zero max reads as under one ms.
    data += ",\"c\":" + std::to_string(f.calls) + ",\"t\":" + std::to_string(f.total) +
            ",\"s\":" + std::to_string(f.self) + ",\"m\":";
    appendJsonString(data, meanDuration(f.sum, f.calls), true);
    data += ",\"sm\":";
    appendJsonString(data, meanDuration(f.self, f.calls), true);
    data += ",\"x\":" + std::to_string(f.max) + ",\"e\":" + std::to_string(f.errors) + "}";
  }
  data += "\n]}";

  // The title element gets the fixed text Trace report. The given title reaches the page only
  // through the JSON, from which the script sets document.title.
  return std::string(kHead) + "Trace report" + kStyle + data + kScript;
}

}  // namespace orvo_collector

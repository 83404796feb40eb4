// Fuzz target for the trace view: any bytes as a recording. Reading it,
// building the call trees and writing every output must not crash, and the
// Chrome trace and the OTLP file must stay strict JSON (UTF-8 included)
// with every begin event closed by its end event.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TraceView.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &text) {
  fprintf(stderr, "recording view: %s\n%.2000s\n", what, text.c_str());
  abort();
}

void checkJson(const char *what, const std::string &text, rapidjson::Document &doc) {
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) fail(what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const orvo_collector::Recording rec = orvo_collector::readRecordingText(text);

  size_t calls = 0;
  for (const orvo_collector::Request &r : rec.requests) {
    if (r.nodes.empty()) fail("request without calls", text);
    calls += r.nodes.size();
    for (const orvo_collector::CallNode &n : r.nodes) {
      if (n.end < n.start) fail("call ends before it starts", text);
      if (n.parent >= 0) {
        const orvo_collector::CallNode &up = r.nodes[static_cast<size_t>(n.parent)];
        if (n.start < up.start || n.end > up.end) fail("call outside its parent", text);
      }
    }
    (void)orvo_collector::treeText(r);
  }
  (void)orvo_collector::summaryText(rec, 0);
  (void)orvo_collector::htmlReport(rec, "fuzz", 1);

  rapidjson::Document chrome;
  checkJson("Chrome trace is not strict JSON", orvo_collector::chromeTrace(rec), chrome);
  size_t begins = 0, ends = 0;
  for (const auto &e : chrome["traceEvents"].GetArray()) {
    const std::string ph = e["ph"].GetString();
    begins += ph == "B";
    ends += ph == "E";
  }
  if (begins != calls || ends != calls) fail("begin and end events do not match the calls", text);

  rapidjson::Document otlp;
  checkJson("OTLP file is not strict JSON", orvo_collector::otlpJson(rec), otlp);
  return 0;
}

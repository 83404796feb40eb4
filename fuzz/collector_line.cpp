// Fuzz target for the collector's line classifier: any bytes as one line.
// It must not crash, must give the same answer twice (its scratch memory is
// reused), must report nothing for a line it finds invalid, and must agree
// on validity with a full RapidJSON parse of the same bytes; its matcher for
// the probe's common lines must answer as its parser does.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LineInfo.h"

namespace {

using orvo_collector::LineClassifier;
using orvo_collector::LineInfo;
using orvo_collector::LineOp;

[[noreturn]] void fail(const char *what, const uint8_t *data, size_t size) {
  fprintf(stderr, "collector line: %s (%zu bytes)\n", what, size);
  fwrite(data, 1, size, stderr);
  fputc('\n', stderr);
  abort();
}

bool same(const LineInfo &a, const LineInfo &b) {
  return a.valid == b.valid && a.op == b.op && a.hasPid == b.hasPid && a.pid == b.pid &&
         a.hasInstid == b.hasInstid && a.instid == b.instid && a.hasException == b.hasException &&
         a.hasParams == b.hasParams && a.frontend == b.frontend && a.sql == b.sql &&
         a.http == b.http;
}

LineClassifier classifier;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  LineInfo first, second;
  classifier.classify(text, size, first);
  classifier.classify(text, size, second);
  if (!same(first, second)) fail("two answers", data, size);
  LineInfo parsed;
  classifier.classifyByParser(text, size, parsed);
  if (!same(first, parsed)) fail("matcher and parser differ", data, size);
  if (!first.valid && (first.op != LineOp::None || first.hasPid || first.hasInstid ||
                       first.hasException || first.hasParams))
    fail("invalid line with members", data, size);

  // The oracle: a full parse, iterative so that deep nesting cannot
  // exhaust the stack. A NUL byte ends the classifier's input, so lines
  // with one are compared only when the oracle stops before it. Lines
  // short enough cannot nest beyond the classifier's limit.
  if (size > 2 * orvo_collector::kMaxNesting || memchr(data, 0, size) != nullptr) return 0;
  // Parsed from a NUL-terminated copy: the (pointer, length) form reads
  // through a stream that skips any of the three bytes of a UTF-8 byte
  // order mark one by one, which would make "\xbb\"x\"" valid.
  const std::string copy(text, size);
  rapidjson::Document d;
  // Numbers are parsed as numbers here, so that a string member is one in
  // the line (the classifier reads them as text, which is no different for
  // validity: either way a number too big for a double is refused).
  d.Parse<rapidjson::kParseIterativeFlag>(copy.c_str());
  const bool oracle = !d.HasParseError();
  const bool tooBig = d.GetParseError() == rapidjson::kParseErrorNumberTooBig;
  if (oracle && !first.valid) fail("valid JSON refused", data, size);
  if (first.valid && !oracle && !tooBig) fail("invalid JSON accepted", data, size);
  if (oracle && d.IsObject()) {
    auto op = d.FindMember("op");
    if (op != d.MemberEnd() && op->value.IsString() && first.op == LineOp::None &&
        d.MemberCount() == 1)
      fail("op not read", data, size);
  }
  return 0;
}

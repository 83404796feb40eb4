// Fuzz target for the event encoder: arbitrary bytes in every text of every
// kind of event. Every line must be one line of strict JSON (UTF-8 checked),
// carry the keys its record calls for, and give back each text exactly
// where the text was valid UTF-8. The light form of an event (a queue slot
// pointing to an interned name) must encode byte for byte as the full
// record of the same event without details.
#include <fuzzer/FuzzedDataProvider.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueItem.h"
#include "pipeline/EventEncoding.h"
#include "pipeline/NameTable.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &line) {
  fprintf(stderr, "event encoder: %s\nline: %s\n", what, line.c_str());
  abort();
}

// UTF-8 by its definition, decoded the long way: shortest form, no
// surrogate, nothing above U+10FFFF. (RapidJSON's own check reads past the
// end of a string cut off inside a sequence, so it cannot serve here.)
bool validUtf8(const std::string &s) {
  static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = u[i];
    size_t len;
    unsigned long cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((u[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (u[i + k] & 0x3f);
    }
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

struct Checker {
  const std::string &line;

  const rapidjson::Value &member(const rapidjson::Value &object, const char *key) const {
    auto m = object.FindMember(key);
    if (m == object.MemberEnd()) fail(key, line);
    return m->value;
  }
  // A text value: a string, equal to what was stored when that was valid
  // UTF-8 (only ill-formed bytes may change).
  void text(const rapidjson::Value &object, const char *key, const std::string &stored) const {
    const rapidjson::Value &v = member(object, key);
    if (!v.IsString()) fail(key, line);
    if (validUtf8(stored) && std::string(v.GetString(), v.GetStringLength()) != stored)
      fail(key, line);
  }
  void absent(const rapidjson::Value &object, const char *key) const {
    if (object.HasMember(key)) fail(key, line);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int op = in.ConsumeIntegralInRange<int>(0, 3);
  const int kind = in.ConsumeIntegralInRange<int>(0, 4);
  const uint64_t ts = in.ConsumeIntegral<uint64_t>();
  const uint64_t seq = in.ConsumeIntegral<uint64_t>();
  const int excLine = in.ConsumeIntegral<int>();
  const uint64_t statementId = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>();
  const int headerCount = in.ConsumeIntegralInRange<int>(0, 3);
  const uint32_t present = in.ConsumeIntegral<uint32_t>();

  // Texts end at their first NUL, as the C strings the probe hands over do.
  std::string texts[22];
  const char *ptr[22];
  for (int i = 0; i < 22; ++i) {
    texts[i] = std::string(in.ConsumeRandomLengthString(64).c_str());
    ptr[i] = (present >> i) & 1 ? texts[i].c_str() : nullptr;
  }
  const char *fn = texts[0].c_str();  // never null
  _OrvoPhpParams p{};
  HttpHeaderPair headers[3];
  p.kind = kind;
  p.url = ptr[8];
  if (kind == ORVO_PARAMS_SQL_BACKEND)
    p.statementId = statementId;
  else
    p.host = ptr[9];
  p.port = ptr[10];
  p.httpMethod = ptr[11];
  p.txnTraceId = ptr[12];
  p.txnCorId = ptr[13];
  for (int i = 0; i < headerCount; ++i) headers[i] = {ptr[14 + 2 * i], ptr[15 + 2 * i]};
  p.headers = headers;
  p.headerCount = headerCount;

  DataQueueItem item(static_cast<OrvoPhpAgentDataOp>(op), fn, ts, seq, ptr[1], ptr[2], ptr[3],
                     ptr[4], excLine, &p, ptr[20], ptr[5], ptr[6]);
  std::string line;
  appendFunctionCall(line, &item, "4242");

  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
    fail("not one line", line);
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size() - 1);
  if (d.HasParseError() || !d.IsObject()) fail("not strict JSON", line);
  const Checker c{line};

  {
    DataQueueItem plain(static_cast<OrvoPhpAgentDataOp>(op), fn, ts, seq, nullptr, nullptr,
                        nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    std::string plainLine, lightLine;
    appendFunctionCall(plainLine, &plain, "4242");
    const QueuedEvent light =
        QueuedEvent::named(seq, ts, fn, op, static_cast<uint32_t>(texts[0].size()), false);
    appendQueuedEvent(lightLine, light, "4242");
    if (plainLine != lightLine) fail("light event differs from its record", lightLine);
    // Interned, its name goes in by the JSON form kept beside it.
    if (const char *name = orvoPhpAgentInternName(fn, texts[0].size())) {
      std::string internedLine;
      appendQueuedEvent(internedLine,
                        QueuedEvent::named(seq, ts, name, op, static_cast<uint32_t>(texts[0].size()), true),
                        "4242");
      if (plainLine != internedLine) fail("interned event differs from its record", internedLine);
    }
  }

  c.text(d, "op", item.getOpStr());
  if (!c.member(d, "ts").IsUint64() || c.member(d, "ts").GetUint64() != ts) fail("ts", line);
  c.text(d, "fn", texts[0]);
  c.text(d, "pid", "4242");
  const rapidjson::Value &s = c.member(d, item.getSeqTag());
  if (!s.IsUint64() || s.GetUint64() != seq) fail("seq", line);

  const std::string cls(item.getExceptionClass()), msg(item.getExceptionMsg());
  if (cls.empty() && msg.empty()) {
    c.absent(d, "exc");
  } else {
    const rapidjson::Value &e = c.member(d, "exc");
    if (!cls.empty()) c.text(e, "class", cls); else c.absent(e, "class");
    if (!msg.empty()) c.text(e, "msg", msg); else c.absent(e, "msg");
    const std::string efn(item.getExceptionFn()), file(item.getExceptionFile());
    if (!efn.empty()) c.text(e, "fn", efn); else c.absent(e, "fn");
    if (!file.empty()) {
      c.text(e, "file", file);
      c.text(e, "line", std::to_string(item.getExceptionLine()));
    } else {
      c.absent(e, "file");
    }
  }

  auto orEmpty = [](const char *t) { return std::string(t ? t : ""); };
  if (item.isFrontend() && item.getUrl()) {
    const rapidjson::Value &q = c.member(d, "prms");
    c.text(q, "url", item.getUrl());
    c.text(q, "frontend", "true");
    c.text(q, "hostName", orEmpty(item.getHost()));
    c.text(q, "httpMethod", orEmpty(item.getHttpMethod()));
    if (item.getPort()) c.text(q, "hostPort", item.getPort()); else c.absent(q, "hostPort");
    const bool ids = item.getTxnTraceId() && *item.getTxnTraceId() && item.getTxnCorId() &&
                     *item.getTxnCorId();
    if (ids) {
      c.text(q, "traceId", item.getTxnTraceId());
      c.text(q, "corId", item.getTxnCorId());
    } else {
      c.absent(q, "traceId");
    }
    if (item.getHeaderBufferSize() > 0) {
      const rapidjson::Value &h = c.member(q, "hdrs");
      if (!h.IsObject() || h.MemberCount() != static_cast<unsigned>(item.getHeaderBufferSize()))
        fail("hdrs", line);
      int i = 0;
      for (auto m = h.MemberBegin(); m != h.MemberEnd(); ++m, ++i) {
        const std::string name = orEmpty(item.getHttpHeaderName(i));
        const std::string value = orEmpty(item.getHttpHeaderValue(i));
        if (validUtf8(name) && std::string(m->name.GetString(), m->name.GetStringLength()) != name)
          fail("header name", line);
        if (!m->value.IsString() ||
            (validUtf8(value) &&
             std::string(m->value.GetString(), m->value.GetStringLength()) != value))
          fail("header value", line);
      }
    }
  } else if (item.isBackend()) {
    const rapidjson::Value &q = c.member(d, "prms");
    if (item.getJDBCUrl()) c.text(q, "url", item.getJDBCUrl()); else c.absent(q, "url");
    if (item.getSqlQuery()) c.text(q, "query", item.getSqlQuery()); else c.absent(q, "query");
    if (item.getStatementId()) c.text(q, "stmtid", std::to_string(item.getStatementId()));
    else c.absent(q, "stmtid");
  } else if (item.isHttpBackend()) {
    const rapidjson::Value &q = c.member(d, "prms");
    if (item.getHttpBackendUrl()) {
      c.text(q, "url", item.getHttpBackendUrl());
      if (item.getHttpBackendMethod()) c.text(q, "method", item.getHttpBackendMethod());
    }
    if (const char *code = item.getHttpBackendRespCode()) {
      const rapidjson::Value &v = c.member(q, "resCode");
      // A bare code is a small integer that reads back as the same digits.
      if (v.IsNumber()) {
        if (!v.IsUint() || std::to_string(v.GetUint()) != code) fail("bare resCode", line);
      } else {
        c.text(q, "resCode", code);
      }
      c.text(q, "resMsg", orEmpty(item.getHttpBackendRespMsg()));
    } else {
      c.absent(q, "resCode");
    }
  } else if (!item.isFrontend()) {
    c.absent(d, "prms");
  }
  return 0;
}

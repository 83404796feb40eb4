// The recording in the trace formats other tools read: Chrome's trace
// event format (Perfetto, chrome://tracing, speedscope) and OTLP JSON.
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "TraceView.h"

namespace orvo_collector {

namespace {

const char kHex[] = "0123456789abcdef";

void appendEscape(std::string &out, unsigned c) {
  out += "\\u";
  out += kHex[(c >> 12) & 15];
  out += kHex[(c >> 8) & 15];
  out += kHex[(c >> 4) & 15];
  out += kHex[c & 15];
}

// Length of the well-formed UTF-8 sequence at s[0..n), or 0.
size_t utf8Length(const unsigned char *s, size_t n) {
  // Accepts only shortest-form UTF-8 for scalar values. The lead bytes 0xc0, 0xc1 and anything
  // above 0xf4 are refused. The narrowed second-byte range rejects overlong forms (after 0xe0 and
  // 0xf0), surrogates (after 0xed) and values past U+10FFFF (after 0xf4). Callers pass n >= 1.
  const unsigned char c = s[0];
  size_t need;
  unsigned char low = 0x80, high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // `n < need` is tested before s[1] is read, so a sequence cut off by the end of the text reads
  // nothing past it and yields 0.
  if (n < need || s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < need; ++i)
    if ((s[i] & 0xc0) != 0x80) return 0;
  return need;
}

// 64-bit FNV-1a: each byte is xored into the hash, which is then multiplied by the prime. Passing
// an earlier result as `h` continues that hash.
uint64_t fnv1a(const std::string &text, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Scrambles all 64 bits, so inputs that differ slightly, such as consecutive seq numbers, give
// unrelated ids.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Always 16 digits, zero-padded, filled from the last digit as `v` shifts right one nibble at a
// time. For example, 255 gives 00000000000000ff.
std::string hex64(uint64_t v) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kHex[v & 15];
  return out;
}

// Digits only, with no sign. The digit limit keeps the later stol/stoll in range: 9 digits fit a
// 32-bit long and 18 digits fit a 64-bit long long.
bool isDecimal(const std::string &s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Track numbers: a process id as the number it is; anything else (a
// hand-made recording) gets a number no real process id took.
std::unordered_map<std::string, long> trackNumbers(const Recording &rec) {
  std::unordered_map<std::string, long> numbers;
  std::set<long> used;
  for (const ProcessStats &p : rec.processes) {
    if (isDecimal(p.pid, 9)) {
      const long n = std::stol(p.pid);
      numbers[p.pid] = n;
      used.insert(n);
    }
  }
  // 2^30 = 1073741824 is above every 9-digit number, so these numbers never meet a decimal pid's
  // track. `used` still stops two invented numbers from repeating. For example, pids "12", "abc",
  // "x" get 12, 1073741824 and 1073741825.
  long next = 1L << 30;
  for (const ProcessStats &p : rec.processes) {
    if (numbers.count(p.pid)) continue;
    while (used.count(next)) ++next;
    numbers[p.pid] = next;
    used.insert(next++);
  }
  return numbers;
}

// The requests of each process, processes in the order they first appear.
std::vector<std::vector<const Request *>> requestsByProcess(const Recording &rec) {
  // A pid listed twice in rec.processes keeps only its last index, which leaves an earlier empty
  // group that callers skip. Requests whose pid has no ProcessStats entry are dropped.
  std::unordered_map<std::string, size_t> index;
  std::vector<std::vector<const Request *>> out;
  for (const ProcessStats &p : rec.processes) {
    index[p.pid] = out.size();
    out.emplace_back();
  }
  for (const Request &r : rec.requests) {
    auto it = index.find(r.pid);
    if (it == index.end()) continue;
    out[it->second].push_back(&r);
  }
  return out;
}

const char *outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Open:
      return "open";
    case Outcome::Returned:
      return "returned";
    case Outcome::Exception:
      return "exception";
    case Outcome::Fatal:
      return "fatal error";
    case Outcome::Error:
      return "error";
    case Outcome::Exit:
      return "exit";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

void key(std::string &out, const char *name) {
  out += '"';
  out += name;
  out += "\":";
}

// Writes the comma first, so it may only follow a member already written.
void stringMember(std::string &out, const char *name, const std::string &value) {
  out += ',';
  key(out, name);
  appendJsonString(out, value);
}

// ---------------------------------------------------------------------------
// Chrome trace event format

void chromeArgs(std::string &out, const Request &r, const CallNode &n) {
  // "request" and "seq" always open args, which lets every later member start with the comma that
  // stringMember writes.
  out += ",\"args\":{\"request\":" + std::to_string(r.number) + ",\"seq\":" + std::to_string(n.seq);
  if (n.kind == CallKind::Frontend) {
    stringMember(out, "url", n.url);
    stringMember(out, "method", n.method);
    if (!n.hostName.empty()) stringMember(out, "host", n.hostName);
    if (!n.traceId.empty()) stringMember(out, "traceId", n.traceId);
    if (!n.corId.empty()) stringMember(out, "corId", n.corId);
  } else if (n.kind == CallKind::Sql) {
    if (!n.sql.empty()) stringMember(out, "sql", n.sql);
    if (!n.url.empty()) stringMember(out, "db", n.url);
    if (!n.statementId.empty()) stringMember(out, "statement", n.statementId);
  } else if (n.kind == CallKind::Http) {
    if (!n.method.empty()) stringMember(out, "method", n.method);
    if (!n.url.empty()) stringMember(out, "url", n.url);
    if (!n.resCode.empty()) stringMember(out, "status", n.resCode);
    if (!n.resMsg.empty()) stringMember(out, "statusText", n.resMsg);
  }
  out += '}';
}

void chromeEnd(std::string &out, const CallNode &n, long track) {
  // Chrome trace timestamps are microseconds; times here are taken as milliseconds and scaled by
  // 1000, as nanos() also assumes.
  out += ",\n{\"ph\":\"E\",\"ts\":" + std::to_string(n.end * 1000) +
         ",\"pid\":" + std::to_string(track) + ",\"tid\":" + std::to_string(track);
  // A normal return carries no args. Any other outcome records its name, plus outcomeText as
  // "detail" when that is not empty.
  if (n.outcome != Outcome::Returned) {
    out += ",\"args\":{\"outcome\":\"";
    out += outcomeName(n.outcome);
    out += '"';
    const std::string text = outcomeText(n);
    if (!text.empty()) stringMember(out, "detail", text);
    out += '}';
  }
  out += '}';
}

// ---------------------------------------------------------------------------
// OTLP JSON

void attribute(std::string &out, bool &first, const char *name, const std::string &value) {
  // An empty value is left out entirely. `first` tracks whether the array needs a separating
  // comma.
  if (value.empty()) return;
  if (!first) out += ',';
  first = false;
  out += "{\"key\":\"";
  out += name;
  out += "\",\"value\":{\"stringValue\":";
  appendJsonString(out, value);
  out += "}}";
}

void intAttribute(std::string &out, bool &first, const char *name, const std::string &value) {
  // A value that is not 1–18 digits is left out. The stoll round-trip drops leading zeros ("007"
  // becomes "7"), and OTLP JSON carries 64-bit integers as strings.
  if (!isDecimal(value, 18)) return;
  if (!first) out += ',';
  first = false;
  out += "{\"key\":\"";
  out += name;
  out += "\",\"value\":{\"intValue\":\"" + std::to_string(std::stoll(value)) + "\"}}";
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The request's trace id: the probe's own when it is 32 hexadecimal digits
// (as the correlation makes them), otherwise one derived from what there
// is, never all zeros.
std::string traceIdOf(const Request &r) {
  // A given id is used when it is 32 hex digits and not all zeros, with uppercase lowered.
  // Otherwise the id is hashed from the given text or, when there is none, from pid, instance and
  // root seq (pid "42", instance 3, seq 1 gives "request 42/3/1").
  const std::string &given = r.root().traceId;
  if (given.size() == 32 &&
      given.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
      given.find_first_not_of('0') != std::string::npos)
    return lower(given);
  const std::string basis = given.empty() ? "request " + r.pid + "/" + std::to_string(r.instance) +
                                                "/" + std::to_string(r.root().seq)
                                          : given;
  const uint64_t h = fnv1a(basis);
  // The `| 1` sets the low bit of the second half, so the 32-digit id is never all zeros, which
  // OTLP treats as invalid.
  return hex64(mix(h)) + hex64(mix(h ^ 0x5bd1e995u) | 1);
}

std::string spanIdOf(const Request &r, const CallNode &n) {
  // The id depends only on pid, instance (in the top 16 bits) and seq. So the parentSpanId
  // computed from the parent node equals the spanId that node got when it was written. The `| 1`
  // keeps it nonzero.
  const uint64_t base = fnv1a(r.pid) ^ (static_cast<uint64_t>(r.instance) << 48);
  return hex64(mix(base ^ mix(n.seq)) | 1);
}

// Milliseconds to nanoseconds by appending six zeros: 1500 gives "1500000000". Working on text
// avoids overflowing the multiplication.
std::string nanos(uint64_t ms) { return std::to_string(ms) + "000000"; }

void otlpSpan(std::string &out, const Request &r, const CallNode &n, const std::string &traceId) {
  out += "{\"traceId\":\"" + traceId + "\",\"spanId\":\"" + spanIdOf(r, n) + "\"";
  if (n.parent >= 0)
    out += ",\"parentSpanId\":\"" + spanIdOf(r, r.nodes[static_cast<size_t>(n.parent)]) + "\"";
  stringMember(out, "name", n.name);
  // Span kinds: 1 internal, 2 server, 3 client.
  const int kind = n.kind == CallKind::Frontend ? 2 : n.kind == CallKind::Plain ? 1 : 3;
  out += ",\"kind\":" + std::to_string(kind);
  out += ",\"startTimeUnixNano\":\"" + nanos(n.start) + "\",\"endTimeUnixNano\":\"" + nanos(n.end) +
         "\",\"attributes\":[";
  bool first = true;
  attribute(out, first, "code.function", n.name);
  intAttribute(out, first, "orvo.request", std::to_string(r.number));
  intAttribute(out, first, "orvo.seq", std::to_string(n.seq));
  if (n.kind == CallKind::Frontend) {
    // The URL is split at its first '?'. With none, url.path is the whole URL and url.query is
    // omitted.
    const size_t q = n.url.find('?');
    attribute(out, first, "http.request.method", n.method);
    attribute(out, first, "url.path", n.url.substr(0, q));
    if (q != std::string::npos) attribute(out, first, "url.query", n.url.substr(q + 1));
    attribute(out, first, "server.address", n.hostName);
    intAttribute(out, first, "server.port", n.hostPort);
    attribute(out, first, "orvo.trace_id", n.traceId);
    attribute(out, first, "orvo.correlation_id", n.corId);
    // Header names are lowercased and each value is written as a one-element string array. An
    // empty header value is still written, unlike attribute().
    for (const auto &h : n.headers) {
      const std::string name = "http.request.header." + lower(h.first);
      if (!first) out += ',';
      first = false;
      out += "{\"key\":";
      appendJsonString(out, name);
      out += ",\"value\":{\"arrayValue\":{\"values\":[{\"stringValue\":";
      appendJsonString(out, h.second);
      out += "}]}}}";
    }
  } else if (n.kind == CallKind::Sql) {
    const size_t scheme = n.url.find("://");
    if (scheme != std::string::npos && scheme > 0)
      attribute(out, first, "db.system", n.url.substr(0, scheme));
    attribute(out, first, "db.connection_string", n.url);
    attribute(out, first, "db.statement", n.sql);
    attribute(out, first, "orvo.statement_id", n.statementId);
  } else if (n.kind == CallKind::Http) {
    attribute(out, first, "http.request.method", n.method);
    attribute(out, first, "url.full", n.url);
    intAttribute(out, first, "http.response.status_code", n.resCode);
    attribute(out, first, "orvo.http.status_text", n.resMsg);
  }
  if (n.outcome == Outcome::Open) attribute(out, first, "orvo.open", "no return event");
  if (n.outcome == Outcome::Exit) attribute(out, first, "orvo.exit", "closed at request end");
  out += ']';

  // Failed calls get an "exception" event at their end time. The type is the exception class, or a
  // fixed text for fatal errors and errors.
  const bool failed =
      n.outcome == Outcome::Exception || n.outcome == Outcome::Fatal || n.outcome == Outcome::Error;
  if (failed) {
    const ExceptionDetails &x = n.exc;
    out += ",\"events\":[{\"timeUnixNano\":\"" + nanos(n.end) + "\",\"name\":\"exception\"" +
           ",\"attributes\":[";
    bool f = true;
    attribute(out, f, "exception.type",
              n.outcome == Outcome::Exception ? x.cls
              : n.outcome == Outcome::Fatal   ? std::string("fatal error")
                                              : std::string("error"));
    attribute(out, f, "exception.message", x.msg);
    attribute(out, f, "code.filepath", x.file);
    intAttribute(out, f, "code.lineno", x.line);
    attribute(out, f, "code.function", x.fn);
    out += "]}]";
  }
  // Status codes: 0 unset, 2 error.
  if (failed || n.httpFailed()) {
    out += ",\"status\":{\"code\":2";
    stringMember(out, "message", failed ? outcomeText(n) : "HTTP " + n.resCode);
    out += '}';
  } else {
    out += ",\"status\":{}";
  }
  out += '}';
}

}  // namespace

void appendJsonString(std::string &out, const std::string &text, bool forHtml) {
  out += '"';
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || (forHtml && (c == '<' || c == '>' || c == '&'))) {
        appendEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t length = utf8Length(s + i, n - i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  out += '"';
}

std::string chromeTrace(const Recording &rec) {
  // Each process gets two metadata events naming its track, followed by the B/E events of its
  // requests. The track number serves as both pid and tid.
  const auto tracks = trackNumbers(rec);
  std::string out = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[";
  bool first = true;
  for (const auto &requests : requestsByProcess(rec)) {
    if (requests.empty()) continue;
    // Cannot throw: every group's pid comes from rec.processes, and trackNumbers gave each of
    // those a number.
    const long track = tracks.at(requests.front()->pid);
    const std::string ids =
        ",\"pid\":" + std::to_string(track) + ",\"tid\":" + std::to_string(track);
    out += first ? "\n" : ",\n";
    first = false;
    out += "{\"ph\":\"M\",\"name\":\"process_name\"" + ids + ",\"args\":{\"name\":";
    appendJsonString(out, "php pid " + requests.front()->pid);
    out += "}},\n{\"ph\":\"M\",\"name\":\"thread_name\"" + ids +
           ",\"args\":{\"name\":\"interpreter\"}}";
    for (const Request *r : requests) {
      // Calls are stored in the order they started: a stack of the calls
      // still running says which end events come before the next start.
      std::vector<int> running;
      for (size_t i = 0; i < r->nodes.size(); ++i) {
        const CallNode &n = r->nodes[i];
        // Closes calls until the top of the stack is this call's parent, ending finished siblings
        // and their descendants. For example, with A (root), B and C (both children of A),
        // reaching C emits B's end, and the final loop later ends C, then A.
        while (!running.empty() && running.back() != n.parent) {
          chromeEnd(out, r->nodes[static_cast<size_t>(running.back())], track);
          running.pop_back();
        }
        out += ",\n{\"ph\":\"B\",\"ts\":" + std::to_string(n.start * 1000) + ids;
        stringMember(out, "name", n.name);
        stringMember(out, "cat", callKindName(n.kind));
        chromeArgs(out, *r, n);
        out += '}';
        running.push_back(static_cast<int>(i));
      }
      // Innermost first, so every E matches the latest open B on the track.
      while (!running.empty()) {
        chromeEnd(out, r->nodes[static_cast<size_t>(running.back())], track);
        running.pop_back();
      }
    }
  }
  out += "\n]}\n";
  return out;
}

std::string otlpJson(const Recording &rec) {
  // One resource per process that has requests. service.name falls back to "php". process.pid
  // appears only for a decimal pid of at most 18 digits, while orvo.pid keeps the text as sent.
  std::string out = "{\"resourceSpans\":[";
  bool firstResource = true;
  for (const auto &requests : requestsByProcess(rec)) {
    if (requests.empty()) continue;
    if (!firstResource) out += ',';
    firstResource = false;
    out += "\n{\"resource\":{\"attributes\":[";
    bool first = true;
    attribute(out, first, "service.name", rec.appName.empty() ? "php" : rec.appName);
    intAttribute(out, first, "process.pid", requests.front()->pid);
    attribute(out, first, "orvo.pid", requests.front()->pid);
    out += "]},\"scopeSpans\":[{\"scope\":{\"name\":\"orvo-collector\"},\"spans\":[";
    bool firstSpan = true;
    for (const Request *r : requests) {
      // One trace id per request, shared by all of its spans.
      const std::string traceId = traceIdOf(*r);
      for (const CallNode &n : r->nodes) {
        out += firstSpan ? "\n" : ",\n";
        firstSpan = false;
        otlpSpan(out, *r, n, traceId);
      }
    }
    out += "\n]}]}";
  }
  out += "\n]}\n";
  return out;
}

}  // namespace orvo_collector

#include "pipeline/EventEncoding.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueItem.h"
#include "pipeline/NameTable.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/MapIn.h"

namespace {

// Every checked write (a text) leaves at least this much room behind it, so
// the literals and numbers that follow it up to the next text are written
// without a check. The longest such run in a line is under 100 bytes.
const size_t kHeadroom = 256;
// How far ahead of the write position the output string is grown inside
// its reserved capacity: std::string zero-fills what it grows by, and doing
// that in small steps keeps the filled bytes in cache for the writes that
// overwrite them. The step starts small and follows what was written, so
// that a batch of a few lines (the write thread keeping up) fills little
// more than it writes.
const size_t kFirstGrowStep = 4 * 1024;
const size_t kGrowStep = 64 * 1024;

// Bytes that must be escaped: control bytes, the double quote, the
// backslash.
struct EscapeTable {
  bool needed[256];
  constexpr EscapeTable() : needed() {
    for (int c = 0; c < 256; ++c) needed[c] = c < 0x20 || c == '"' || c == '\\';
  }
};
constexpr EscapeTable kEscape;

const char kHexDigits[] = "0123456789abcdef";

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

inline unsigned decimalDigits(uint64_t v) {
  unsigned n = 1;
  for (;;) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
    v /= 10000;
    n += 4;
  }
}

// Writes `v` in decimal at `out` (at most 20 bytes); returns the end.
inline char *writeDecimal(char *out, uint64_t v) {
  const unsigned n = decimalDigits(v);
  char *p = out + n;
  while (v >= 100) {
    const unsigned i = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    p -= 2;
    memcpy(p, kDigitPairs + i, 2);
  }
  if (v >= 10) {
    memcpy(p - 2, kDigitPairs + v * 2, 2);
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
  return out + n;
}

// The well-formed UTF-8 sequence that starts at `s` (with `n` bytes left):
// its length, or 0 when it is ill-formed, and then in `*subpart` how many
// bytes make its maximal ill-formed part (at least 1), which is replaced by
// one U+FFFD, the usual practice of UTF-8 decoders. Overlong forms,
// surrogates and values above U+10FFFF are ill-formed.
inline size_t utf8Sequence(const unsigned char *s, size_t n, size_t *subpart) {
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
    *subpart = 1;
    return 0;
  }
  if (n < 2 || s[1] < low || s[1] > high) {
    *subpart = 1;
    return 0;
  }
  for (size_t i = 2; i < need; ++i) {
    if (i >= n || (s[i] & 0xc0) != 0x80) {
      *subpart = i;
      return 0;
    }
  }
  return need;
}

inline char *writeEscape(char *o, unsigned char c) {
  memcpy(o, "\\u00", 4);
  o[4] = kHexDigits[c >> 4];
  o[5] = kHexDigits[c & 15];
  return o + 6;
}

// Appends to a std::string through a raw pointer: the string is kept a
// little longer than what was written, and cut to the written length by
// finish() (or when the writer goes away).
class LineWriter {
 public:
  explicit LineWriter(std::string &out) : out_(out) {
    base_ = out_.data();
    cur_ = base_ + out_.size();
    end_ = cur_;
  }
  ~LineWriter() { finish(); }
  LineWriter(const LineWriter &) = delete;
  LineWriter &operator=(const LineWriter &) = delete;

  size_t size() const { return static_cast<size_t>(cur_ - base_); }
  void finish() {
    out_.resize(size());
    end_ = cur_;
  }

  void ensure(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
  }

  // Unchecked: only within the headroom of the last checked write.
  template <size_t N>
  void lit(const char (&s)[N]) {
    memcpy(cur_, s, N - 1);
    cur_ += N - 1;
  }
  void byte(char c) { *cur_++ = c; }
  void number(uint64_t v) { cur_ = writeDecimal(cur_, v); }
  // A time in milliseconds: the events of a batch mostly share their
  // millisecond with the one before, whose digits are kept.
  void timestamp(uint64_t v) {
    if (v != lastTime_ || lastTimeLength_ == 0) {
      lastTime_ = v;
      lastTimeLength_ = static_cast<size_t>(writeDecimal(lastTimeText_, v) - lastTimeText_);
    }
    memcpy(cur_, lastTimeText_, lastTimeLength_);
    cur_ += lastTimeLength_;
  }
  void signedNumber(int v) {
    int64_t wide = v;
    if (wide < 0) {
      *cur_++ = '-';
      wide = -wide;
    }
    number(static_cast<uint64_t>(wide));
  }

  // Checked: bytes copied unchanged (for texts known to need no escape).
  void raw(const char *s, size_t n) {
    ensure(n + kHeadroom);
    memcpy(cur_, s, n);
    cur_ += n;
  }

  // Checked: a text value, escaped, with every ill-formed UTF-8 sequence
  // replaced by U+FFFD (well-formed UTF-8 is copied as it is).
  void text(const char *s, size_t n) {
    // At most six bytes out per byte in: an escape takes six, a
    // replacement character three for at least one byte.
    ensure(6 * n + kHeadroom);
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    char *o = cur_;
    size_t i = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time: copy the block, and if it holds a byte to
    // escape or a byte of 128 and above, keep only what precedes it and
    // handle that byte (or the sequence it starts) alone. The room ensured
    // above covers the speculative store.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
          _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
      const unsigned mask =
          static_cast<unsigned>(_mm_movemask_epi8(special)) |
          static_cast<unsigned>(_mm_movemask_epi8(v));
      if (mask == 0) {
        i += 16;
        o += 16;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      o += k;
      i += k;
      o = special1(u, n, i, o);
    }
#endif
    while (i < n) {
      const unsigned char c = u[i];
      if (c < 0x80 && !kEscape.needed[c]) {
        *o++ = static_cast<char>(c);
        ++i;
      } else {
        o = special1(u, n, i, o);
      }
    }
    cur_ = o;
  }
  void text(std::string_view v) { text(v.data(), v.size()); }

  // The byte at `u[i]` that needs more than a copy: an escape, a
  // well-formed multi-byte sequence (copied), or an ill-formed part
  // (U+FFFD). Advances `i` past what it consumed; returns the new output end.
  static char *special1(const unsigned char *u, size_t n, size_t &i, char *o) {
    const unsigned char c = u[i];
    if (c < 0x80) {
      ++i;
      return writeEscape(o, c);
    }
    size_t subpart = 1;
    const size_t length = utf8Sequence(u + i, n - i, &subpart);
    if (length != 0) {
      memcpy(o, u + i, length);
      i += length;
      return o + length;
    }
    i += subpart;
    memcpy(o, "\xef\xbf\xbd", 3);
    return o + 3;
  }
  // A missing text is written as an empty one.
  void text(const char *s) { text(s ? s : "", s ? strlen(s) : 0); }

 private:
  void grow(size_t n) {
    const size_t used = size();
    const size_t need = used + n;
    const size_t capacity = out_.capacity();
    size_t target;
    const size_t step = std::min(kGrowStep, std::max(kFirstGrowStep, used));
    if (need <= capacity) {
      target = std::min(capacity, std::max(need, used + step));
      mapInOnce(out_.data(), used, target);
    } else {
      target = std::max(need, 2 * capacity);
    }
    out_.resize(target);
    base_ = out_.data();
    cur_ = base_ + used;
    end_ = base_ + target;
  }

  // The write thread's batch text is reused, its reserved capacity
  // written further as batches grow: the pages of each new stretch are
  // mapped in at once rather than faulted in one by one by the zero-fill
  // of the resize. Remembered per thread, for the last text grown.
  static void mapInOnce(char *data, size_t from, size_t to) {
    thread_local const char *text = nullptr;
    thread_local size_t mapped = 0;
    if (data != text) {
      text = data;
      mapped = from;
    }
    if (to <= mapped) return;
    orvoPhpAgentMapIn(data + mapped, to - mapped);
    mapped = to;
  }

  std::string &out_;
  char *base_;
  char *cur_;
  char *end_;
  uint64_t lastTime_ = 0;
  size_t lastTimeLength_ = 0;
  char lastTimeText_[24];
};

// Most digits of a response code written as a bare number: an HTTP status
// has three, and up to nine fit a 32-bit integer in every reader.
const size_t kMaxBareResponseCodeDigits = 9;

// A plain decimal integer of a few digits, without sign or leading zero:
// what every JSON reader takes as an exact small integer. Anything else
// (a fraction, an exponent, a number too big for a double) is quoted.
bool isPlainStatusCode(const char *s) {
  if (*s == '0') return s[1] == '\0';
  size_t digits = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9' || ++digits > kMaxBareResponseCodeDigits)
      return false;
  }
  return digits != 0;
}

void writeException(LineWriter &w, const DataQueueItem &item) {
  const std::string_view cls = item.getExceptionClass();
  const std::string_view msg = item.getExceptionMsg();
  if (cls.empty() && msg.empty()) return;
  w.lit(",\"exc\":{");
  if (!cls.empty()) {
    w.lit("\"class\":\"");
    w.text(cls);
    w.byte('"');
    if (!msg.empty()) w.byte(',');
  }
  if (!msg.empty()) {
    w.lit("\"msg\":\"");
    w.text(msg);
    w.byte('"');
  }
  const std::string_view fn = item.getExceptionFn();
  if (!fn.empty()) {
    w.lit(",\"fn\":\"");
    w.text(fn);
    w.byte('"');
  }
  const std::string_view file = item.getExceptionFile();
  if (!file.empty()) {
    w.lit(",\"file\":\"");
    w.text(file);
    w.lit("\",\"line\":\"");
    w.signedNumber(item.getExceptionLine());
    w.byte('"');
  }
  w.byte('}');
}

void writeFrontend(LineWriter &w, const DataQueueItem &item,
                   const _OrvoPhpParams &p) {
  if (!p.url) return;
  w.lit(",\"prms\":{\"url\":\"");
  w.text(p.url);
  w.lit("\",\"frontend\":\"true\",\"hostName\":\"");
  w.text(p.host);
  w.byte('"');
  if (p.port) {
    w.lit(",\"hostPort\":\"");
    w.text(p.port);
    w.byte('"');
  }
  w.lit(",\"httpMethod\":\"");
  w.text(p.httpMethod);
  w.byte('"');
  // The ids travel together; an empty one counts as missing.
  if (p.txnTraceId && *p.txnTraceId && p.txnCorId && *p.txnCorId) {
    w.lit(",\"traceId\":\"");
    w.text(p.txnTraceId);
    w.lit("\",\"corId\":\"");
    w.text(p.txnCorId);
    w.byte('"');
    const char *appId = item.getCFAppID();
    const char *index = item.getCFInstIdx();
    const char *name = item.getCFAppName();
    if (appId && index && name) {
      w.lit(",\"ATTR_CloudFoundry_Container_Index\":\"");
      w.text(appId);
      w.byte(':');
      w.text(name);
      w.byte(':');
      w.text(index);
      w.byte('"');
    }
  }
  if (p.headerCount != 0) {
    w.lit(",\"hdrs\":{");
    for (int i = 0; i < p.headerCount; ++i) {
      if (i) w.byte(',');
      w.byte('"');
      w.text(p.headers[i].name);
      w.lit("\":\"");
      w.text(p.headers[i].value);
      w.byte('"');
    }
    w.byte('}');
  }
  w.byte('}');
}

void writeSqlBackend(LineWriter &w, const _OrvoPhpParams &p) {
  w.lit(",\"prms\":{");
  bool written = false;
  if (p.url) {
    w.lit("\"url\":\"");
    w.text(p.url);
    w.byte('"');
    written = true;
  }
  if (p.port) {
    if (written) w.byte(',');
    w.lit("\"query\":\"");
    w.text(p.port);
    w.byte('"');
    written = true;
  }
  if (p.statementId != 0) {
    if (written) w.byte(',');
    w.lit("\"stmtid\":\"");
    w.number(p.statementId);
    w.byte('"');
  }
  w.byte('}');
}

void writeHttpBackend(LineWriter &w, const _OrvoPhpParams &p) {
  w.lit(",\"prms\":{");
  if (p.url) {
    w.lit("\"url\":\"");
    w.text(p.url);
    w.byte('"');
    if (p.host) {
      w.lit(",\"method\":\"");
      w.text(p.host);
      w.byte('"');
    }
  }
  if (p.port) {
    if (p.url) w.byte(',');
    w.lit("\"resCode\":");
    // Unquoted only when it is a status code that any reader takes as a
    // number.
    if (isPlainStatusCode(p.port)) {
      w.raw(p.port, strlen(p.port));
    } else {
      w.byte('"');
      w.text(p.port);
      w.byte('"');
    }
    w.lit(",\"resMsg\":\"");
    w.text(p.httpMethod);
    w.byte('"');
  }
  w.byte('}');
}

// The members every line starts with. `pid` is already escaped (a decimal
// needs nothing); `fnIsJson`: `fn` is already in its JSON form.
void writeHead(LineWriter &w, int op, uint64_t timestamp, std::string_view fn, bool fnIsJson,
               const char *pid, size_t pidLength, uint64_t seq) {
  w.ensure(kHeadroom);
  switch (op) {
    case DATA_OP_CALL:
      w.lit("{\"op\":\"fnC\",\"ts\":");
      break;
    case DATA_OP_RETURN:
      w.lit("{\"op\":\"fnR\",\"ts\":");
      break;
    default:
      w.lit("{\"op\":\"err\",\"ts\":");
      break;
  }
  w.timestamp(timestamp);
  w.lit(",\"fn\":\"");
  if (fnIsJson)
    w.raw(fn.data(), fn.size());
  else
    w.text(fn);
  w.lit("\",\"pid\":\"");
  w.raw(pid, pidLength);
  switch (op) {
    case DATA_OP_CALL:
      w.lit("\",\"seq\":");
      break;
    case DATA_OP_RETURN:
      w.lit("\",\"cseq\":");
      break;
    default:
      w.lit("\",\"err\":");
      break;
  }
  w.number(seq);
}

void writeLine(LineWriter &w, const DataQueueItem &item, const char *pid, size_t pidLength) {
  writeHead(w, item.getOp(), item.getTimestamp(), item.getFuncNameStr(), false, pid, pidLength,
            item.getSeq());
  writeException(w, item);
  if (const _OrvoPhpParams *p = item.getParams()) {
    switch (p->kind) {
      case ORVO_PARAMS_FRONTEND:
        writeFrontend(w, item, *p);
        break;
      case ORVO_PARAMS_SQL_BACKEND:
        writeSqlBackend(w, *p);
        break;
      case ORVO_PARAMS_HTTP_BACKEND:
        writeHttpBackend(w, *p);
        break;
      default:
        break;
    }
  }
  w.lit("}\n");
}

// A queued event's line: a light event's straight from its slot.
void writeLine(LineWriter &w, const QueuedEvent &e, const char *pid, size_t pidLength) {
  if (const DataQueueItem *item = e.record()) {
    writeLine(w, *item, pid, pidLength);
    return;
  }
  if (e.interned) {
    size_t length = 0;
    const char *json = orvoPhpAgentInternedJson(static_cast<const char *>(e.payload),
                                                e.nameLength, &length);
    writeHead(w, e.op, e.timestamp, std::string_view(json, length), true, pid, pidLength, e.seq);
  } else {
    writeHead(w, e.op, e.timestamp, e.name(), false, pid, pidLength, e.seq);
  }
  w.lit("}\n");
}

}  // namespace

std::string convertToSafeJSONstring(std::string text) {
  std::string out;
  {
    LineWriter w(out);
    w.text(text.data(), text.size());
  }
  return out;
}

void appendFunctionCall(std::string &out, DataQueueItem *item,
                        const char *pidText) {
  if (!item) return;
  const std::string pid = convertToSafeJSONstring(pidText ? pidText : "");
  LineWriter w(out);
  writeLine(w, *item, pid.data(), pid.size());
}

unsigned batchFunctionCalls(DataQueue *q, std::string &out, bool (*keepGoing)(void *),
                            void *context) {
  if (!q) return 0;
  unsigned count = 0;
  QueuedEvent current;
  bool inHand = false;
  size_t lineStart = out.size();
  try {
    out.reserve(out.size() + kFunctionCallJSONBatchSize * kLongestJSONStringLen);
    char pid[24];
    const size_t pidLength = static_cast<size_t>(
        writeDecimal(pid, static_cast<size_t>(getpid())) - pid);
    LineWriter w(out);
    while (count < kFunctionCallJSONBatchSize) {
      if (keepGoing && count % 256 == 0 && !keepGoing(context)) break;
      if (!q->dequeue(current)) break;
      inHand = true;
      lineStart = w.size();
      writeLine(w, current, pid, pidLength);
      delete current.record();
      inHand = false;
      ++count;
    }
  } catch (const std::exception &e) {
    // The writer has already cut `out` to what was written; drop the line
    // that was cut short so that the batch ends on a whole line.
    out.resize(lineStart);
    if (inHand) {
      q->countTakenAndDropped(1);
      delete current.record();
    }
    char failed[96];
    snprintf(failed, sizeof(failed),
             "could not build a batch: %u events kept, one lost", count);
    reportCaughtException(dataQueueThreadName, failed, e);
  }
  return count;
}

void appendQueuedEvent(std::string &out, const QueuedEvent &event, const char *pidText) {
  const std::string pid = convertToSafeJSONstring(pidText ? pidText : "");
  LineWriter w(out);
  writeLine(w, event, pid.data(), pid.size());
}

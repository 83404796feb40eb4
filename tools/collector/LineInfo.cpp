#include "LineInfo.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace orvo_collector {

namespace {

using rapidjson::SizeType;

template <size_t N>
bool same(const char *s, SizeType n, const char (&lit)[N]) {
  return n == N - 1 && std::memcmp(s, lit, N - 1) == 0;
}

LineOp opOf(const char *s, SizeType n) {
  if (same(s, n, "fnC")) return LineOp::FnC;
  if (same(s, n, "fnR")) return LineOp::FnR;
  if (same(s, n, "err")) return LineOp::Err;
  if (same(s, n, "dataConn")) return LineOp::DataConn;
  if (same(s, n, "commandConn")) return LineOp::CommandConn;
  return LineOp::Other;
}

// SAX handler that looks only at the top-level keys and at the keys of a
// top-level "prms" object; everything else is validated and skipped, with no
// document built.
class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
 public:
  Handler(LineInfo &info, const NumberSpans &replaced, const char *base,
          const char *original)
      : info_(info), replaced_(replaced), base_(base), original_(original) {}

  bool Default() { return true; }
  bool String(const char *s, SizeType n, bool) {
    if (depth_ == 1) topValue(s, n, true);
    return true;
  }
  bool RawNumber(const char *s, SizeType n, bool) {
    if (depth_ != 1) return true;
    // A number that was stood in for (see below) is reported as sent.
    if (!replaced_.empty()) {
      const size_t at = static_cast<size_t>(s - base_);
      auto it = std::lower_bound(
          replaced_.begin(), replaced_.end(), at,
          [](const NumberSpan &span, size_t offset) { return span.offset < offset; });
      if (it != replaced_.end() && it->offset == at) {
        topValue(original_ + it->offset, static_cast<SizeType>(it->length), false);
        return true;
      }
    }
    topValue(s, n, false);
    return true;
  }
  bool Key(const char *s, SizeType n, bool) {
    if (depth_ == 1) {
      key_ = Top::Other;
      if (same(s, n, "op")) {
        key_ = Top::Op;
      } else if (same(s, n, "pid")) {
        key_ = Top::Pid;
      } else if (same(s, n, "instid")) {
        key_ = Top::Instid;
      } else if (same(s, n, "exc")) {
        info_.hasException = true;
      } else if (same(s, n, "prms")) {
        key_ = Top::Params;
        info_.hasParams = true;
      }
    } else if (depth_ == 2 && inParams_) {
      if (same(s, n, "frontend")) {
        info_.frontend = true;
      } else if (same(s, n, "query") || same(s, n, "stmtid")) {
        info_.sql = true;
      } else if (same(s, n, "method") || same(s, n, "resCode") ||
                 same(s, n, "resMsg")) {
        info_.http = true;
      }
    }
    return true;
  }
  bool StartObject() {
    if (++depth_ > kMaxNesting) return false;
    if (depth_ == 2 && key_ == Top::Params) inParams_ = true;
    return true;
  }
  bool EndObject(SizeType) {
    if (depth_ == 2) inParams_ = false;
    --depth_;
    return true;
  }
  bool StartArray() { return ++depth_ <= kMaxNesting; }
  bool EndArray(SizeType) {
    --depth_;
    return true;
  }

 private:
  enum class Top { Other, Op, Pid, Instid, Params };

  void topValue(const char *s, SizeType n, bool isString) {
    switch (key_) {
      case Top::Op:
        if (isString) info_.op = opOf(s, n);
        break;
      case Top::Pid:
        info_.hasPid = true;
        info_.pid.assign(s, n);
        break;
      case Top::Instid:
        info_.hasInstid = true;
        info_.instid.assign(s, n);
        break;
      default:
        break;
    }
  }

  LineInfo &info_;
  const NumberSpans &replaced_;
  const char *base_;
  const char *original_;
  unsigned depth_ = 0;
  Top key_ = Top::Other;
  bool inParams_ = false;
};

// The JSON number grammar -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?,
// at the start of `s`: its length, or 0 when `s` does not start with one.
size_t numberLength(const char *s, size_t n) {
  size_t i = 0;
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return 0;
  }
  if (i < n && s[i] == '.') {
    if (!digit(++i)) return 0;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i;
}

// Stands in "0" (padded with blanks) for every number outside strings in
// `text`, recording where each was. The parser converts every number to a
// double even when asked for the text, and refuses those a double cannot
// hold (1e309, a 310-digit integer); they are JSON all the same.
void standInForNumbers(char *text, size_t n, NumberSpans &replaced) {
  bool inString = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t length = numberLength(text + i, n - i);
      if (length == 0) continue;
      replaced.push_back({i, length});
      text[i] = '0';
      std::memset(text + i + 1, ' ', length - 1);
      i += length - 1;
    }
  }
}

void reset(LineInfo &info) {
  info.valid = false;
  info.op = LineOp::None;
  info.hasPid = false;
  info.pid.clear();
  info.hasInstid = false;
  info.instid.clear();
  info.hasException = false;
  info.hasParams = false;
  info.frontend = false;
  info.sql = false;
  info.http = false;
}

// The probe's light call and return lines, exactly as it writes them:
//   {"op":"fnC","ts":N,"fn":"S","pid":"S","seq":N}
//   {"op":"fnR","ts":N,"fn":"S","pid":"S","cseq":N}
// with N a JSON integer and S a JSON string. Anything else, even valid JSON
// of another spelling, is left to the parser.
class LightLine {
 public:
  LightLine(const char *s, size_t n) : p_(s), end_(s + n) {}

  bool match(LineInfo &info) {
    if (!lit("{\"op\":\"fn") || p_ == end_) return false;
    const char kind = *p_++;
    if (kind != 'C' && kind != 'R') return false;
    if (!lit("\",\"ts\":") || !integer() || !lit(",\"fn\":\"") || !string() ||
        !lit(",\"pid\":\""))
      return false;
    const char *pid = p_;
    // A process id with an escape in it goes to the parser, which unescapes.
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    const char *pidEnd = p_++;
    if (!(kind == 'C' ? lit(",\"seq\":") : lit(",\"cseq\":")) || !integer() || !lit("}") ||
        p_ != end_)
      return false;
    info.valid = true;
    info.op = kind == 'C' ? LineOp::FnC : LineOp::FnR;
    info.hasPid = true;
    info.pid.assign(pid, static_cast<size_t>(pidEnd - pid));
    return true;
  }

 private:
  template <size_t N>
  bool lit(const char (&text)[N]) {
    if (static_cast<size_t>(end_ - p_) < N - 1 || std::memcmp(p_, text, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }
  // 0 or a digit string without a leading zero: what the parser takes.
  // Longer than 19 digits goes to the parser (it may be too big for it).
  bool integer() {
    const char *start = p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const size_t digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || digits > 19) return false;
    // A fraction or exponent is JSON too, but not this shape.
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E' && (*p_ < '0' || *p_ > '9'));
  }
  // The rest of a string after its opening quote, through its closing one:
  // no control byte, only the escapes JSON has. Bytes of 128 and above are
  // taken as they are (as the parser here takes them).
  bool string() {
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++p_)
          if (p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
      } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
        return false;
      }
    }
    return false;
  }

  const char *p_;
  const char *end_;
};

}  // namespace

void LineClassifier::classify(const char *data, size_t size, LineInfo &info) {
  reset(info);
  if (LightLine(data, size).match(info)) return;
  reset(info);
  classifyByParser(data, size, info);
}

void LineClassifier::classifyByParser(const char *data, size_t size, LineInfo &info) {
  reset(info);
  // Parsing a private copy in place is markedly faster than parsing the
  // line where it lies, which copies every string and number aside.
  replaced_.clear();
  scratch_.assign(data, data + size);
  scratch_.push_back('\0');
  rapidjson::InsituStringStream in(scratch_.data());
  rapidjson::ParseResult result;
  {
    Handler handler(info, replaced_, scratch_.data(), data);
    result = reader_.Parse<rapidjson::kParseInsituFlag |
                           rapidjson::kParseNumbersAsStringsFlag>(in, handler);
  }
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
    // Rare: parse once more with small numbers standing in for all of them.
    reset(info);
    scratch_.assign(data, data + size);
    scratch_.push_back('\0');
    standInForNumbers(scratch_.data(), size, replaced_);
    in = rapidjson::InsituStringStream(scratch_.data());
    Handler handler(info, replaced_, scratch_.data(), data);
    result = reader_.Parse<rapidjson::kParseInsituFlag |
                           rapidjson::kParseNumbersAsStringsFlag>(in, handler);
  }
  // The parser takes a NUL byte for the end of its input, so a line such as
  // {"a":1}<NUL>garbage would pass; only a parse that used every byte counts.
  info.valid = !result.IsError() && in.Tell() == size;
  if (!info.valid) {
    reset(info);
  }
}

}  // namespace orvo_collector

// The decoration's texts taken from the request, on arbitrary text: the
// Referer's origin, the page segment and the page cookie's name, and the
// header lines that keep the snippet out (a length or an encoding set by
// the application).
//
// An origin is "http" or "https", "://", a host of name bytes or a
// bracketed IPv6 literal, perhaps ":port" in range and not the scheme's own:
// nothing that could carry a line break, a path or a query, and taking the
// origin of an origin gives it again. The page segment is a suffix of the
// URI's path, and the cookie name stays within its bound.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "browser/DecorationRules.h"

namespace {

bool isOriginHostByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

void checkOrigin(const std::string &origin) {
  size_t at;
  if (origin.compare(0, 7, "http://") == 0)
    at = 7;
  else if (origin.compare(0, 8, "https://") == 0)
    at = 8;
  else
    __builtin_trap();
  if (at >= origin.size()) __builtin_trap();
  if (origin[at] == '[') {
    const size_t close = origin.find(']', at);
    if (close == std::string::npos) __builtin_trap();
    at = close + 1;
  } else {
    const size_t hostStart = at;
    while (at < origin.size() && isOriginHostByte(static_cast<unsigned char>(origin[at]))) ++at;
    if (at == hostStart || at - hostStart > 253) __builtin_trap();
  }
  if (at < origin.size()) {
    if (origin[at] != ':' || at + 1 >= origin.size()) __builtin_trap();
    const std::string digits = origin.substr(at + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0'))
      __builtin_trap();
    const unsigned long port = strtoul(digits.c_str(), nullptr, 10);
    if (port > 65535) __builtin_trap();
    const bool https = origin[4] == 's';
    if ((!https && port == 80) || (https && port == 443)) __builtin_trap();
  }
  const size_t hostStart = origin[4] == 's' ? 8 : 7;
  if (origin.find_first_of("\r\n/?#@ ", hostStart) != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string raw(reinterpret_cast<const char *>(data), size);

  std::string origin;
  if (browser::originOfUrl(raw.data(), raw.size(), &origin)) {
    checkOrigin(origin);
    std::string again;
    if (!browser::originOfUrl(origin.data(), origin.size(), &again) || again != origin)
      __builtin_trap();
  } else if (!origin.empty()) {
    __builtin_trap();  // a refused text leaves the origin untouched
  }

  const std::string text = raw.substr(0, raw.find('\0'));  // what a C text holds
  const std::string path = text.substr(0, text.find_first_of("?#"));
  char *segment = orvoPhpAgentPageSegmentOfUrl(text.c_str());
  if (segment != nullptr) {
    const size_t n = strlen(segment);
    if (n == 0 || n > path.size() || path.compare(path.size() - n, n, segment) != 0)
      __builtin_trap();
    if (strpbrk(segment, "?#") != nullptr) __builtin_trap();
    free(segment);
  }
  const std::string name = browser::pageCookieName(text.c_str());
  if (name.size() > browser::kMaxPageCookieName) __builtin_trap();
  if (!name.empty() && name.compare(0, strlen(browser::kPageCookiePrefix),
                                    browser::kPageCookiePrefix) != 0)
    __builtin_trap();

  // A Content-Length line is "content-length", blanks, ':' and whatever.
  if (browser::isContentLengthHeader(raw.data(), raw.size())) {
    if (raw.size() < 15 || strncasecmp(raw.c_str(), "content-length", 14) != 0) __builtin_trap();
    const size_t colon = raw.find_first_not_of(" \t", 14);
    if (colon == std::string::npos || raw[colon] != ':') __builtin_trap();
  }
  // A Content-Encoding line names an encoding, and not identity.
  if (browser::isContentEncodingHeader(raw.data(), raw.size())) {
    if (raw.size() < 18 || strncasecmp(raw.c_str(), "content-encoding", 16) != 0) __builtin_trap();
    const size_t colon = raw.find_first_not_of(" \t", 16);
    if (colon == std::string::npos || raw[colon] != ':') __builtin_trap();
    const size_t first = raw.find_first_not_of(" \t", colon + 1);
    if (first == std::string::npos) __builtin_trap();
    const size_t last = raw.find_last_not_of(" \t");
    if (last - first + 1 == 8 && strncasecmp(raw.c_str() + first, "identity", 8) == 0)
      __builtin_trap();
  }
  return 0;
}

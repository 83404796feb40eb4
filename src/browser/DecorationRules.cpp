/*
 * Holds the engine-free rules of response decoration: whether a response is decorated, which
 * header lines keep the snippet out, and the texts of the cookies and headers. Header checks take
 * raw lines with their lengths rather than NUL-terminated texts, and match names without regard to
 * case through strncasecmp. originOfUrl parses a Referer-style URL by hand into a normalised
 * origin and refuses anything that is not well formed. The C entry points at the end wrap the
 * encoder and the page segment, returning malloc'd texts.
 */
#include "browser/DecorationRules.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <exception>

#include "tracing/FrontendText.h"

namespace browser {

const char kServerTimeCookie[] = "x-apm-brtm-servertime";
const char kPageCookiePrefix[] = "x-apm-brtm-response-bt-page-";
const char kResponseBtIdCookie[] = "x-apm-brtm-response-bt-id";
const char kResponseHeaderName[] = "x-apm-ba-response-bt";
const char kDecorationLabel[] = "BA Correlation";

namespace {

const char kHtmlContentType[] = "content-type: text/html";
const size_t kHtmlContentTypeLength = sizeof(kHtmlContentType) - 1;  // 23

const char kContentLength[] = "content-length";
const size_t kContentLengthLength = sizeof(kContentLength) - 1;

const char kContentEncoding[] = "content-encoding";
const size_t kContentEncodingLength = sizeof(kContentEncoding) - 1;
const char kIdentity[] = "identity";
const size_t kIdentityLength = sizeof(kIdentity) - 1;

// The longest host name the name system allows, and the longest text of an
// IPv6 address (with an IPv4 tail).
const size_t kMaxHostLength = 253;
const size_t kMaxIpv6Length = 45;

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Lowers only ASCII letters; every other byte, including one past ASCII, passes unchanged.
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// ':' is left out, so the host loop in originOfUrl stops where a port begins.
bool isHostNameByte(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'; }
bool isIpv6LiteralByte(unsigned char c) { return isHexDigit(c) || c == ':' || c == '.'; }

bool standsForItself(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == ':';
}

}  // namespace

// Traced: with neither errorResponseDecoration nor btHeaderSeen set, the answer is true at once.
// With errorResponseDecoration on, all-transaction decoration off and no backend error or unwound
// stack, it is false.
bool shouldDecorate(const DecorationFlags &flags) {
  if (!flags.errorResponseDecoration && !flags.btHeaderSeen) return true;
  if (flags.endpointDecorationAllTx) return true;
  return flags.backendError || flags.stackUnwound;
}

std::string urlEncode(const char *text, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserves the worst case, in which every byte becomes three.
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (standsForItself(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isHtmlContentType(const char *header, size_t length) {
  // Only the prefix is compared, so "Content-Type: text/html; charset=utf-8" matches, while
  // "content-type:text/html", which has no blank, does not.
  return header != nullptr && length > 22 && length >= kHtmlContentTypeLength &&
         strncasecmp(header, kHtmlContentType, kHtmlContentTypeLength) == 0;
}

void SnippetHeaderCheck::see(const char *line, size_t length) {
  // Only the first line that matches HTML is kept. The check keeps the caller's pointer, so the
  // header storage must outlive it.
  if (contentType_ == nullptr && isHtmlContentType(line, length)) {
    contentType_ = line;
    contentTypeLength_ = length;
  }
  // Both flags only ever turn on, so one matching line anywhere is enough.
  if (isContentLengthHeader(line, length)) sized_ = true;
  if (isContentEncodingHeader(line, length)) encoded_ = true;
}

bool isContentLengthHeader(const char *header, size_t length) {
  // The line must be longer than the name, and blanks followed by ':' must come next, so
  // "content-lengthx: 5" is rejected.
  if (header == nullptr || length <= kContentLengthLength ||
      strncasecmp(header, kContentLength, kContentLengthLength) != 0)
    return false;
  size_t at = kContentLengthLength;
  while (at < length && (header[at] == ' ' || header[at] == '\t')) ++at;
  return at < length && header[at] == ':';
}

bool isContentEncodingHeader(const char *header, size_t length) {
  if (header == nullptr || length <= kContentEncodingLength ||
      strncasecmp(header, kContentEncoding, kContentEncodingLength) != 0)
    return false;
  size_t at = kContentEncodingLength;
  while (at < length && (header[at] == ' ' || header[at] == '\t')) ++at;
  if (at >= length || header[at] != ':') return false;
  ++at;
  while (at < length && (header[at] == ' ' || header[at] == '\t')) ++at;
  size_t end = length;
  while (end > at && (header[end - 1] == ' ' || header[end - 1] == '\t')) --end;
  if (end == at) return false;  // an empty value encodes nothing
  // "Content-Encoding: gzip" yields true and "identity" yields false; any value other than exactly
  // identity yields true.
  return !(end - at == kIdentityLength && strncasecmp(header + at, kIdentity, kIdentityLength) == 0);
}

bool originOfUrl(const char *url, size_t length, std::string *origin) {
  if (url == nullptr) return false;
  const unsigned char *text = reinterpret_cast<const unsigned char *>(url);
  // A URL is visible ASCII throughout: a blank, a control byte or a byte
  // past ASCII means the text is something else.
  for (size_t i = 0; i < length; ++i)
    if (text[i] <= 0x20 || text[i] >= 0x7F) return false;

  size_t at = 0;
  std::string scheme;
  while (at < length && at < 6 && isAlpha(text[at])) scheme += lower(text[at++]);
  if (scheme != "http" && scheme != "https") return false;
  if (length - at < 3 || memcmp(url + at, "://", 3) != 0) return false;
  at += 3;

  size_t end = at;
  while (end < length && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
  // user:password@host: a browser never sends it, and what precedes the
  // '@' must never pass for the host.
  if (memchr(url + at, '@', end - at) != nullptr) return false;

  std::string host;
  if (at < end && text[at] == '[') {
    size_t i = at + 1;
    while (i < end && text[i] != ']') {
      if (!isIpv6LiteralByte(text[i])) return false;
      host += lower(text[i++]);
    }
    if (i >= end || host.empty() || host.size() > kMaxIpv6Length ||
        host.find(':') == std::string::npos)
      return false;
    host = "[" + host + "]";
    at = i + 1;
  } else {
    while (at < end && text[at] != ':') {
      if (!isHostNameByte(text[at])) return false;
      host += lower(text[at++]);
    }
    if (host.empty() || host.size() > kMaxHostLength) return false;
  }

  unsigned long port = 0;
  bool hasPort = false;
  if (at < end) {
    // After the host only a port may follow, so "[::1]x" is refused.
    if (text[at] != ':') return false;
    ++at;
    // At most five digits are read, so the value cannot grow large before the range check. "h:"
    // with no digits leaves hasPort false and counts as no port, while "h:99999" is refused.
    if (end - at > 5) return false;
    for (; at < end; ++at) {
      if (!isDigit(text[at])) return false;
      port = port * 10 + (text[at] - '0');
      hasPort = true;
    }
    if (port > 65535) return false;
  }
  const unsigned long ownPort = scheme == "http" ? 80 : 443;
  std::string result = scheme + "://" + host;
  if (hasPort && port != ownPort) result += ":" + std::to_string(port);
  *origin = std::move(result);
  return true;
}

std::string pageCookieName(const char *segment) {
  if (segment == nullptr || *segment == '\0') return std::string();
  // Traced: the segment "index.php" gives a 37-byte name, which encoding leaves unchanged because
  // every byte stands for itself.
  const std::string name = std::string(kPageCookiePrefix) + segment;
  // Percent-encoding at most triples a byte: a name this long is out
  // before anything is encoded.
  if (name.size() > kMaxPageCookieName) return std::string();
  std::string encoded = urlEncode(name.data(), name.size());
  // Checked again after encoding, because encoding can only lengthen the name: "a b" becomes
  // "a%20b".
  if (encoded.size() > kMaxPageCookieName) return std::string();
  return encoded;
}

std::string decorationValue(const char *corid, const char *applicationName, const char *host,
                            uint64_t requestStartMillis) {
  // Null inputs become empty texts; the application name appears twice in the value.
  const std::string app = applicationName ? applicationName : "";
  std::string value = "CorBrowsGUID=";
  value += corid ? corid : "";
  value += ",apmAgentProcess=php-probes,apmAgentName=";
  value += app;
  value += ",apmAgentHost=";
  value += host ? host : "";
  value += ",apmWebAppname=";
  value += app;
  value += ",startTime=";
  value += std::to_string(requestStartMillis);
  return value;
}

}  // namespace browser

char *orvoPhpAgentUrlEncode(const char *text) {
  // An empty text gives null rather than an empty copy.
  if (text == nullptr || *text == '\0') return nullptr;
  try {
    const std::string encoded = browser::urlEncode(text, strlen(text));
    return strdup(encoded.c_str());
  } catch (const std::exception &) {  // no memory: the caller goes without
    return nullptr;
  }
}

char *orvoPhpAgentPageSegmentOfUrl(const char *uri) {
  if (uri == nullptr) return nullptr;
  // The length reaches the first '?' or '#': "/shop/cart.php?id=3" keeps "/shop/cart.php", which
  // alone goes to orvoPhpAgentLastSegmentOfUrl.
  const size_t pathLength = strcspn(uri, "?#");
  char *path = strndup(uri, pathLength);
  if (path == nullptr) return nullptr;
  char *segment = orvoPhpAgentLastSegmentOfUrl(path);
  free(path);
  return segment;
}

// The engine-free part of response decoration and of the content-type
// check: which responses are decorated, and the texts of the cookies and
// headers that carry the transaction's identity to the browser.
#ifndef ORVO_BROWSER_DECORATION_RULES_H
#define ORVO_BROWSER_DECORATION_RULES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>

namespace browser {

// The names and texts the browser-side script looks for.
extern const char kServerTimeCookie[];    // "x-apm-brtm-servertime"
extern const char kPageCookiePrefix[];    // "x-apm-brtm-response-bt-page-"
extern const char kResponseBtIdCookie[];  // "x-apm-brtm-response-bt-id"
extern const char kResponseHeaderName[];  // "x-apm-ba-response-bt"
extern const char kDecorationLabel[];     // "BA Correlation"

struct DecorationFlags {
  bool errorResponseDecoration = false;
  bool endpointDecorationAllTx = false;
  bool btHeaderSeen = false;
  bool backendError = false;
  bool stackUnwound = false;
};

// A request that came without the x-apm-bt header is decorated unless only
// error responses are; otherwise when all transactions are, or when this
// one went wrong (a failed backend call, an unwound stack).
bool shouldDecorate(const DecorationFlags &flags);

// Letters, digits and "-._~:" stand for themselves, every other byte is
// "%XX" in upper-case hexadecimal.
std::string urlEncode(const char *text, size_t length);

// A header line that says the body is HTML: longer than 22 bytes and
// starting with "content-type: text/html", case aside.
bool isHtmlContentType(const char *header, size_t length);

// What the response headers say about the snippet, fed the header lines in
// the order the engine sends them. Only HTML takes the snippet: the first
// Content-Type line decides. A page whose length the application set
// itself is left alone as well: the headers go out before the first byte
// of the body reaches the writer, so a length can no longer be corrected
// once a tag is found, and such a page may be a download or a response
// sized on purpose. So is an encoded page (zlib.output_compression,
// ob_gzhandler, or an application that compresses itself): the writer then
// gets compressed bytes, in which a tag found by chance (an uncompressed
// block of a deflate stream carries the page's bytes as they are) is no
// place for the snippet, and bytes put there break the stream.
class SnippetHeaderCheck {
 public:
  void see(const char *line, size_t length);

  bool html() const { return contentType_ != nullptr; }
  // The deciding Content-Type line (null when there is none).
  const char *contentType() const { return contentType_; }
  size_t contentTypeLength() const { return contentTypeLength_; }
  bool sizedByApplication() const { return sized_; }
  bool encoded() const { return encoded_; }
  bool takesSnippet() const { return html() && !sized_ && !encoded_; }

 private:
  const char *contentType_ = nullptr;
  size_t contentTypeLength_ = 0;
  bool sized_ = false;
  bool encoded_ = false;
};

// A Content-Length header line: the name, case aside, then optional blanks
// and ':'.
bool isContentLengthHeader(const char *header, size_t length);

// A Content-Encoding header line that names an encoding other than
// "identity" (case aside): the body on its way to the writer is not the
// page's text.
bool isContentEncodingHeader(const char *header, size_t length);

// The origin of an absolute http or https URL: "scheme://host" with ":port"
// unless the port is the scheme's own, scheme and host in lower case, the
// form a browser gives the Origin header. False, and *origin untouched, for
// anything else: another scheme, a relative or opaque text, user
// information, a host or port that is not well formed, control bytes.
bool originOfUrl(const char *url, size_t length, std::string *origin);

// Longest page cookie name sent; a longer one is left out (the response
// header still carries the value).
constexpr size_t kMaxPageCookieName = 200;

// The page cookie's name for a page segment: the percent-encoding of the
// prefix and the segment; "" when that would be longer than
// kMaxPageCookieName, or for a null or empty segment.
std::string pageCookieName(const char *segment);

// The decoration value before encoding:
// "CorBrowsGUID=<corid>,apmAgentProcess=php-probes,apmAgentName=<app>,
// apmAgentHost=<host>,apmWebAppname=<app>,startTime=<millis>".
std::string decorationValue(const char *corid, const char *applicationName, const char *host,
                            uint64_t requestStartMillis);

}  // namespace browser

extern "C" {
#endif

// The percent-encoding above as a new heap text (free()); NULL for a null
// or empty text, or when there is no memory.
char *orvoPhpAgentUrlEncode(const char *text);

// The page's own segment of a request URI: the last segment of its path,
// the query and fragment left out, so that the page cookie is named by the
// page and not by what was asked of it. A new heap text (free()), or NULL
// when the path has no segment (or there is no memory).
char *orvoPhpAgentPageSegmentOfUrl(const char *uri);

#ifdef __cplusplus
}
#endif

#endif

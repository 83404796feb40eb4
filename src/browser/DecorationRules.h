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

#ifdef __cplusplus
}
#endif

#endif

#include "browser/ResponseDecoration.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <exception>
#include <string>

#include "browser/DecorationRules.h"
#include "correlation/CoridGenerator.h"
#include "engine/orvo_php_agent_globals.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/Timestamp.h"
#include "tracing/EngineAccess.h"
#include "tracing/TimeoutDeferral.h"

// The cookie and header operations may make the engine run user code: a
// refused one raises a warning, which a user error handler receives and
// may leave by exit(), a long jump past these frames. So no C++ object is
// alive across them.

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
const char *const kLabel = browser::kDecorationLabel;

// The snippet goes only into HTML (the first Content-Type line decides),
// and never into a page whose length the application set: that length goes
// out now, before any byte of the body, and would no longer hold. Nor into
// a compressed page: the writer sees the compressed stream, not the HTML.
void checkContentType(sapi_headers_struct *sapiHeaders) {
  browser::SnippetHeaderCheck check;
  zend_llist_position position = nullptr;
  for (void *data = zend_llist_get_first_ex(&sapiHeaders->headers, &position); data != nullptr;
       data = zend_llist_get_next_ex(&sapiHeaders->headers, &position)) {
    const sapi_header_struct *header = static_cast<const sapi_header_struct *>(data);
    check.see(header->header, header->header_len);
  }
  if (!check.html()) {
    g.injectSnippet = false;
    logDebug(orvoPhpAgentThreadName,
             "Content-type not text/html,frontend excluded from snippet injection");
    return;
  }
  logDebug(orvoPhpAgentThreadName, "Content-type Header: %s and length %zu", check.contentType(),
           check.contentTypeLength());
  if (check.sizedByApplication()) {
    g.injectSnippet = false;
    logDebug(orvoPhpAgentThreadName,
             "Content-Length set by the application,frontend excluded from snippet injection");
  } else if (check.encoded()) {
    g.injectSnippet = false;
    logDebug(orvoPhpAgentThreadName,
             "Content-Encoding set,frontend excluded from snippet injection");
  }
}

void decorate() {
  if (g.lastUrlSegment != nullptr && !SG(request_info).no_headers) {
    // The engine marks the headers as sent before it calls us, and then
    // refuses every new header: lift the mark while the probe adds its own.
    if (SG(headers_sent)) {
      SG(headers_sent) = 0;
      orvoPhpAgentProcessResponseForBrowserAgent(g.lastUrlSegment);
      SG(headers_sent) = 1;
    } else {
      orvoPhpAgentProcessResponseForBrowserAgent(g.lastUrlSegment);
    }
  } else if (logDebugEnabled()) {
    logDebug(kLabel, "last seg of url : %s and request_info.no_headers : %u",
             g.lastUrlSegment ? g.lastUrlSegment : "(null)",
             static_cast<unsigned>(SG(request_info).no_headers));
  }
}

bool hasLineBreakOrNul(const char *text, size_t length) {
  return memchr(text, '\r', length) != nullptr || memchr(text, '\n', length) != nullptr ||
         memchr(text, '\0', length) != nullptr;
}

}  // namespace

bool shouldDecorateHeaders(void) {
  browser::DecorationFlags flags;
  flags.errorResponseDecoration = g.errorResponseDecoration;
  flags.endpointDecorationAllTx = g.endpointDecorationAllTx;
  flags.btHeaderSeen = g.btHeaderSeen;
  flags.backendError = g.backendError;
  flags.stackUnwound = g.stackUnwound;
  return browser::shouldDecorate(flags);
}

bool orvoPhpAgentShouldSendCookies(void) {
  zval *cookies = PG(http_globals)[TRACK_VARS_COOKIE];
  if (cookies == nullptr || Z_TYPE_P(cookies) != IS_ARRAY) return true;
  // The key length counts the terminating NUL.
  return !zend_hash_exists(Z_ARRVAL_P(cookies), browser::kResponseBtIdCookie,
                           static_cast<zend_uint>(strlen(browser::kResponseBtIdCookie) + 1));
}

int orvoPhpAgentSetCookie(const char *name, const char *value, const char *path) {
  const time_t expires = time(nullptr) + g.cookieExpirationTime;
  // The engine declares the texts writable but only reads them.
  const int result = php_setcookie(const_cast<char *>(name), static_cast<int>(strlen(name)),
                                   const_cast<char *>(value), static_cast<int>(strlen(value)),
                                   expires, const_cast<char *>(path),
                                   static_cast<int>(strlen(path)), nullptr, 0, 0, 0, 0);
  if (result == SUCCESS) {
    logDebug(kLabel, "cookie %s set successfully", name);
    return 0;
  }
  logDebug(kLabel, "Unable to set cookie %s with value as %s ", name, value);
  return -1;
}

int orvoPhpAgentSetResponseHeader(const char *format, const char *value) {
  char *line = nullptr;
  const int length = spprintf(&line, 0, format, value);
  int result = FAILURE;
  if (line != nullptr && length > 0 && !hasLineBreakOrNul(line, static_cast<size_t>(length))) {
    sapi_header_line header;
    header.line = line;
    header.line_len = static_cast<zend_uint>(length);
    header.response_code = 0;
    // The engine's headers also define SAPI_HEADER_ADD as a plain number
    // (a header handler's answer), which hides the operation of that name.
    result = sapi_header_op(static_cast<sapi_header_op_enum>(SAPI_HEADER_ADD), &header);
  }
  if (line != nullptr) efree(line);
  if (result == SUCCESS) return 0;
  logDebug(kLabel, "Unable to set Response header %s with value as %s ", format, value);
  return -1;
}

void orvoPhpAgentProcessResponseForBrowserAgent(const char *segment) {
  if (g.coridGenerator == nullptr) return;
  char *corid = getCorrelationId();
  if (corid == nullptr) return;
  const unsigned long now = currentTimeMillis(g.timestampClock);
  if (now == 0) {
    free(corid);
    return;
  }
  // The texts are made first, before the engine is asked for anything.
  char *pageCookie = nullptr;
  char *encoded = nullptr;
  char *origin = nullptr;
  const char *referer = orvoPhpAgentPeekServerProperty("HTTP_REFERER", 0);
  try {
    if (orvoPhpAgentShouldSendCookies() && segment != nullptr) {
      const std::string name = browser::pageCookieName(segment);
      if (!name.empty()) pageCookie = strdup(name.c_str());
    }
    const char *host = g.customHostname != nullptr ? g.customHostname : g.hostname;
    const std::string value = browser::decorationValue(corid, g.applicationName, host,
                                                       static_cast<uint64_t>(g.requestStartMillis));
    encoded = orvoPhpAgentUrlEncode(value.c_str());
    // Only the referring page's origin is allowed, never its path and
    // query; a Referer that is no http(s) URL allows nothing.
    std::string allowed;
    if (referer != nullptr && browser::originOfUrl(referer, strlen(referer), &allowed))
      origin = strdup(allowed.c_str());
  } catch (const std::exception &e) {
    reportCaughtException(kLabel, "could not decorate the response", e);
  }
  char serverTime[24];
  snprintf(serverTime, sizeof(serverTime), "%lu", now);
  orvoPhpAgentSetCookie(browser::kServerTimeCookie, serverTime, "/");
  logDebug(kLabel, "CorBrowsGUID is %s ", corid);
  if (encoded != nullptr) {
    if (pageCookie != nullptr) orvoPhpAgentSetCookie(pageCookie, encoded, "/");
    orvoPhpAgentSetResponseHeader("x-apm-ba-response-bt: %s", encoded);
    orvoPhpAgentSetResponseHeader("Access-Control-Expose-Headers: %s",
                                  browser::kResponseHeaderName);
    if (origin != nullptr) orvoPhpAgentSetResponseHeader("Access-Control-Allow-Origin: %s", origin);
  }
  free(corid);
  free(pageCookie);
  free(encoded);
  free(origin);
}

int orvoPhpAgentSendHeaders(sapi_headers_struct *sapiHeaders) {
  if (g.commandConnStatus == 0) {
    // Not left half-way by the engine's time-out (see ModuleLifecycle).
    TimeoutHold noJumps;
    if (g.snippetAutoInjection && g.injectSnippet && sapiHeaders != nullptr)
      checkContentType(sapiHeaders);
    if (g.responseDecoration && shouldDecorateHeaders()) decorate();
  }
  free(g.lastUrlSegment);
  g.lastUrlSegment = nullptr;
  const auto saved = reinterpret_cast<decltype(sapi_module.send_headers)>(g.originalSendHeaders);
  return saved ? saved(sapiHeaders) : -1;
}

/*
 * Builds the web request's frontend record from the "_SERVER" array, using key hashes computed
 * once at module start. When a correlation generator exists, the incoming correlation headers are
 * read first, the generator is handed the incoming id, and its ids go into the record.
 * FrontendText.cpp builds the record's headers, and orvoPhpAgentFreeFrontendParams must release
 * the record, because some header values are borrowed rather than owned.
 */
#include "tracing/FrontendCapture.h"

#include <stdlib.h>
#include <string.h>

#include "browser/DecorationRules.h"
#include "correlation/CoridGenerator.h"
#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "tracing/EngineAccess.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// Incoming correlation headers are looked up without a precomputed hash.
const char CORID[] = "HTTP_CORID";
const char EXT_BTHEADER_KEY[] = "HTTP_X_APM_BT";

// Keeps %s in the debug lines from ever being handed a null pointer.
const char *printable(const char *text) { return text ? text : "(null)"; }

// The peeked text belongs to the engine's array; the strdup copy belongs to the caller, who
// releases it with free().
char *copyServerProperty(const char *key, uint64_t hash) {
  const char *value = orvoPhpAgentPeekServerProperty(key, hash);
  return value ? strdup(value) : nullptr;
}

// The correlation generator's part of the frontend: it is handed the
// request's incoming correlation header (none when the request carried
// none), then gives the transaction trace id and the outgoing correlation
// header, in that order, so that the header carries what was adopted.
void exchangeCorrelationIds(const char *incomingCorid, char **txnTraceId, char **txnCorId) {
  if (incomingCorid) setIncomingCorrelationId(incomingCorid);
  *txnTraceId = getTxnTraceId();
  *txnCorId = getCorrelationHeader();
}

void logFrontendRecord(const _OrvoPhpParams *record) {
  const char *label = orvoPhpAgentThreadName;
  logDebug(label, "Frontend URI: %s", printable(record->url));
  logDebug(label, "Frontend Host: %s", printable(record->host));
  logDebug(label, "Frontend Port: %s", printable(record->port));
  logDebug(label, "Frontend Http Method: %s", printable(record->httpMethod));
  logDebug(label, "Frontend TxTraceID: %s", printable(record->txnTraceId));
  logDebug(label, "Frontend CorID: %s", printable(record->txnCorId));
  if (!record->headers) return;
  logDebug(label, "Frontend Http Headers size: %d", record->headerCount);
  for (int i = 0; i < record->headerCount; ++i)
    logDebug(label, "Frontend Http Headers: Name : %s value : %s", record->headers[i].name,
             printable(record->headers[i].value));
}

}  // namespace

extern "C" {

// Computed once so that each request's lookups of these keys skip hashing.
void orvoPhpAgentInitServerKeyHashes(void) {
  g.hashScriptName = orvoPhpAgentKeyHash("SCRIPT_NAME");
  g.hashServer = orvoPhpAgentKeyHash("_SERVER");
  g.hashServerName = orvoPhpAgentKeyHash("SERVER_NAME");
  g.hashServerPort = orvoPhpAgentKeyHash("SERVER_PORT");
  g.hashRequestUri = orvoPhpAgentKeyHash("REQUEST_URI");
  g.hashRequestMethod = orvoPhpAgentKeyHash("REQUEST_METHOD");
  g.hashForwardedFor = orvoPhpAgentKeyHash("HTTP_X_FORWARDED_FOR");
  g.hashForwardedHost = orvoPhpAgentKeyHash("HTTP_X_FORWARDED_HOST");
}

char *orvoPhpAgentGetServerProperty(const char *key, uint64_t hash) {
  return copyServerProperty(key, hash);
}

_OrvoPhpParams *orvoPhpAgentParseFrontendParams(void) {
  const char *label = orvoPhpAgentThreadName;
  const bool debug = logDebugEnabled();
  // Without a generator or a "_SERVER" array, no correlation header is read and the record gets no
  // x-apm-bt header.
  const bool correlation = g.coridGenerator != nullptr && orvoPhpAgentServerArrayExists();
  const char *incomingCorid = nullptr;
  const char *btHeader = nullptr;
  if (correlation) {
    const char *corid = orvoPhpAgentPeekServerProperty(CORID, 0);
    // An empty value counts as no header, for both headers read here.
    if (corid && *corid) {
      // A header too long to be adopted is not written out whole either.
      if (debug)
        logDebug(label, "Noticed correlation header in incoming http request, corid: %.*s",
                 static_cast<int>(CoridGenerator::kMaxIncomingHeaderLength), corid);
      incomingCorid = corid;
    }
    const char *bt = orvoPhpAgentPeekServerProperty(EXT_BTHEADER_KEY, 0);
    if (bt && *bt) {
      // Borrowed, not copied: the x-apm-bt header pair points at this text, which is why releasing
      // the record skips that pair's value.
      btHeader = bt;
      g.btHeaderSeen = true;
      if (debug)
        logDebug(label, "Noticed x-apm-bt header in incoming http request, x-apm-bt: %s", bt);
    }
  }

  char *uri = copyServerProperty("REQUEST_URI", g.hashRequestUri);
  if (!uri) return nullptr;
  // calloc leaves every field null, so fields not filled below (the ids without a generator, the
  // headers after a failed build) are freed as no-ops.
  _OrvoPhpParams *record = static_cast<_OrvoPhpParams *>(calloc(1, sizeof(_OrvoPhpParams)));
  if (!record) {
    free(uri);
    return nullptr;
  }
  record->kind = ORVO_PARAMS_FRONTEND;
  record->url = uri;
  record->host = copyServerProperty("SERVER_NAME", g.hashServerName);
  record->port = copyServerProperty("SERVER_PORT", g.hashServerPort);
  record->httpMethod = copyServerProperty("REQUEST_METHOD", g.hashRequestMethod);

  OrvoPhpAgentFrontendHeaderSource source;
  source.webserverCorrelation = g.webserverCorrelation;
  // The forwarded headers are looked up only with web server correlation on, the only case in
  // which the header builder uses them.
  source.forwardedFor = g.webserverCorrelation ? orvoPhpAgentPeekServerProperty(
                                                     "HTTP_X_FORWARDED_FOR", g.hashForwardedFor)
                                               : nullptr;
  source.forwardedHost = g.webserverCorrelation ? orvoPhpAgentPeekServerProperty(
                                                      "HTTP_X_FORWARDED_HOST", g.hashForwardedHost)
                                                : nullptr;
  source.btHeader = btHeader;
  source.ipAddresses = g.ipAddresses;
  source.hostname = g.hostname;
  // Short of memory the record goes without headers rather than not at all.
  orvoPhpAgentBuildFrontendHeaders(&source, record);

  // The previous segment is freed before it is replaced.
  if (g.responseDecoration && g.sendHeadersChanged) {
    free(g.lastUrlSegment);
    g.lastUrlSegment = orvoPhpAgentPageSegmentOfUrl(uri);
  }
  if (g.coridGenerator) {
    char *txnTraceId = nullptr;
    char *txnCorId = nullptr;
    exchangeCorrelationIds(incomingCorid, &txnTraceId, &txnCorId);
    record->txnTraceId = txnTraceId;
    record->txnCorId = txnCorId;
  }
  if (debug) logFrontendRecord(record);
  return record;
}

void orvoPhpAgentFreeFrontendParams(_OrvoPhpParams *record) {
  // Passes the same shared address and host texts the header builder may have borrowed, so that
  // those values are recognised by address and not freed.
  orvoPhpAgentReleaseFrontendRecord(record, g.ipAddresses, g.hostname);
}

}  // extern "C"

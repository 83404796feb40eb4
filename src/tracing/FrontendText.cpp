/*
 * Forms the text parts of a frontend record: a URL's last segment and the forwarded and x-apm-bt
 * header pairs. A header value is either a heap text the record owns or a borrowed one (the shared
 * address and host texts, the empty placeholder, the incoming x-apm-bt value). Release tells them
 * apart by pointer identity.
 */
#include "tracing/FrontendText.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Stands for a value the probe does not have; never released.
const char kNoValue[] = "";

}  // namespace

extern "C" {

const char X_FORWARDED_FOR[] = "X-Forwarded-For";
const char X_FORWARDED_HOST[] = "X-Forwarded-Host";
const char X_APM_BT[] = "x-apm-bt";

char *orvoPhpAgentLastSegmentOfUrl(const char *uri) {
  if (!uri) return nullptr;
  const size_t length = strlen(uri);
  if (length == 0) return nullptr;
  const char *start;
  // For "/shop/cart/" the backward scan stops at the slash before "cart" and gives "cart/". For
  // "/a/" no inner slash is found, giving "a/".
  if (length > 1 && uri[length - 1] == '/') {
    // A directory: its name with the trailing '/'. The first character is
    // never a separator of its own.
    start = uri + 1;
    for (const char *p = uri + length - 2; p >= uri + 1; --p) {
      if (*p == '/') {
        start = p + 1;
        break;
      }
    }
  } else {
    const char *slash = strrchr(uri, '/');
    if (!slash) return nullptr;
    // "/" is returned whole; "/shop/cart" gives "cart"; a text without '/' gives none.
    start = length == 1 ? uri : slash + 1;
  }
  if (*start == '\0') return nullptr;
  return strdup(start);
}

int orvoPhpAgentBuildFrontendHeaders(const OrvoPhpAgentFrontendHeaderSource *source,
                                     _OrvoPhpParams *record) {
  record->headers = nullptr;
  record->headerCount = 0;
  // Zero headers is a success with none attached.
  const int count = (source->webserverCorrelation ? 2 : 0) + (source->btHeader ? 1 : 0);
  if (count == 0) return 1;
  HttpHeaderPair *pairs = static_cast<HttpHeaderPair *>(calloc(count, sizeof(HttpHeaderPair)));
  if (!pairs) return 0;
  int n = 0;
  if (source->webserverCorrelation) {
    const char *ipAddresses = source->ipAddresses ? source->ipAddresses : kNoValue;
    const char *forwardedFor = ipAddresses;
    if (source->forwardedFor) {
      const size_t a = strlen(source->forwardedFor);
      const size_t b = strlen(ipAddresses);
      char *joined = static_cast<char *>(malloc(a + 1 + b + 1));
      if (!joined) {
        free(pairs);
        return 0;
      }
      memcpy(joined, source->forwardedFor, a);
      joined[a] = ',';
      memcpy(joined + a + 1, ipAddresses, b + 1);
      forwardedFor = joined;
    }
    pairs[n].name = X_FORWARDED_FOR;
    pairs[n++].value = forwardedFor;

    const char *forwardedHost = source->hostname ? source->hostname : kNoValue;
    if (source->forwardedHost) {
      forwardedHost = strdup(source->forwardedHost);
      if (!forwardedHost) {
        if (pairs[0].value != ipAddresses) free(const_cast<char *>(pairs[0].value));
        free(pairs);
        return 0;
      }
    }
    pairs[n].name = X_FORWARDED_HOST;
    pairs[n++].value = forwardedHost;
  }
  if (source->btHeader) {
    pairs[n].name = X_APM_BT;
    pairs[n++].value = source->btHeader;
  }
  record->headers = pairs;
  record->headerCount = n;
  return 1;
}

void orvoPhpAgentReleaseFrontendRecord(_OrvoPhpParams *record, const char *ipAddresses,
                                       const char *hostname) {
  if (!record) return;
  free(const_cast<char *>(record->url));
  free(const_cast<char *>(record->host));
  free(const_cast<char *>(record->port));
  free(const_cast<char *>(record->httpMethod));
  free(const_cast<char *>(record->txnTraceId));
  free(const_cast<char *>(record->txnCorId));
  for (int i = 0; i < record->headerCount; ++i) {
    const HttpHeaderPair &pair = record->headers[i];
    // Skipped by name because its value is the borrowed incoming text.
    if (pair.name == X_APM_BT) continue;
    if (pair.value == ipAddresses || pair.value == hostname || pair.value == kNoValue) continue;
    free(const_cast<char *>(pair.value));
  }
  free(record->headers);
  free(record);
}

}  // extern "C"

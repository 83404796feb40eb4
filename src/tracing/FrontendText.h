// The text rules of the frontend record, free of the engine: the last path
// segment of a request URI, the forwarded headers the probe reports and
// the release of a frontend record.
#ifndef ORVO_TRACING_FRONTEND_TEXT_H
#define ORVO_TRACING_FRONTEND_TEXT_H

#include "pipeline/OrvoPhpParams.h"

#ifdef __cplusplus
extern "C" {
#endif

// Header names; constants, never released.
extern const char X_FORWARDED_FOR[];   // "X-Forwarded-For"
extern const char X_FORWARDED_HOST[];  // "X-Forwarded-Host"
extern const char X_APM_BT[];          // "x-apm-bt"

// The last segment of a URI, query included: "/shop/cart?id=7" gives
// "cart?id=7", "/shop/cart/" gives "cart/", "/" gives "/". A new heap text,
// or none (empty URI, no '/', empty segment, no memory).
char *orvoPhpAgentLastSegmentOfUrl(const char *uri);

// What the frontend's headers are made of. The probe's own values
// (ipAddresses, hostname) and btHeader are shared with their owners.
typedef struct OrvoPhpAgentFrontendHeaderSource {
  int webserverCorrelation;
  const char *forwardedFor;   // the request's X-Forwarded-For, or none
  const char *forwardedHost;  // the request's X-Forwarded-Host, or none
  const char *btHeader;       // the request's non-empty x-apm-bt, or none
  const char *ipAddresses;    // the probe's IP address list
  const char *hostname;       // the probe's host name
} OrvoPhpAgentFrontendHeaderSource;

// Fills headers/headerCount of a frontend record: with webserver
// correlation X-Forwarded-For (the request's value, ',' and the IP list; or
// the IP list alone) and X-Forwarded-Host (a copy of the request's value,
// or the host name), then x-apm-bt when there is one; without it x-apm-bt
// alone, or no array. 0 when memory ran out (nothing is left allocated).
int orvoPhpAgentBuildFrontendHeaders(const OrvoPhpAgentFrontendHeaderSource *source,
                                     _OrvoPhpParams *record);

// Releases a frontend record made by the frontend capture, its texts and
// the header values it owns (all except the IP list, the host name and the
// x-apm-bt value, recognised by the two pointers given and the x-apm-bt
// name). None is allowed.
void orvoPhpAgentReleaseFrontendRecord(_OrvoPhpParams *record, const char *ipAddresses,
                                       const char *hostname);

#ifdef __cplusplus
}
#endif

#endif

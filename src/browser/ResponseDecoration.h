// The probe's replacement of the server interface's send-headers function.
// While tracing is active it makes the content-type decision of snippet
// injection and decorates the response: two short-lived cookies and the
// headers that tell the browser-side script which transaction made the
// page. Then it hands the header list to the function it replaced.
#ifndef ORVO_BROWSER_RESPONSE_DECORATION_H
#define ORVO_BROWSER_RESPONSE_DECORATION_H

#include "php_engine.h"

BEGIN_EXTERN_C()

// The saved function's result, or -1 when none was saved. Always releases
// the request's last URL segment.
int orvoPhpAgentSendHeaders(sapi_headers_struct *sapiHeaders);

// Whether this request's response is decorated (see browser::shouldDecorate).
bool shouldDecorateHeaders(void);

// Adds the cookies and headers of the request's correlation id; nothing
// without a correlation id or a running clock. segment: the last segment
// of the request URI's path, which names the page cookie.
void orvoPhpAgentProcessResponseForBrowserAgent(const char *segment);

// false when the request's cookies hold "x-apm-brtm-response-bt-id".
bool orvoPhpAgentShouldSendCookies(void);

// A cookie for the path, expiring the configured number of seconds from
// now, its value written as given. 0 on success, -1 when refused.
int orvoPhpAgentSetCookie(const char *name, const char *value, const char *path);

// One header line made from `format` with `value`, added beside any header
// of the same name. A line that would carry CR, LF or NUL is refused here
// rather than handed to the engine. 0 on success, -1 when refused.
int orvoPhpAgentSetResponseHeader(const char *format, const char *value);

END_EXTERN_C()

#endif

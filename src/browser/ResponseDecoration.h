// The probe's replacement of the server interface's send-headers function.
#ifndef ORVO_BROWSER_RESPONSE_DECORATION_H
#define ORVO_BROWSER_RESPONSE_DECORATION_H

#include "php_engine.h"

BEGIN_EXTERN_C()

int orvoPhpAgentSendHeaders(sapi_headers_struct *sapiHeaders);

END_EXTERN_C()

#endif

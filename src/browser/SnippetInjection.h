// The probe's replacement of the server interface's unbuffered writer: it
// puts the browser snippet into the first bytes of a qualifying response,
// once, and hands every chunk on to the writer it replaced.
//
// A response qualifies when snippet injection is on with a valid snippet,
// the script name passed the include and exclude expressions at the
// request's first call, and its Content-Type said HTML when the headers
// went out (the send-headers hook). Tracing must be active too.
#ifndef ORVO_BROWSER_SNIPPET_INJECTION_H
#define ORVO_BROWSER_SNIPPET_INJECTION_H

#include "php_engine.h"

BEGIN_EXTERN_C()

// Every byte the application wrote reaches the saved writer in order, with
// the snippet in its place; a short write is continued until the writer
// has taken everything or takes nothing more. Returns how many of the
// application's bytes (strLength when all went well) the writer took, the
// snippet's never counted, or the writer's own result when it took none;
// strLength when no writer was saved.
int orvoPhpAgentUBWrite(const char *str, unsigned int strLength);

END_EXTERN_C()

#endif

// The probe's replacement of the server interface's unbuffered writer.
#ifndef ORVO_BROWSER_SNIPPET_INJECTION_H
#define ORVO_BROWSER_SNIPPET_INJECTION_H

#include "php_engine.h"

BEGIN_EXTERN_C()

int orvoPhpAgentUBWrite(const char *str, unsigned int strLength);

END_EXTERN_C()

#endif

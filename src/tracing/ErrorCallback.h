// The probe's replacement of the engine's error callback.
#ifndef ORVO_TRACING_ERROR_CALLBACK_H
#define ORVO_TRACING_ERROR_CALLBACK_H

#include <stdarg.h>

#include "php_engine.h"

BEGIN_EXTERN_C()

void orvoPhpAgentErrorCb(int type, const char *errorFilename, const zend_uint errorLineno,
                         const char *format, va_list args);

END_EXTERN_C()

#endif

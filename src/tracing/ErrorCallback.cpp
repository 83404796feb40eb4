#include "tracing/ErrorCallback.h"

#include "engine/orvo_php_agent_globals.h"

void orvoPhpAgentErrorCb(int type, const char *errorFilename, const zend_uint errorLineno,
                         const char *format, va_list args) {
  OrvoPhpAgentErrorCbFn saved = orvo_php_agent_globals.originalErrorCb;
  if (saved) saved(type, errorFilename, errorLineno, format, args);
}

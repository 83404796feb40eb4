#include "tracing/ErrorCallback.h"

#include <stdlib.h>
#include <string.h>

#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "tracing/CallNaming.h"
#include "tracing/CallStack.h"
#include "tracing/EngineAccess.h"
#include "tracing/FrontendCapture.h"
#include "tracing/TimeoutDeferral.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// The message as events carry it: at most 254 characters.
const size_t kErrorMessageSize = 255;

// The frame that records the function running when the error was raised:
// the caller of the current frame, when the error comes from running code.
zend_execute_data *errorContext(const char *file, zend_uint line) {
  zend_execute_data *current = orvoPhpAgentCurrentFrame();
  if (!current || line == 0 || !file || strcmp(file, "Unknown") == 0) return nullptr;
  return orvoPhpAgentCallerFrame(current);
}

// The probe's part of an error: the debug line and, for a fatal error, the
// unwinding of the call stack. A time-out that falls meanwhile (its fatal
// error would unwind the same stack from its signal handler) waits until
// the unwinding is done.
__attribute__((noinline)) void noteError(int type, const char *errorFilename,
                                         const zend_uint errorLineno, const char *format,
                                         va_list args) {
  const bool fatal = orvoPhpAgentErrorEndsRequest(type);
  // The name only serves the debug line and the events of a fatal error;
  // the many notices of an ordinary request cost nothing more than this.
  if (fatal || logDebugEnabled()) {
    TimeoutHold noJumps;
    const char *label = orvoPhpAgentThreadName;
    const int line = static_cast<int>(errorLineno);
    const char *file = errorFilename ? errorFilename : "";
    zend_execute_data *context = errorContext(errorFilename, errorLineno);
    char *name = nullptr;
    if (context) {
      name = hp_get_function_name(context);
      if (!name) name = orvoPhpAgentGetServerProperty("SCRIPT_NAME", g.hashScriptName);
      if (name)
        logDebug(label, "PHP Error caught: type = %d, file=%s, line = %d, func = %s", type, file,
                 line, name);
    } else {
      name = orvoPhpAgentGetServerProperty("SCRIPT_NAME", g.hashScriptName);
      if (name)
        logDebug(label, "PHP Error caught: type = %d, file=%s, line = %d, script = %s", type, file,
                 line, name);
    }
    if (fatal) {
      char message[kErrorMessageSize];
      va_list copy;
      va_copy(copy, args);
      if (format)
        ap_php_vsnprintf(message, sizeof(message), format, copy);
      else
        message[0] = '\0';
      va_end(copy);
      orvoPhpAgentStackUnwind(nullptr, message, name, errorFilename, line);
    }
    // Released before the error is handed on: after a fatal error the
    // engine does not come back here.
    free(name);
  }
}

}  // namespace

void orvoPhpAgentErrorCb(int type, const char *errorFilename, const zend_uint errorLineno,
                         const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  noteError(type, errorFilename, errorLineno, format, copy);
  va_end(copy);
  // The engine leaves a fatal error by a long jump, out of any hold that
  // was open where the error was raised: none is open after it.
  if (orvoPhpAgentErrorEndsRequest(type)) orvoPhpAgentAbandonTimeoutHolds();
  OrvoPhpAgentErrorCbFn saved = g.originalErrorCb;
  if (saved) saved(type, errorFilename, errorLineno, format, args);
}

#include "tracing/ExecuteHooks.h"

#include "engine/ModuleLifecycle.h"
#include "engine/orvo_php_agent_globals.h"

// Nothing in these frames may own a C++ object across the call into the
// engine: a fatal error or exit() leaves by a long jump that skips them.
void orvoPhpAgentExecute(zend_execute_data *executeData) {
  if (!orvo_php_agent_globals.processInitialized) orvoPhpAgentInitializeProcess("zend_execute");
  OrvoPhpAgentExecuteFn saved = orvo_php_agent_globals.originalExecute;
  if (saved) saved(executeData);
}

void orvoPhpAgentExecuteInternal(zend_execute_data *executeData, zend_fcall_info *fci,
                                 int returnValueUsed) {
  if (!orvo_php_agent_globals.processInitialized)
    orvoPhpAgentInitializeProcess("zend_execute_internal");
  OrvoPhpAgentExecuteInternalFn saved = orvo_php_agent_globals.originalExecuteInternal;
  if (saved)
    saved(executeData, fci, returnValueUsed);
  else
    execute_internal(executeData, fci, returnValueUsed);
}

// The probe's replacements of the engine's two executors: user code
// (zend_execute_ex) and internal functions (zend_execute_internal).
#ifndef ORVO_TRACING_EXECUTE_HOOKS_H
#define ORVO_TRACING_EXECUTE_HOOKS_H

#include "php_engine.h"

BEGIN_EXTERN_C()

void orvoPhpAgentExecute(zend_execute_data *executeData);
void orvoPhpAgentExecuteInternal(zend_execute_data *executeData, zend_fcall_info *fci,
                                 int returnValueUsed);

END_EXTERN_C()

#endif

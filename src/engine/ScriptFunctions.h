// The functions the module offers to PHP scripts, in the order of the
// module entry's function table.
#ifndef ORVO_ENGINE_SCRIPT_FUNCTIONS_H
#define ORVO_ENGINE_SCRIPT_FUNCTIONS_H

#include "php_engine.h"

BEGIN_EXTERN_C()

extern const zend_function_entry orvo_php_agent_functions[];

END_EXTERN_C()

#endif

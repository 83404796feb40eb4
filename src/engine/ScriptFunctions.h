// The functions the module offers to PHP scripts, in the order of the
// module entry's function table. They diagnose the probe in the process
// that runs the script; none of them raises an error of its own.
#ifndef ORVO_ENGINE_SCRIPT_FUNCTIONS_H
#define ORVO_ENGINE_SCRIPT_FUNCTIONS_H

#include "php_engine.h"

BEGIN_EXTERN_C()

extern const zend_function_entry orvo_php_agent_functions[];

PHP_FUNCTION(orvo_php_agent_status);
PHP_FUNCTION(orvo_php_agent_get_browser_snippet);
PHP_FUNCTION(orvo_php_agent_log_symbols);
PHP_FUNCTION(orvo_php_agent_dropped_count);
PHP_FUNCTION(orvo_php_agent_child_pid);
// The blacklist queries below, except the memory limit, first give this
// process's copy of the blacklist a second to catch up with the shared one.
PHP_FUNCTION(orvo_php_agent_get_blacklist);
PHP_FUNCTION(orvo_php_agent_blacklist_size);
PHP_FUNCTION(orvo_php_agent_blacklist_memory_limit);
PHP_FUNCTION(orvo_get_free_blacklist_memory);
PHP_FUNCTION(orvo_php_agent_is_blacklisted);

END_EXTERN_C()

#endif

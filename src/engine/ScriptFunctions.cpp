#include "engine/ScriptFunctions.h"

// The diagnostic functions (status, snippet, symbol dump, dropped count,
// pid, blacklist queries) take their places in this table ahead of the end
// marker as they are built.
const zend_function_entry orvo_php_agent_functions[] = {ZEND_FE_END};

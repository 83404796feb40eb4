#include "engine/ScriptFunctions.h"

#include <stdlib.h>
#include <unistd.h>

#include "engine/Diagnostics.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "ipc/BlacklistSegment.h"
#include "pipeline/DataQueueWrapper.h"

// The engine's handler signature carries the argument count, the return
// value's slot, the object and whether the result is used; most of these
// functions need only the slot.
#pragma GCC diagnostic ignored "-Wunused-parameter"

// Every function here runs on the interpreter's thread and may be left by
// the engine's long jump at any engine call: nothing below holds a C++
// object or a lock across one.

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const size_t kStatusTextSize = 1024;

}  // namespace

extern "C" {

PHP_FUNCTION(orvo_php_agent_status) {
  char text[kStatusTextSize];
  orvoPhpAgentStatus(text, sizeof(text));
  RETURN_STRING(text, 1);
}

PHP_FUNCTION(orvo_php_agent_get_browser_snippet) {
  // Set only when the configured snippet passed validation.
  if (g.snippet == nullptr) RETURN_NULL();
  RETURN_STRING(g.snippet, 1);
}

PHP_FUNCTION(orvo_php_agent_log_symbols) {
  orvoPhpAgentLogSymbols(orvoPhpAgentThreadName);
  RETURN_NULL();
}

PHP_FUNCTION(orvo_php_agent_dropped_count) {
  // Before this process's first traced call there is no queue yet.
  RETURN_LONG(g.dataQueue != nullptr ? static_cast<long>(getDroppedCount(g.dataQueue)) : 0);
}

PHP_FUNCTION(orvo_php_agent_child_pid) { RETURN_LONG(static_cast<long>(getpid())); }

PHP_FUNCTION(orvo_php_agent_get_blacklist) {
  waitForBlacklistSync();
  long count = 0;
  char **names = getBlacklist(&count);
  array_init(return_value);
  if (names == nullptr) return;
  for (long i = 0; i < count; ++i) add_next_index_string(return_value, names[i], 1);
  for (long i = 0; i < count; ++i) free(names[i]);
  free(names);
}

PHP_FUNCTION(orvo_php_agent_blacklist_size) {
  waitForBlacklistSync();
  RETURN_LONG(static_cast<long>(blacklistSize()));
}

PHP_FUNCTION(orvo_php_agent_blacklist_memory_limit) { RETURN_LONG(static_cast<long>(g.blacklistShmSize)); }

PHP_FUNCTION(orvo_get_free_blacklist_memory) {
  waitForBlacklistSync();
  RETURN_LONG(static_cast<long>(getBlacklistFreeSharedMemory()));
}

PHP_FUNCTION(orvo_php_agent_is_blacklisted) {
  waitForBlacklistSync();
  char *name = nullptr;
  int nameLength = 0;
  // A missing or unsuitable argument: the engine has said so.
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &nameLength) == FAILURE) RETURN_NULL();
  RETURN_LONG(isBlacklisted(name) ? 1 : 0);
}

// Registered without argument descriptions, whatever the settings say.
// clang-format off
const zend_function_entry orvo_php_agent_functions[] = {
    PHP_FE(orvo_php_agent_status, NULL)
    PHP_FE(orvo_php_agent_get_browser_snippet, NULL)
    PHP_FE(orvo_php_agent_log_symbols, NULL)
    PHP_FE(orvo_php_agent_dropped_count, NULL)
    PHP_FE(orvo_php_agent_child_pid, NULL)
    PHP_FE(orvo_php_agent_get_blacklist, NULL)
    PHP_FE(orvo_php_agent_blacklist_size, NULL)
    PHP_FE(orvo_php_agent_blacklist_memory_limit, NULL)
    PHP_FE(orvo_get_free_blacklist_memory, NULL)
    PHP_FE(orvo_php_agent_is_blacklisted, NULL)
    PHP_FE_END};
// clang-format on

}  // extern "C"

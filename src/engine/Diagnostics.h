// What the probe can tell a script (and its log) about itself in the
// process that runs the script: the status text and a dump of the engine's
// tables of variables.
#ifndef ORVO_ENGINE_DIAGNOSTICS_H
#define ORVO_ENGINE_DIAGNOSTICS_H

#include <stddef.h>

#include "php_engine.h"

BEGIN_EXTERN_C()

// The status text (process and session id, the execute pointers and
// whether the probe replaced them, the shared state object, whether this
// process holds the command connection), cut to `size` bytes with the
// terminating NUL.
void orvoPhpAgentStatus(char *buffer, size_t size);

// Dumps the request's global variables (with "_SERVER" made to exist) under
// the name "symbol table", at info level under `threadLabel`.
void orvoPhpAgentLogSymbols(const char *threadLabel);

// Dumps one table and, recursively, the arrays in it, at info level. An
// array already being dumped further up (the table itself, or any longer
// cycle of arrays) is listed but not entered again. Nothing when logging is
// disabled.
void orvoPhpAgentLogHashTable(HashTable *table, const char *tableName, const char *threadLabel);

END_EXTERN_C()

// The name the dump gives an engine type number ("?" for one it does not
// know).
const char *orvoPhpAgentValueTypeName(int type);

#endif

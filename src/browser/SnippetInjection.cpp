#include "browser/SnippetInjection.h"

#include "engine/orvo_php_agent_globals.h"

int orvoPhpAgentUBWrite(const char *str, unsigned int strLength) {
  OrvoPhpAgentUbWriteFn saved = orvo_php_agent_globals.originalUbWrite;
  return saved ? saved(str, strLength) : static_cast<int>(strLength);
}

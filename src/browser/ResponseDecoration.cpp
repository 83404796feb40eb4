#include "browser/ResponseDecoration.h"

#include "engine/orvo_php_agent_globals.h"

int orvoPhpAgentSendHeaders(sapi_headers_struct *sapiHeaders) {
  OrvoPhpAgentSendHeadersFn saved = orvo_php_agent_globals.originalSendHeaders;
  return saved ? saved(sapiHeaders) : -1;
}

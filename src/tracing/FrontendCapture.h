// The frontend: the web request as a whole, recognised by the user-code
// hook as the file run without a caller frame and named by "SCRIPT_NAME".
// Its call event carries a frontend record with the request's URI, server
// name and port, method and the headers the probe reports.
#ifndef ORVO_TRACING_FRONTEND_CAPTURE_H
#define ORVO_TRACING_FRONTEND_CAPTURE_H

#include <stdint.h>

#include "pipeline/OrvoPhpParams.h"
#include "tracing/FrontendText.h"

#ifdef __cplusplus
extern "C" {
#endif

// Module start: the engine hashes of "_SERVER" and the server variable keys
// the probe looks up on every request (hashScriptName .. hashForwardedHost
// of the global state record).
void orvoPhpAgentInitServerKeyHashes(void);

// Makes the request's "_SERVER" array exist (defined with the other engine
// reads, in EngineAccess.cpp).
void orvoPhpAgentInitializeServer(void);

// A new heap copy of the string $_SERVER[key], or none (missing, not a
// string). hash: the key's precomputed engine hash, or 0. The caller
// releases it with free().
char *orvoPhpAgentGetServerProperty(const char *key, uint64_t hash);

// The frontend record of the current request, or none when the request has
// no "REQUEST_URI". Release it with orvoPhpAgentFreeFrontendParams.
_OrvoPhpParams *orvoPhpAgentParseFrontendParams(void);
void orvoPhpAgentFreeFrontendParams(_OrvoPhpParams *record);

#ifdef __cplusplus
}
#endif

#endif

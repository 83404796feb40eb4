// The module's 30 ini settings: registering them, and reading each once at
// module start into the global record, with the echo and error lines that
// show what the probe made of them.
//
// Module start calls these in the order they are declared here (with its
// own steps in between); the settings fields never change afterwards. A
// value changed later, per directory or by a script, is stored by the
// engine but not seen by the probe. Nothing here makes module start fail:
// a value that is not accepted is replaced by its fallback (SettingRules.h).
// Lines go out under the label "main".
#ifndef ORVO_ENGINE_MODULE_SETTINGS_H
#define ORVO_ENGINE_MODULE_SETTINGS_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The 30 entries, changeable at every level, without change handlers.
void orvoPhpAgentRegisterSettings(int moduleNumber);

// disableLogging (off when not accepted) and traceInternalFunctions.
void orvoPhpAgentReadLoggingFlags(void);

// With logging enabled: the log directory, the main process's log file
// (named after mainPid), and the threshold ("QZAPM_DEBUG" set to exactly
// "TRUE" forces debug, else the level setting). With logging disabled
// nothing is read and no file is set up.
void orvoPhpAgentSetUpMainLog(void);

void orvoPhpAgentReadWebserverCorrelation(void);
void orvoPhpAgentReadApplicationName(void);

// Needs cloudFoundry (host identity) already set; isFpm and fpmDaemon come
// from the same detection.
void orvoPhpAgentResolveProcessManagerSupport(bool isFpm, bool fpmDaemon);

// App correlation support, then, when it is on, response decoration, error
// decoration, decoration of all transactions (when error decoration is
// off) and, with response decoration on, the cookie expiration time.
void orvoPhpAgentReadDecorationSettings(void);
// App correlation support as read by orvoPhpAgentReadDecorationSettings
// (the global record has no field for it).
bool orvoPhpAgentAppCorrelationSupport(void);

// Snippet auto-injection and the snippet. A snippet that fails the check
// is dropped and switches injection off; a valid one is kept (even with
// injection off) and, with injection on, the unbuffered writer is hooked.
// Only then are the remaining injection settings read.
void orvoPhpAgentReadSnippetSettings(void);
// The URL expressions of snippet injection as configured; NULL when not
// read or empty.
const char *orvoPhpAgentSnippetIncludeRegex(void);
const char *orvoPhpAgentSnippetExcludeRegex(void);

void orvoPhpAgentLogProcessManagerSupport(void);

// Database and HTTP tracing; with database tracing on, the mysqli
// extension's default host and port, or the mysql ones when neither of
// those has a value.
void orvoPhpAgentReadBackendSettings(void);

// Collector host and port, the three queue capacities and the thread exit
// wait time.
void orvoPhpAgentReadCollectorAndQueueSettings(void);

#ifdef __cplusplus
}
#endif

#endif

// The four callbacks the engine calls the module at, and the lazy
// initialisation every process runs at its first hooked call.
//
// Module start runs once, in the process that loads the module (the main
// process); forked workers inherit its state and set up what belongs to a
// process (queue, clock, data connection) themselves, at their first call.
#ifndef ORVO_ENGINE_MODULE_LIFECYCLE_H
#define ORVO_ENGINE_MODULE_LIFECYCLE_H

#ifdef __cplusplus
extern "C" {
#endif

int zm_startup_orvo_php_agent(int type, int moduleNumber);
int zm_shutdown_orvo_php_agent(int type, int moduleNumber);
int zm_activate_orvo_php_agent(int type, int moduleNumber);
int zm_deactivate_orvo_php_agent(int type, int moduleNumber);

// Sets up this process's queue, clock and data connection once; the
// execute hooks call it first thing on every call, so the common path is
// one flag test.
void orvoPhpAgentInitializeProcess(const char *callerName);

// Copies the command connection's state from the shared segment into
// commandConnStatus.
void orvoPhpAgentUpdateCmdConnStatus(void);

#ifdef __cplusplus
}
#endif

#endif

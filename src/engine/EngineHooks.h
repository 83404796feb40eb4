// Putting the probe's functions in place of the five engine pointers it
// observes through, and taking them out again.
//
// Each install keeps the pointer it displaced (the probe's function calls
// it on), so whatever hooked the point before keeps working; installing an
// installed hook does nothing. A restore puts the saved pointer back only
// while the probe's function is still the one in place: when another
// component has hooked the point after the probe, its function calls the
// probe's, so the probe stays, saved pointer and all, and the refusal is
// logged. Every line is logged under the calling thread's label.
//
// Install and restore run at module start and shutdown only, when no
// script runs; the pointers are plain process variables.
#ifndef ORVO_ENGINE_ENGINE_HOOKS_H
#define ORVO_ENGINE_ENGINE_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

void orvoPhpAgentUpdateExecutePointer(void);
void orvoPhpAgentRestoreExecutePointer(void);
void orvoPhpAgentUpdateExecuteInternalPointer(void);
void orvoPhpAgentRestoreExecuteInternalPointer(void);
void orvoPhpAgentUpdateErrorCbPointer(void);
void orvoPhpAgentRestoreErrorCbPointer(void);
void orvoPhpAgentUpdateSapiSendHeadersPointer(void);
void orvoPhpAgentRestoreSapiSendHeadersPointer(void);
void orvoPhpAgentUpdateUBWritePointer(void);
void orvoPhpAgentRestoreUBWritePointer(void);

// Module start, once the settings are read: the executor and the error
// callback always; the internal executor when internal functions or
// database calls are traced; send-headers when snippet injection (still on
// after the snippet was checked) or response decoration needs it. The
// unbuffered writer is installed earlier, by the snippet check.
void orvoPhpAgentInstallHooks(void);

// Module shutdown: executor, internal executor and error callback always
// (one that was never installed says so in the log), then send-headers and
// the unbuffered writer only when installed.
void orvoPhpAgentRestoreHooks(void);

#ifdef __cplusplus
}
#endif

#endif

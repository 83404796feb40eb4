/*
 * Swaps the probe's functions into five engine pointers and back again. The install and restore
 * templates do the work for every hook. Each public function names one engine pointer, the probe
 * function for it, the installed flag and saved-pointer slot of the global record, and its log
 * lines. orvoPhpAgentInstallHooks chooses the hooks from the settings, and
 * orvoPhpAgentRestoreHooks undoes them. A hook whose restore is refused keeps its flag and saved
 * pointer, so a later install of it does nothing.
 */
#include "engine/EngineHooks.h"

#include "browser/ResponseDecoration.h"
#include "browser/SnippetInjection.h"
#include "engine/orvo_php_agent_globals.h"
#include "php_engine.h"
#include "support/Log.h"
#include "tracing/ErrorCallback.h"
#include "tracing/ExecuteHooks.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// The four log texts of one hook: installed, restored, never installed, and restore refused.
struct HookLines {
  const char *installed;
  const char *restored;
  const char *notInstalled;
  const char *refused;
};

const HookLines kExecuteLines = {"updating zend_execute", "restoring zend_execute",
                                 "not restoring zend_execute because it was not changed",
                                 "can't restore zend_execute because it has been changed"};
const HookLines kExecuteInternalLines = {
    "updating zend_execute_internal", "restoring zend_execute_internal",
    "not restoring zend_execute_internal because it was not changed",
    "can't restore zend_execute_internal because it has been changed"};
const HookLines kErrorCbLines = {"updating zend_error_cb", "restoring zend_error_cb",
                                 "not restoring zend_error_cb because it was not changed",
                                 "can't restore zend_error_cb because it has been changed"};
const HookLines kSendHeadersLines = {"updating sapi send_headers", "restoring send_headers",
                                     "not restoring send_headers because it was not changed",
                                     "can't restore send_headers because it has been changed"};
const HookLines kUbWriteLines = {"updating sapi ub_write", "restoring ub_write",
                                 "not restoring ub_write because it was not changed",
                                 "can't restore ub_write because it has been changed"};

// One hook: the engine's pointer, the probe's function, and the installed
// flag and saved pointer the global record keeps for it.
// The saved pointer has the engine pointer's type, or the record's
// type-erased one (the cast then only changes the declared type).
template <typename Fn, typename Saved>
void install(Fn &enginePointer, Fn probe, int &installed, Saved &saved, const HookLines &lines) {
  // The displaced pointer is saved before the probe replaces it, whatever it held, and the probe
  // function calls on through it. The flag is what makes a second install do nothing.
  if (installed) return;
  installed = 1;
  saved = reinterpret_cast<Saved>(enginePointer);
  enginePointer = probe;
  logInfo(orvoPhpAgentThreadName, "%s", lines.installed);
}

template <typename Fn, typename Saved>
void restore(Fn &enginePointer, Fn probe, int &installed, Saved &saved, const HookLines &lines) {
  if (!installed) {
    logDebug(orvoPhpAgentThreadName, "%s", lines.notInstalled);
    return;
  }
  // Compares with the probe function's own address; any other value means the engine pointer no
  // longer leads straight to the probe.
  if (enginePointer != probe) {
    // Someone hooked in after us and calls our function: taking it out
    // would cut their chain, so it stays for the life of the process.
    logDebug(orvoPhpAgentThreadName, "%s", lines.refused);
    return;
  }
  logInfo(orvoPhpAgentThreadName, "%s", lines.restored);
  // The flag is cleared only here, after the saved pointer is back; every early return above
  // leaves the record exactly as it was.
  enginePointer = reinterpret_cast<Fn>(saved);
  saved = nullptr;
  installed = 0;
}

}  // namespace

extern "C" {

void orvoPhpAgentUpdateExecutePointer(void) {
  // Tested before the null check, so a repeated call neither logs an error nor touches the
  // pointer.
  if (g.zendExecuteChanged) return;
  // Without an executor there is nothing to call on; the probe would end
  // every user call.
  if (zend_execute_ex == nullptr) {
    logError(orvoPhpAgentThreadName, "can't update zend_execute because it is not set");
    return;
  }
  install(zend_execute_ex, &orvoPhpAgentExecute, g.zendExecuteChanged, g.originalExecute,
          kExecuteLines);
}

void orvoPhpAgentRestoreExecutePointer(void) {
  restore(zend_execute_ex, &orvoPhpAgentExecute, g.zendExecuteChanged, g.originalExecute,
          kExecuteLines);
}

void orvoPhpAgentUpdateExecuteInternalPointer(void) {
  install(zend_execute_internal, &orvoPhpAgentExecuteInternal, g.zendExecuteInternalChanged,
          g.originalExecuteInternal, kExecuteInternalLines);
}

void orvoPhpAgentRestoreExecuteInternalPointer(void) {
  restore(zend_execute_internal, &orvoPhpAgentExecuteInternal, g.zendExecuteInternalChanged,
          g.originalExecuteInternal, kExecuteInternalLines);
}

void orvoPhpAgentUpdateErrorCbPointer(void) {
  install(zend_error_cb, &orvoPhpAgentErrorCb, g.zendErrorCbChanged, g.originalErrorCb,
          kErrorCbLines);
}

void orvoPhpAgentRestoreErrorCbPointer(void) {
  restore(zend_error_cb, &orvoPhpAgentErrorCb, g.zendErrorCbChanged, g.originalErrorCb,
          kErrorCbLines);
}

void orvoPhpAgentUpdateSapiSendHeadersPointer(void) {
  install(sapi_module.send_headers, &orvoPhpAgentSendHeaders, g.sendHeadersChanged,
          g.originalSendHeaders, kSendHeadersLines);
}

void orvoPhpAgentRestoreSapiSendHeadersPointer(void) {
  restore(sapi_module.send_headers, &orvoPhpAgentSendHeaders, g.sendHeadersChanged,
          g.originalSendHeaders, kSendHeadersLines);
}

void orvoPhpAgentUpdateUBWritePointer(void) {
  install(sapi_module.ub_write, &orvoPhpAgentUBWrite, g.ubWriteChanged, g.originalUbWrite,
          kUbWriteLines);
}

void orvoPhpAgentRestoreUBWritePointer(void) {
  restore(sapi_module.ub_write, &orvoPhpAgentUBWrite, g.ubWriteChanged, g.originalUbWrite,
          kUbWriteLines);
}

void orvoPhpAgentInstallHooks(void) {
  orvoPhpAgentUpdateExecutePointer();
  // SoapClient's send is an internal function: HTTP tracing needs the
  // internal hook as much as database tracing does.
  if (g.traceInternalFunctions || g.dbBackendSupport || g.httpBackendSupport) {
    orvoPhpAgentUpdateExecuteInternalPointer();
    // The warning and the info line cover only internal-function and database tracing; HTTP
    // tracing alone installs the internal executor without a line of its own.
    if (g.traceInternalFunctions)
      logWarning(orvoPhpAgentThreadName, "Internal function tracing enabled.");
    if (g.dbBackendSupport) logInfo(orvoPhpAgentThreadName, "Database backend tracing enabled.");
  }
  orvoPhpAgentUpdateErrorCbPointer();
  // Only send-headers is installed here; the unbuffered writer's flag is set elsewhere, and
  // restore still checks it.
  if (g.snippetAutoInjection || g.responseDecoration) orvoPhpAgentUpdateSapiSendHeadersPointer();
}

void orvoPhpAgentRestoreHooks(void) {
  // These three are restored unconditionally: one that was never installed is not skipped, but
  // reaches the debug line of its not-installed text.
  orvoPhpAgentRestoreExecutePointer();
  orvoPhpAgentRestoreExecuteInternalPointer();
  orvoPhpAgentRestoreErrorCbPointer();
  // Send-headers and the unbuffered writer are restored only when their flags are set, so a
  // process that never hooked them logs nothing for them.
  if (g.sendHeadersChanged) orvoPhpAgentRestoreSapiSendHeadersPointer();
  if (g.ubWriteChanged) orvoPhpAgentRestoreUBWritePointer();
}

}  // extern "C"

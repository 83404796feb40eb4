#include "tracing/ExecuteHooks.h"

#include <stdlib.h>
#include <string.h>

#include "backend/TracerEntry.h"
#include "browser/UrlExpressions.h"
#include "engine/ModuleLifecycle.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "pipeline/DataQueueWrapper.h"
#include "support/Log.h"
#include "tracing/CallNaming.h"
#include "tracing/CallStack.h"
#include "tracing/EngineAccess.h"
#include "tracing/FrontendCapture.h"

// Nothing in these frames may own a C++ object across the call into the
// engine: a fatal error or exit() leaves by a long jump that skips them.
// What must outlive such a jump (the names of open calls) lives on the call
// stack, which request end unwinds.

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const char kUnnamed[] = "?";

// Internal function names are formed here first, so that the common case
// (a function nobody traces) allocates nothing.
const size_t kNameBufferSize = 256;

const BackendTracer *findTracer(const char *name) {
  HashTable *table = g.tracerTable;
  if (!table) return nullptr;
  void *entry = nullptr;
  if (zend_hash_find(table, name, static_cast<zend_uint>(strlen(name) + 1), &entry) != SUCCESS)
    return nullptr;
  return static_cast<const BackendTracer *>(entry);
}

// Whether the frontend's script takes the browser snippet, decided from its
// name by the snippet's include and exclude expressions: exclude wins.
void decideSnippetInjection(const char *scriptName) {
  g.injectSnippet = !matchExcludeRegex(scriptName) && matchIncludeRegex(scriptName);
  if (!g.injectSnippet)
    logDebug(orvoPhpAgentThreadName, "Frontend excluded from snippet injection");
}

void runUserCode(zend_execute_data *executeData) {
  OrvoPhpAgentExecuteFn saved = g.originalExecute;
  if (saved) saved(executeData);
}

void runInternalFunction(zend_execute_data *executeData, zend_fcall_info *fci,
                         int returnValueUsed) {
  OrvoPhpAgentExecuteInternalFn saved = g.originalExecuteInternal;
  if (saved)
    saved(executeData, fci, returnValueUsed);
  else
    execute_internal(executeData, fci, returnValueUsed);
}

// The name of user code about to run, and whether it is the request's
// frontend: code without a name (a file run at top level) is the script the
// request asked for.
char *nameUserCode(zend_execute_data *caller, bool *frontend) {
  *frontend = false;
  char *name = hp_get_function_name(caller);
  if (name) return name;
  name = orvoPhpAgentGetServerProperty("SCRIPT_NAME", g.hashScriptName);
  if (name) {
    *frontend = true;
    logDebug(orvoPhpAgentThreadName, "Frontend start: %s", name);
    if (g.snippetAutoInjection) decideSnippetInjection(name);
    return name;
  }
  return strdup(kUnnamed);
}

}  // namespace

void orvoPhpAgentExecute(zend_execute_data *executeData) {
  if (!g.processInitialized) orvoPhpAgentInitializeProcess("zend_execute");
  if (g.commandConnStatus != 0) {
    runUserCode(executeData);
    return;
  }

  zend_execute_data *caller = orvoPhpAgentCallerFrame(executeData);
  bool frontend;
  char *name = nameUserCode(caller, &frontend);
  if (!name) {  // no memory for a name: run untraced
    runUserCode(executeData);
    return;
  }
  if (isBlacklisted(name)) {
    // Released before the code runs: a long jump out of it would lose it.
    free(name);
    runUserCode(executeData);
    return;
  }

  _OrvoPhpParams *frontendRecord = frontend ? orvoPhpAgentParseFrontendParams() : nullptr;
  const uint64_t sequence = static_cast<uint64_t>(++g.callSequence);
  const BackendTracer *tracer = (!frontend && g.httpBackendSupport) ? findTracer(name) : nullptr;
  int64_t result = (tracer && tracer->start) ? tracer->start(sequence, name, caller) : 0;
  if (result == 0)
    orvoPhpAgentQueueMessageWithParamsForDataConn(DATA_OP_CALL, name, frontendRecord, sequence);
  orvoPhpAgentFreeFrontendParams(frontendRecord);
  const bool pushed = orvoPhpAgentStackPush(sequence, name) != 0;
  const uint64_t unwindsBefore = orvoPhpAgentStackUnwinds;

  // Only a finish handler reads the return value of code whose caller
  // ignores it; for everything else the engine is left as it is.
  const bool finishPending = tracer && tracer->finish && result != 0;
  zval *returnValue = nullptr;
  const bool suppliedSlot = finishPending && orvoPhpAgentReturnSlotIsEmpty();
  if (suppliedSlot) orvoPhpAgentSupplyReturnSlot(&returnValue);

  runUserCode(executeData);

  if (pushed) free(orvoPhpAgentStackPop());
  // When the stack was unwound while the code ran, the unwinding sent this
  // call's return event and released its name.
  const bool unwound = orvoPhpAgentStackUnwinds != unwindsBefore;
  if (finishPending && !unwound) result = tracer->finish(sequence, 0, name, caller);
  if (suppliedSlot) orvoPhpAgentReleaseReturnSlot(&returnValue);
  if (result == -1) g.backendError = true;
  if (!unwound && (result == 0 || result == 1)) {
    OrvoPhpAgentExceptionInfo exception;
    orvoPhpAgentReadPendingException(&exception);
    orvoPhpAgentQueueMessageWithExceptionForDataConn(
        DATA_OP_RETURN, name, sequence, exception.className, exception.message, nullptr,
        exception.file, exception.line, nullptr);
  }
  if (!unwound || !pushed) free(name);
}

void orvoPhpAgentExecuteInternal(zend_execute_data *executeData, zend_fcall_info *fci,
                                 int returnValueUsed) {
  const bool traceInternal = g.traceInternalFunctions;
  if (!g.processInitialized) orvoPhpAgentInitializeProcess("zend_execute_internal");
  // Without internal-function tracing only a tracer can make a call of
  // interest, and only while database tracing looks tracers up.
  if (g.commandConnStatus != 0 || (!traceInternal && !(g.dbBackendSupport && g.tracerTable))) {
    runInternalFunction(executeData, fci, returnValueUsed);
    return;
  }

  zend_execute_data *current = orvoPhpAgentCurrentFrame();
  char buffer[kNameBufferSize];
  char *heapName = nullptr;
  const char *name = buffer;
  const long length = orvoPhpAgentFormatFrameCallName(current, buffer, sizeof(buffer));
  if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
    heapName = hp_get_function_name(current);
    name = heapName;
  }
  // A call without a name is not traced; nor is one that no tracer wants
  // while internal functions are not traced.
  const BackendTracer *tracer = (name && g.dbBackendSupport) ? findTracer(name) : nullptr;
  if (!name || (!tracer && !traceInternal) || isBlacklisted(name)) {
    free(heapName);
    runInternalFunction(executeData, fci, returnValueUsed);
    return;
  }
  char *ownName = heapName ? heapName : strdup(buffer);
  if (!ownName) {
    runInternalFunction(executeData, fci, returnValueUsed);
    return;
  }

  const uint64_t sequence = static_cast<uint64_t>(++g.callSequence);
  int64_t result = (tracer && tracer->start) ? tracer->start(sequence, ownName, current) : 0;
  if (result == 0) orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, ownName, sequence);
  const bool pushed = orvoPhpAgentStackPush(sequence, ownName) != 0;
  const uint64_t unwindsBefore = orvoPhpAgentStackUnwinds;

  runInternalFunction(executeData, fci, returnValueUsed);

  if (pushed) free(orvoPhpAgentStackPop());
  const bool unwound = orvoPhpAgentStackUnwinds != unwindsBefore;
  if (tracer && tracer->finish && result != 0 && !unwound)
    result = tracer->finish(sequence, returnValueUsed, ownName, current);
  if (result == -1) g.backendError = true;
  if (!unwound && (result == 0 || result == 1)) {
    OrvoPhpAgentExceptionInfo exception;
    if (orvoPhpAgentReadPendingException(&exception))
      orvoPhpAgentQueueMessageWithExceptionForDataConn(
          DATA_OP_RETURN, ownName, sequence, exception.className, exception.message, nullptr,
          exception.file, exception.line, nullptr);
    else
      orvoPhpAgentQueueMessageForDataConn(DATA_OP_RETURN, ownName, sequence);
  }
  if (!unwound || !pushed) free(ownName);
}

#include "tracing/ExecuteHooks.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "backend/BackendEngineAccess.h"
#include "backend/TracerEntry.h"
#include "browser/UrlExpressions.h"
#include "engine/ModuleLifecycle.h"
#include "engine/orvo_php_agent_globals.h"
#include "ipc/Blacklist.h"
#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueWrapper.h"
#include "support/Log.h"
#include "support/Timestamp.h"
#include "tracing/CallNaming.h"
#include "tracing/CallStack.h"
#include "tracing/EngineAccess.h"
#include "tracing/FrontendCapture.h"
#include "tracing/CallNameCache.h"
#include "tracing/TimeoutDeferral.h"

// Nothing in these frames may own a C++ object across the call into the
// engine: a fatal error or exit() leaves by a long jump that skips them.
// What must outlive such a jump (the names of open calls) lives on the call
// stack, which request end unwinds.
//
// The engine's time-out raises its fatal error from a signal handler, on
// this thread, wherever it is: the error callback then unwinds the call
// stack and sends events, and the jump abandons what was running. So the
// work before and after the call into the engine (naming, allocation, the
// events, the stack) runs under a time-out hold (TimeoutDeferral.h): a
// time-out that falls there is taken just after, when a call is either
// wholly open (sent and on the stack) or wholly closed, and never while
// this thread is inside malloc or the event queue.
//
// Each hook is one small frame that stays on the C stack for as long as the
// code it runs: the work before and after the call is done in helpers of
// their own (never inlined), so their locals (the name buffer, the signal
// masks) are gone again while the engine recurses. Every PHP call made
// under the hook costs the C stack this frame and the engine's own; a
// recursion deep enough to run out of stack ends with a fatal error of the
// engine's kind instead of a crash (see stackNearlyExhausted).

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const char kUnnamed[] = "?";

// Internal function names are formed here first, so that the common case
// (a function nobody traces) allocates nothing.
const size_t kNameBufferSize = 256;

// Below this much free stack a user call is refused with a fatal error: the
// error's own path (the engine's error callbacks and ours, the unwinding,
// the output) and whatever an internal function at the deepest level needs
// must still fit, with a time-out's signal handler on top.
const size_t kStackReserve = 256 * 1024;

// The interpreter thread's stack, measured once (again when a hook runs on
// another thread's stack).
uintptr_t gStackLow = 0;
uintptr_t gStackHigh = 0;

__attribute__((noinline)) void measureStack(uintptr_t here) {
  pthread_attr_t attr;
  void *base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  uintptr_t low = reinterpret_cast<uintptr_t>(base);
  if (!base || here < low || here - low > size) {
    // Unknown bounds: no guard rather than a wrong one.
    gStackLow = 0;
    gStackHigh = UINTPTR_MAX;
    return;
  }
  gStackLow = low;
  gStackHigh = low + size;
}

// Whether the stack is too nearly used up to enter more user code. Out of
// line, so that the hook's own frame needs no frame address.
__attribute__((noinline)) bool stackNearlyExhausted() {
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here < gStackLow || here >= gStackHigh) measureStack(here);
  return here - gStackLow < kStackReserve && gStackLow != 0;
}

__attribute__((noinline, noreturn)) void refuseDeeperCall() {
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  zend_error(E_ERROR,
             "Call stack nearly exhausted (%lu bytes left, %lu kept for the request's end): the "
             "request is ended before the process overflows its stack (orvo_php_agent)",
             static_cast<unsigned long>(here - gStackLow),
             static_cast<unsigned long>(kStackReserve));
  // The engine never comes back from a fatal error; should a replaced
  // error callback have returned, the request still ends here.
  zend_bailout();
}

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

// A call's name as the hooks hold it: interned (shared, valid for the
// process's life) or a heap text of the call's own.
struct CallName {
  char *text;
  uint32_t length;
  bool shared;
};

void releaseName(const CallName &name) {
  if (!name.shared) free(name.text);
}

// The interned name of a function or method, from the request's cache or
// formed and interned at its first call in the request. Null when it
// cannot be interned (the table is full or memory is short), or when the
// engine's texts may be freed and their addresses reused for other names
// before the request ends: the caller then forms the name for this call
// alone.
CachedCallName *cachedCallName(const OrvoPhpAgentFrameCode &code) {
  if (!code.namesLastTheRequest) return nullptr;
  if (CachedCallName *e = orvoPhpAgentFindCallName(code.className, code.functionName)) return e;
  char buffer[kNameBufferSize];
  const size_t length =
      orvoPhpAgentFormatCallName(buffer, sizeof(buffer), code.className, code.functionName);
  if (length < sizeof(buffer))
    return orvoPhpAgentAddCallName(code.className, code.functionName, buffer, length);
  char *heap = orvoPhpAgentCallName(code.className, code.functionName);
  if (!heap) return nullptr;
  CachedCallName *e = orvoPhpAgentAddCallName(code.className, code.functionName, heap, length);
  free(heap);
  return e;
}

// Whether the collector stopped tracing the name: looked up again only
// when the blacklist has changed since the entry's look-up.
bool cachedBlacklisted(CachedCallName *e) {
  const uint64_t generation = orvoPhpAgentBlacklistGeneration();
  if (e->blacklistGeneration != generation) {
    e->blacklisted = isBlacklisted(e->name) ? 1 : 0;
    e->blacklistGeneration = generation;
  }
  return e->blacklisted != 0;
}

const BackendTracer *cachedTracer(CachedCallName *e) {
  if (!e->tracerKnown) {
    e->tracer = findTracer(e->name);
    e->tracerKnown = 1;
  }
  return e->tracer;
}

// The name of user code about to run, and whether it is the request's
// frontend: code without a name (a file run at top level) is the script the
// request asked for. Heap texts, for code the cache does not hold.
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

// The light event of a call or return whose name is interned, written
// straight into the queue (the entry point's work, inline on the path
// every traced call takes twice).
__attribute__((always_inline)) inline void queueNamed(OrvoPhpAgentDataOp op, const char *name,
                                                     uint32_t length, uint64_t sequence) {
  DataQueue *q = g.dataQueue;
  if (!q) {
    orvoPhpAgentQueueNamedEvent(op, name, length, sequence);  // says what is missing
    return;
  }
  Timestamp *clock = g.timestampClock;
  if (!q->offerNamed(sequence, clock ? clock->currentTimeMillis() : 0, name, length, op, true))
    orvoPhpAgentCountRefusedEvent(q);
}

// Sends the call event: the light one for an interned name without
// details, a full record otherwise.
void sendCall(const CallName &name, uint64_t sequence, _OrvoPhpParams *params) {
  if (name.shared && !params)
    queueNamed(DATA_OP_CALL, name.text, name.length, sequence);
  else
    orvoPhpAgentQueueMessageWithParamsForDataConn(DATA_OP_CALL, name.text, params, sequence);
}

// Puts a traced call's state into its node and the node on the stack.
void openCall(OrvoPhpAgentCallStackNode *call, const CallName &name, uint64_t sequence,
              zend_execute_data *frame, const BackendTracer *tracer, int64_t result) {
  call->sequence = sequence;
  call->name = name.text;
  call->nameShared = name.shared ? 1 : 0;
  call->nameLength = name.length;
  call->frame = frame;
  call->tracer = tracer;
  call->result = result;
  call->returnValue = nullptr;
  // Only a finish handler reads the return value of code whose caller
  // ignores it; for everything else the engine is left as it is.
  call->finishPending = tracer && tracer->finish && result != 0;
  call->slotLent = 0;
}

// A traced call's state lives in its call stack node, not in the hook's
// frame: the frame that stays on the C stack under the code it runs keeps
// only the count of unwindings seen before the code ran. When that count
// has not changed afterwards, the innermost node is this call's (every call
// begun under it has popped its own); when it has, the unwinding sent this
// call's return event and released its name.

// Names the call, and when it is traced sends its call event and puts it on
// the stack. False: not traced (nothing to do after the call).
__attribute__((noinline)) bool beginUserCall(zend_execute_data *executeData) {
  TimeoutHold noJumps;
  zend_execute_data *caller = orvoPhpAgentCallerFrame(executeData);
  OrvoPhpAgentFrameCode code;
  CachedCallName *cached = (caller && orvoPhpAgentReadFrameCode(caller, &code) && code.functionName)
                               ? cachedCallName(code)
                               : nullptr;
  bool frontend = false;
  CallName name;
  const BackendTracer *tracer = nullptr;
  if (cached) {
    if (cachedBlacklisted(cached)) return false;
    // Copied out: code the tracer runs may displace the entry.
    name = CallName{const_cast<char *>(cached->name), cached->length, true};
    if (g.httpBackendSupport) tracer = cachedTracer(cached);
  } else {
    char *text = nameUserCode(caller, &frontend);
    if (!text) return false;  // no memory for a name: run untraced
    name = CallName{text, static_cast<uint32_t>(strlen(text)), false};
    if (isBlacklisted(text)) {
      free(text);
      return false;
    }
    if (!frontend && g.httpBackendSupport) tracer = findTracer(text);
  }
  // Released before the code runs: a long jump out of it would lose it.
  OrvoPhpAgentCallStackNode *call = orvoPhpAgentStackNewNode();
  if (!call) {
    releaseName(name);
    return false;
  }
  _OrvoPhpParams *frontendRecord = frontend ? orvoPhpAgentParseFrontendParams() : nullptr;
  const uint64_t sequence = static_cast<uint64_t>(++g.callSequence);
  int64_t result = (tracer && tracer->start) ? tracer->start(sequence, name.text, caller) : 0;
  if (result == 0) sendCall(name, sequence, frontendRecord);
  if (frontendRecord) orvoPhpAgentFreeFrontendParams(frontendRecord);
  // On the stack only once its call event is out: an unwinding (a fatal
  // error in what the tracer calls) never closes a call that was not sent.
  openCall(call, name, sequence, caller, tracer, result);
  call->slotLent = call->finishPending && orvoPhpAgentReturnSlotIsEmpty();
  orvoPhpAgentStackLink(call);
  if (call->slotLent) orvoPhpAgentSupplyReturnSlot(&call->returnValue);
  return true;
}

// The return event (with the pending exception, if any) unless the
// tracer's result says the tracer sent it.
void sendReturn(const OrvoPhpAgentCallStackNode *call, int64_t result, bool alwaysException) {
  if (result == -1) g.backendError = true;
  if (result != 0 && result != 1) return;
  OrvoPhpAgentExceptionInfo exception;
  if (orvoPhpAgentReadPendingException(&exception) || alwaysException)
    orvoPhpAgentQueueMessageWithExceptionForDataConn(
        DATA_OP_RETURN, call->name, call->sequence, exception.className, exception.message,
        nullptr, exception.file, exception.line, nullptr);
  else if (call->nameShared)
    queueNamed(DATA_OP_RETURN, call->name, call->nameLength, call->sequence);
  else
    orvoPhpAgentQueueMessageForDataConn(DATA_OP_RETURN, call->name, call->sequence);
}

// A user call's return event. The pending exception is looked up only when
// the engine has one: without it the event is the light one.
void sendUserReturn(const OrvoPhpAgentCallStackNode *call, int64_t result) {
  if (call->nameShared && result == 0 && !orvoPhpAgentExceptionPending()) {
    queueNamed(DATA_OP_RETURN, call->name, call->nameLength, call->sequence);
    return;
  }
  sendReturn(call, result, true);
}

void closeCall(OrvoPhpAgentCallStackNode *call) {
  if (!call->nameShared) free(call->name);
  orvoPhpAgentStackReleaseNode(call);
}

__attribute__((noinline)) void endUserCall(uint64_t unwindsBefore) {
  TimeoutHold noJumps;
  // Unwound meanwhile: its return event is sent. A lent slot stays valid
  // until the request's end; the value in it is the engine's memory, which
  // the request's end reclaims.
  if (orvoPhpAgentStackUnwinds != unwindsBefore) return;
  OrvoPhpAgentCallStackNode *call = orvoPhpAgentStackPop();
  if (!call) return;
  int64_t result = call->result;
  if (call->finishPending) result = call->tracer->finish(call->sequence, 0, call->name, call->frame);
  if (call->slotLent) orvoPhpAgentReleaseReturnSlot(&call->returnValue);
  sendUserReturn(call, result);
  closeCall(call);
}

// Tracers of internal functions: the database drivers' and SoapClient's
// send (HTTP), so either kind of backend tracing looks them up.
inline bool internalTracersOn() {
  return (g.dbBackendSupport || g.httpBackendSupport) && g.tracerTable != nullptr;
}

__attribute__((noinline)) bool beginInternalCall(bool traceInternal) {
  TimeoutHold noJumps;
  zend_execute_data *current = orvoPhpAgentCurrentFrame();
  OrvoPhpAgentFrameCode code;
  CachedCallName *cached = (current && orvoPhpAgentReadFrameCode(current, &code) && code.functionName)
                               ? cachedCallName(code)
                               : nullptr;
  CallName name;
  const BackendTracer *tracer = nullptr;
  if (cached) {
    // The common case, an internal function that no tracer wants while
    // internal functions are not traced, ends here.
    if (internalTracersOn()) tracer = cachedTracer(cached);
    if (!tracer && !traceInternal) return false;
    if (cachedBlacklisted(cached)) return false;
    name = CallName{const_cast<char *>(cached->name), cached->length, true};
  } else {
    char *text = hp_get_function_name(current);
    if (!text) return false;
    if (internalTracersOn()) tracer = findTracer(text);
    // A call without a name is not traced; nor is one that no tracer
    // wants while internal functions are not traced.
    if ((!tracer && !traceInternal) || isBlacklisted(text)) {
      free(text);
      return false;
    }
    name = CallName{text, static_cast<uint32_t>(strlen(text)), false};
  }
  OrvoPhpAgentCallStackNode *call = orvoPhpAgentStackNewNode();
  if (!call) {
    releaseName(name);
    return false;
  }
  const uint64_t sequence = static_cast<uint64_t>(++g.callSequence);
  int64_t result = (tracer && tracer->start) ? tracer->start(sequence, name.text, current) : 0;
  if (result == 0) sendCall(name, sequence, nullptr);
  openCall(call, name, sequence, current, tracer, result);
  orvoPhpAgentStackLink(call);
  return true;
}

__attribute__((noinline)) void endInternalCall(uint64_t unwindsBefore, zend_fcall_info *fci,
                                               int returnValueUsed) {
  TimeoutHold noJumps;
  if (orvoPhpAgentStackUnwinds != unwindsBefore) return;
  OrvoPhpAgentCallStackNode *call = orvoPhpAgentStackPop();
  if (!call) return;
  int64_t result = call->result;
  if (call->finishPending) {
    const OrvoPhpAgentResultLoan displaced = orvoPhpAgentLendCallResult(call->frame, fci);
    result = call->tracer->finish(call->sequence, returnValueUsed, call->name, call->frame);
    orvoPhpAgentEndResultLoan(displaced);
  }
  sendReturn(call, result, false);
  closeCall(call);
}

__attribute__((noinline)) void traceInternalCall(zend_execute_data *executeData,
                                                 zend_fcall_info *fci, int returnValueUsed,
                                                 bool traceInternal) {
  if (!beginInternalCall(traceInternal)) {
    runInternalFunction(executeData, fci, returnValueUsed);
    return;
  }
  const uint64_t unwinds = orvoPhpAgentStackUnwinds;
  runInternalFunction(executeData, fci, returnValueUsed);
  endInternalCall(unwinds, fci, returnValueUsed);
}

// A traced user call: the frame that stays on the stack under the code it
// runs holds the unwinding count and little else.
__attribute__((noinline)) void traceUserCall(zend_execute_data *executeData) {
  if (!beginUserCall(executeData)) {
    runUserCode(executeData);
    return;
  }
  const uint64_t unwinds = orvoPhpAgentStackUnwinds;
  runUserCode(executeData);
  endUserCall(unwinds);
}

}  // namespace

void orvoPhpAgentExecute(zend_execute_data *executeData) {
  if (!g.processInitialized) orvoPhpAgentInitializeProcess("zend_execute");
  // Paused or not, every PHP call under this hook recurses on the C stack.
  if (stackNearlyExhausted()) refuseDeeperCall();
  // Both ways end in a tail call: while paused this frame is gone again
  // before the code runs.
  if (g.commandConnStatus != 0) {
    runUserCode(executeData);
    return;
  }
  traceUserCall(executeData);
}

void orvoPhpAgentExecuteInternal(zend_execute_data *executeData, zend_fcall_info *fci,
                                 int returnValueUsed) {
  const bool traceInternal = g.traceInternalFunctions;
  if (!g.processInitialized) orvoPhpAgentInitializeProcess("zend_execute_internal");
  // Without internal-function tracing only a tracer can make a call of
  // interest, and only while a backend's tracing looks tracers up.
  if (g.commandConnStatus != 0 || (!traceInternal && !internalTracersOn())) {
    runInternalFunction(executeData, fci, returnValueUsed);
    return;
  }
  traceInternalCall(executeData, fci, returnValueUsed, traceInternal);
}

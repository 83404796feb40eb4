// What tracing reads of the engine and writes into it, in one place: frames
// and their code, the pending exception, the return-value slot of user code
// and the request's server variables. Everything else in src/tracing works
// on the plain values these give, so another engine needs another copy of
// this file only.
#ifndef ORVO_TRACING_ENGINE_ACCESS_H
#define ORVO_TRACING_ENGINE_ACCESS_H

#include <stdint.h>

#include "php_engine.h"

BEGIN_EXTERN_C()

// The code a frame records as its current function.
typedef struct OrvoPhpAgentFrameCode {
  const char *functionName;  // none for a file's top-level code and eval'd code
  const char *className;     // declaring class, else the class of the frame's object
  const char *fileName;      // file of user code; none for an internal function
  // 1 when the name texts stay where they are until the request's end; 0
  // for the pseudo-function the engine makes for one call through __call
  // or __callStatic, whose name it frees after the call.
  int namesLastTheRequest;
} OrvoPhpAgentFrameCode;

// The pending exception as events carry it. The texts stay the engine's
// and are valid until the engine runs code again.
typedef struct OrvoPhpAgentExceptionInfo {
  const char *className;
  const char *message;
  const char *file;
  int line;
} OrvoPhpAgentExceptionInfo;

// 1 and the details when an exception object is pending; 0 with all
// details none (line 0) otherwise. Properties are read silently, from the
// exception's own class so that its protected members are visible.
int orvoPhpAgentReadPendingException(OrvoPhpAgentExceptionInfo *info);
// Whether the engine holds a pending exception at all (the cheap test made
// before reading one).
static inline int orvoPhpAgentExceptionPending(void) { return EG(exception) != NULL; }

// Makes the request's "_SERVER" array exist among the script's globals
// (the diagnostics' symbol dump shows it).
void orvoPhpAgentInitializeServer(void);

// The string value of $_SERVER[key] as the engine holds it, or none. hash
// is the key's engine hash (key length counting the NUL), or 0 when none
// was computed. The engine fills the server variables only when a script
// names $_SERVER; when it has not, they are built for the probe without
// being added to the script's globals (a script that reads them late, or
// never, still has its frontend captured, and its globals unchanged).
const char *orvoPhpAgentPeekServerProperty(const char *key, uint64_t hash);
// 1 when the request's server variables have been built (without building
// them).
int orvoPhpAgentServerArrayExists(void);
// The engine hash of a key, its length counting the NUL.
uint64_t orvoPhpAgentKeyHash(const char *key);

END_EXTERN_C()

static inline zend_execute_data *orvoPhpAgentCurrentFrame(void) { return EG(current_execute_data); }

static inline zend_execute_data *orvoPhpAgentCallerFrame(zend_execute_data *frame) {
  return frame->prev_execute_data;
}

// 0 when the frame records no current function.
static inline int orvoPhpAgentReadFrameCode(zend_execute_data *frame, OrvoPhpAgentFrameCode *code) {
  zend_function *fn = frame->function_state.function;
  if (!fn) return 0;
  code->functionName = fn->common.function_name;
  if (fn->common.scope)
    code->className = fn->common.scope->name;
  else if (frame->object && Z_TYPE_P(frame->object) == IS_OBJECT) {
    zend_class_entry *ce = Z_OBJCE_P(frame->object);
    code->className = ce ? ce->name : NULL;
  } else {
    code->className = NULL;
  }
  code->fileName = fn->type == ZEND_INTERNAL_FUNCTION ? NULL : fn->op_array.filename;
  code->namesLastTheRequest = (fn->common.fn_flags & ZEND_ACC_CALL_VIA_HANDLER) == 0;
  return 1;
}

// The frame's current instruction: 0 when it has none (a callback's call
// frame).
static inline int orvoPhpAgentFrameInstruction(zend_execute_data *frame, int *opcode,
                                               unsigned long *extendedValue) {
  const zend_op *op = frame->opline;
  if (!op) return 0;
  *opcode = op->opcode;
  *extendedValue = op->extended_value;
  return 1;
}

static inline int orvoPhpAgentIsIncludeOrEval(int opcode) { return opcode == ZEND_INCLUDE_OR_EVAL; }

// Whether the engine abandons the request once an error of this type has
// been through its error callback. Besides the fatal errors (E_ERROR,
// E_CORE_ERROR, E_USER_ERROR) these are a compile error (a require of a
// file that is not there), a recoverable error that no error handler took
// (a type-hint violation: it reaches the callback only then), and a parse
// error, except in eval()'d code, where eval() only returns false.
static inline int orvoPhpAgentErrorEndsRequest(int type) {
  switch (type) {
    case E_ERROR:
    case E_CORE_ERROR:
    case E_COMPILE_ERROR:
    case E_USER_ERROR:
    case E_RECOVERABLE_ERROR:
      return 1;
    case E_PARSE: {
      const zend_execute_data *frame = EG(current_execute_data);
      const zend_op *op = frame ? frame->opline : NULL;
      return !(op && op->opcode == ZEND_INCLUDE_OR_EVAL && op->extended_value == ZEND_EVAL);
    }
    default:
      return 0;
  }
}

// The return-value slot of the user code about to run. A hook that wants
// to see the value when the caller does not use it points the engine at a
// slot of its own, and gives the value back to the engine afterwards.
// Whether the engine's time-out is armed for this request: its signal
// handler raises a fatal error, and leaves by a long jump, from wherever
// this thread happens to be.
static inline int orvoPhpAgentTimeoutArmed(void) { return EG(timeout_seconds) != 0; }

static inline int orvoPhpAgentReturnSlotIsEmpty(void) { return EG(return_value_ptr_ptr) == NULL; }
static inline void orvoPhpAgentSupplyReturnSlot(zval **slot) {
  *slot = NULL;
  EG(return_value_ptr_ptr) = slot;
}
static inline void orvoPhpAgentReleaseReturnSlot(zval **slot) {
  if (*slot) zval_ptr_dtor(slot);
  *slot = NULL;
  EG(return_value_ptr_ptr) = NULL;
}

#endif

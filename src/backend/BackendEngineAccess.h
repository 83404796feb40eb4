// Everything the backend tracers read of the engine, in one place: a
// call's arguments, its object and return value, value identities, texts
// and arrays, calls of the drivers' own error functions, and the return
// event with a pending exception. Handlers use nothing else of the engine,
// so another engine needs another copy of this file only.
//
// `frame` is the frame handed to a tracer: the frame of the code making the
// call, whose current function is the traced one.
#ifndef ORVO_BACKEND_BACKEND_ENGINE_ACCESS_H
#define ORVO_BACKEND_BACKEND_ENGINE_ACCESS_H

#include <stdint.h>

#include "php_engine.h"
#include "pipeline/OrvoPhpParams.h"

BEGIN_EXTERN_C()

// The argument area: its first slot holds the count, the arguments lie
// below it, first argument lowest. A frame without one lends its previous
// frame's. None when neither has one.
void **getExecuteArguments(zend_execute_data *frame);
// The number of arguments (0 without an argument area).
int getExecuteArgCount(zend_execute_data *frame);
// Argument `index` (0-based), or none when the call has fewer.
zval *getExecuteArgument(zend_execute_data *frame, int index);

// The value held in the frame's temporary `result` when `opType` says the
// result is a variable (IS_VAR); none otherwise or when the frame has no
// current instruction.
zval *parse_return_ptr(int opType, const znode_op *result, zend_execute_data *frame);
// With the return-value-used flag: the result of the internal call the
// frame is making. Without it: the call's object (the object of a method,
// the new object of a constructor), none for a plain function.
zval *getReturnValue(zend_execute_data *frame, int returnValueUsed);

// An internal function the engine calls through its call interface (a
// callback, call_user_func, a method the engine itself calls by name, as
// SoapClient does __doRequest) runs from a frame without a current
// instruction, and its result lies where the call-info record says. The
// internal-function hook lends that place to getReturnValue for the frame
// while the call's finish handler runs, and gives back the loan it
// displaced (a finish handler may make traced calls of its own) when the
// handler is done.
typedef struct OrvoPhpAgentResultLoan {
  zend_execute_data *frame;
  zval **result;
} OrvoPhpAgentResultLoan;
// Returns the loan it displaces. A call made by an instruction (no
// call-info record) lends nothing.
OrvoPhpAgentResultLoan orvoPhpAgentLendCallResult(zend_execute_data *frame, zend_fcall_info *fci);
void orvoPhpAgentEndResultLoan(OrvoPhpAgentResultLoan displaced);
// The value in the engine's return-value slot of the user code that just
// ran (the execute hook provides the slot), or none.
zval *getExecuteReturnValue(zend_execute_data *frame);
// The object a method was called on (the new object for a constructor).
zval *getCallObject(zend_execute_data *frame);

// The identity of a value: resource number, object handle, else 0.
uint64_t getObjectId(const zval *value);
// getObjectId; with `remember` set the key also becomes connKey.
uint64_t getKeyFromConnection(const zval *value, int remember);

// Calls the global function `functionName` with `param` as its only
// argument. 1 when the call was made: *result then holds the value, which
// the caller releases with orvoReleaseValue. 0 when it failed or `param` is
// none.
int callUserFunctionWithParam(zval *param, zval **result, const char *functionName);
// Calls method `methodName` of `object` without arguments; as above.
int callUserFunctionWithCaller(zval *object, zval **result, const char *methodName);
// The object's property "error", read without notices; none when there is
// no object.
zval *readErrorProperty(zval *object);

// 1 while the engine has an exception pending (the call being traced left
// one), 0 otherwise.
int orvoExceptionPending(void);
// Enqueues the return event of call `sequence` with the details of the
// pending exception (none when no exception is pending) and `record`.
void sendException(const _OrvoPhpParams *record, uint64_t sequence, const char *name);

// Plain views of a value. A NULL value is none of these.
// The bytes of a string value, or none for any other type.
const char *orvoValueString(const zval *value);
int orvoValueIsString(const zval *value);
int orvoValueIsFalse(const zval *value);  // the boolean false, exactly
int orvoValueIsTrue(const zval *value);   // the boolean true, exactly
int orvoValueIsObject(const zval *value);
// 1 and *number when the value is an integer.
int orvoValueLong(const zval *value, long *number);
// The number of elements of an array, -1 for any other type.
int orvoValueArrayCount(const zval *value);
// The element under an integer or string key, or none.
zval *orvoValueArrayIndex(const zval *array, long index);
zval *orvoValueArrayKey(const zval *array, const char *key);
// Gives back a value the engine handed over (a call's result) and clears
// the pointer.
void orvoReleaseValue(zval **value);

END_EXTERN_C()

#endif

#include "backend/BackendEngineAccess.h"

#include <string.h>

#include "backend/TracerRegistry.h"
#include "pipeline/DataQueueWrapper.h"
#include "tracing/EngineAccess.h"

namespace {

// Operand types carry flags above the low four bits (the result-unused
// mark); only the low bits say what kind of operand it is.
const int kOperandTypeMask = 0x0F;

const char kErrorProperty[] = "error";

// The result place lent by the internal-function hook (see
// orvoPhpAgentLendCallResult); no frame when none is lent.
OrvoPhpAgentResultLoan gLoan = {NULL, NULL};

// A function name as the engine's call interface takes it. The text stays
// the caller's: the value is never released.
void nameValue(zval *value, const char *name) {
  INIT_PZVAL(value);
  Z_TYPE_P(value) = IS_STRING;
  Z_STRVAL_P(value) = const_cast<char *>(name);
  Z_STRLEN_P(value) = static_cast<int>(strlen(name));
}

// A call made through the engine's call interface. A call that was made
// but produced no value (it threw) counts as failed: there is nothing for
// the caller to read or release.
int callByName(zval **object, const char *name, zend_uint paramCount, zval **params[],
               zval **result) {
  *result = NULL;
  zval functionName;
  nameValue(&functionName, name);
  if (call_user_function_ex(EG(function_table), object, &functionName, result, paramCount, params,
                            1, NULL) != SUCCESS) {
    if (*result) zval_ptr_dtor(result);
    *result = NULL;
    return 0;
  }
  return *result != NULL;
}

}  // namespace

extern "C" {

void **getExecuteArguments(zend_execute_data *frame) {
  if (!frame) return NULL;
  void **area = frame->function_state.arguments;
  if (!area && frame->prev_execute_data) area = frame->prev_execute_data->function_state.arguments;
  return area;
}

int getExecuteArgCount(zend_execute_data *frame) {
  void **area = getExecuteArguments(frame);
  return area ? static_cast<int>(reinterpret_cast<zend_uintptr_t>(*area)) : 0;
}

zval *getExecuteArgument(zend_execute_data *frame, int index) {
  void **area = getExecuteArguments(frame);
  if (!area || index < 0) return NULL;
  const int count = static_cast<int>(reinterpret_cast<zend_uintptr_t>(*area));
  if (index >= count) return NULL;
  return static_cast<zval *>(area[index - count]);
}

zval *parse_return_ptr(int opType, const znode_op *result, zend_execute_data *frame) {
  if (!frame || !frame->opline || !result) return NULL;
  if ((opType & kOperandTypeMask) != IS_VAR) return NULL;
  return EX_TMP_VAR(frame, result->var)->var.ptr;
}

zval *getReturnValue(zend_execute_data *frame, int returnValueUsed) {
  if (!frame) return NULL;
  if (!returnValueUsed) return frame->object;
  const zend_op *op = frame->opline;
  if (!op) return frame == gLoan.frame && gLoan.result ? *gLoan.result : NULL;
  return parse_return_ptr(op->result_type, &op->result, frame);
}

OrvoPhpAgentResultLoan orvoPhpAgentLendCallResult(zend_execute_data *frame, zend_fcall_info *fci) {
  const OrvoPhpAgentResultLoan displaced = gLoan;
  if (fci && frame && !frame->opline) {
    gLoan.frame = frame;
    gLoan.result = fci->retval_ptr_ptr;
  }
  return displaced;
}

void orvoPhpAgentEndResultLoan(OrvoPhpAgentResultLoan displaced) { gLoan = displaced; }

zval *getExecuteReturnValue(zend_execute_data *frame) {
  (void)frame;
  zval **slot = EG(return_value_ptr_ptr);
  return slot ? *slot : NULL;
}

zval *getCallObject(zend_execute_data *frame) { return frame ? frame->object : NULL; }

uint64_t getObjectId(const zval *value) {
  if (!value) return 0;
  switch (Z_TYPE_P(value)) {
    case IS_RESOURCE:
      return static_cast<uint64_t>(Z_RESVAL_P(value));
    case IS_OBJECT:
      return static_cast<uint64_t>(Z_OBJ_HANDLE_P(value));
    default:
      return 0;
  }
}

uint64_t getKeyFromConnection(const zval *value, int remember) {
  const uint64_t key = getObjectId(value);
  if (remember) connKey = key;
  return key;
}

int callUserFunctionWithParam(zval *param, zval **result, const char *functionName) {
  if (!result) return 0;
  *result = NULL;
  if (!param || !functionName) return 0;
  zval **params[1] = {&param};
  return callByName(NULL, functionName, 1, params, result);
}

int callUserFunctionWithCaller(zval *object, zval **result, const char *methodName) {
  if (!result) return 0;
  *result = NULL;
  if (!object || !methodName || Z_TYPE_P(object) != IS_OBJECT) return 0;
  return callByName(&object, methodName, 0, NULL, result);
}

zval *readErrorProperty(zval *object) {
  if (!object || Z_TYPE_P(object) != IS_OBJECT) return NULL;
  // Read as the object's own class sees it, so that a driver keeping the
  // text in a protected property is read as well as one with a public one.
  return zend_read_property(Z_OBJCE_P(object), object, kErrorProperty, sizeof(kErrorProperty) - 1,
                            1);
}

int orvoExceptionPending(void) { return EG(exception) != NULL; }

void sendException(const _OrvoPhpParams *record, uint64_t sequence, const char *name) {
  OrvoPhpAgentExceptionInfo exception;
  orvoPhpAgentReadPendingException(&exception);
  orvoPhpAgentQueueMessageWithExceptionForDataConn(
      DATA_OP_RETURN, name, sequence, exception.className, exception.message, NULL, exception.file,
      exception.line, const_cast<_OrvoPhpParams *>(record));
}

const char *orvoValueString(const zval *value) {
  return orvoValueIsString(value) ? Z_STRVAL_P(value) : NULL;
}

int orvoValueIsString(const zval *value) { return value && Z_TYPE_P(value) == IS_STRING; }

int orvoValueIsFalse(const zval *value) {
  return value && Z_TYPE_P(value) == IS_BOOL && !Z_BVAL_P(value);
}

int orvoValueIsTrue(const zval *value) {
  return value && Z_TYPE_P(value) == IS_BOOL && Z_BVAL_P(value);
}

int orvoValueIsObject(const zval *value) { return value && Z_TYPE_P(value) == IS_OBJECT; }

int orvoValueLong(const zval *value, long *number) {
  if (!value || Z_TYPE_P(value) != IS_LONG) return 0;
  if (number) *number = Z_LVAL_P(value);
  return 1;
}

int orvoValueArrayCount(const zval *value) {
  if (!value || Z_TYPE_P(value) != IS_ARRAY || !Z_ARRVAL_P(value)) return -1;
  return zend_hash_num_elements(Z_ARRVAL_P(value));
}

zval *orvoValueArrayIndex(const zval *array, long index) {
  if (orvoValueArrayCount(array) < 0) return NULL;
  zval **element = NULL;
  if (zend_hash_index_find(Z_ARRVAL_P(array), static_cast<zend_ulong>(index),
                           reinterpret_cast<void **>(&element)) != SUCCESS ||
      !element)
    return NULL;
  return *element;
}

zval *orvoValueArrayKey(const zval *array, const char *key) {
  if (!key || orvoValueArrayCount(array) < 0) return NULL;
  zval **element = NULL;
  if (zend_hash_find(Z_ARRVAL_P(array), key, static_cast<zend_uint>(strlen(key) + 1),
                     reinterpret_cast<void **>(&element)) != SUCCESS ||
      !element)
    return NULL;
  return *element;
}

void orvoReleaseValue(zval **value) {
  if (!value || !*value) return;
  zval_ptr_dtor(value);
  *value = NULL;
}

}  // extern "C"

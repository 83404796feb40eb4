// Scaffold: replaced by the real engine access.
#include "backend/BackendEngineAccess.h"
void **getExecuteArguments(zend_execute_data *) { return nullptr; }
int getExecuteArgCount(zend_execute_data *) { return 0; }
zval *getExecuteArgument(zend_execute_data *, int) { return nullptr; }
zval *parse_return_ptr(int, const znode_op *, zend_execute_data *) { return nullptr; }
zval *getReturnValue(zend_execute_data *, int) { return nullptr; }
zval *getExecuteReturnValue(zend_execute_data *) { return nullptr; }
zval *getCallObject(zend_execute_data *) { return nullptr; }
uint64_t getObjectId(const zval *) { return 0; }
uint64_t getKeyFromConnection(const zval *, int) { return 0; }
int callUserFunctionWithParam(zval *, zval **, const char *) { return 0; }
int callUserFunctionWithCaller(zval *, zval **, const char *) { return 0; }
zval *readErrorProperty(zval *) { return nullptr; }
void sendException(const _OrvoPhpParams *, uint64_t, const char *) {}
const char *orvoValueString(const zval *) { return nullptr; }
int orvoValueIsString(const zval *) { return 0; }
int orvoValueIsFalse(const zval *) { return 0; }
int orvoValueIsTrue(const zval *) { return 0; }
int orvoValueIsObject(const zval *) { return 0; }
int orvoValueLong(const zval *, long *) { return 0; }
int orvoValueArrayCount(const zval *) { return -1; }
zval *orvoValueArrayIndex(const zval *, long) { return nullptr; }
zval *orvoValueArrayKey(const zval *, const char *) { return nullptr; }
void orvoReleaseValue(zval **) {}
int orvoExceptionPending(void) { return EG(exception) != nullptr; }

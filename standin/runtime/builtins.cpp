// The engine's own internal functions that scripts call for headers,
// cookies, output buffers, and the callbacks of request shutdown and of
// errors. They are ordinary internal functions: a call reaches
// zend_execute_internal like any other.
#include <string.h>

#include "engine_internal.h"

namespace standin {
namespace {

// A registered shutdown function, in engine memory.
struct ShutdownCall {
  // A separate copy of the callback made by copyOf, so later changes to the script's variable do
  // not affect it.
  zval *callable;
  // The argc extra arguments given after the callback, each holding an added reference so it
  // outlives the call frame it came from.
  zval **args;
  int argc;
  ShutdownCall *next;
};

// A singly linked queue: registration appends at the tail and runRunShutdownFunctions takes from
// the head, so functions run in the order registered.
ShutdownCall *gShutdownHead = nullptr;
ShutdownCall *gShutdownTail = nullptr;
// Both handlers are private copies with refcount 1; gErrorTypes is the mask given to
// set_error_handler.
zval *gErrorHandler = nullptr;
long gErrorTypes = 0;
zval *gExceptionHandler = nullptr;
// Set only while the user's error handler runs, so an error raised inside it does not call the
// handler again.
bool gInErrorHandler = false;

// Argument n counted from 0; the VM stack counts from 1, hence n + 1. Yields nullptr when there is
// no such argument.
zval *argument(int n) {
  zval **slot = zend_vm_stack_get_arg_ex(EG(current_execute_data), n + 1);
  return slot ? *slot : nullptr;
}

// A deep copy with refcount 1 and no reference flag, independent of the value passed in.
zval *copyOf(zval *value) {
  zval *copy;
  ALLOC_ZVAL(copy);
  ZVAL_COPY_VALUE(copy, value);
  zval_copy_ctor(copy);
  INIT_PZVAL(copy);
  return copy;
}

// Text for warning messages: a string verbatim, an array as "Array", anything else as its type
// name.
std::string callableText(zval *callable) {
  if (Z_TYPE_P(callable) == IS_STRING) return std::string(Z_STRVAL_P(callable), static_cast<size_t>(Z_STRLEN_P(callable)));
  return Z_TYPE_P(callable) == IS_ARRAY ? "Array" : zend_zval_type_name(callable);
}

#define UNUSED_PARAMETERS \
  (void)return_value_ptr; \
  (void)this_ptr;         \
  (void)return_value_used

// replace defaults to true, and a code of 0 leaves the status alone; the result of sapi_header_op
// is dropped and nothing is returned to the script.
void fnHeader(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  (void)return_value;
  char *line;
  int length;
  zend_bool replace = 1;
  long code = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s|bl", &line, &length, &replace, &code) == FAILURE) return;
  sapi_header_line ctr;
  ctr.line = line;
  ctr.line_len = static_cast<zend_uint>(length);
  ctr.response_code = code;
  sapi_header_op(replace ? SAPI_HEADER_REPLACE : SAPI_HEADER_OP_ADD, &ctr);
}

// urlEncode is 1 for setcookie and 0 for setrawcookie. Only the name is required; omitted parts
// stay null or 0. Returns true when php_setcookie succeeds.
void cookie(INTERNAL_FUNCTION_PARAMETERS, int urlEncode) {
  UNUSED_PARAMETERS;
  char *name, *value = nullptr, *path = nullptr, *domain = nullptr;
  int nameLength, valueLength = 0, pathLength = 0, domainLength = 0;
  long expires = 0;
  zend_bool secure = 0, httponly = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s|slssbb", &name, &nameLength, &value, &valueLength, &expires, &path,
                            &pathLength, &domain, &domainLength, &secure, &httponly) == FAILURE) {
    return;
  }
  RETVAL_BOOL(php_setcookie(name, nameLength, value, valueLength, static_cast<time_t>(expires), path, pathLength,
                            domain, domainLength, secure, urlEncode, httponly) == SUCCESS);
}

void fnSetcookie(INTERNAL_FUNCTION_PARAMETERS) {
  cookie(ht, return_value, return_value_ptr, this_ptr, return_value_used, 1);
}

void fnSetrawcookie(INTERNAL_FUNCTION_PARAMETERS) {
  cookie(ht, return_value, return_value_ptr, this_ptr, return_value_used, 0);
}

// Sets the status directly, sent or not, as the engine's function does.
void fnHttpResponseCode(INTERNAL_FUNCTION_PARAMETERS) {
  // With a code, returns the old one, or true when none was set: 200 then 404 gives 200; 0 then
  // 404 gives true. Without a code, returns the current one, or false when it is 0.
  UNUSED_PARAMETERS;
  long code = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "|l", &code) == FAILURE) return;
  long old = SG(sapi_headers).http_response_code;
  if (code) {
    SG(sapi_headers).http_response_code = static_cast<int>(code);
    if (old) RETURN_LONG(old);
    RETURN_TRUE;
  }
  if (!old) RETURN_FALSE;
  RETURN_LONG(old);
}

void fnHeadersSent(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  (void)ht;
  RETURN_BOOL(SG(headers_sent) != 0);
}

// A non-null handler is refused with a warning; "z!" turns a null handler into nullptr. A chunk
// size of 0 or 1 becomes 0: 1 gives 0, 4096 stays 4096.
void fnObStart(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  zval *handler = nullptr;
  long chunk = 0, flags = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "|z!ll", &handler, &chunk, &flags) == FAILURE) return;
  if (handler) {
    zend_error(E_WARNING, "ob_start(): output handlers are not supported by this engine");
    RETURN_FALSE;
  }
  if (!outputStart(chunk > 1 ? static_cast<size_t>(chunk) : 0)) {
    zend_error(E_NOTICE, "ob_start(): failed to create buffer");
    RETURN_FALSE;
  }
  RETURN_TRUE;
}

void fnObGetClean(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  (void)ht;
  // On success outputGetClean has already put the buffer's text in return_value.
  if (!outputGetClean(return_value)) {
    zend_error(E_NOTICE, "ob_get_clean(): failed to delete buffer. No buffer to delete");
    RETURN_FALSE;
  }
}

void fnObGetContents(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  (void)ht;
  // Fails quietly, with no notice, when no buffer is active.
  if (!outputGetContents(return_value)) RETURN_FALSE;
}

void fnObEndFlush(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  (void)ht;
  if (!outputEndFlush()) {
    zend_error(E_NOTICE, "ob_end_flush(): failed to delete and flush buffer. No buffer to delete or flush");
    RETURN_FALSE;
  }
  RETURN_TRUE;
}

void fnObGetLevel(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  (void)ht;
  RETURN_LONG(outputLevel());
}

// Flushes the server, not the output buffers.
void fnFlush(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  (void)ht;
  (void)return_value;
  sapi_flush();
}

// The arguments are read by hand because any number may follow the callback; argc counts the
// callback too, so 3 arguments store 2.
void fnRegisterShutdownFunction(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  int argc = ZEND_NUM_ARGS();
  if (argc < 1) {
    zend_error(E_WARNING, "register_shutdown_function() expects at least 1 parameter, 0 given");
    RETURN_FALSE;
  }
  zval *callable = argument(0);
  if (!isCallable(callable)) {
    zend_error(E_WARNING, "register_shutdown_function(): Invalid shutdown callback '%s' passed",
               callableText(callable).c_str());
    RETURN_FALSE;
  }
  ShutdownCall *call = static_cast<ShutdownCall *>(emalloc(sizeof(ShutdownCall)));
  call->callable = copyOf(callable);
  call->argc = argc - 1;
  // safe_emalloc guards the size multiplication.
  call->args = static_cast<zval **>(safe_emalloc(static_cast<size_t>(argc), sizeof(zval *), 0));
  for (int i = 1; i < argc; ++i) {
    zval *arg = argument(i);
    // The reference added here is what keeps each argument alive until the shutdown functions run.
    Z_ADDREF_P(arg);
    call->args[i - 1] = arg;
  }
  call->next = nullptr;
  if (gShutdownTail) {
    gShutdownTail->next = call;
  } else {
    gShutdownHead = call;
  }
  gShutdownTail = call;
}

// Both return the handler they replace (NULL when none).
void replaceHandler(zval **slot, zval *callable, zval *return_value) {
  if (*slot) {
    ZVAL_COPY_VALUE(return_value, *slot);
    zval_copy_ctor(return_value);
    zval_ptr_dtor(slot);
    *slot = nullptr;
  }
  if (callable && Z_TYPE_P(callable) != IS_NULL) *slot = copyOf(callable);
}

void fnSetErrorHandler(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  zval *callable;
  // Without a mask, every error type the handler may take is passed to it.
  long types = E_ALL | E_STRICT;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "z|l", &callable, &types) == FAILURE) return;
  if (Z_TYPE_P(callable) != IS_NULL && !isCallable(callable)) {
    zend_error(E_WARNING, "set_error_handler() expects the argument (%s) to be a valid callback",
               callableText(callable).c_str());
    RETURN_NULL();
  }
  replaceHandler(&gErrorHandler, callable, return_value);
  // The mask is stored even when the handler is being cleared.
  gErrorTypes = types;
}

void fnSetExceptionHandler(INTERNAL_FUNCTION_PARAMETERS) {
  UNUSED_PARAMETERS;
  zval *callable;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "z", &callable) == FAILURE) return;
  if (Z_TYPE_P(callable) != IS_NULL && !isCallable(callable)) {
    zend_error(E_WARNING, "set_exception_handler() expects the argument (%s) to be a valid callback",
               callableText(callable).c_str());
    RETURN_NULL();
  }
  replaceHandler(&gExceptionHandler, callable, return_value);
}

const zend_function_entry kBuiltins[] = {
    ZEND_NAMED_FE(header, fnHeader, nullptr)
    ZEND_NAMED_FE(setcookie, fnSetcookie, nullptr)
    ZEND_NAMED_FE(setrawcookie, fnSetrawcookie, nullptr)
    ZEND_NAMED_FE(http_response_code, fnHttpResponseCode, nullptr)
    ZEND_NAMED_FE(headers_sent, fnHeadersSent, nullptr)
    ZEND_NAMED_FE(ob_start, fnObStart, nullptr)
    ZEND_NAMED_FE(ob_get_clean, fnObGetClean, nullptr)
    ZEND_NAMED_FE(ob_get_contents, fnObGetContents, nullptr)
    ZEND_NAMED_FE(ob_end_flush, fnObEndFlush, nullptr)
    ZEND_NAMED_FE(ob_get_level, fnObGetLevel, nullptr)
    ZEND_NAMED_FE(flush, fnFlush, nullptr)
    ZEND_NAMED_FE(register_shutdown_function, fnRegisterShutdownFunction, nullptr)
    ZEND_NAMED_FE(set_error_handler, fnSetErrorHandler, nullptr)
    ZEND_NAMED_FE(set_exception_handler, fnSetExceptionHandler, nullptr)
    ZEND_FE_END};

}  // namespace

// Registers every entry of kBuiltins into the given function table.
void builtinsStartup(HashTable *functions) { zend_register_functions(nullptr, kBuiltins, functions, 0); }

void builtinsRequestStartup() {
  // Whatever the previous request left is engine memory, already released.
  gShutdownHead = gShutdownTail = nullptr;
  // Handlers from the previous request must not carry over; pointers are dropped, not freed.
  gErrorHandler = gExceptionHandler = nullptr;
  gErrorTypes = 0;
  gInErrorHandler = false;
}

void runShutdownFunctions() {
  // A shutdown function may register another; it runs too, in its turn.
  while (ShutdownCall *call = gShutdownHead) {
    // The call is unlinked before it runs, so a registration made during it appends to a
    // consistent queue; the tail is reset once the queue is empty.
    gShutdownHead = call->next;
    if (!gShutdownHead) gShutdownTail = nullptr;
    // One more slot than arguments so the allocation is never of size 0.
    zval ***params = static_cast<zval ***>(safe_emalloc(static_cast<size_t>(call->argc) + 1, sizeof(zval **), 0));
    for (int i = 0; i < call->argc; ++i) params[i] = &call->args[i];
    zval *retval = nullptr;
    call_user_function_ex(EG(function_table), nullptr, call->callable, &retval, static_cast<zend_uint>(call->argc),
                          params, 1, nullptr);
    if (retval) zval_ptr_dtor(&retval);
    efree(params);
    // An exception left by one shutdown function is reported before the next one runs.
    if (EG(exception)) reportUncaughtException();
  }
}

bool callUserErrorHandler(int type, const char *file, zend_uint line, const char *format, va_list args) {
  // These types always reach the engine's own handling, whatever mask the user gave.
  static const int kNeverHandled = E_ERROR | E_PARSE | E_CORE_ERROR | E_CORE_WARNING | E_COMPILE_ERROR |
                                   E_COMPILE_WARNING;
  // Falls back to the engine when there is no handler, the handler is already running, the type is
  // excluded by the mask or never handled, or no request is active.
  if (!gErrorHandler || gInErrorHandler || (type & kNeverHandled) || !(gErrorTypes & type) || !requestActive()) {
    return false;
  }
  va_list copy;
  // The caller may still need args for the engine's handling, so only a copy is consumed here.
  va_copy(copy, args);
  char *message;
  int length = vspprintf(&message, 0, format, copy);
  va_end(copy);
  zval *argv[4];
  for (zval *&a : argv) ALLOC_INIT_ZVAL(a);
  ZVAL_LONG(argv[0], type);
  // duplicate 0: the zval takes over the vspprintf buffer, released with argv below.
  ZVAL_STRINGL(argv[1], message, length, 0);
  ZVAL_STRING(argv[2], file ? file : "", 1);
  ZVAL_LONG(argv[3], static_cast<long>(line));
  zval **params[4] = {&argv[0], &argv[1], &argv[2], &argv[3]};
  zval *retval = nullptr;
  // Errors raised inside the handler go to the engine's own handling.
  gInErrorHandler = true;
  zval *handler = gErrorHandler;
  // The extra reference keeps the handler alive if the handler replaces itself through
  // set_error_handler during the call.
  Z_ADDREF_P(handler);
  int called = call_user_function_ex(EG(function_table), nullptr, handler, &retval, 4, params, 1, nullptr);
  zval_ptr_dtor(&handler);
  gInErrorHandler = false;
  // Handled unless the call failed or the handler returned exactly false: returning null counts as
  // handled, returning false hands the error back to the engine.
  bool handled = called == SUCCESS && !(retval && Z_TYPE_P(retval) == IS_BOOL && !Z_BVAL_P(retval));
  if (retval) zval_ptr_dtor(&retval);
  for (zval *&a : argv) zval_ptr_dtor(&a);
  return handled;
}

bool callUserExceptionHandler(zval *exception) {
  if (!gExceptionHandler) return false;
  zval *handler = gExceptionHandler;
  gExceptionHandler = nullptr;  // an exception from the handler itself is not given to it again
  zval **params[1] = {&exception};
  zval *retval = nullptr;
  int called = call_user_function_ex(EG(function_table), nullptr, handler, &retval, 1, params, 1, nullptr);
  if (retval) zval_ptr_dtor(&retval);
  // The handler was taken out of its slot above, so this reference is released here after the
  // call.
  zval_ptr_dtor(&handler);
  return called == SUCCESS;
}

}  // namespace standin

// The executor: frames, calls, include/eval, exceptions, errors and
// bailout. Every function here may end in a longjmp (a fatal error or exit
// anywhere below it), so locals stay trivially destructible and all request
// data lives in engine memory.
#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "engine_internal.h"

extern "C" {

// The globals that the EG() and CG() accessors read. executorStartup zeroes both before it fills
// in the function table and the defaults.
zend_executor_globals executor_globals;
zend_compiler_globals compiler_globals;

// The hook that zend_execute calls to run a frame it has set up. It starts as execute_ex, and
// executorStartup sets it back to execute_ex.
void (*zend_execute_ex)(zend_execute_data *execute_data) = execute_ex;
// When it is non-null, callInFrame and callThroughCallFrame send internal calls through this hook
// instead of execute_internal. executorStartup resets it to null.
void (*zend_execute_internal)(zend_execute_data *execute_data_ptr, zend_fcall_info *fci,
                              int return_value_used) = nullptr;
// Receives every error that no user handler took, from raiseError, and every error raised with
// raiseErrorAt. It starts as phpErrorCb and is reset to it at startup.
void (*zend_error_cb)(int type, const char *error_filename, const zend_uint error_lineno, const char *format,
                      va_list args) = standin::phpErrorCb;

}  // extern "C"

namespace standin {
namespace {

// A persistent function table that executorStartup creates. It serves as both the executor's and
// the compiler's function table, so declared functions and builtins share one lookup.
HashTable gFunctionTable;
// Guards executorShutdown, so the table is destroyed only after it was initialised and never
// twice.
bool gFunctionsReady = false;
unsigned long gRequestEpoch = 0;  // counts requests, for per-request call counts

}  // namespace

// raiseError sets it on every error. execSimpleStep reads it right after its zend_error call to
// decide whether a fatal Error step must bail out.
bool gErrorHandledByUser = false;  // the last zend_error() went to the user's handler

// What a frame of user code costs against memory_limit, besides the blocks
// the stand-in allocates for it. The engine runs user calls without
// recursing on the C stack, so for it a deep recursion ends at the memory
// limit; the stand-in does recurse (about half a kilobyte of C stack per
// call), and the charge is set so that with the default limit (128M, 8192
// calls) a recursion ends at the limit well before the stand-in's own frames
// fill an 8 MiB stack.
const size_t kFrameCost = 16 * 1024;

namespace {

// Builds the Long 1 that an include returns when its step gives no return value of its own. The
// kIncludeResult constant is built once from it, and includeInFrame points op arrays at it.
Value makeIncludeResult() {
  Value v;
  v.kind = Value::Long;
  v.l = 1;
  return v;
}
const Value kIncludeResult = makeIncludeResult();

// runOps and execOp recurse into each other through Try and Repeat steps, and runInternalSteps
// recurses through Repeat.
void runOps(zend_execute_data *ex, zend_op *ops, size_t count);
void runInternalSteps(const Body *body);

// Each instruction's handler field holds the Step it was built from, not an opcode handler. Every
// instruction the executor runs is dispatched on that Step's kind.
const Step *stepOf(const zend_op *op) { return static_cast<const Step *>(op->handler); }

// Looks only in the global symbol table and returns a borrowed pointer with no reference added;
// makeValue adds one. Keys include the trailing NUL, so "x" is looked up with key length 2.
zval *lookupVar(const std::string &name) {
  zend_uint keyLength = static_cast<zend_uint>(name.size()) + 1;
  // Code that reads an auto-global ($_SERVER, $GLOBALS, ...) makes it exist.
  if (!zend_hash_exists(&EG(symbol_table), name.c_str(), keyLength)) {
    // zend_is_auto_global takes the length without the NUL, hence the minus one.
    zend_is_auto_global(name.c_str(), keyLength - 1);
  }
  zval **found;
  if (zend_hash_find(&EG(symbol_table), name.c_str(), keyLength, reinterpret_cast<void **>(&found)) == SUCCESS) {
    return *found;
  }
  return nullptr;
}

// Takes over one reference of value. An existing variable is replaced in
// place and its old value released afterwards, as the engine assigns: the
// release may run a destructor, which may itself use the variables.
void assignVar(const std::string &name, zval *value) {
  // Same key convention as lookupVar: the name's length plus one for the NUL.
  zend_uint keyLength = static_cast<zend_uint>(name.size()) + 1;
  zval **slot;
  if (zend_hash_find(&EG(symbol_table), name.c_str(), keyLength, reinterpret_cast<void **>(&slot)) == SUCCESS) {
    zval *old = *slot;
    *slot = value;
    zval_ptr_dtor(&old);
    return;
  }
  // A new variable: the table stores the zval pointer itself and so takes over the caller's
  // reference. The table's destructor releases it on later replacement or deletion.
  zend_hash_update(&EG(symbol_table), name.c_str(), keyLength, &value, sizeof(zval *), nullptr);
}

// Converts a private copy, so z keeps its type. A Long 42 is written as "42" and z still holds the
// long; zval_dtor frees the converted string.
void echoValue(zval *z) {
  zval tmp;
  ZVAL_COPY_VALUE(&tmp, z);
  zval_copy_ctor(&tmp);
  convert_to_string(&tmp);
  php_output_write(Z_STRVAL(tmp), static_cast<size_t>(Z_STRLEN(tmp)));
  zval_dtor(&tmp);
}

// Does not consume result: the caller still holds its reference and releases it. Storing into the
// step's 'as' variable adds a reference first, because assignVar takes one over.
void handleResult(const Step *st, zval *result) {
  if (st->echo) echoValue(result);
  if (!st->as.empty()) {
    Z_ADDREF_P(result);
    assignVar(st->as, result);
  }
}

// Returns an emalloc'd lowercase copy that the caller must efree.
char *lowerDup(const std::string &name) {
  return zend_str_tolower_dup(name.c_str(), static_cast<unsigned int>(name.size()));
}

// Function table keys are lowercase, so the lookup ignores case: "StrLen" finds the entry stored
// as "strlen". Returns null when the name is absent.
zend_function *findFunction(const std::string &name) {
  char *lower = lowerDup(name);
  zend_function *fn = nullptr;
  if (zend_hash_find(EG(function_table), lower, static_cast<zend_uint>(name.size()) + 1,
                     reinterpret_cast<void **>(&fn)) != SUCCESS) {
    fn = nullptr;
  }
  efree(lower);
  return fn;
}

void fillUserFunction(zend_op_array *fn, const char *name, zend_class_entry *scope, const Body &body,
                      const char *file, const Value *ret) {
  fn->type = ZEND_USER_FUNCTION;
  fn->function_name = name;
  fn->scope = scope;
  fn->fn_flags = ZEND_ACC_PUBLIC;
  fn->opcodes = const_cast<zend_op *>(body.ops.data());
  fn->last = static_cast<zend_uint>(body.ops.size());
  fn->T = body.temps;
  fn->filename = file;
  fn->line_start = body.ops.empty() ? 0 : body.ops.front().lineno;
  fn->line_end = body.ops.empty() ? 0 : body.ops.back().lineno;
  fn->engine_code = ret;
}

// A step with no body, no return and no file only names its target, so it may call a declared
// function.
bool plainCall(const Step *st) { return st->body.steps.empty() && !st->hasReturn && st->file.empty(); }

// The code a user call step enters: a declared function when the step only
// names it, otherwise the step's own body.
zend_function *userFunctionFor(const Step *st, const std::string &name) {
  if (st->kind == StepKind::Call && plainCall(st)) {
    zend_function *declared = nullptr;
    if (st->cls.empty()) {
      declared = findFunction(name);
    } else if (zend_class_entry *ce = lookupClass(st->cls.data(), st->cls.size())) {
      declared = findMethod(ce, name.data(), name.size());
    }
    // A declared internal function is not taken here. The step then gets a user function built
    // from its own body.
    if (declared && declared->type == ZEND_USER_FUNCTION) return declared;
  }
  // The op array is not freed here; like all request data it lives in engine memory.
  zend_op_array *fn = static_cast<zend_op_array *>(ecalloc(1, sizeof(zend_op_array)));
  fillUserFunction(fn, name.c_str(), st->cls.empty() ? nullptr : classForUse(st->cls, false), st->body,
                   st->file.empty() ? zend_get_executed_filename() : st->file.c_str(),
                   st->hasReturn ? &st->ret : nullptr);
  if (st->isStatic) fn->fn_flags |= ZEND_ACC_STATIC;
  // The function expects exactly as many arguments as the step passes: with two arguments,
  // num_args and required_num_args are both 2.
  fn->num_args = fn->required_num_args = static_cast<zend_uint>(st->args.size());
  return reinterpret_cast<zend_function *>(fn);
}

void behaviourHandler(INTERNAL_FUNCTION_PARAMETERS);

// Every function built this way enters behaviourHandler, which finds its Behaviour again through
// engine_code.
void fillInternalFunction(zend_internal_function *fn, const char *name, zend_class_entry *scope,
                          const Behaviour *behaviour) {
  fn->type = ZEND_INTERNAL_FUNCTION;
  fn->function_name = name;
  fn->scope = scope;
  fn->fn_flags = ZEND_ACC_PUBLIC;
  fn->handler = behaviourHandler;
  fn->engine_code = behaviour;
}

// The internal function a step calls: a function the engine knows (a
// module's script function, a declared function or method) runs as it is;
// any other name gets the step's own behaviour.
zend_function *internalFunctionFor(const Step *st, const std::string &name) {
  zend_function *known = nullptr;
  if (st->cls.empty()) {
    known = findFunction(name);
  } else if (zend_class_entry *ce = lookupClass(st->cls.data(), st->cls.size())) {
    known = findMethod(ce, name.data(), name.size());
  }
  // A user function of that name is not used. A new internal function runs the step's behaviour
  // instead.
  if (known && known->type == ZEND_INTERNAL_FUNCTION) return known;
  zend_internal_function *fn = static_cast<zend_internal_function *>(ecalloc(1, sizeof(zend_internal_function)));
  fillInternalFunction(fn, name.c_str(), st->cls.empty() ? nullptr : classForUse(st->cls, false),
                       &st->behaviour);
  fn->num_args = fn->required_num_args = static_cast<zend_uint>(st->args.size());
  return reinterpret_cast<zend_function *>(fn);
}

// Returns a new reference that the caller releases, or null when the step names no object, which
// makes a plain function call. A value that is not an object is released before the fatal error,
// because zend_error_noreturn never returns.
zval *objectFor(const Step *st, const std::string &method) {
  if (!st->hasObject) return nullptr;
  zval *object = makeValue(st->object);
  if (Z_TYPE_P(object) != IS_OBJECT) {
    zval_ptr_dtor(&object);
    zend_error_noreturn(E_ERROR, "Call to a member function %s() on a non-object", method.c_str());
  }
  return object;
}

// Lays the arguments out as the engine's argument stack does: the values, then the count stored as
// a pointer-sized integer. With two arguments, area[0] and area[1] hold the zvals and area[2]
// holds 2. Each value is an owned reference that releaseArgumentArea drops.
void **argumentArea(const Step *st) {
  size_t argc = st->args.size();
  void **area = static_cast<void **>(safe_emalloc(argc + 1, sizeof(void *), 0));
  for (size_t i = 0; i < argc; ++i) area[i] = makeValue(st->args[i]);
  area[argc] = reinterpret_cast<void *>(static_cast<zend_uintptr_t>(argc));
  return area;
}

void releaseArgumentArea(void **area, size_t argc) {
  for (size_t i = 0; i < argc; ++i) {
    zval *arg = static_cast<zval *>(area[i]);
    zval_ptr_dtor(&arg);
  }
  efree(area);
}

// A call made by an instruction of frame ex: the caller's frame records the
// function entered, its arguments and object while it runs.
void callInFrame(zend_execute_data *ex, zend_op *op, zend_function *fn, zval *object, const Step *st) {
  size_t argc = st->args.size();
  void **area = argumentArea(st);
  // Saved so that a call made from this frame leaves the frame's own function state and object as
  // they were once the call returns.
  zend_function_state savedState = ex->function_state;
  zval *savedObject = ex->object;
  ex->function_state.function = fn;
  // function_state.arguments points at the count slot, below which the arguments lie, as the
  // engine's argument readers expect.
  ex->function_state.arguments = &area[argc];
  ex->object = object;
  // The result goes into the temporary that the instruction names as its result.
  temp_variable *t = EX_TMP_VAR(ex, op->result.var);
  int used = RETURN_VALUE_USED(op);

  if (fn->type == ZEND_INTERNAL_FUNCTION) {
    // An internal function fills a fresh null zval in the temporary, and execute_internal finds it
    // there through the opline.
    ALLOC_INIT_ZVAL(t->var.ptr);
    t->var.ptr_ptr = &t->var.ptr;
    if (zend_execute_internal) {
      zend_execute_internal(ex, nullptr, used);
    } else {
      execute_internal(ex, nullptr, used);
    }
  } else {
    zval **savedReturn = EG(return_value_ptr_ptr);
    zval *savedThis = EG(This);
    zend_class_entry *savedScope = EG(scope);
    zend_class_entry *savedCalledScope = EG(called_scope);
    zend_op_array *savedActive = EG(active_op_array);
    // A user function writes its result into the temporary only when the result is used. Otherwise
    // return_value_ptr_ptr is null and execute_ex drops the value.
    t->var.ptr = nullptr;
    t->var.ptr_ptr = &t->var.ptr;
    EG(return_value_ptr_ptr) = used ? &t->var.ptr : nullptr;
    EG(This) = object;
    EG(scope) = fn->common.scope;
    // The called scope is the object's class when there is an object, otherwise the function's own
    // scope.
    EG(called_scope) = object ? Z_OBJCE_P(object) : fn->common.scope;
    EG(active_op_array) = &fn->op_array;
    zend_execute(&fn->op_array);
    EG(return_value_ptr_ptr) = savedReturn;
    EG(This) = savedThis;
    EG(scope) = savedScope;
    EG(called_scope) = savedCalledScope;
    EG(active_op_array) = savedActive;
  }

  // The result is taken out of the temporary so the slot keeps no reference to it.
  zval *result = t->var.ptr;
  t->var.ptr = nullptr;
  // Makes ex the current frame again, whatever frame the call left current.
  EG(current_execute_data) = ex;
  ex->function_state = savedState;
  ex->object = savedObject;
  releaseArgumentArea(area, argc);
  if (result) {
    // The result is echoed or assigned only when it is used and nothing was thrown, but it is
    // released in every case.
    if (used && !EG(exception)) handleResult(st, result);
    zval_ptr_dtor(&result);
  }
}

// A call made from inside an internal function (a callback): it runs from
// a call frame of its own, whose opline is NULL.
int callThroughCallFrame(zend_function *fn, zval *object, zval ***params, zend_uint argc, zval **retval_ptr_ptr,
                         zend_fcall_info *fci) {
  zend_execute_data call;
  // Zeroing leaves op_array and opline null, so zend_get_executed_filename and lineno skip this
  // frame and report the caller's place.
  memset(&call, 0, sizeof(call));
  call.prev_execute_data = EG(current_execute_data);
  call.function_state.function = fn;
  call.object = object;
  call.symbol_table = EG(active_symbol_table);
  call.current_this = EG(This);
  call.current_scope = EG(scope);
  // The parameters are borrowed without an added reference. Only the area is freed afterwards, not
  // the values, and the count slot follows the same layout as argumentArea.
  void **area = static_cast<void **>(safe_emalloc(argc + 1, sizeof(void *), 0));
  for (zend_uint i = 0; i < argc; ++i) area[i] = *params[i];
  area[argc] = reinterpret_cast<void *>(static_cast<zend_uintptr_t>(argc));
  call.function_state.arguments = &area[argc];

  zend_execute_data *savedCurrent = EG(current_execute_data);
  zval **savedReturn = EG(return_value_ptr_ptr);
  zval *savedThis = EG(This);
  zend_class_entry *savedScope = EG(scope);
  zend_class_entry *savedCalledScope = EG(called_scope);
  zend_op_array *savedActive = EG(active_op_array);
  EG(current_execute_data) = &call;
  *retval_ptr_ptr = nullptr;

  if (fn->type == ZEND_INTERNAL_FUNCTION) {
    ALLOC_INIT_ZVAL(*retval_ptr_ptr);
    // A zend_fcall_info is always passed, so execute_internal takes its fci path and reads the
    // argument count and return slot from it, not from an opline this frame lacks. A caller's own
    // fci is used as it is when given.
    zend_fcall_info local;
    memset(&local, 0, sizeof(local));
    local.size = sizeof(local);
    local.function_table = EG(function_table);
    local.retval_ptr_ptr = retval_ptr_ptr;
    local.param_count = argc;
    local.params = params;
    local.object_ptr = object;
    local.no_separation = 1;
    zend_fcall_info *info = fci ? fci : &local;
    if (zend_execute_internal) {
      zend_execute_internal(&call, info, 1);
    } else {
      execute_internal(&call, info, 1);
    }
  } else {
    EG(return_value_ptr_ptr) = retval_ptr_ptr;
    EG(This) = object;
    EG(scope) = fn->common.scope;
    EG(called_scope) = object ? Z_OBJCE_P(object) : fn->common.scope;
    EG(active_op_array) = &fn->op_array;
    zend_execute(&fn->op_array);
  }

  // Every engine global the call changed is restored, for internal and user functions alike.
  EG(current_execute_data) = savedCurrent;
  EG(return_value_ptr_ptr) = savedReturn;
  EG(This) = savedThis;
  EG(scope) = savedScope;
  EG(called_scope) = savedCalledScope;
  EG(active_op_array) = savedActive;
  efree(area);
  // Returns SUCCESS on every path. A failure shows only as a pending exception or a null result.
  return SUCCESS;
}

// Each argument is a new reference that is released after the call. Constructors pass useResult
// false, so their return value is dropped.
void callFromInternal(zend_function *fn, zval *object, const Step *st, bool useResult) {
  zend_uint argc = static_cast<zend_uint>(st->args.size());
  zval **argv = static_cast<zval **>(safe_emalloc(argc, sizeof(zval *), 0));
  zval ***params = static_cast<zval ***>(safe_emalloc(argc, sizeof(zval **), 0));
  for (zend_uint i = 0; i < argc; ++i) {
    argv[i] = makeValue(st->args[i]);
    params[i] = &argv[i];
  }
  zval *retval = nullptr;
  callThroughCallFrame(fn, object, params, argc, &retval, nullptr);
  for (zend_uint i = 0; i < argc; ++i) zval_ptr_dtor(&argv[i]);
  efree(params);
  efree(argv);
  if (retval) {
    if (useResult && !EG(exception)) handleResult(st, retval);
    zval_ptr_dtor(&retval);
  }
}

}  // namespace

// Calls fn on object with no arguments through a call frame of its own. retval receives the
// result, which the caller then owns, or null if the call threw.
void callMethod(zend_function *fn, zval *object, zval **retval) {
  callThroughCallFrame(fn, object, nullptr, 0, retval, nullptr);
}

namespace {

// makeValue creates the object and sets its listed properties; the constructor, if any, is run
// separately by the caller.
zval *newObjectFor(const Step *st) {
  return makeValue(st->object);  // a New value: class and properties
}

// A ctor of 1 builds a user constructor from the step's body. Any other non-zero value uses the
// class's declared internal constructor, or else a built internal one with the step's behaviour.
// Callers call this only when ctor is non-zero.
zend_function *constructorFor(const Step *st, zend_class_entry *ce) {
  if (st->ctor == 1) {
    zend_op_array *fn = static_cast<zend_op_array *>(ecalloc(1, sizeof(zend_op_array)));
    fillUserFunction(fn, st->ctorName.c_str(), ce, st->body,
                     st->file.empty() ? zend_get_executed_filename() : st->file.c_str(), nullptr);
    fn->fn_flags |= ZEND_ACC_CTOR;
    return reinterpret_cast<zend_function *>(fn);
  }
  zend_function *known = findMethod(ce, st->ctorName.data(), st->ctorName.size());
  if (known && known->type == ZEND_INTERNAL_FUNCTION) return known;
  zend_internal_function *fn = static_cast<zend_internal_function *>(ecalloc(1, sizeof(zend_internal_function)));
  fillInternalFunction(fn, st->ctorName.c_str(), ce, &st->behaviour);
  fn->fn_flags |= ZEND_ACC_CTOR;
  return reinterpret_cast<zend_function *>(fn);
}

// The class comes from the step's name and the code from its number. The line is taken from the
// step only when flag is set, otherwise from the executing instruction. The exception is left
// pending in EG(exception).
void throwFromStep(const Step *st) {
  zend_class_entry *ce = classForUse(st->name, true);
  const char *file = st->file.empty() ? zend_get_executed_filename() : st->file.c_str();
  long line = st->flag ? static_cast<long>(st->line) : static_cast<long>(zend_get_executed_lineno());
  zend_throw_exception_object(newException(ce, st->text.c_str(), st->number, file, line));
}

// Splits milliseconds into seconds and nanoseconds: 2500 gives 2 s and 500000000 ns. After a
// signal, nanosleep writes the remaining time back into ts and the loop sleeps for that.
void sleepMillis(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Steps that behave the same in a frame and inside an internal function.
void execSimpleStep(const Step *st) {
  switch (st->kind) {
    case StepKind::Echo:
      // Writes the text as it is, with no conversion.
      php_output_write(st->text.data(), st->text.size());
      break;
    case StepKind::Throw:
      throwFromStep(st);
      break;
    case StepKind::Error:
      // The number is the error type. The text goes through "%s", so a '%' in it is printed
      // literally.
      zend_error(static_cast<int>(st->number), "%s", st->text.c_str());
      // The engine never comes back from an unrecoverable error, whatever a
      // replaced error callback did; only the user's own handler (for
      // E_USER_ERROR) may take one and go on.
      if (isFatalError(static_cast<int>(st->number)) && !gErrorHandledByUser) {
        markObjectsDestructed();
        zend_bailout();
      }
      break;
    case StepKind::Exit:
      // With flag set, the text is printed and the exit status is left unchanged; without it, the
      // number becomes the exit status.
      if (st->flag) {
        php_output_write(st->text.data(), st->text.size());
      } else {
        EG(exit_status) = static_cast<int>(st->number);
      }
      // zend_bailout does not return, so control never reaches the Sleep case below.
      zend_bailout();
    case StepKind::Sleep:
      sleepMillis(st->number);
      break;
    case StepKind::Set:
      // makeValue gives a new reference, which assignVar takes over.
      assignVar(st->name, makeValue(st->value));
      break;
    case StepKind::Unset:
      // Deletes from the global table, whose destructor releases the value. Deleting a name that
      // is not set changes nothing.
      zend_hash_del(&EG(symbol_table), st->name.c_str(), static_cast<zend_uint>(st->name.size()) + 1);
      break;
    case StepKind::SetProperty: {
      // Written from the running code's scope, as "$obj->name = value;".
      zval *object = makeValue(st->object);
      if (Z_TYPE_P(object) == IS_OBJECT) {
        zval *value = makeValue(st->value);
        zend_update_property(EG(scope), object, st->name.c_str(), static_cast<int>(st->name.size()), value);
        zval_ptr_dtor(&value);
      } else if (!EG(exception)) {
        zend_error(E_WARNING, "Attempt to assign property of non-object");
      }
      zval_ptr_dtor(&object);
      break;
    }
    default:
      break;
  }
}

// The step's number holds the kind (include, require, their _once forms or eval) and its name
// holds the path.
void includeInFrame(zend_execute_data *ex, zend_op *op, const Step *st) {
  long kind = st->number;
  const std::string &path = st->name;
  zend_uint keyLength = static_cast<zend_uint>(path.size()) + 1;
  temp_variable *t = EX_TMP_VAR(ex, op->result.var);
  if (kind != ZEND_EVAL) {
    // A _once include of a path that is already recorded does not run and gives true.
    if ((kind == ZEND_INCLUDE_ONCE || kind == ZEND_REQUIRE_ONCE) &&
        zend_hash_exists(&EG(included_files), path.c_str(), keyLength)) {
      if (RETURN_VALUE_USED(op)) {
        zval *result;
        ALLOC_INIT_ZVAL(result);
        ZVAL_BOOL(result, 1);
        handleResult(st, result);
        zval_ptr_dtor(&result);
      }
      return;
    }
    // Every other include or require records its path before it runs, so a later _once of the same
    // path is skipped, even if this one fails to parse.
    zend_bool seen = 1;
    zend_hash_update(&EG(included_files), path.c_str(), keyLength, &seen, sizeof(seen), nullptr);
  }

  const char *filename = path.c_str();
  if (kind == ZEND_EVAL) {
    char *evalName;
    // The name reads like "a.php(7) : eval()'d code", from the executing file and this
    // instruction's line.
    spprintf(&evalName, 0, "%s(%u) : eval()'d code", zend_get_executed_filename(), op->lineno);
    filename = evalName;
  }
  if (st->flag) {
    // Code that does not parse: the error is raised while it is compiled,
    // from the frame of the include or eval, and ends the request, but for
    // eval()'d code, which only gives false.
    ex->opline = op;
    raiseErrorAt(E_PARSE, filename, 1, "%s", st->text.c_str());
    if (RETURN_VALUE_USED(op)) {
      zval *result;
      ALLOC_INIT_ZVAL(result);
      ZVAL_BOOL(result, 0);
      handleResult(st, result);
      zval_ptr_dtor(&result);
    }
    return;
  }
  // The code runs in the current scope. Its result is the step's own return; if there is none,
  // eval gives null and an include gives 1.
  zend_op_array *code = static_cast<zend_op_array *>(ecalloc(1, sizeof(zend_op_array)));
  fillUserFunction(code, nullptr, EG(scope), st->body, filename,
                   st->hasReturn ? &st->ret : (kind == ZEND_EVAL ? nullptr : &kIncludeResult));
  // Marked as eval code so that it is told apart from an included file.
  if (kind == ZEND_EVAL) code->type = ZEND_EVAL_CODE;

  zend_function_state savedState = ex->function_state;
  zval *savedObject = ex->object;
  zval **savedReturn = EG(return_value_ptr_ptr);
  zend_op_array *savedActive = EG(active_op_array);
  // While the code runs, the frame shows it as the function entered, with no arguments and no
  // object.
  ex->function_state.function = reinterpret_cast<zend_function *>(code);
  ex->function_state.arguments = nullptr;
  ex->object = nullptr;
  t->var.ptr = nullptr;
  t->var.ptr_ptr = &t->var.ptr;
  // Code whose result nobody uses gets no return-value slot.
  EG(return_value_ptr_ptr) = RETURN_VALUE_USED(op) ? &t->var.ptr : nullptr;
  EG(active_op_array) = code;
  zend_execute(code);
  EG(return_value_ptr_ptr) = savedReturn;
  EG(active_op_array) = savedActive;
  // Restored as in callInFrame, so ex is current again whatever the included code left.
  EG(current_execute_data) = ex;
  ex->function_state = savedState;
  ex->object = savedObject;

  zval *result = t->var.ptr;
  t->var.ptr = nullptr;
  if (result) {
    if (RETURN_VALUE_USED(op) && !EG(exception)) handleResult(st, result);
    zval_ptr_dtor(&result);
  }
}

// The try body runs in the same frame. runOps stops at the first exception and leaves it pending.
// Each body's ops and steps run in parallel, so the step count bounds the ops.
void tryInFrame(zend_execute_data *ex, zend_op *op, const Step *st) {
  runOps(ex, const_cast<zend_op *>(st->body.ops.data()), st->body.steps.size());
  // The opline points back at the Try instruction, so later messages report its line.
  ex->opline = op;
  if (EG(exception)) {
    // Catches are tried in order, and the first whose class the thrown object is an instance of
    // wins. A catch that names an unknown class is skipped.
    zend_class_entry *thrown = Z_OBJCE_P(EG(exception));
    for (size_t i = 0; i < st->catches.size(); ++i) {
      const Catch *c = &st->catches[i];
      zend_class_entry *wanted = lookupClass(c->cls.data(), c->cls.size());
      if (!wanted || !thrown || !instanceof_function(thrown, wanted)) continue;
      // The exception is cleared before the catch body runs. Its reference moves into the catch
      // variable, or is released when the catch names none.
      zval *caught = EG(exception);
      EG(exception) = nullptr;
      if (c->as.empty()) {
        zval_ptr_dtor(&caught);
      } else {
        assignVar(c->as, caught);
      }
      runOps(ex, const_cast<zend_op *>(c->body.ops.data()), c->body.steps.size());
      ex->opline = op;
      break;
    }
  }
  // The finally body runs whether or not an exception is pending; a pending one is set aside while
  // it runs.
  if (st->hasFinally) {
    zval *pending = EG(exception);
    EG(exception) = nullptr;
    runOps(ex, const_cast<zend_op *>(st->finallyBody.ops.data()), st->finallyBody.steps.size());
    ex->opline = op;
    // An exception thrown in finally replaces the pending one, which is released. If try throws A,
    // no catch matches, and finally throws B, then B stays pending and A is gone.
    if (EG(exception)) {
      if (pending) zval_ptr_dtor(&pending);
    } else {
      EG(exception) = pending;
    }
  }
}

// Steps that need the frame (calls, new, include, eval, try, repeat) are handled here; all others
// go to execSimpleStep.
void execOp(zend_execute_data *ex, zend_op *op) {
  const Step *st = stepOf(op);
  switch (st->kind) {
    case StepKind::Call: {
      zend_function *fn = userFunctionFor(st, st->name);
      zval *object = objectFor(st, st->name);
      callInFrame(ex, op, fn, object, st);
      // The reference from objectFor is released after the call; callInFrame has already restored
      // the frame's own object.
      if (object) zval_ptr_dtor(&object);
      break;
    }
    case StepKind::Internal: {
      zend_function *fn = internalFunctionFor(st, st->name);
      zval *object = objectFor(st, st->name);
      callInFrame(ex, op, fn, object, st);
      if (object) zval_ptr_dtor(&object);
      break;
    }
    case StepKind::New: {
      zval *object = newObjectFor(st);
      // The constructor runs in this frame with the new object as $this.
      if (st->ctor) callInFrame(ex, op, constructorFor(st, Z_OBJCE_P(object)), object, st);
      // The object is stored only if the constructor did not throw. In either case the local
      // reference is released.
      if (!EG(exception) && !st->as.empty()) {
        Z_ADDREF_P(object);
        assignVar(st->as, object);
      }
      zval_ptr_dtor(&object);
      break;
    }
    case StepKind::Include:
    case StepKind::Eval:
      includeInFrame(ex, op, st);
      break;
    case StepKind::Try:
      tryInFrame(ex, op, st);
      break;
    case StepKind::Repeat:
      // Runs the body number times and stops early on an exception; a number of zero or less runs
      // nothing.
      for (long i = 0; i < st->number && !EG(exception); ++i) {
        runOps(ex, const_cast<zend_op *>(st->body.ops.data()), st->body.steps.size());
        ex->opline = op;
      }
      break;
    default:
      execSimpleStep(st);
      break;
  }
}

void runOps(zend_execute_data *ex, zend_op *ops, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // The opline is set before each step, so errors and line lookups see the current instruction.
    ex->opline = &ops[i];
    execOp(ex, &ops[i]);
    if (EG(exception)) return;
  }
}

// The steps of an internal function's body run without a frame of their
// own: calls made there are callbacks.
void runInternalSteps(const Body *body) {
  // Only Call, Internal, New and Repeat are handled here; every other kind goes to execSimpleStep.
  for (size_t i = 0; i < body->steps.size(); ++i) {
    const Step *st = &body->steps[i];
    switch (st->kind) {
      case StepKind::Call: {
        zend_function *fn = userFunctionFor(st, st->name);
        zval *object = objectFor(st, st->name);
        callFromInternal(fn, object, st, true);
        if (object) zval_ptr_dtor(&object);
        break;
      }
      case StepKind::Internal: {
        zend_function *fn = internalFunctionFor(st, st->name);
        zval *object = objectFor(st, st->name);
        callFromInternal(fn, object, st, true);
        if (object) zval_ptr_dtor(&object);
        break;
      }
      case StepKind::New: {
        zval *object = newObjectFor(st);
        // Constructors inside an internal body are callbacks too, and their return value is
        // discarded.
        if (st->ctor) callFromInternal(constructorFor(st, Z_OBJCE_P(object)), object, st, false);
        if (!EG(exception) && !st->as.empty()) {
          Z_ADDREF_P(object);
          assignVar(st->as, object);
        }
        zval_ptr_dtor(&object);
        break;
      }
      case StepKind::Repeat:
        // A nested body repeats through recursion and stops on the first exception.
        for (long n = 0; n < st->number && !EG(exception); ++n) runInternalSteps(&st->body);
        break;
      default:
        execSimpleStep(st);
        break;
    }
    if (EG(exception)) return;
  }
}

// Loose equality of the value a choice waits for and the one passed:
// the same object, the same resource, or the same text.
bool sameValue(zval *a, zval *b) {
  if (Z_TYPE_P(a) == IS_OBJECT || Z_TYPE_P(b) == IS_OBJECT) {
    return Z_TYPE_P(a) == Z_TYPE_P(b) && Z_OBJ_HANDLE_P(a) == Z_OBJ_HANDLE_P(b);
  }
  if (Z_TYPE_P(a) == IS_RESOURCE || Z_TYPE_P(b) == IS_RESOURCE) {
    return Z_TYPE_P(a) == Z_TYPE_P(b) && Z_RESVAL_P(a) == Z_RESVAL_P(b);
  }
  // Arrays never match anything.
  if (Z_TYPE_P(a) == IS_ARRAY || Z_TYPE_P(b) == IS_ARRAY) return false;
  // Other values are compared as strings of converted copies. So Long 5 matches String "5", true
  // matches "1", and null matches both "" and false.
  zval ta, tb;
  ZVAL_COPY_VALUE(&ta, a);
  zval_copy_ctor(&ta);
  convert_to_string(&ta);
  ZVAL_COPY_VALUE(&tb, b);
  zval_copy_ctor(&tb);
  convert_to_string(&tb);
  bool same = Z_STRLEN(ta) == Z_STRLEN(tb) && memcmp(Z_STRVAL(ta), Z_STRVAL(tb), static_cast<size_t>(Z_STRLEN(ta))) == 0;
  zval_dtor(&ta);
  zval_dtor(&tb);
  return same;
}

// The value this call of an internal function returns: a matching choice,
// else the next of its 'returns', else its 'return'.
const Value *replyValue(const Behaviour *behaviour, int argc, zval *object) {
  const Reply *reply = behaviour->reply;
  if (!reply) return behaviour->ret;
  for (const Choice &c : reply->choices) {
    zval *actual = nullptr;
    // A negative 'on' compares against the object. Otherwise 'on' is a zero-based argument index,
    // and the engine's argument reader counts from 1, hence the plus one. A choice whose argument
    // was not passed is skipped.
    if (c.on < 0) {
      actual = object;
    } else if (c.on < argc) {
      zval **slot = zend_vm_stack_get_arg_ex(EG(current_execute_data), c.on + 1);
      actual = slot ? *slot : nullptr;
    }
    if (!actual) continue;
    // The awaited value is made fresh for each comparison and released afterwards.
    zval *wanted = makeValue(c.when);
    bool match = sameValue(wanted, actual);
    zval_ptr_dtor(&wanted);
    if (match) return &c.ret;
  }
  // The returns are served in order and the last one repeats: with [A, B], successive calls give
  // A, B, B, B.
  if (!reply->returns.empty()) {
    // The first call in a new request resets the counter, so every request starts the sequence
    // again.
    if (behaviour->epoch != gRequestEpoch) {
      behaviour->epoch = gRequestEpoch;
      behaviour->calls = 0;
    }
    size_t n = std::min(behaviour->calls++, reply->returns.size() - 1);
    return &reply->returns[n];
  }
  return behaviour->ret;
}

void behaviourHandler(INTERNAL_FUNCTION_PARAMETERS) {
  (void)return_value_ptr;
  (void)return_value_used;
  // The handler's parameters carry no function pointer, so the function is found through the
  // current frame, which the caller set up.
  const zend_internal_function *fn = &EG(current_execute_data)->function_state.function->internal_function;
  const Behaviour *behaviour = static_cast<const Behaviour *>(fn->engine_code);
  // Without a behaviour, the return value stays as the caller initialised it, which is null.
  if (!behaviour) return;
  if (behaviour->body) runInternalSteps(behaviour->body);
  // A body that threw skips the reply entirely.
  if (EG(exception)) return;
  if (const Value *ret = replyValue(behaviour, ht, this_ptr)) {
    // The return value receives a copy of the made value, which is then released.
    zval *value = makeValue(*ret);
    ZVAL_COPY_VALUE(return_value, value);
    zval_copy_ctor(return_value);
    zval_ptr_dtor(&value);
  }
  // A driver in exception mode: the value is set and an exception pending.
  const Reply *reply = behaviour->reply;
  if (reply && reply->hasThrow) {
    zend_throw_exception_object(newException(classForUse(reply->throwClass, true), reply->throwMessage.c_str(),
                                              reply->throwCode, zend_get_executed_filename(),
                                              static_cast<long>(zend_get_executed_lineno())));
  }
}

}  // namespace

// Takes the pending exception and offers it to the user's exception handler first. If the handler
// takes it and throws nothing new, nothing is reported.
void reportUncaughtException() {
  zval *ex = EG(exception);
  EG(exception) = nullptr;
  if (callUserExceptionHandler(ex)) {
    zval_ptr_dtor(&ex);
    if (!EG(exception)) return;
    ex = EG(exception);  // the handler threw: that one is uncaught
    EG(exception) = nullptr;
  }
  zend_class_entry *ce = Z_OBJCE_P(ex);
  zend_class_entry *base = zend_exception_get_default();
  // Message, file and line are read quietly from the base exception class's properties. Values
  // that are not strings or longs fall back to an empty string or 0.
  zval *message = zend_read_property(base, ex, "message", 7, 1);
  zval *file = zend_read_property(base, ex, "file", 4, 1);
  zval *line = zend_read_property(base, ex, "line", 4, 1);
  const char *fileText = Z_TYPE_P(file) == IS_STRING ? Z_STRVAL_P(file) : "";
  long lineNumber = Z_TYPE_P(line) == IS_LONG ? Z_LVAL_P(line) : 0;
  char *text;
  // Builds text like "exception 'E' with message 'm' in a.php:3"; the stack trace always shows
  // only {main}.
  spprintf(&text, 0, "exception '%s' with message '%s' in %s:%ld\nStack trace:\n#0 {main}",
           ce ? ce->name : "Exception", Z_TYPE_P(message) == IS_STRING ? Z_STRVAL_P(message) : "", fileText,
           lineNumber);
  // An empty file name goes in as null, which raiseErrorAt reports as "Unknown".
  standin::raiseErrorAt(E_ERROR, *fileText ? fileText : nullptr, static_cast<zend_uint>(lineNumber),
                        "Uncaught %s\n  thrown", text);
  efree(text);
  zval_ptr_dtor(&ex);
}


// Goes straight to the error callback without offering the error to a user handler. A null file
// becomes "Unknown".
void raiseErrorAt(int type, const char *file, zend_uint line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  zend_error_cb(type, file ? file : "Unknown", line, format, args);
  va_end(args);
}

// These four types end the request unless a user handler takes an E_USER_ERROR.
bool isFatalError(int type) {
  return type == E_ERROR || type == E_CORE_ERROR || type == E_COMPILE_ERROR || type == E_USER_ERROR;
}

// Returns a new reference that the caller must release, whatever the kind.
zval *makeValue(const Value &v) {
  zval *z;
  switch (v.kind) {
    case Value::Var: {
      zval *found = lookupVar(v.s);
      // An existing variable is shared with an added reference. A missing one gives a notice and a
      // fresh null.
      if (found) {
        Z_ADDREF_P(found);
        return found;
      }
      zend_error(E_NOTICE, "Undefined variable: %s", v.s.c_str());
      ALLOC_INIT_ZVAL(z);
      return z;
    }
    case Value::New: {
      // The properties are set as the class's own constructor would.
      ALLOC_INIT_ZVAL(z);
      // The class is resolved by name, and each listed property is set from the class's scope.
      zend_class_entry *ce = classForUse(v.s, false);
      object_init_ex(z, ce);
      for (size_t i = 0; i < v.items.size(); ++i) {
        zval *property = makeValue(v.items[i]);
        zend_update_property(ce, z, v.keys[i].c_str(), static_cast<int>(v.keys[i].size()), property);
        zval_ptr_dtor(&property);
      }
      return z;
    }
    case Value::This: {
      if (!EG(This)) zend_error_noreturn(E_ERROR, "Using $this when not in object context");
      // A separate zval that holds a copy of $this, so the caller's release leaves EG(This) itself
      // alone.
      ALLOC_ZVAL(z);
      ZVAL_COPY_VALUE(z, EG(This));
      zval_copy_ctor(z);
      INIT_PZVAL(z);
      return z;
    }
    default:
      break;
  }
  ALLOC_INIT_ZVAL(z);
  switch (v.kind) {
    case Value::Bool:
      ZVAL_BOOL(z, v.b);
      break;
    case Value::Long:
      ZVAL_LONG(z, v.l);
      break;
    case Value::Double:
      ZVAL_DOUBLE(z, v.d);
      break;
    case Value::String:
      ZVAL_STRINGL(z, v.s.data(), v.s.size(), 1);
      break;
    case Value::List:
      array_init(z);
      // add_next_index_zval takes over each item's reference, and keys run 0, 1, 2 in item order.
      for (size_t i = 0; i < v.items.size(); ++i) add_next_index_zval(z, makeValue(v.items[i]));
      break;
    case Value::Map:
      array_init(z);
      for (size_t i = 0; i < v.items.size(); ++i) {
        // Keys are passed with their length plus one for the NUL. A repeated key keeps the last
        // value.
        add_assoc_zval_ex(z, v.keys[i].c_str(), static_cast<zend_uint>(v.keys[i].size()) + 1,
                          makeValue(v.items[i]));
      }
      break;
    case Value::Resource: {
      // The resource type is looked up by name, and is registered without destructors the first
      // time. Every call inserts a new resource with a null pointer.
      int type = zend_fetch_list_dtor_id(v.s.c_str());
      if (!type) type = zend_register_list_destructors_ex(nullptr, nullptr, v.s.c_str(), 0);
      ZVAL_RESOURCE(z, zend_list_insert(nullptr, type));
      break;
    }
    default:
      break;
  }
  return z;
}

// Top-level code has no name and no scope, and returns nothing, because return_value_ptr_ptr is
// null. It is recorded in included_files, so a require_once of the same file is skipped.
void runFile(const std::string &file, const Body &body) {
  zend_op_array *code = static_cast<zend_op_array *>(ecalloc(1, sizeof(zend_op_array)));
  fillUserFunction(code, nullptr, nullptr, body, file.c_str(), nullptr);
  zend_bool seen = 1;
  zend_hash_update(&EG(included_files), file.c_str(), static_cast<zend_uint>(file.size()) + 1, &seen,
                   sizeof(seen), nullptr);
  EG(return_value_ptr_ptr) = nullptr;
  EG(active_op_array) = code;
  zend_execute(code);
  EG(active_op_array) = nullptr;
  // An exception that nothing caught is reported once the file has finished.
  if (EG(exception)) reportUncaughtException();
}

// Process-wide setup, made once before any request.
void executorStartup() {
  memset(&executor_globals, 0, sizeof(executor_globals));
  memset(&compiler_globals, 0, sizeof(compiler_globals));
  // The table is persistent because it outlives requests.
  zend_hash_init(&gFunctionTable, 64, nullptr, nullptr, 1);
  gFunctionsReady = true;
  EG(function_table) = CG(function_table) = &gFunctionTable;
  builtinsStartup(&gFunctionTable);
  EG(precision) = 14;
  // The default hides notices, strict and deprecated messages; each request replaces it from the
  // error_reporting setting.
  EG(error_reporting) = E_ALL & ~(E_NOTICE | E_STRICT | E_DEPRECATED);
  zend_execute_ex = execute_ex;
  zend_execute_internal = nullptr;
  zend_error_cb = phpErrorCb;
}

void executorShutdown() {
  if (gFunctionsReady) zend_hash_destroy(&gFunctionTable);
  gFunctionsReady = false;
  EG(function_table) = CG(function_table) = nullptr;
}

// Per-request setup: fresh tables, cleared engine pointers and settings read again.
void executorRequestStartup() {
  INIT_ZVAL(EG(uninitialized_zval));
  // A count of 2^30 keeps these shared zvals from ever reaching zero, whoever releases them.
  Z_SET_REFCOUNT_P(&EG(uninitialized_zval), 1u << 30);
  EG(uninitialized_zval_ptr) = &EG(uninitialized_zval);
  INIT_ZVAL(EG(error_zval));
  Z_SET_REFCOUNT_P(&EG(error_zval), 1u << 30);
  EG(error_zval_ptr) = &EG(error_zval);
  // The destructor releases values on replacement and deletion, which assignVar and the Unset step
  // rely on.
  zend_hash_init(&EG(symbol_table), 32, nullptr, ZVAL_PTR_DTOR, 0);
  EG(active_symbol_table) = &EG(symbol_table);
  zend_hash_init(&EG(included_files), 8, nullptr, nullptr, 0);
  objectsRequestStartup();
  builtinsRequestStartup();
  // A new epoch makes every Behaviour start its returns sequence again on its next call.
  ++gRequestEpoch;
  EG(return_value_ptr_ptr) = nullptr;
  EG(exception) = EG(prev_exception) = nullptr;
  EG(current_execute_data) = nullptr;
  EG(active_op_array) = nullptr;
  EG(scope) = EG(called_scope) = nullptr;
  EG(This) = nullptr;
  EG(in_execution) = 0;
  EG(exit_status) = 0;
  EG(active) = 1;
  EG(error_reporting) = static_cast<int>(settingLong("error_reporting", E_ALL & ~(E_NOTICE | E_STRICT | E_DEPRECATED)));
  CG(unclean_shutdown) = 0;
}

void executorRequestShutdown() {
  // Everything the request built lives in engine memory, released as a
  // whole after this; only the pointers into it are forgotten here.
  memset(&EG(symbol_table), 0, sizeof(EG(symbol_table)));
  memset(&EG(included_files), 0, sizeof(EG(included_files)));
  memset(&EG(regular_list), 0, sizeof(EG(regular_list)));
  memset(&EG(objects_store), 0, sizeof(EG(objects_store)));
  EG(active_symbol_table) = nullptr;
  EG(exception) = EG(prev_exception) = nullptr;
  EG(current_execute_data) = nullptr;
  EG(return_value_ptr_ptr) = nullptr;
  EG(This) = nullptr;
  EG(scope) = EG(called_scope) = nullptr;
  EG(active_op_array) = nullptr;
  EG(in_execution) = 0;
  EG(active) = 0;
  // With no jump target, a bailout outside a request takes _zend_bailout's exit path.
  EG(bailout) = nullptr;
}

// A declared default is a persistent scalar, as the class outlives requests.
void declareProperty(zend_class_entry *ce, const PropertyDecl &prop) {
  const char *name = prop.name.c_str();
  int length = static_cast<int>(prop.name.size());
  const Value &v = prop.value;
  // For kinds other than string, the malloc'd zval is handed to the class. A string is declared by
  // text, and the unused zval is freed. Arrays and objects become null defaults.
  zval *z = static_cast<zval *>(__zend_malloc(sizeof(zval)));
  INIT_PZVAL(z);
  switch (v.kind) {
    case Value::String:
      zend_declare_property_string(ce, name, length, v.s.c_str(), prop.access);
      free(z);
      return;
    case Value::Bool:
      ZVAL_BOOL(z, v.b);
      break;
    case Value::Long:
      ZVAL_LONG(z, v.l);
      break;
    case Value::Double:
      ZVAL_DOUBLE(z, v.d);
      break;
    default:
      ZVAL_NULL(z);
      break;
  }
  zend_declare_property(ce, name, length, z, prop.access);
}

// Declares all classes with their properties and methods first, then the free functions. Bodies
// and behaviours are referenced by pointer, so the Scenario must outlive their calls.
void declareScenario(const Scenario &scenario) {
  for (const ClassDecl &decl : scenario.classes) {
    zend_class_entry *parent = nullptr;
    if (!decl.parent.empty()) parent = classForUse(decl.parent, false);
    zend_class_entry *ce = declareClass(decl.name.c_str(), parent);
    for (const PropertyDecl &prop : decl.properties) declareProperty(ce, prop);
    for (const FunctionDecl &method : decl.methods) {
      // The function is built on the stack and copied into the method table by value.
      zend_function fn;
      memset(&fn, 0, sizeof(fn));
      if (method.user) {
        fillUserFunction(&fn.op_array, method.name.c_str(), ce, method.body, method.file.c_str(),
                         method.hasReturn ? &method.ret : nullptr);
      } else {
        fillInternalFunction(&fn.internal_function, method.name.c_str(), ce, &method.behaviour);
      }
      // The key is lowercase for lookups that ignore case, while the function keeps its name as
      // written.
      std::string lower = method.name;
      zend_str_tolower_copy(&lower[0], method.name.c_str(), static_cast<unsigned int>(lower.size()));
      zend_hash_update(&ce->function_table, lower.c_str(), static_cast<zend_uint>(lower.size()) + 1, &fn,
                       sizeof(fn), nullptr);
    }
  }
  for (const FunctionDecl &decl : scenario.functions) {
    zend_function fn;
    memset(&fn, 0, sizeof(fn));
    if (decl.user) {
      fillUserFunction(&fn.op_array, decl.name.c_str(), nullptr, decl.body, decl.file.c_str(),
                       decl.hasReturn ? &decl.ret : nullptr);
    } else {
      fillInternalFunction(&fn.internal_function, decl.name.c_str(), nullptr, &decl.behaviour);
    }
    std::string lower = decl.name;
    zend_str_tolower_copy(&lower[0], decl.name.c_str(), static_cast<unsigned int>(lower.size()));
    zend_hash_update(EG(function_table), lower.c_str(), static_cast<zend_uint>(lower.size()) + 1, &fn,
                     sizeof(fn), nullptr);
  }
}

}  // namespace standin

extern "C" {

void execute_ex(zend_execute_data *execute_data) {
  zend_bool savedInExecution = EG(in_execution);
  EG(in_execution) = 1;
  EG(current_execute_data) = execute_data;
  zend_op_array *code = execute_data->op_array;
  // With last equal to 5, ops 0 to 3 run and op 4 stands for the return.
  size_t steps = code->last ? code->last - 1 : 0;  // the last instruction is the return
  standin::runOps(execute_data, code->opcodes, steps);
  if (!EG(exception)) {
    // The opline moves to the return instruction, so anything raised while the return value is
    // made reports that line.
    if (code->last) execute_data->opline = &code->opcodes[code->last - 1];
    const standin::Value *ret = static_cast<const standin::Value *>(code->engine_code);
    zval *value;
    if (ret) {
      value = standin::makeValue(*ret);
    } else {
      ALLOC_INIT_ZVAL(value);
    }
    // With no return slot the result is unused, and the value is released at once.
    if (EG(return_value_ptr_ptr)) {
      *EG(return_value_ptr_ptr) = value;
    } else {
      zval_ptr_dtor(&value);
    }
  }
  // After an exception no value is made; the previous frame becomes current either way.
  EG(current_execute_data) = execute_data->prev_execute_data;
  EG(in_execution) = savedInExecution;
}

void execute_internal(zend_execute_data *execute_data_ptr, zend_fcall_info *fci, int return_value_used) {
  zend_internal_function *fn = &execute_data_ptr->function_state.function->internal_function;
  // Called through a call frame: the argument count and return slot come from the fci, and the
  // result always counts as used.
  if (fci) {
    fn->handler(static_cast<int>(fci->param_count), *fci->retval_ptr_ptr, fci->retval_ptr_ptr, fci->object_ptr,
                1);
    return;
  }
  // Called from an instruction: the argument count comes from its extended_value and the return
  // value goes to its result temporary. A reference slot is passed only to functions flagged as
  // returning by reference.
  zend_op *opline = execute_data_ptr->opline;
  zval **return_value_ptr = &EX_TMP_VAR(execute_data_ptr, opline->result.var)->var.ptr;
  fn->handler(static_cast<int>(opline->extended_value), *return_value_ptr,
              (fn->fn_flags & ZEND_ACC_RETURN_REFERENCE) ? return_value_ptr : nullptr, execute_data_ptr->object,
              return_value_used);
}

void zend_execute(zend_op_array *op_array) {
  // Nothing runs while an exception is pending.
  if (EG(exception)) return;
  standin::chargeMemory(standin::kFrameCost);
  // The temporaries first, then the frame: they are reached by negative
  // offsets from it.
  const size_t temps = op_array->T * sizeof(temp_variable);
  // One zeroed block: with T of 3, three temp_variables come first and the frame follows them.
  char *block = static_cast<char *>(ecalloc(1, temps + sizeof(zend_execute_data)));
  zend_execute_data *frame = reinterpret_cast<zend_execute_data *>(block + temps);
  frame->op_array = op_array;
  frame->opline = op_array->last ? op_array->opcodes : nullptr;
  frame->function_state.function = reinterpret_cast<zend_function *>(op_array);
  frame->prev_execute_data = EG(current_execute_data);
  frame->symbol_table = EG(active_symbol_table);
  frame->current_this = EG(This);
  frame->current_scope = EG(scope);
  frame->current_called_scope = EG(called_scope);
  frame->original_return_value = EG(return_value_ptr_ptr);
  // Every frame but the outermost one is nested.
  frame->nested = frame->prev_execute_data != nullptr;
  EG(current_execute_data) = frame;
  zend_execute_ex(frame);
  EG(current_execute_data) = frame->prev_execute_data;
  efree(block);
  standin::releaseMemoryCharge(standin::kFrameCost);
}

// Hands the error to the error callback with the place being executed.
static void raiseError(int type, const char *format, va_list args) {
  const char *file = nullptr;
  zend_uint line = 0;
  if (!(type & E_CORE) && zend_is_executing()) {
    file = zend_get_executed_filename();
    line = zend_get_executed_lineno();
  }
  // The user's handler goes first; when it takes the error, the error callback never sees it.
  standin::gErrorHandledByUser = standin::callUserErrorHandler(type, file ? file : "Unknown", line, format, args);
  if (standin::gErrorHandledByUser) return;
  zend_error_cb(type, file ? file : "Unknown", line, format, args);
}

void zend_error(int type, const char *format, ...) {
  va_list args;
  va_start(args, format);
  raiseError(type, format, args);
  va_end(args);
}

// Reports like zend_error, then always bails out, even when a user handler took the error.
void zend_error_noreturn(int type, const char *format, ...) {
  va_list args;
  va_start(args, format);
  raiseError(type, format, args);
  va_end(args);
  zend_bailout();
}

void _zend_bailout(const char *filename, zend_uint lineno) {
  // Outside a request there is nowhere to jump, so the process exits with status 255.
  if (!EG(bailout)) {
    fprintf(stderr, "standin engine: %s(%u): bailed out without a bailout address\n", filename, lineno);
    fflush(stderr);
    _exit(255);
  }
  standin::bailoutReleasesHolds();
  // Marks the shutdown unclean and leaves execution and compilation before jumping back to the
  // request's setjmp with FAILURE.
  CG(unclean_shutdown) = 1;
  CG(in_compilation) = 0;
  EG(in_execution) = 0;
  EG(current_execute_data) = nullptr;
  LONGJMP(*EG(bailout), FAILURE);
}

// Null outside execution. Unnamed user code (a top-level file, an include or eval) is reported as
// "main".
const char *get_active_function_name(void) {
  if (!zend_is_executing() || !EG(current_execute_data)) return nullptr;
  zend_function *fn = EG(current_execute_data)->function_state.function;
  if (!fn) return nullptr;
  if (fn->type == ZEND_USER_FUNCTION && !fn->common.function_name) return "main";
  return fn->common.function_name;
}

// With a scoped function running, the result is its class name and the separator "::"; otherwise
// both are empty.
const char *get_active_class_name(const char **space) {
  zend_function *fn = (zend_is_executing() && EG(current_execute_data))
                          ? EG(current_execute_data)->function_state.function
                          : nullptr;
  if (fn && fn->common.scope) {
    if (space) *space = "::";
    return fn->common.scope->name;
  }
  if (space) *space = "";
  return "";
}

const char *zend_get_executed_filename(void) {
  zend_execute_data *ex = EG(current_execute_data);
  while (ex && !ex->op_array) ex = ex->prev_execute_data;
  return ex ? ex->op_array->filename : "[no active file]";
}

zend_uint zend_get_executed_lineno(void) {
  zend_execute_data *ex = EG(current_execute_data);
  while (ex && !ex->op_array) ex = ex->prev_execute_data;
  // Gives 0 when no frame runs code or the frame has no current instruction.
  return (ex && ex->opline) ? ex->opline->lineno : 0;
}

zend_bool zend_is_executing(void) { return EG(in_execution); }

static bool gQuietCallables = false;  // checking a callback raises nothing

static void callableWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Warnings are dropped while isCallable is checking.
static void callableWarning(const char *format, ...) {
  if (gQuietCallables) return;
  va_list args;
  va_start(args, format);
  standin::raiseFormattedError(E_WARNING, format, args);
  va_end(args);
}

// Accepts array(object, method), array(class name, method), a method name together with an object,
// "Class::method" and a plain function name. On success it sets fn and objectOut, which is null
// for anything but an object call.
static int resolveCallable(zval *name, zval *object, zend_function **fn, zval **objectOut) {
  // array(object or class name, method name)
  if (name && Z_TYPE_P(name) == IS_ARRAY && zend_hash_num_elements(Z_ARRVAL_P(name)) == 2) {
    zval **target, **method;
    if (zend_hash_index_find(Z_ARRVAL_P(name), 0, reinterpret_cast<void **>(&target)) == SUCCESS &&
        zend_hash_index_find(Z_ARRVAL_P(name), 1, reinterpret_cast<void **>(&method)) == SUCCESS &&
        Z_TYPE_PP(method) == IS_STRING) {
      // An object target recurses with the method name and that object.
      if (Z_TYPE_PP(target) == IS_OBJECT) return resolveCallable(*method, *target, fn, objectOut);
      if (Z_TYPE_PP(target) == IS_STRING) {
        zend_class_entry *ce = standin::lookupClass(Z_STRVAL_PP(target), static_cast<size_t>(Z_STRLEN_PP(target)));
        *fn = ce ? standin::findMethod(ce, Z_STRVAL_PP(method), static_cast<size_t>(Z_STRLEN_PP(method))) : nullptr;
        if (*fn) {
          *objectOut = nullptr;
          return SUCCESS;
        }
      }
    }
    // Any two-element array that does not resolve gets this warning, including an unknown class or
    // method.
    callableWarning("Invalid callback, array must have exactly two members: an object or class and a method");
    return FAILURE;
  }
  if (!name || Z_TYPE_P(name) != IS_STRING) {
    callableWarning("Invalid callback, no array or string given");
    return FAILURE;
  }
  const char *text = Z_STRVAL_P(name);
  size_t length = static_cast<size_t>(Z_STRLEN_P(name));
  if (object && Z_TYPE_P(object) == IS_OBJECT) {
    zend_class_entry *ce = Z_OBJCE_P(object);
    *fn = ce ? standin::findMethod(ce, text, length) : nullptr;
    if (!*fn) {
      callableWarning("Invalid callback %s::%s, class '%s' does not have a method '%s'",
                 ce ? ce->name : "", text, ce ? ce->name : "", text);
      return FAILURE;
    }
    *objectOut = object;
    return SUCCESS;
  }
  // The name is split at the first "::": "A::b" gives class "A" and method "b".
  const char *sep = strstr(text, "::");
  if (sep) {
    zend_class_entry *ce = standin::lookupClass(text, static_cast<size_t>(sep - text));
    *fn = ce ? standin::findMethod(ce, sep + 2, strlen(sep + 2)) : nullptr;
    if (!*fn) {
      callableWarning("Invalid callback %s, class or method not found", text);
      return FAILURE;
    }
    *objectOut = nullptr;
    return SUCCESS;
  }
  // Plain names are looked up lowercase, as functions are stored.
  char *lower = zend_str_tolower_dup(text, static_cast<unsigned int>(length));
  int found = zend_hash_find(EG(function_table), lower, static_cast<zend_uint>(length) + 1,
                             reinterpret_cast<void **>(fn));
  efree(lower);
  if (found != SUCCESS) {
    callableWarning("Invalid callback %s, function '%s' not found or invalid function name", text, text);
    return FAILURE;
  }
  *objectOut = nullptr;
  return SUCCESS;
}

int zend_call_function(zend_fcall_info *fci, zend_fcall_info_cache *fci_cache) {
  // Outside a request nothing is called.
  if (!EG(active)) return FAILURE;
  // Nothing is called while an exception is pending: the executor would be
  // left in a state it cannot continue from.
  if (EG(exception)) return FAILURE;
  zend_function *fn = nullptr;
  zval *object = nullptr;
  // An initialised cache is used as it is, and the cache's object is preferred over the fci's.
  if (fci_cache && fci_cache->initialized && fci_cache->function_handler) {
    fn = fci_cache->function_handler;
    object = fci_cache->object_ptr ? fci_cache->object_ptr : fci->object_ptr;
  } else if (resolveCallable(fci->function_name, fci->object_ptr, &fn, &object) != SUCCESS) {
    return FAILURE;
  }
  return standin::callThroughCallFrame(fn, object, fci->params, fci->param_count, fci->retval_ptr_ptr, fci);
}

// Wraps the arguments in a zend_fcall_info and calls without a cache, so the callable is resolved
// by name.
int call_user_function_ex(HashTable *function_table, zval **object_pp, zval *function_name, zval **retval_ptr_ptr,
                          zend_uint param_count, zval **params[], int no_separation, HashTable *symbol_table) {
  zend_fcall_info fci;
  fci.size = sizeof(fci);
  fci.function_table = function_table;
  fci.function_name = function_name;
  fci.symbol_table = symbol_table;
  fci.retval_ptr_ptr = retval_ptr_ptr;
  fci.param_count = param_count;
  fci.params = params;
  fci.object_ptr = object_pp ? *object_pp : nullptr;
  fci.no_separation = static_cast<zend_bool>(no_separation);
  return zend_call_function(&fci, nullptr);
}

// Takes plain zval pointers, and puts the result into a zval the caller owns instead of returning
// a pointer.
int call_user_function(HashTable *function_table, zval **object_pp, zval *function_name, zval *retval_ptr,
                       zend_uint param_count, zval *params[]) {
  zval ***paramsArray = static_cast<zval ***>(safe_emalloc(param_count, sizeof(zval **), 0));
  // Each entry points at the caller's slot, so the arguments are borrowed, not copied.
  for (zend_uint i = 0; i < param_count; ++i) paramsArray[i] = &params[i];
  zval *local = nullptr;
  int result = call_user_function_ex(function_table, object_pp, function_name, &local, param_count, paramsArray, 1,
                                     nullptr);
  if (local) {
    ZVAL_COPY_VALUE(retval_ptr, local);
    // A shared result is copied and loses one reference. A sole one has its contents taken and its
    // zval freed without a destructor.
    if (Z_REFCOUNT_P(local) > 1) {
      zval_copy_ctor(retval_ptr);
      Z_DELREF_P(local);
    } else {
      efree(local);
    }
    INIT_PZVAL(retval_ptr);
  } else {
    // With no result, the caller's zval becomes null.
    INIT_ZVAL(*retval_ptr);
  }
  efree(paramsArray);
  return result;
}

}  // extern "C"

namespace standin {

// Only resolves the callable, with warnings silenced; nothing is called.
bool isCallable(zval *callable) {
  zend_function *fn = nullptr;
  zval *object = nullptr;
  gQuietCallables = true;
  bool callable_ = resolveCallable(callable, nullptr, &fn, &object) == SUCCESS;
  gQuietCallables = false;
  return callable_;
}

}  // namespace standin

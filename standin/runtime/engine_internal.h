// Declarations shared by the parts of the stand-in runtime.
//
// Code that can run between a request's start and a bailout (everything the
// executor calls, directly or through hooks) keeps only trivially
// destructible locals: a fatal error or exit leaves by longjmp, and no
// destructor of a skipped frame may be owed.
#ifndef STANDIN_ENGINE_INTERNAL_H
#define STANDIN_ENGINE_INTERNAL_H

#include <stdarg.h>

#include <string>

#include "standin_runtime.h"

namespace standin {

// memory.cpp
void releaseEngineMemory();
void setInterpreterThread(bool set);
// Reads memory_limit for the request starting.
void memoryRequestStartup();
// Counts size against memory_limit without allocating it (the memory-limit
// fatal error when it goes over), and gives it back.
void chargeMemory(size_t size);
void releaseMemoryCharge(size_t size);
// "128M", "512K", "1G" or bytes; -1, 0 or unreadable: 0 (no limit).
long parseByteSize(const char *text);

// timeout.cpp
// Arms the request's time-out from max_execution_time (or the finer
// max_execution_time_ms), and disarms it.
void timeoutRequestStartup();
void timeoutRequestShutdown();
// A bailout leaves every held section.
void bailoutReleasesHolds();
// free() of the engine's own, not interrupted half-way by a time-out.
inline void heldFree(void *p) {
  holdInterruptions();
  free(p);
  releaseInterruptions();
}

// objects.cpp
void classesStartup();
void classesShutdown();
void objectsRequestStartup();
zend_class_entry *lookupClass(const char *name, size_t len);
zend_class_entry *declareClass(const char *name, zend_class_entry *parent);
zend_class_entry *classForUse(const std::string &name, bool throwable);
zval *newException(zend_class_entry *ce, const char *message, long code, const char *file, long line);
zend_function *findMethod(zend_class_entry *ce, const char *name, size_t len);
// Request shutdown: every live object's destructor, in handle order. A
// fatal error marks them all as destructed instead (none runs afterwards).
void callAllDestructors();
void markObjectsDestructed();

// execute.cpp
extern const size_t kFrameCost;
void executorStartup();
void executorShutdown();
void executorRequestStartup();
void executorRequestShutdown();
void runFile(const std::string &file, const Body &body);
// Calls a method (or function, object NULL) with no arguments from a call
// frame of its own; *retval receives the result.
void callMethod(zend_function *fn, zval *object, zval **retval);
// Request shutdown's user code: shutdown functions, then destructors.
void runShutdownFunctions();
void builtinsStartup(HashTable *functions);
bool isCallable(zval *callable);
extern bool gErrorHandledByUser;
// The pending exception, uncaught: the user's handler or a fatal error.
void reportUncaughtException();
zval *makeValue(const Value &v);
void phpErrorCb(int type, const char *file, const zend_uint line, const char *format, va_list args);
bool isFatalError(int type);
// Reports an error with an explicit file and line through zend_error_cb.
void raiseErrorAt(int type, const char *file, zend_uint line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// builtins.cpp
void builtinsRequestStartup();
// The user's error handler takes the error; false: it is the engine's.
bool callUserErrorHandler(int type, const char *file, zend_uint line, const char *format, va_list args);
// The user's exception handler takes an uncaught exception; false: none.
bool callUserExceptionHandler(zval *exception);

// output.cpp
void outputRequestStartup();
bool outputStart(size_t chunk);
int outputLevel();
bool outputBuffered(const char *str, size_t len);  // false: no buffer is active
bool outputGetContents(zval *into);
bool outputGetClean(zval *into);
bool outputEndFlush();
void outputEndAll();

// modules.cpp
void modulesRequestStartup();
void modulesRequestShutdown();

// settings.cpp
void settingsStartup();
void settingsShutdown();
bool settingFlag(const char *name);
long settingLong(const char *name, long fallback);

// sapi.cpp
// zend_error with a message formatted from a va_list (for the engine's own
// variadic reporters).
void raiseFormattedError(int type, const char *format, va_list args);
void sapiStartup(const char *name);
void sapiShutdown();
bool requestActive();
// Output that leaves the buffers: headers first, then the server's ub_write.
void writeOut(const char *str, size_t len);

}  // namespace standin

#endif

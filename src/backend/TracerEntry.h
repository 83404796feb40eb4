// One row of the tracer table: what a backend tracer does around a call of
// the library function it is registered for.
//
// The table (`tracerTable` of the global state record) is an engine hash
// table keyed by the call's name as the execute hooks form it ("mysqli_query",
// "PDO::query"), key length counting the NUL, storing the entry by value.
//
// How the hooks use the two handlers:
//  - start runs after the call got its sequence number, before the call. It
//    returns 0 when the hook is to send the call event itself, anything else
//    when the handler sent it (usually with a backend parameter record);
//  - finish runs after the call, only when start returned non-zero and the
//    call stack was not unwound meanwhile. Its result replaces the start
//    result: -1 marks a backend error for the request (the handler sent the
//    return event), 0 or 1 make the hook send the return event, any other
//    value (handlers use 2) means the handler sent it.
#ifndef ORVO_BACKEND_TRACER_ENTRY_H
#define ORVO_BACKEND_TRACER_ENTRY_H

#include <stdint.h>

#include "php_engine.h"

BEGIN_EXTERN_C()

// `frame` is the frame of the code making the call: its current function is
// the traced one, its argument area holds the arguments and its object is
// the object a method was called on.
typedef int64_t (*OrvoPhpAgentTracerStartFn)(uint64_t sequence, const char *name,
                                             zend_execute_data *frame);
typedef int64_t (*OrvoPhpAgentTracerFinishFn)(uint64_t sequence, int returnValueUsed,
                                              const char *name, zend_execute_data *frame);

typedef struct BackendTracer {
  OrvoPhpAgentTracerStartFn start;    // always set by the registration
  OrvoPhpAgentTracerFinishFn finish;  // may be none
} BackendTracer;

END_EXTERN_C()

#endif

// The calls of the current request that have not returned yet, newest
// first, so that calls which never return (exit, a fatal error) still get
// their return events.
//
// One list per process, kept in `callStack` of the global state record and
// used only on the interpreter's thread. A node owns its name.
#ifndef ORVO_TRACING_CALL_STACK_H
#define ORVO_TRACING_CALL_STACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvoPhpAgentCallStackNode {
  uint64_t sequence;
  char *name;  // heap text, may be none
  struct OrvoPhpAgentCallStackNode *next;
} OrvoPhpAgentCallStackNode;

// Times the stack has been unwound in this process. A hook notes it before
// it runs the code and compares afterwards: a change means its own call was
// closed by the unwinding (which sent the return event and released the
// name), while calls begun after an unwinding are still its own to finish.
extern uint64_t orvoPhpAgentStackUnwinds;

// Request start: releases every node and its name.
void orvoPhpAgentStackClear(void);
// Links a new node in front; the node takes over `name`. 0 when no memory
// was left for the node (the name then stays the caller's).
int orvoPhpAgentStackPush(uint64_t sequence, char *name);
// Unlinks the front node and gives it to the caller, who releases it with
// free() (its name separately, when it owns it). None when empty.
OrvoPhpAgentCallStackNode *orvoPhpAgentStackPop(void);
// Closes every open call, newest first: a return event with the given
// details for each node that has a name, then the name and node are
// released. Leaves the stack empty and sets `stackUnwound`.
void orvoPhpAgentStackUnwind(const char *exceptionClass, const char *message, const char *function,
                             const char *file, int line);

#ifdef __cplusplus
}
#endif

#endif

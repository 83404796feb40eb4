// The calls of the current request that have not returned yet, newest
// first, so that calls which never return (exit, a fatal error) still get
// their return events.
//
// One list per process, kept in `callStack` of the global state record and
// used only on the interpreter's thread. A node owns its name, unless the
// name is interned (NameTable.h).
#ifndef ORVO_TRACING_CALL_STACK_H
#define ORVO_TRACING_CALL_STACK_H

#include <stdint.h>

#include "engine/orvo_php_agent_globals.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _zend_execute_data;
struct _zval_struct;
struct BackendTracer;

typedef struct OrvoPhpAgentCallStackNode {
  uint64_t sequence;
  char *name;  // heap text, may be none; the name table's when nameShared
  struct OrvoPhpAgentCallStackNode *next;
  // What the execute hooks keep about the call while its code runs. It
  // lives here rather than in the hook's frame: that frame stays on the C
  // stack under the code, once per level of a PHP recursion.
  struct _zend_execute_data *frame;     // handed to the call's tracer
  const struct BackendTracer *tracer;   // none for most calls
  int64_t result;                       // the tracer's start result
  struct _zval_struct *returnValue;     // the return-value slot lent to the engine
  unsigned char finishPending;          // the tracer's finish handler is to run
  unsigned char slotLent;               // returnValue is the engine's slot now
  unsigned char nameShared;             // name is interned: never freed here
  uint32_t nameLength;                  // of a shared name
} OrvoPhpAgentCallStackNode;

// Times the stack has been unwound in this process. A hook notes it before
// it runs the code and compares afterwards: a change means its own call was
// closed by the unwinding (which sent the return event and released the
// name), while calls begun after an unwinding are still its own to finish.
extern uint64_t orvoPhpAgentStackUnwinds;

// Request start: releases every node and its name.
void orvoPhpAgentStackClear(void);
// Links a new node in front, its hook state cleared; the node takes over
// `name`. 0 when no memory was left for the node (the name then stays the
// caller's).
int orvoPhpAgentStackPush(uint64_t sequence, char *name);
// A node from the heap, and one given back to it (the spare list's
// overflow).
OrvoPhpAgentCallStackNode *orvoPhpAgentStackAllocateNode(void);
void orvoPhpAgentStackFreeNode(OrvoPhpAgentCallStackNode *node);

// Nodes given back, kept for the next calls: a node is needed for every
// traced call, and the allocator's own cache would be shared with
// everything else this thread allocates. As many are kept as the deepest
// nesting so far needed, up to 1024 (about 80 KB): a request nested deeper
// than the spares would otherwise allocate and free the rest again in
// every request. Inline, as every traced call takes and gives back one.
enum { kOrvoPhpAgentSpareNodes = 1024 };
extern OrvoPhpAgentCallStackNode *orvoPhpAgentSpareNodes;
extern unsigned orvoPhpAgentSpareNodeCount;

// The same as orvoPhpAgentStackPush in two steps, for a hook that must have
// the node before it may put it on the stack: a node not on the stack yet,
// its members unset for the hook to set every one (none when no memory was
// left), and its linking in front.
static inline OrvoPhpAgentCallStackNode *orvoPhpAgentStackNewNode(void) {
  OrvoPhpAgentCallStackNode *node = orvoPhpAgentSpareNodes;
  if (!node) return orvoPhpAgentStackAllocateNode();
  orvoPhpAgentSpareNodes = node->next;
  --orvoPhpAgentSpareNodeCount;
  return node;
}
static inline void orvoPhpAgentStackLink(OrvoPhpAgentCallStackNode *node) {
  node->next = orvo_php_agent_globals.callStack;
  orvo_php_agent_globals.callStack = node;
}
// Gives back a node that is off the stack (its name released separately);
// it may serve a later call. A node may also be released with free().
static inline void orvoPhpAgentStackReleaseNode(OrvoPhpAgentCallStackNode *node) {
  if (!node) return;
  if (orvoPhpAgentSpareNodeCount >= kOrvoPhpAgentSpareNodes) {
    orvoPhpAgentStackFreeNode(node);
    return;
  }
  node->next = orvoPhpAgentSpareNodes;
  orvoPhpAgentSpareNodes = node;
  ++orvoPhpAgentSpareNodeCount;
}
// The front node (the innermost open call), or none.
static inline OrvoPhpAgentCallStackNode *orvoPhpAgentStackTop(void) {
  return orvo_php_agent_globals.callStack;
}
// Unlinks the front node and gives it to the caller, who releases it with
// free() (its name separately, when it owns it). None when empty.
static inline OrvoPhpAgentCallStackNode *orvoPhpAgentStackPop(void) {
  OrvoPhpAgentCallStackNode *node = orvo_php_agent_globals.callStack;
  if (node) {
    orvo_php_agent_globals.callStack = node->next;
    node->next = NULL;
  }
  return node;
}
// Closes every open call, newest first: a return event with the given
// details for each node that has a name, then the name and node are
// released. Leaves the stack empty and sets `stackUnwound`. A node whose
// return-value slot is lent to the engine is kept until the request's end
// (orvoPhpAgentStackClear), as the engine may still write into it.
void orvoPhpAgentStackUnwind(const char *exceptionClass, const char *message, const char *function,
                             const char *file, int line);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Keeps the request's open calls as a linked list of nodes, taken from and given back to a spare
 * list, so that a fatal error can still close them. Unwinding pops each node, sends its return
 * event with the error's details and releases it. A node whose return-value slot the engine still
 * holds is parked instead, until the next clear releases both the stack and the parked nodes.
 */
#include "tracing/CallStack.h"

#include <stdlib.h>

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueueWrapper.h"

extern "C" {

uint64_t orvoPhpAgentStackUnwinds = 0;

namespace {

// Unwound nodes whose return-value slot the engine may still hold.
OrvoPhpAgentCallStackNode *gParked = nullptr;

void releaseList(OrvoPhpAgentCallStackNode *node) {
  while (node) {
    OrvoPhpAgentCallStackNode *next = node->next;
    if (!node->nameShared) free(node->name);
    orvoPhpAgentStackReleaseNode(node);
    node = next;
  }
}

}  // namespace

void orvoPhpAgentStackClear(void) {
  OrvoPhpAgentCallStackNode *node = orvo_php_agent_globals.callStack;
  orvo_php_agent_globals.callStack = nullptr;
  releaseList(node);
  // Parked nodes are released only here, when the engine can no longer write into their slots.
  releaseList(gParked);
  gParked = nullptr;
}

OrvoPhpAgentCallStackNode *orvoPhpAgentSpareNodes = nullptr;
unsigned orvoPhpAgentSpareNodeCount = 0;

OrvoPhpAgentCallStackNode *orvoPhpAgentStackAllocateNode(void) {
  return static_cast<OrvoPhpAgentCallStackNode *>(malloc(sizeof(OrvoPhpAgentCallStackNode)));
}

void orvoPhpAgentStackFreeNode(OrvoPhpAgentCallStackNode *node) { free(node); }

int orvoPhpAgentStackPush(uint64_t sequence, char *name) {
  OrvoPhpAgentCallStackNode *node = orvoPhpAgentStackNewNode();
  if (!node) return 0;
  *node = OrvoPhpAgentCallStackNode();
  node->sequence = sequence;
  node->name = name;
  orvoPhpAgentStackLink(node);
  return 1;
}

void orvoPhpAgentStackUnwind(const char *exceptionClass, const char *message, const char *function,
                             const char *file, int line) {
  // Each node leaves the list before its event is sent, so the stack is
  // consistent at every step.
  while (OrvoPhpAgentCallStackNode *node = orvoPhpAgentStackPop()) {
    if (node->name)
      orvoPhpAgentQueueMessageWithExceptionForDataConn(DATA_OP_RETURN, node->name, node->sequence,
                                                       exceptionClass, message, function, file,
                                                       line, nullptr);
    if (!node->nameShared) free(node->name);
    node->name = nullptr;
    if (node->slotLent) {
      node->next = gParked;
      gParked = node;
    } else {
      orvoPhpAgentStackReleaseNode(node);
    }
  }
  // This is counted even when the stack was already empty, so hooks compare counts rather than
  // nodes.
  ++orvoPhpAgentStackUnwinds;
  orvo_php_agent_globals.stackUnwound = true;
}

}  // extern "C"

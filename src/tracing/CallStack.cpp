#include "tracing/CallStack.h"

#include <stdlib.h>

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueueWrapper.h"

extern "C" {

uint64_t orvoPhpAgentStackUnwinds = 0;

namespace {

// Unwound nodes whose return-value slot the engine may still hold.
OrvoPhpAgentCallStackNode *gParked = nullptr;

// Nodes given back, kept for the next calls: a node is needed for every
// traced call, and one that comes back to this thread's allocator cache
// competes there with the event records the write thread frees.
const unsigned kSpareNodes = 64;
OrvoPhpAgentCallStackNode *gSpare = nullptr;
unsigned gSpareCount = 0;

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
  releaseList(gParked);
  gParked = nullptr;
}

OrvoPhpAgentCallStackNode *orvoPhpAgentStackNewNode(void) {
  OrvoPhpAgentCallStackNode *node = gSpare;
  if (node) {
    gSpare = node->next;
    --gSpareCount;
    return node;
  }
  return static_cast<OrvoPhpAgentCallStackNode *>(malloc(sizeof(OrvoPhpAgentCallStackNode)));
}

void orvoPhpAgentStackReleaseNode(OrvoPhpAgentCallStackNode *node) {
  if (!node) return;
  if (gSpareCount >= kSpareNodes) {
    free(node);
    return;
  }
  node->next = gSpare;
  gSpare = node;
  ++gSpareCount;
}

void orvoPhpAgentStackLink(OrvoPhpAgentCallStackNode *node) {
  node->next = orvo_php_agent_globals.callStack;
  orvo_php_agent_globals.callStack = node;
}

int orvoPhpAgentStackPush(uint64_t sequence, char *name) {
  OrvoPhpAgentCallStackNode *node = orvoPhpAgentStackNewNode();
  if (!node) return 0;
  *node = OrvoPhpAgentCallStackNode();
  node->sequence = sequence;
  node->name = name;
  orvoPhpAgentStackLink(node);
  return 1;
}

OrvoPhpAgentCallStackNode *orvoPhpAgentStackPop(void) {
  OrvoPhpAgentCallStackNode *node = orvo_php_agent_globals.callStack;
  if (node) {
    orvo_php_agent_globals.callStack = node->next;
    node->next = nullptr;
  }
  return node;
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
  ++orvoPhpAgentStackUnwinds;
  orvo_php_agent_globals.stackUnwound = true;
}

}  // extern "C"

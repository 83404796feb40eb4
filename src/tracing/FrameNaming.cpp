// The naming rule applied to an engine frame. The texts are made by the
// engine-free rules of CallNaming.cpp.
#include <stdlib.h>
#include <string.h>

#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "tracing/CallNaming.h"
#include "tracing/EngineAccess.h"

namespace {

const char kRunInit[] = "run_init";

// Nameless code (a file's top level, eval'd code) is named by the
// instruction that entered it: the nearest include-or-eval instruction on
// the way out through the callers.
char *includeOrEvalName(zend_execute_data *frame, const char *fileName) {
  const bool debug = logDebugEnabled();
  for (zend_execute_data *f = frame; f; f = orvoPhpAgentCallerFrame(f)) {
    int opcode = -1;
    unsigned long extendedValue = 0;
    if (orvoPhpAgentFrameInstruction(f, &opcode, &extendedValue) &&
        orvoPhpAgentIsIncludeOrEval(opcode)) {
      const char *kind = orvoPhpAgentIncludeKindName(extendedValue);
      if (!kind) {
        if (debug)
          logDebug(orvoPhpAgentThreadName, "Cannot form event name, unknown op arg: opcode %d",
                   static_cast<int>(extendedValue));
        kind = kRunInit;
      }
      return orvoPhpAgentIncludeName(kind, fileName);
    }
    if (debug)
      logDebug(orvoPhpAgentThreadName, "Looking for include operation, current op = %d", opcode);
  }
  if (debug) logDebug(orvoPhpAgentThreadName, "Cannot form event name, unknown operation.");
  return nullptr;
}

}  // namespace

extern "C" {

char *hp_get_function_name(zend_execute_data *frame) {
  if (!frame) return nullptr;
  OrvoPhpAgentFrameCode code;
  if (!orvoPhpAgentReadFrameCode(frame, &code)) return nullptr;
  if (code.functionName) return orvoPhpAgentCallName(code.className, code.functionName);
  return includeOrEvalName(frame, code.fileName);
}

}  // extern "C"

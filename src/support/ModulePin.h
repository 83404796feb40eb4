// Keeps the module's code mapped for the rest of the process's life.
//
// Whatever the module leaves behind that can run after the engine unloads
// the extension (a fork handler, a detached thread still finishing a name
// lookup) points into the module's code; were that code unmapped, the next
// fork or the thread's return would crash the server.
#ifndef ORVO_SUPPORT_MODULE_PIN_H
#define ORVO_SUPPORT_MODULE_PIN_H

// Safe to call any number of times and from any thread; the work is done
// once per process. Never fails visibly.
extern "C" void orvoPhpAgentPinModuleCode(void);

#endif

// The stand-in engine running in the test's own process with the probe's
// execute hooks installed as the module installs them, a data queue to read
// the queued events from, and a test module of the case's own. Module
// request start and end call stackRequestStart/stackRequestEnd to keep the
// call stack as the module does, then whatever the case needs besides.
#ifndef ORVO_TESTS_COMMON_HOOKED_ENGINE_TEST_H
#define ORVO_TESTS_COMMON_HOOKED_ENGINE_TEST_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/TracerRegistry.h"
#include "correlation/CoridGenerator.h"
#include "engine/orvo_php_agent_globals.h"
#include "engine_fixture.h"
#include "ipc/Blacklist.h"
#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueWrapper.h"
#include "tracing/CallStack.h"
#include "tracing/ErrorCallback.h"
#include "tracing/ExecuteHooks.h"
#include "tracing/FrontendCapture.h"
#include "tracing/CallNameCache.h"

class HookedEngineTest : public EngineTest {
 public:
  // What the module's request start and end do for the call stack: a fresh
  // stack and a fresh cache of call names, and the calls a request left
  // open closed at its end.
  static void stackRequestStart() {
    orvoPhpAgentStackClear();
    orvoPhpAgentCallNamesNewRequest();
  }
  static void stackRequestEnd() {
    OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
    if (g.callStack) orvoPhpAgentStackUnwind("_orvo_php_abort", nullptr, nullptr, nullptr, 0);
    g.stackUnwound = false;
  }

 protected:
  // Starts the engine with `config`, installs the hooks (the error callback
  // too when asked), and registers and starts `module`. Call it through
  // ASSERT_NO_FATAL_FAILURE.
  void startHooked(zend_module_entry *module,
                   const std::vector<std::pair<std::string, std::string>> &config,
                   bool errorCallback) {
    OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
    start("apache2handler", config);
    g.originalExecute = zend_execute_ex;
    zend_execute_ex = orvoPhpAgentExecute;
    g.originalExecuteInternal = zend_execute_internal;
    zend_execute_internal = orvoPhpAgentExecuteInternal;
    if (errorCallback) {
      g.originalErrorCb = zend_error_cb;
      zend_error_cb = orvoPhpAgentErrorCb;
    }
    g.processInitialized = 1;
    g.commandConnStatus = 0;
    g.callSequence = 0;
    g.dataQueue = newCustomDataQueue(1024, 1024, 65536);
    orvoPhpAgentInitServerKeyHashes();
    initBlacklist();
    std::string error;
    ASSERT_TRUE(standin::registerModule(module, nullptr, &error)) << error;
    standin::modulesStartup();
  }

  // Leaves the probe's globals as a fresh process has them, whatever the
  // case switched on.
  void TearDown() override {
    OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
    EngineTest::TearDown();
    orvoPhpAgentDestroyTracerTables();
    deleteBlacklist();
    orvoPhpAgentStackClear();
    deleteDataQueue(g.dataQueue);
    g.dataQueue = nullptr;
    deleteCoridGenerator(g.coridGenerator);
    g.coridGenerator = nullptr;
    g.httpBackendSupport = g.dbBackendSupport = g.traceInternalFunctions = false;
    g.webserverCorrelation = g.responseDecoration = false;
    g.mysqlDefaultHost = g.mysqlDefaultPort = nullptr;
    g.sendHeadersChanged = 0;
    free(g.lastUrlSegment);
    g.lastUrlSegment = nullptr;
    g.backendError = false;
  }
};

#endif

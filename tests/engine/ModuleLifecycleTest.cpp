// Module start, request start and end, the per-process initialisation and
// module shutdown, run in the test's own process against the stand-in
// engine, where their effects on the engine and the process can be seen.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/LogFacadeReset.h"
#include "common/TestSupport.h"
#include "engine/ModuleLifecycle.h"
#include "engine/orvo_php_agent_globals.h"
#include "standin_runtime.h"

namespace {

using orvo_test::TempDir;

// Each test calls start with one server interface name and runs scenarios through run. TearDown
// undoes the engine, removes this process's shared memory segment and resets the log facade, so no
// test inherits another's state.
class ModuleLifecycleTest : public ::testing::Test {
 protected:
  // The log directory and a level of 1 are configured before the engine starts, so module start
  // finds them. The engine's executor and error callback are saved before module start, so tests
  // can tell whether it replaced them and whether shutdown put them back.
  void start(const char *sapi) {
    standin::configSet("orvo_php_agent.logdir", dir.path());
    standin::configSet("orvo_php_agent.logLevel", "1");
    standin::engineStartup(sapi);
    engineExecutor = zend_execute_ex;
    engineErrorCb = zend_error_cb;
    // As an ASSERT inside a helper, a failure here returns only from start, not from the calling
    // test.
    ASSERT_EQ(zm_startup_orvo_php_agent(MODULE_PERSISTENT, 1), SUCCESS);
  }

  // The engine is shut down before the segment is unlinked. The segment name pads the pid to five
  // digits: pid 42 gives "..._00042". unlink's result is not checked, so a run that made no
  // segment, as under "cli", passes too.
  void TearDown() override {
    standin::engineShutdown();
    char segment[64];
    snprintf(segment, sizeof(segment), "/dev/shm/APMPhpSharedDataSHMSeg_%05u",
             static_cast<unsigned>(getpid()));
    unlink(segment);
    resetLogFacadeForTesting();
  }

  // On a parse error the failure is recorded and an empty Response is returned. Otherwise request
  // 0 runs between the module's activate and deactivate, as a server would wrap one request. The
  // scenario is kept in a member so it outlives this call.
  standin::Response run(const std::string &json) {
    std::string error;
    scenario = standin::parseScenario(json, "test.json", &error);
    standin::Response response;
    EXPECT_TRUE(scenario != nullptr) << error;
    if (!scenario) return response;
    standin::declareScenario(*scenario);
    zm_activate_orvo_php_agent(MODULE_PERSISTENT, 1);
    standin::runRequest(*scenario, 0, &response);
    zm_deactivate_orvo_php_agent(MODULE_PERSISTENT, 1);
    return response;
  }

  // The id in the name has at least five digits.
  std::string mainLog() const {
    char name[64];
    snprintf(name, sizeof(name), "orvo_php_agent_%05u.log", static_cast<unsigned>(getpid()));
    return orvo_test::readFile(dir.file(name));
  }

  TempDir dir;
  std::unique_ptr<standin::Scenario> scenario;
  void (*engineExecutor)(zend_execute_data *) = nullptr;
  void (*engineErrorCb)(int, const char *, const zend_uint, const char *, va_list) = nullptr;
};

// One request whose body calls render, which calls helper, and then echoes "[page]". Tests expect
// the response body to be exactly "[page]".
const char *kPage = R"({"requests": [{"file": "/index.php", "body": [
    {"call": "render", "body": [{"call": "helper"}]}, {"echo": "[page]"}]}]})";

TEST_F(ModuleLifecycleTest, CommandLineInterpreterGetsOnlyItsLog) {
  start("cli");
  const OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  EXPECT_EQ(g.mainPid, getpid());
  EXPECT_EQ(g.mainSid, getsid(0));
  EXPECT_EQ(g.logLevel, 1);
  EXPECT_EQ(zend_execute_ex, engineExecutor);
  EXPECT_EQ(zend_error_cb, engineErrorCb);
  // Summing the five counters checks them all at once: any nonzero one fails.
  EXPECT_EQ(g.zendExecuteChanged + g.zendExecuteInternalChanged + g.zendErrorCbChanged +
                g.sendHeadersChanged + g.ubWriteChanged,
            0);
  EXPECT_EQ(g.sharedData, nullptr);
  EXPECT_EQ(g.dataQueue, nullptr);
  EXPECT_EQ(g.blacklist, nullptr);
  EXPECT_EQ(g.timestampClock, nullptr);
  EXPECT_EQ(g.collectorPort, nullptr);

  EXPECT_EQ(run(kPage).body, "[page]");
  EXPECT_EQ(g.processInitialized, 0);
  EXPECT_EQ(g.commandConnStatus, 1);
  EXPECT_EQ(orvo_test::threadsNamed("orvo-"), 0);
  EXPECT_EQ(zm_shutdown_orvo_php_agent(MODULE_PERSISTENT, 1), SUCCESS);
  EXPECT_NE(mainLog().find("skipping module init for cli"), std::string::npos) << mainLog();
}

TEST_F(ModuleLifecycleTest, MainProcessRunningScriptsSetsItselfUpOnce) {
  start("apache2handler");
  const OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  EXPECT_NE(zend_execute_ex, engineExecutor);
  EXPECT_NE(g.sharedData, nullptr);
  // The hashed lengths count the terminating NUL: "_SERVER" is 7 characters, hashed as 8.
  EXPECT_EQ(g.hashServer, zend_hash_func("_SERVER", 8));
  EXPECT_EQ(g.hashForwardedHost, zend_hash_func("HTTP_X_FORWARDED_HOST", 22));

  EXPECT_EQ(run(kPage).body, "[page]");
  // The first request does the per-process set-up. The second run below must reuse the same queue
  // and threads rather than make new ones.
  EXPECT_EQ(g.processInitialized, 1);
  DataQueue *queue = g.dataQueue;
  ASSERT_NE(queue, nullptr);
  // The threads name themselves once they run.
  EXPECT_TRUE(orvo_test::waitFor([] { return orvo_test::threadsNamed("orvo-data") == 2; }));
  EXPECT_TRUE(orvo_test::waitFor([] { return orvo_test::threadsNamed("orvo-clock") == 1; }));
  // No command connection yet: nothing is traced.
  EXPECT_EQ(g.commandConnStatus, 1);

  EXPECT_EQ(run(kPage).body, "[page]");
  EXPECT_EQ(g.dataQueue, queue);
  EXPECT_EQ(orvo_test::threadsNamed("orvo-data"), 2);

  EXPECT_EQ(zm_shutdown_orvo_php_agent(MODULE_PERSISTENT, 1), SUCCESS);
  EXPECT_EQ(zend_execute_ex, engineExecutor);
  EXPECT_EQ(zend_error_cb, engineErrorCb);
  EXPECT_EQ(g.dataQueue, nullptr);
  EXPECT_EQ(g.timestampClock, nullptr);
  EXPECT_TRUE(orvo_test::waitFor([] { return orvo_test::threadsNamed("orvo-") == 0; }));
  const std::string log = mainLog();
  EXPECT_NE(log.find("initializing dataqueue in pid " + std::to_string(getpid()) + "."), std::string::npos);
  EXPECT_NE(log.find("shutdown complete"), std::string::npos);
}

// Each per-request field is set by hand between activate and deactivate, to show that deactivate
// clears every one of them.
TEST_F(ModuleLifecycleTest, RequestEndResetsThePerRequestState) {
  start("apache2handler");
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  zm_activate_orvo_php_agent(MODULE_PERSISTENT, 1);
  g.snippetInjected = true;
  g.backendError = true;
  g.stackUnwound = true;
  g.btHeaderSeen = true;
  g.injectedOutput = strdup("<html>");
  g.scannedLength = 300;
  zm_deactivate_orvo_php_agent(MODULE_PERSISTENT, 1);
  EXPECT_FALSE(g.snippetInjected);
  EXPECT_FALSE(g.backendError);
  EXPECT_FALSE(g.stackUnwound);
  EXPECT_FALSE(g.btHeaderSeen);
  EXPECT_EQ(g.injectedOutput, nullptr);
  EXPECT_EQ(g.scannedLength, 0u);
  zm_shutdown_orvo_php_agent(MODULE_PERSISTENT, 1);
  const std::string log = mainLog();
  EXPECT_LT(log.find("Request start"), log.find("Request end")) << log;
}

}  // namespace

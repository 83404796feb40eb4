// Installing and restoring the probe's five engine hooks against the
// stand-in engine in this process.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "browser/ResponseDecoration.h"
#include "browser/SnippetInjection.h"
#include "common/LogCapture.h"
#include "engine/EngineHooks.h"
#include "engine/orvo_php_agent_globals.h"
#include "engine_fixture.h"
#include "tracing/ErrorCallback.h"
#include "tracing/ExecuteHooks.h"

namespace {

// Short alias for the agent globals. The hook rows' lambdas read the saved pointers through it
// each time they are called, not when the row is built.
OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// It is built as a fixture member, so it runs before SetUp. Every changed flag starts at 0 and
// every saved pointer at null, and no test inherits another test's installs.
struct ZeroedGlobals {
  ZeroedGlobals() { memset(&orvo_php_agent_globals, 0, sizeof(orvo_php_agent_globals)); }
};

// Stand-ins for another extension's functions.
void foreignExecute(zend_execute_data *) {}
// These functions do nothing. Each only supplies a pointer that differs from both the engine's
// function and the probe's, so a test can tell whose hook is in the slot.
void foreignExecuteInternal(zend_execute_data *, zend_fcall_info *, int) {}
void foreignErrorCb(int, const char *, const zend_uint, const char *, va_list) {}
// This reports success, and the write below reports every byte as written, so a caller of either
// would see a normal result.
int foreignSendHeaders(sapi_headers_struct *) { return SAPI_HEADER_SENT_SUCCESSFULLY; }
int foreignUbWrite(const char *, unsigned int length) { return static_cast<int>(length); }

// Turns any of the five function-pointer types into void *, so a single EXPECT_EQ can compare
// them. A null pointer stays null.
template <typename Fn>
void *address(Fn fn) {
  return reinterpret_cast<void *>(fn);
}

// One hook as the tests see it: its operations, where the engine keeps
// the pointer, and its lines.
struct Hook {
  const char *name;
  void (*install)();
  void (*restore)();
  // Member pointer to this hook's changed flag in the globals, read as g.*h.installed.
  int OrvoPhpAgentGlobals::*installed;
  std::function<void *()> engine;  // the pointer in place now
  std::function<void *()> saved;   // the pointer the probe keeps
  // The probe's own function, which install must put into the engine's slot.
  void *probe;
  // Overwrites the engine's slot with a foreign function, as an extension hooking in after the
  // probe would. The probe's saved pointer is left untouched.
  std::function<void()> replaceByForeign;
  // Exact messages for a first install, a restore, a restore with nothing installed, and a restore
  // refused because the slot changed. The server-interface hooks mention "sapi" only when
  // updating.
  const char *installLine, *restoreLine, *notInstalledLine, *refusedLine;
};

// Builds a fresh table on each call, in the same order as shutdown's restores. The lambdas read
// the engine slots when called, so one row can be checked both before and after install.
std::vector<Hook> hooks() {
  return {
      {"execute", orvoPhpAgentUpdateExecutePointer, orvoPhpAgentRestoreExecutePointer,
       &OrvoPhpAgentGlobals::zendExecuteChanged, [] { return address(zend_execute_ex); },
       [] { return address(g.originalExecute); }, address(&orvoPhpAgentExecute),
       [] { zend_execute_ex = foreignExecute; }, "updating zend_execute", "restoring zend_execute",
       "not restoring zend_execute because it was not changed",
       "can't restore zend_execute because it has been changed"},
      {"execute-internal", orvoPhpAgentUpdateExecuteInternalPointer,
       orvoPhpAgentRestoreExecuteInternalPointer, &OrvoPhpAgentGlobals::zendExecuteInternalChanged,
       [] { return address(zend_execute_internal); },
       [] { return address(g.originalExecuteInternal); }, address(&orvoPhpAgentExecuteInternal),
       [] { zend_execute_internal = foreignExecuteInternal; }, "updating zend_execute_internal",
       "restoring zend_execute_internal",
       "not restoring zend_execute_internal because it was not changed",
       "can't restore zend_execute_internal because it has been changed"},
      {"error callback", orvoPhpAgentUpdateErrorCbPointer, orvoPhpAgentRestoreErrorCbPointer,
       &OrvoPhpAgentGlobals::zendErrorCbChanged, [] { return address(zend_error_cb); },
       [] { return address(g.originalErrorCb); }, address(&orvoPhpAgentErrorCb),
       [] { zend_error_cb = foreignErrorCb; }, "updating zend_error_cb", "restoring zend_error_cb",
       "not restoring zend_error_cb because it was not changed",
       "can't restore zend_error_cb because it has been changed"},
      {"send-headers", orvoPhpAgentUpdateSapiSendHeadersPointer,
       orvoPhpAgentRestoreSapiSendHeadersPointer, &OrvoPhpAgentGlobals::sendHeadersChanged,
       [] { return address(sapi_module.send_headers); },
       [] { return address(g.originalSendHeaders); }, address(&orvoPhpAgentSendHeaders),
       [] { sapi_module.send_headers = foreignSendHeaders; }, "updating sapi send_headers",
       "restoring send_headers", "not restoring send_headers because it was not changed",
       "can't restore send_headers because it has been changed"},
      {"unbuffered write", orvoPhpAgentUpdateUBWritePointer, orvoPhpAgentRestoreUBWritePointer,
       &OrvoPhpAgentGlobals::ubWriteChanged, [] { return address(sapi_module.ub_write); },
       [] { return address(g.originalUbWrite); }, address(&orvoPhpAgentUBWrite),
       [] { sapi_module.ub_write = foreignUbWrite; }, "updating sapi ub_write",
       "restoring ub_write", "not restoring ub_write because it was not changed",
       "can't restore ub_write because it has been changed"},
  };
}

class EngineHooks : public EngineTest {
 protected:
  void SetUp() override {
    start();
    // The execute hooks' per-process set-up (queue, threads) is not what
    // these tests are about.
    g.processInitialized = 1;
  }

  // Counts captured entries with exactly this message under the probe's thread name. Every hook
  // line checked in these tests is logged under that name.
  int lines(const std::string &message) const {
    return log_.count(orvoPhpAgentThreadName, message);
  }

  // Declared before log_, so the globals are zeroed before the capture is built.
  ZeroedGlobals zeroed_;
  orvo_test::LogCapture log_;
};

TEST_F(EngineHooks, InstallingTwiceKeepsTheFirstSavedPointerAndLogsOnce) {
  // All five rows share one log, which is not reset between them. Each hook's messages differ, so
  // a count of 1 still checks that hook alone.
  for (const Hook &h : hooks()) {
    SCOPED_TRACE(h.name);
    void *before = h.engine();
    h.install();
    // The second install must change nothing. If it saved the pointer now in the slot, the saved
    // pointer would be the probe's own function, and the engine's original would be lost.
    h.install();
    EXPECT_EQ(1, g.*h.installed);
    EXPECT_EQ(h.probe, h.engine());
    EXPECT_EQ(before, h.saved());
    EXPECT_EQ(1, lines(h.installLine));

    // Restore puts the first saved pointer back, sets the saved copy to null and the flag to 0,
    // and logs only the restoring line.
    h.restore();
    EXPECT_EQ(0, g.*h.installed);
    EXPECT_EQ(before, h.engine());
    EXPECT_EQ(nullptr, h.saved());
    EXPECT_EQ(1, lines(h.restoreLine));
    EXPECT_EQ(0, lines(h.notInstalledLine));
  }
}

TEST_F(EngineHooks, RestoreOfAHookNeverInstalledOnlySaysSo) {
  for (const Hook &h : hooks()) {
    SCOPED_TRACE(h.name);
    void *before = h.engine();
    // Nothing was installed, so the slot still holds the engine's function and is left as it is.
    h.restore();
    EXPECT_EQ(before, h.engine());
    EXPECT_EQ(0, g.*h.installed);
    EXPECT_EQ(1, lines(h.notInstalledLine));
    EXPECT_EQ(0, lines(h.restoreLine));
  }
}

TEST_F(EngineHooks, RestoreIsRefusedWhenAnotherComponentHookedInAfterTheProbe) {
  for (const Hook &h : hooks()) {
    SCOPED_TRACE(h.name);
    void *before = h.engine();
    h.install();
    // From here the slot holds the foreign function, which may keep the probe's function to call
    // on.
    h.replaceByForeign();
    void *foreign = h.engine();
    // Putting the original back now would cut the foreign hook out. Restore instead leaves the
    // slot, the flag and the saved pointer, so calls keep passing through the probe to the engine.
    h.restore();
    EXPECT_EQ(1, lines(h.refusedLine));
    EXPECT_EQ(0, lines(h.restoreLine));
    EXPECT_EQ(foreign, h.engine());
    EXPECT_EQ(1, g.*h.installed) << "the chain through the probe stays intact";
    EXPECT_EQ(before, h.saved());
  }
}

// An extension loaded after the probe, hooking the user-code executor.
int gForeignCalls = 0;
// Set by the test to whatever sat in the slot when chainingExecute was put in. Calling through it
// is how the chain reaches the probe.
void (*gForeignSaved)(zend_execute_data *) = nullptr;
// Counts each call, then forwards it, so the probe and the engine still run beneath it.
void chainingExecute(zend_execute_data *ex) {
  ++gForeignCalls;
  gForeignSaved(ex);
}

TEST_F(EngineHooks, ExecutorHookedAfterTheProbeStillRunsThroughTheProbeToTheEngine) {
  orvoPhpAgentUpdateExecutePointer();
  // Order matters: the probe installed first, so the pointer kept here is the probe's function,
  // not the engine's.
  gForeignSaved = zend_execute_ex;
  zend_execute_ex = chainingExecute;

  orvoPhpAgentRestoreExecutePointer();
  EXPECT_EQ(1, lines("can't restore zend_execute because it has been changed"));
  ASSERT_EQ(address(&chainingExecute), address(zend_execute_ex));
  EXPECT_EQ(address(&orvoPhpAgentExecute), address(gForeignSaved));

  // One request runs index.php, which calls render in view.php, which echoes a paragraph into the
  // response body.
  standin::Response r = run(R"({"requests": [{"file": "/var/www/html/index.php", "body": [
        {"call": "render", "file": "/var/www/html/view.php", "body": [{"echo": "<p>rendered</p>"}]}]}]})");
  // The check is at least one rather than an exact count, because the count follows how often the
  // engine executes user code for this request.
  EXPECT_GE(gForeignCalls, 1);
  EXPECT_NE(std::string::npos, r.body.find("<p>rendered</p>")) << "the engine ran the call";
}

TEST_F(EngineHooks, ExecutorIsNotHookedWhenTheEngineHasNone) {
  // With no executor in the slot, the probe would have only a null pointer to call on. So the
  // update refuses, logs, and leaves the slot null and the flag 0.
  zend_execute_ex = nullptr;
  orvoPhpAgentUpdateExecutePointer();
  EXPECT_EQ(1, lines("can't update zend_execute because it is not set"));
  EXPECT_EQ(0, g.zendExecuteChanged);
  EXPECT_EQ(nullptr, zend_execute_ex);
  EXPECT_EQ(0, lines("updating zend_execute"));
}

// Module start's choice of hooks, and shutdown's lines for them.
struct InstallCase {
  // The four settings module start reads, then the two hooks it is expected to install for them.
  bool traceInternal, db, snippetInjection, responseDecoration;
  bool internalHooked, sendHeadersHooked;
  // Defaults to off, so the six-field rows leave HTTP backend tracing off; only the last row turns
  // it on.
  bool http = false;
};

// gtest prints a failing parameter with this instead of raw bytes. The two expected fields are
// left out.
void PrintTo(const InstallCase &c, std::ostream *os) {
  *os << "internal " << c.traceInternal << " db " << c.db << " http " << c.http << " snippet " << c.snippetInjection
      << " decoration " << c.responseDecoration;
}

class InstallHooks : public EngineHooks, public ::testing::WithParamInterface<InstallCase> {};

// Across the rows, execute and the error callback are always hooked. execute_internal is hooked
// when internal tracing, the database or the HTTP backend is on, and send_headers when snippet
// injection or response decoration is on. For example, the snippet-only row hooks send_headers but
// not execute_internal.
TEST_P(InstallHooks, FollowTheSettings) {
  const InstallCase &c = GetParam();
  g.traceInternalFunctions = c.traceInternal;
  g.dbBackendSupport = c.db;
  g.httpBackendSupport = c.http;
  g.snippetAutoInjection = c.snippetInjection;
  g.responseDecoration = c.responseDecoration;
  orvoPhpAgentInstallHooks();

  EXPECT_EQ(1, g.zendExecuteChanged);
  EXPECT_EQ(1, g.zendErrorCbChanged);
  EXPECT_EQ(c.internalHooked ? 1 : 0, g.zendExecuteInternalChanged);
  EXPECT_EQ(c.sendHeadersHooked ? 1 : 0, g.sendHeadersChanged);
  EXPECT_EQ(0, g.ubWriteChanged) << "hooked by the snippet check, not here";
  // Each enabled feature logs its line once under "main"; no line is checked for HTTP.
  EXPECT_EQ(c.traceInternal ? 1 : 0, log_.count("main", "Internal function tracing enabled."));
  EXPECT_EQ(c.db ? 1 : 0, log_.count("main", "Database backend tracing enabled."));

  // After restore, all four flags are 0, whichever hooks were installed.
  orvoPhpAgentRestoreHooks();
  EXPECT_EQ(0, g.zendExecuteChanged + g.zendExecuteInternalChanged + g.zendErrorCbChanged +
                   g.sendHeadersChanged);
  // Unlike send_headers below, execute_internal logs a line at shutdown even when it was never
  // installed.
  EXPECT_EQ(c.internalHooked ? 0 : 1,
            lines("not restoring zend_execute_internal because it was not changed"));
  // Shutdown says nothing of server-interface hooks it never installed.
  EXPECT_EQ(c.sendHeadersHooked ? 1 : 0, lines("restoring send_headers"));
  EXPECT_EQ(0, lines("not restoring send_headers because it was not changed"));
  EXPECT_EQ(0, log_.countContaining("ub_write"));
}

INSTANTIATE_TEST_SUITE_P(Settings, InstallHooks,
                         ::testing::Values(InstallCase{false, false, false, false, false, false},
                                           InstallCase{true, false, false, false, true, false},
                                           InstallCase{false, true, false, false, true, false},
                                           InstallCase{true, true, false, false, true, false},
                                           InstallCase{false, false, true, false, false, true},
                                           InstallCase{false, false, false, true, false, true},
                                           // SOAP's send is an internal function.
                                           InstallCase{false, false, false, false, true, false, true}),
                         [](const ::testing::TestParamInfo<InstallCase> &info) {
                           // A name is "Case" plus the row index plus each enabled setting, so the
                           // fourth row becomes "Case3InternalDb". The index keeps names unique;
                           // the first row, with nothing on, is just "Case0".
                           const InstallCase &c = info.param;
                           std::string name = "Case" + std::to_string(info.index);
                           if (c.traceInternal) name += "Internal";
                           if (c.db) name += "Db";
                           if (c.http) name += "Http";
                           if (c.snippetInjection) name += "Snippet";
                           if (c.responseDecoration) name += "Decoration";
                           return name;
                         });

TEST_F(EngineHooks, ShutdownRestoresInItsOrder) {
  g.traceInternalFunctions = true;
  g.responseDecoration = true;
  // ub_write is installed first and outside module start, as the snippet check would do it. With
  // internal tracing and decoration on, module start adds the other four, so all five are set when
  // shutdown restores them.
  orvoPhpAgentUpdateUBWritePointer();
  orvoPhpAgentInstallHooks();
  orvoPhpAgentRestoreHooks();

  std::vector<std::string> restored;
  // The filter also matches "not restoring" lines. None may appear, since all five hooks are
  // installed. Entries read as label, space, message.
  for (const std::string &e : log_.entries())
    if (e.find("restoring ") != std::string::npos) restored.push_back(e);
  EXPECT_EQ((std::vector<std::string>{"main restoring zend_execute",
                                      "main restoring zend_execute_internal",
                                      "main restoring zend_error_cb", "main restoring send_headers",
                                      "main restoring ub_write"}),
            restored);
}

}  // namespace

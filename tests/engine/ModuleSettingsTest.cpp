// The settings as module start reads them: written into the engine's
// configuration, registered, read in module start's order, and checked in
// the global record and in the main log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "browser/SnippetInjection.h"
#include "common/LogCapture.h"
#include "common/LogFacadeReset.h"
#include "engine/ModuleSettings.h"
#include "engine/orvo_php_agent_globals.h"
#include "engine_fixture.h"
#include "support/LogFiles.h"

namespace {

using Config = std::vector<std::pair<std::string, std::string>>;

// The module's global record, which every test here reads and writes through this reference.
OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
// The number passed to registration. ThirtyOneEntriesChangeableEverywhereWithoutHandlers counts
// only the entries that carry it.
const int kModuleNumber = 7;

// Module start zeroes the record before anything reads it.
struct ZeroedGlobals {
  // As the fixture's first member, this runs before log_ is constructed. Whatever the capture then
  // stores in the record survives the zeroing.
  ZeroedGlobals() { memset(&orvo_php_agent_globals, 0, sizeof(orvo_php_agent_globals)); }
};

// A snippet of exactly `length` characters with both tags.
std::string snippetOf(size_t length) {
  // The opening tag is 31 characters and the closing one is 9, so the filler is length - 40:
  // snippetOf(101) holds 61 'x'. Callers pass at least 100.
  std::string s = "<script type=\"text/javascript\">";
  const std::string close = "</script>";
  s += std::string(length - s.size() - close.size(), 'x');
  return s + close;
}

// Each test writes its settings into a fresh engine, runs module start's reads, and checks both
// the global record and the lines captured from the "main" log.
class ModuleSettings : public EngineTest {
 protected:
  // Module start's reads after the log is set up, as for a server that is
  // not PHP-FPM.
  void startAndRead(const Config &config, bool isFpm = false, bool fpmDaemon = false) {
    // The calls run in module start's order. Process manager support is resolved before decoration
    // and snippet settings are read, and it is logged only after them. Backend, collector and
    // queue settings come last.
    start("apache2handler", config);
    orvoPhpAgentRegisterSettings(kModuleNumber);
    orvoPhpAgentReadLoggingFlags();
    orvoPhpAgentReadWebserverCorrelation();
    orvoPhpAgentReadApplicationName();
    orvoPhpAgentResolveProcessManagerSupport(isFpm, fpmDaemon);
    orvoPhpAgentReadDecorationSettings();
    orvoPhpAgentReadSnippetSettings();
    orvoPhpAgentLogProcessManagerSupport();
    orvoPhpAgentReadBackendSettings();
    orvoPhpAgentReadCollectorAndQueueSettings();
  }

  // Another module start in the same test: a new engine and a zeroed
  // record, still logging to the capture as the main process.
  void restart() {
    // The engine is shut down only if one is running, so restart also works before the first
    // start. The logger pointer survives the memset, so later lines still reach the capture, and
    // mainPid is set again so they are logged as the main process's. The capture is not cleared,
    // so counts add up across restarts.
    if (standin::engineStarted()) standin::engineShutdown();
    SingleProcessLogger *logger = g.logger;
    memset(&g, 0, sizeof(g));
    g.mainPid = getpid();
    g.logger = logger;
  }

  // lines matches a whole message from "main". errorLines counts any main entry containing "main
  // ERROR:".
  int lines(const std::string &message) const { return log_.count("main", message); }
  int errorLines() const { return log_.countContaining("main ERROR:"); }

  ZeroedGlobals zeroed_;
  orvo_test::LogCapture log_;
};

// With no settings at all, the empty collector port is the one value rejected. Every other value
// is its default, each echoed exactly once.
TEST_F(ModuleSettings, DefaultsGiveThePortErrorAndTheDocumentedValues) {
  startAndRead({});

  EXPECT_EQ(1, lines("orvo_php_agent.collectorPort="));
  EXPECT_EQ(1, lines("ERROR: orvo_php_agent.collectorPort is invalid, using default (5005)."));
  EXPECT_EQ(1, errorLines()) << "the empty port is the only complaint";
  EXPECT_STREQ("5005", g.collectorPort);
  EXPECT_STREQ("127.0.0.1", g.collectorHost);
  EXPECT_EQ(1, lines("orvo_php_agent.collectorHost=127.0.0.1"));

  EXPECT_EQ(100000u, g.dataQueueInitialCapacity);
  EXPECT_EQ(100000u, g.dataQueueCapacityIncrement);
  EXPECT_EQ(700001u, g.dataQueueMaximumCapacity);
  EXPECT_EQ(1, lines("orvo_php_agent.dataQueueInitialCapacity=100000"));
  EXPECT_EQ(1, lines("orvo_php_agent.dataQueueCapacityIncrement=100000"));
  EXPECT_EQ(1, lines("orvo_php_agent.dataQueueMaximumCapacity=700001"));
  EXPECT_DOUBLE_EQ(1.0, g.threadExitWaitTime);
  EXPECT_EQ(1, lines("orvo_php_agent.threadExitWaitTime=1.000"));

  EXPECT_FALSE(g.disableLogging);
  EXPECT_FALSE(g.traceInternalFunctions);
  EXPECT_TRUE(g.webserverCorrelation);
  EXPECT_EQ(1, lines("orvo_php_agent.enable.webserver.correlation=1"));
  EXPECT_STREQ("PHP App", g.applicationName);
  EXPECT_EQ(1, lines("orvo_php_agent.application.name=PHP App"));

  // Detection decides the default "2": not PHP-FPM here.
  EXPECT_FALSE(g.processManagerSupport);
  EXPECT_EQ(1, lines("orvo_php_agent.enablePhpProcessManager.support=0"));

  EXPECT_TRUE(orvoPhpAgentAppCorrelationSupport());
  EXPECT_FALSE(g.responseDecoration);
  EXPECT_EQ(1, lines("orvo_php_agent.enable.browseragent.response.decoration=0"));
  EXPECT_EQ(1, lines("orvo_php_agent.enable.error.response.decoration=0"));
  EXPECT_EQ(1, lines("orvo_php_agent.enable.endpoint.response.decoration.allTx=0"));
  EXPECT_EQ(0, g.cookieExpirationTime) << "read only with response decoration";

  // The empty snippet is checked, and fails.
  EXPECT_EQ(1, lines("orvo_php_agent.enable.browseragent.snippet.autoInjection=0"));
  EXPECT_EQ(1, lines("Invalid snippet string. Snippet injection will not work"));
  EXPECT_FALSE(g.snippetAutoInjection);
  EXPECT_EQ(nullptr, g.snippet);
  EXPECT_EQ(0, g.ubWriteChanged);
  EXPECT_EQ(0, g.maxSearchingLength) << "read only with injection on";

  EXPECT_TRUE(g.dbBackendSupport);
  EXPECT_TRUE(g.httpBackendSupport);
  EXPECT_EQ(1, lines("orvo_php_agent.enable.db.backend.support=1"));
  EXPECT_EQ(1, lines("orvo_php_agent.enable.http.backend.support=1"));
  EXPECT_EQ(nullptr, g.mysqlDefaultHost);
  EXPECT_EQ(nullptr, g.mysqlDefaultPort);
}

// None of these words is taken as a flag value, and neither is the empty text. Each flag keeps its
// preset, so "true" leaves logging enabled and "off" leaves correlation on. The preset for
// injection is on, even though an unset injection setting is logged as 0 in the defaults test.
TEST_F(ModuleSettings, FlagWordsAndEmptyFlagsTakeTheirPresets) {
  startAndRead({{"orvo_php_agent.disableLogging", "true"},
                {"orvo_php_agent.traceInternalFunctions", "yes"},
                {"orvo_php_agent.enable.db.backend.support", "true"},
                {"orvo_php_agent.enable.http.backend.support", ""},
                {"orvo_php_agent.enable.webserver.correlation", "off"},
                {"orvo_php_agent.enable.app.correlation.support", "no"},
                {"orvo_php_agent.enable.browseragent.response.decoration", "true"},
                {"orvo_php_agent.enable.browseragent.snippet.autoInjection", "true"},
                {"orvo_php_agent.browseragent.autoInjection.snippetString", snippetOf(101)}});
  EXPECT_FALSE(g.disableLogging);
  EXPECT_FALSE(g.traceInternalFunctions);
  EXPECT_TRUE(g.dbBackendSupport);
  EXPECT_TRUE(g.httpBackendSupport);
  EXPECT_TRUE(g.webserverCorrelation);
  EXPECT_TRUE(orvoPhpAgentAppCorrelationSupport());
  EXPECT_FALSE(g.responseDecoration);
  // Injection falls back to on, and then the snippet decides.
  EXPECT_TRUE(g.snippetAutoInjection);
  EXPECT_EQ(1, lines("orvo_php_agent.enable.browseragent.snippet.autoInjection=1"));
}

TEST_F(ModuleSettings, NumbersThatAreNotAcceptedAreReplacedWithTheirErrorLine) {
  struct Case {
    const char *setting;
    const char *value;
    const char *errorLine;
  } cases[] = {
      {"orvo_php_agent.dataQueueInitialCapacity", "9999",
       "ERROR: orvo_php_agent.dataQueueInitialCapacity is invalid, using default (100 K)."},
      {"orvo_php_agent.dataQueueCapacityIncrement", "lots",
       "ERROR: orvo_php_agent.dataQueueCapacityIncrement is invalid, using default (100 K)."},
      {"orvo_php_agent.dataQueueMaximumCapacity", "3000002",
       "ERROR: orvo_php_agent.dataQueueMaximumCapacity is invalid, using default (700 K + 1)."},
      {"orvo_php_agent.threadExitWaitTime", "-2.5",
       "specified value orvo_php_agent.threadExitWaitTime=-2.500 is invalid, using default (1 "
       "sec)."},
      {"orvo_php_agent.browseragent.cookie.expirationTime", "70000",
       "ERROR: orvo_php_agent.browseragent.cookie.expirationTime is invalid, using default (3 "
       "sec)."},
      {"orvo_php_agent.enable.browseragent.autoInjection.snippet.maxSearchingLength", "99",
       "ERROR: orvo_php_agent.enable.browseragent.autoInjection.snippet.maxSearchingLength is "
       "invalid, using default (3000)."},
  };
  // These four settings avoid the port error and open the gates that the cookie and
  // searching-length cases need: decoration on, injection on, and a valid 200-character snippet.
  Config config = {{"orvo_php_agent.collectorPort", "5005"},
                   {"orvo_php_agent.enable.browseragent.response.decoration", "1"},
                   {"orvo_php_agent.enable.browseragent.snippet.autoInjection", "1"},
                   {"orvo_php_agent.browseragent.autoInjection.snippetString", snippetOf(200)}};
  for (const Case &c : cases) config.emplace_back(c.setting, c.value);
  startAndRead(config);

  for (const Case &c : cases) EXPECT_EQ(1, lines(c.errorLine)) << c.setting;
  EXPECT_EQ(100000u, g.dataQueueInitialCapacity);
  EXPECT_EQ(100000u, g.dataQueueCapacityIncrement);
  EXPECT_EQ(700001u, g.dataQueueMaximumCapacity);
  // A rejected queue setting is echoed as written. The wait time's echo below instead shows the
  // default, while its error line carries the rejected value with three decimals.
  EXPECT_EQ(1, lines("orvo_php_agent.dataQueueCapacityIncrement=lots")) << "echoed as written";
  EXPECT_DOUBLE_EQ(1.0, g.threadExitWaitTime);
  EXPECT_EQ(1, lines("orvo_php_agent.threadExitWaitTime=1.000"));
  // The rejected 70000 is replaced by 3 seconds.
  EXPECT_EQ(3, g.cookieExpirationTime);
  EXPECT_EQ(1, lines("orvo_php_agent.browseragent.cookie.expirationTime=3"));
  EXPECT_EQ(3000, g.maxSearchingLength);
  EXPECT_EQ(1, lines("orvo_php_agent.enable.browseragent.autoInjection.snippet.maxSearchingLength="
                     "3000"));
}

// A maximum of 200000 below an initial 500000 resets both to 100000 and 700001, but the increment
// of 5000 is kept. The echoes show the written values, logged before the check.
TEST_F(ModuleSettings, MaximumBelowInitialCapacityResetsBoth) {
  startAndRead({{"orvo_php_agent.dataQueueInitialCapacity", "500000"},
                {"orvo_php_agent.dataQueueCapacityIncrement", "5000"},
                {"orvo_php_agent.dataQueueMaximumCapacity", "200000"}});
  EXPECT_EQ(1, lines("orvo_php_agent.dataQueueInitialCapacity=500000"));
  EXPECT_EQ(1, lines("orvo_php_agent.dataQueueMaximumCapacity=200000"));
  EXPECT_EQ(1, lines("ERROR: orvo_php_agent.dataQueueInitialCapacity must be less than or equal to "
                     "orvo_php_agent.dataQueueMaxCapacity, using defaults (100 K and 700 K + 1)."));
  EXPECT_EQ(100000u, g.dataQueueInitialCapacity);
  EXPECT_EQ(5000u, g.dataQueueCapacityIncrement);
  EXPECT_EQ(700001u, g.dataQueueMaximumCapacity);
}

TEST_F(ModuleSettings, CollectorPortIsKeptAsWrittenOrReplaced) {
  // Each text in its own engine: the record is filled once per start.
  struct Case {
    const char *text;
    const char *stored;
  } cases[] = {{" 5006 ", " 5006 "}, {"0", "5005"}, {"-5", "5005"}, {"65535", "65535"}};
  // The four texts differ, so each echo is counted once even though the capture keeps every
  // start's lines. Only "0" and "-5" are rejected, which gives 2 error lines. " 5006 " is stored
  // with its spaces.
  for (const Case &c : cases) {
    restart();
    startAndRead({{"orvo_php_agent.collectorPort", c.text}});
    EXPECT_STREQ(c.stored, g.collectorPort) << c.text;
    EXPECT_EQ(1, lines(std::string("orvo_php_agent.collectorPort=") + c.text)) << c.text;
  }
  EXPECT_EQ(2, lines("ERROR: orvo_php_agent.collectorPort is invalid, using default (5005)."));
}

TEST_F(ModuleSettings, ThreadExitWaitTimeIsARealNumber) {
  // Unlike a rejected value, an accepted 2.5 is both stored and echoed with three decimals.
  startAndRead({{"orvo_php_agent.threadExitWaitTime", "2.5"}});
  EXPECT_DOUBLE_EQ(2.5, g.threadExitWaitTime);
  EXPECT_EQ(1, lines("orvo_php_agent.threadExitWaitTime=2.500"));
  EXPECT_EQ(0, log_.countContaining("threadExitWaitTime=2.500 is invalid"));
}

// 100 characters is rejected and 101 is accepted elsewhere, so a valid snippet is longer than 100.
// Once the snippet fails, none of the later snippet settings is read or logged.
TEST_F(ModuleSettings, SnippetOfAHundredCharactersIsRejected) {
  startAndRead({{"orvo_php_agent.enable.browseragent.snippet.autoInjection", "1"},
                {"orvo_php_agent.browseragent.autoInjection.snippetString", snippetOf(100)}});
  EXPECT_EQ(1, lines("Invalid snippet string. Snippet injection will not work"));
  EXPECT_FALSE(g.snippetAutoInjection);
  EXPECT_EQ(nullptr, g.snippet);
  EXPECT_EQ(0, g.ubWriteChanged);
  EXPECT_EQ(0, log_.countContaining("sustainabilityMetrics"));
  EXPECT_EQ(0, log_.countContaining("maxSearchingLength"));
}

TEST_F(ModuleSettings, SnippetWithoutBothTagsIsRejected) {
  std::string snippet = snippetOf(150);
  // Dropping 9 characters removes exactly "</script>".
  snippet.resize(snippet.size() - 9);  // no closing tag
  startAndRead({{"orvo_php_agent.enable.browseragent.snippet.autoInjection", "1"},
                {"orvo_php_agent.browseragent.autoInjection.snippetString", snippet}});
  EXPECT_EQ(1,
            lines("Invalid snippet string. String doesn't contain <script "
                  "type=\"text/javascript\" or </script> tags. Snippet injection will not work"));
  EXPECT_FALSE(g.snippetAutoInjection);
  EXPECT_EQ(nullptr, g.snippet);
  EXPECT_EQ(0, g.ubWriteChanged);
}

// With injection on and a valid snippet, the server's output writer is replaced and the
// replacement is counted once. The unset exclude pattern reads as null but is still echoed, with
// an empty value.
TEST_F(ModuleSettings, ValidSnippetWithInjectionHooksTheWriterAndReadsTheRest) {
  const std::string snippet = snippetOf(101);
  startAndRead(
      {{"orvo_php_agent.enable.browseragent.snippet.autoInjection", "1"},
       {"orvo_php_agent.browseragent.autoInjection.snippetString", snippet},
       {"orvo_php_agent.browseragent.sustainabilityMetrics.enabled", "0"},
       {"orvo_php_agent.browseragent.autoInjection.includeURLsRegex", "^/shop/"},
       {"orvo_php_agent.enable.browseragent.autoInjection.snippet.maxSearchingLength", "30000"}});
  EXPECT_TRUE(g.snippetAutoInjection);
  EXPECT_EQ(snippet, g.snippet);
  EXPECT_EQ(101u, g.snippetLength);
  EXPECT_EQ(1, g.ubWriteChanged);
  EXPECT_EQ(&orvoPhpAgentUBWrite, sapi_module.ub_write);
  EXPECT_EQ(1, lines("updating sapi ub_write"));

  EXPECT_FALSE(g.sustainabilityMetrics);
  EXPECT_EQ(1, lines("orvo_php_agent.browseragent.sustainabilityMetrics.enabled=0"));
  EXPECT_STREQ("^/shop/", orvoPhpAgentSnippetIncludeRegex());
  EXPECT_EQ(nullptr, orvoPhpAgentSnippetExcludeRegex()) << "empty means none";
  EXPECT_EQ(1, lines("orvo_php_agent.browseragent.autoInjection.includeURLsRegex=^/shop/"));
  EXPECT_EQ(1, lines("orvo_php_agent.browseragent.autoInjection.excludeURLsRegex="));
  EXPECT_EQ(30000, g.maxSearchingLength);

  // Read in this order: sustainability, exclude, include, searching length.
  std::vector<std::string> order;
  // Each entry is checked against every key, so an entry containing two keys would add both and
  // upset the order.
  for (const std::string &e : log_.entries())
    for (const char *key :
         {"sustainabilityMetrics", "excludeURLsRegex", "includeURLsRegex", "maxSearchingLength"})
      if (e.find(key) != std::string::npos) order.push_back(key);
  EXPECT_EQ((std::vector<std::string>{"sustainabilityMetrics", "excludeURLsRegex",
                                      "includeURLsRegex", "maxSearchingLength"}),
            order);
}

// Without injection the snippet is still checked and stored. The writer is not hooked, and
// maxSearchingLength keeps the 0 of the zeroed record because it is never read.
TEST_F(ModuleSettings, ValidSnippetWithoutInjectionIsKeptButNothingElseIsRead) {
  startAndRead({{"orvo_php_agent.browseragent.autoInjection.snippetString", snippetOf(300)}});
  EXPECT_FALSE(g.snippetAutoInjection);
  EXPECT_EQ(300u, g.snippetLength);
  EXPECT_NE(nullptr, g.snippet);
  EXPECT_EQ(0, g.ubWriteChanged);
  EXPECT_EQ(0, g.maxSearchingLength);
  EXPECT_EQ(nullptr, orvoPhpAgentSnippetIncludeRegex());
}

// Each parameter pairs the written text with the value expected in the record.
class MaxSearchingLength : public ModuleSettings,
                           public ::testing::WithParamInterface<std::pair<std::string, int>> {};

TEST_P(MaxSearchingLength, UsedWithinItsRange) {
  startAndRead({{"orvo_php_agent.enable.browseragent.snippet.autoInjection", "1"},
                {"orvo_php_agent.browseragent.autoInjection.snippetString", snippetOf(101)},
                {"orvo_php_agent.enable.browseragent.autoInjection.snippet.maxSearchingLength",
                 GetParam().first}});
  EXPECT_EQ(GetParam().second, g.maxSearchingLength);
  // An expected value of 3000 means the text was rejected, so exactly one error line. The cases
  // show that 100 and 30000 are both accepted.
  EXPECT_EQ(GetParam().second == 3000 ? 1 : 0,
            log_.countContaining("maxSearchingLength is invalid"));
}

INSTANTIATE_TEST_SUITE_P(Bounds, MaxSearchingLength,
                         ::testing::Values(std::make_pair(std::string("99"), 3000),
                                           std::make_pair(std::string("100"), 100),
                                           std::make_pair(std::string("30000"), 30000),
                                           std::make_pair(std::string("30001"), 3000)),
                         [](const ::testing::TestParamInfo<std::pair<std::string, int>> &info) {
                           // The text is all digits, so the test name stays valid, for example
                           // "Text30001".
                           return "Text" + info.param.first;
                         });

// Three starts, each after restart. With app correlation off, no decoration setting is read. With
// error decoration on, the all-transaction setting is not read. On its own, the all-transaction
// setting is read.
TEST_F(ModuleSettings, DecorationSettingsFollowTheirGates) {
  // App correlation off: nothing behind it is read.
  startAndRead({{"orvo_php_agent.enable.app.correlation.support", "0"},
                {"orvo_php_agent.enable.browseragent.response.decoration", "1"},
                {"orvo_php_agent.enable.endpoint.response.decoration.allTx", "1"}});
  EXPECT_FALSE(orvoPhpAgentAppCorrelationSupport());
  EXPECT_EQ(1, lines("orvo_php_agent.enable.app.correlation.support=0"));
  EXPECT_FALSE(g.responseDecoration);
  EXPECT_FALSE(g.endpointDecorationAllTx);
  // "response.decoration" is part of all three decoration echoes, so a count of 0 shows that none
  // was logged.
  EXPECT_EQ(0, log_.countContaining("response.decoration"));

  // Error decoration on: all-transaction decoration is not read.
  restart();
  startAndRead({{"orvo_php_agent.enable.browseragent.response.decoration", "1"},
                {"orvo_php_agent.enable.error.response.decoration", "1"},
                {"orvo_php_agent.enable.endpoint.response.decoration.allTx", "1"},
                {"orvo_php_agent.browseragent.cookie.expirationTime", "0"}});
  EXPECT_TRUE(g.responseDecoration);
  EXPECT_TRUE(g.errorResponseDecoration);
  EXPECT_FALSE(g.endpointDecorationAllTx);
  EXPECT_EQ(0, log_.countContaining("allTx"));
  EXPECT_EQ(0, g.cookieExpirationTime);
  // A cookie time of 0 is accepted, unlike the 70000 rejected earlier.
  EXPECT_EQ(1, lines("orvo_php_agent.browseragent.cookie.expirationTime=0"));

  restart();
  startAndRead({{"orvo_php_agent.enable.endpoint.response.decoration.allTx", "1"}});
  EXPECT_TRUE(g.endpointDecorationAllTx);
  EXPECT_EQ(1, lines("orvo_php_agent.enable.endpoint.response.decoration.allTx=1"));
}

// mysqli's host wins, and mysql's values are then not consulted at all, not even its port. Without
// a mysqli host, both mysql values are used. With database support off, neither is read.
TEST_F(ModuleSettings, DatabaseDefaultsComeFromMysqliElseMysql) {
  startAndRead({{"mysqli.default_host", "db.internal"}, {"mysql.default_host", "old.internal"}});
  EXPECT_STREQ("db.internal", g.mysqlDefaultHost);
  EXPECT_EQ(nullptr, g.mysqlDefaultPort) << "mysqli named a host, so mysql is not consulted";

  restart();
  startAndRead({{"mysql.default_host", "old.internal"}, {"mysql.default_port", "3307"}});
  EXPECT_STREQ("old.internal", g.mysqlDefaultHost);
  EXPECT_STREQ("3307", g.mysqlDefaultPort);

  restart();
  startAndRead(
      {{"orvo_php_agent.enable.db.backend.support", "0"}, {"mysqli.default_host", "db.internal"}});
  EXPECT_FALSE(g.dbBackendSupport);
  EXPECT_EQ(nullptr, g.mysqlDefaultHost);
}

TEST_F(ModuleSettings, ProcessManagerSupportTwoMeansAnFpmDaemonOutsideCloudFoundry) {
  // The preset "2" with a daemonised PHP-FPM gives support on.
  startAndRead({}, /*isFpm=*/true, /*fpmDaemon=*/true);
  EXPECT_TRUE(g.processManagerSupport);
  EXPECT_EQ(1, lines("orvo_php_agent.enablePhpProcessManager.support=1"));

  // Resolving again with Cloud Foundry set turns support off, even for the same daemonised
  // PHP-FPM.
  g.cloudFoundry = true;
  orvoPhpAgentResolveProcessManagerSupport(true, true);
  EXPECT_FALSE(g.processManagerSupport);
}

// Only registration runs here. The walk over the engine's directive table keeps the entries tagged
// with kModuleNumber and requires each to be prefixed, changeable at every level, and without a
// change handler.
TEST_F(ModuleSettings, ThirtyOneEntriesChangeableEverywhereWithoutHandlers) {
  start();
  orvoPhpAgentRegisterSettings(kModuleNumber);
  int ours = 0;
  HashPosition pos;
  zend_ini_entry *entry = nullptr;
  for (zend_hash_internal_pointer_reset_ex(EG(ini_directives), &pos);
       zend_hash_get_current_data_ex(EG(ini_directives), reinterpret_cast<void **>(&entry), &pos) ==
       SUCCESS;
       zend_hash_move_forward_ex(EG(ini_directives), &pos)) {
    if (entry->module_number != kModuleNumber) continue;
    ++ours;
    EXPECT_EQ(0, strncmp(entry->name, "orvo_php_agent.", 15)) << entry->name;
    EXPECT_EQ(static_cast<int>(PHP_INI_ALL), entry->modifiable) << entry->name;
    EXPECT_EQ(nullptr, entry->on_modify) << entry->name;
  }
  EXPECT_EQ(31, ours);
  // Entries that other parts of module start read, with their default texts.
  const std::pair<const char *, const char *> others[] = {
      {"orvo_php_agent.blacklistSize", "1000000"},
      {"orvo_php_agent.hostname", ""},
      {"orvo_php_agent.cloudFoundry", "0"},
      {"orvo_php_agent.enable.hostname.iplookup", "1"}};
  for (const auto &o : others) {
    // The length counts the terminating NUL: "orvo_php_agent.hostname" is 23 characters, passed as
    // 24. A null result fails the ASSERT and ends the test, so later entries are not checked.
    const char *value =
        zend_ini_string_ex(o.first, static_cast<zend_uint>(strlen(o.first) + 1), 0, nullptr);
    ASSERT_NE(nullptr, value) << o.first;
    EXPECT_STREQ(o.second, value) << o.first;
  }
}

// The main log: set up by the module itself, so no capture here.
struct ThresholdCase {
  const char *environment;  // NULL: unset
  const char *level;        // NULL: the default
  int threshold;
};

// gtest uses this to print a case in failure messages, for example "QZAPM_DEBUG=(unset) logLevel=5
// -> 5".
void PrintTo(const ThresholdCase &c, std::ostream *os) {
  *os << "QZAPM_DEBUG=" << (c.environment ? c.environment : "(unset)")
      << " logLevel=" << (c.level ? c.level : "(default)") << " -> " << c.threshold;
}

// No capture here: SetUp only zeroes the record and sets mainPid, so the module makes its own
// logger. TearDown destroys that logger and unsets QZAPM_DEBUG before the base teardown, so
// neither leaks into later tests.
class MainLogTest : public EngineTest {
 protected:
  void SetUp() override {
    memset(&g, 0, sizeof(g));
    g.mainPid = getpid();
  }
  void TearDown() override {
    destroyLogger();
    resetLogFacadeForTesting();
    unsetenv("QZAPM_DEBUG");
    EngineTest::TearDown();
  }
  std::vector<std::string> logLines() const {
    char name[64];
    // The file is named after mainPid, padded to five digits like the module's main log.
    snprintf(name, sizeof(name), "orvo_php_agent_%05u.log", static_cast<unsigned>(g.mainPid));
    return orvo_test::readLines(dir_.file(name));
  }
  static int containing(const std::vector<std::string> &lines, const std::string &part) {
    int n = 0;
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  orvo_test::TempDir dir_;
};

class MainLog : public MainLogTest, public ::testing::WithParamInterface<ThresholdCase> {};

// By the cases, an unset environment and level give 3. Levels "0" and "5" are taken as written,
// while "6" and "debug" give 2. QZAPM_DEBUG of exactly "TRUE" forces 1 over "5", while "true" and
// "TRUE " have no effect.
TEST_P(MainLog, ThresholdFromEnvironmentOrSetting) {
  const ThresholdCase &c = GetParam();
  if (c.environment) setenv("QZAPM_DEBUG", c.environment, 1);
  Config config = {{"orvo_php_agent.logdir", dir_.path()}};
  if (c.level) config.emplace_back("orvo_php_agent.logLevel", c.level);
  start("apache2handler", config);
  orvoPhpAgentRegisterSettings(kModuleNumber);
  orvoPhpAgentReadLoggingFlags();
  orvoPhpAgentSetUpMainLog();

  EXPECT_EQ(c.threshold, g.logLevel);
  EXPECT_EQ(c.threshold, getLogLevel());
  EXPECT_EQ(dir_.path(), g.logDir);
  // A fatal line is written at any threshold. Finding it in the file named by mainPid shows that
  // the log belongs to the main process.
  logFatal("main", "after set-up");
  const std::vector<std::string> lines = logLines();
  EXPECT_EQ(1, containing(lines, "main after set-up")) << "the file is the main process's";
  // The echo lines are debug lines: seen only when the threshold lets them.
  const int seen = c.threshold <= 1 ? 1 : 0;
  EXPECT_EQ(seen, containing(lines, "main orvo_php_agent.logdir=" + dir_.path()));
  EXPECT_EQ(seen, containing(lines, "main orvo_php_agent.logLevel=" + std::to_string(c.threshold)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainLog,
    ::testing::Values(ThresholdCase{nullptr, nullptr, 3}, ThresholdCase{nullptr, "0", 0},
                      ThresholdCase{nullptr, "5", 5}, ThresholdCase{nullptr, "6", 2},
                      ThresholdCase{nullptr, "debug", 2}, ThresholdCase{"TRUE", "5", 1},
                      ThresholdCase{"true", "4", 4}, ThresholdCase{"TRUE ", nullptr, 3}),
    [](const ::testing::TestParamInfo<ThresholdCase> &info) {
      // The index keeps names unique, because several cases share a threshold: "Case0Threshold3"
      // and "Case7Threshold3".
      return "Case" + std::to_string(info.index) + "Threshold" +
             std::to_string(info.param.threshold);
    });

// Disabled logging wins even over QZAPM_DEBUG=TRUE. No directory or level is read, and no file is
// created.
TEST_F(MainLogTest, DisabledLoggingReadsNothingAndSetsUpNoFile) {
  setenv("QZAPM_DEBUG", "TRUE", 1);
  start("apache2handler",
        {{"orvo_php_agent.logdir", dir_.path()}, {"orvo_php_agent.disableLogging", "1"}});
  orvoPhpAgentRegisterSettings(kModuleNumber);
  orvoPhpAgentReadLoggingFlags();
  orvoPhpAgentSetUpMainLog();
  EXPECT_TRUE(g.disableLogging);
  EXPECT_EQ(nullptr, g.logDir);
  EXPECT_EQ(0, g.logLevel);
  EXPECT_TRUE(orvo_test::listDir(dir_.path()).empty());
}

}  // namespace

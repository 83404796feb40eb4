#include "engine/ModuleSettings.h"

#include <stdlib.h>
#include <string.h>

#include "browser/UrlExpressions.h"
#include "engine/EngineHooks.h"
#include "engine/SettingRules.h"
#include "engine/orvo_php_agent_globals.h"
#include "php_engine.h"
#include "support/Log.h"
#include "support/LogFiles.h"
#include "transport/CollectorOwner.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// Every setting, registered with the engine at module start.
PHP_INI_BEGIN()
PHP_INI_ENTRY("orvo_php_agent.logdir", "", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.disableLogging", "0", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.logLevel", "3", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.collectorHost", "127.0.0.1", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.collectorPort", "", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.collectorUser", "", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.threadExitWaitTime", "1.0", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.traceInternalFunctions", "0", PHP_INI_ALL, NULL)
// Registered so that ini files naming it stay valid; the blacklist segment
// has a fixed size.
PHP_INI_ENTRY("orvo_php_agent.blacklistSize", "1000000", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.dataQueueInitialCapacity", "100000", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.dataQueueCapacityIncrement", "100000", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.dataQueueMaximumCapacity", "700001", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enablePhpProcessManager.support", "2", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.db.backend.support", "1", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.http.backend.support", "1", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.application.name", "PHP App", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.hostname", "", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.cloudFoundry", "0", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.browseragent.snippet.autoInjection", "0", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.browseragent.autoInjection.snippetString", "", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.browseragent.autoInjection.includeURLsRegex", "", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.browseragent.autoInjection.excludeURLsRegex", "", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.browseragent.autoInjection.snippet.maxSearchingLength", "3000",
              PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.browseragent.sustainabilityMetrics.enabled", "1", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.browseragent.cookie.expirationTime", "3", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.app.correlation.support", "1", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.webserver.correlation", "1", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.browseragent.response.decoration", "0", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.hostname.iplookup", "1", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.endpoint.response.decoration.allTx", "0", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.error.response.decoration", "0", PHP_INI_ALL, NULL)
PHP_INI_END()

// State read here that has no field in the global record.
bool gAppCorrelationSupport = false;
const char *gIncludeRegex = nullptr;
const char *gExcludeRegex = nullptr;

// The current value of a setting; NULL when it has none. The engine owns
// the text for the life of the process.
#define SETTING_TEXT(name) zend_ini_string_ex((name), sizeof(name), 0, NULL)

// What the echo lines print for a setting without value.
const char *shown(const char *text) { return text ? text : "(undefined)"; }

const char *label() { return mainThreadName; }

const char *nonEmptyOrNull(const char *text) { return text != nullptr && *text ? text : nullptr; }

}  // namespace

extern "C" {

void orvoPhpAgentRegisterSettings(int moduleNumber) {
  zend_register_ini_entries(ini_entries, moduleNumber);
}

void orvoPhpAgentReadLoggingFlags(void) {
  g.disableLogging =
      settingrules::flagOrPreset(SETTING_TEXT("orvo_php_agent.disableLogging"), false);
  g.traceInternalFunctions =
      settingrules::flagOrPreset(SETTING_TEXT("orvo_php_agent.traceInternalFunctions"), false);
}

void orvoPhpAgentSetUpMainLog(void) {
  if (g.disableLogging) return;
  g.logDir = SETTING_TEXT("orvo_php_agent.logdir");
  initFileLogger(g.logDir, static_cast<unsigned>(g.mainPid));
  int threshold;
  if (settingrules::debugForcedByEnvironment(getenv("QZAPM_DEBUG")))
    threshold = settingrules::kDebugThreshold;
  else
    threshold = settingrules::logThresholdFromSetting(SETTING_TEXT("orvo_php_agent.logLevel"));
  setLogLevel(threshold);
  g.logLevel = threshold;
  logDebug(label(), "orvo_php_agent.logdir=%s", shown(g.logDir));
  logDebug(label(), "orvo_php_agent.logLevel=%d", threshold);
}

void orvoPhpAgentReadWebserverCorrelation(void) {
  g.webserverCorrelation =
      settingrules::flagOrPreset(SETTING_TEXT("orvo_php_agent.enable.webserver.correlation"), true);
  logDebug(label(), "orvo_php_agent.enable.webserver.correlation=%d", g.webserverCorrelation);
}

void orvoPhpAgentReadApplicationName(void) {
  g.applicationName = SETTING_TEXT("orvo_php_agent.application.name");
  logInfo(label(), "orvo_php_agent.application.name=%s", shown(g.applicationName));
}

void orvoPhpAgentResolveProcessManagerSupport(bool isFpm, bool fpmDaemon) {
  g.processManagerSupport = settingrules::resolveProcessManagerSupport(
      SETTING_TEXT("orvo_php_agent.enablePhpProcessManager.support"), isFpm, g.cloudFoundry,
      fpmDaemon);
}

void orvoPhpAgentReadDecorationSettings(void) {
  gAppCorrelationSupport = settingrules::flagOrPreset(
      SETTING_TEXT("orvo_php_agent.enable.app.correlation.support"), true);
  logDebug(label(), "orvo_php_agent.enable.app.correlation.support=%d", gAppCorrelationSupport);
  if (!gAppCorrelationSupport) return;

  g.responseDecoration = settingrules::flagOrPreset(
      SETTING_TEXT("orvo_php_agent.enable.browseragent.response.decoration"), false);
  logInfo(label(), "orvo_php_agent.enable.browseragent.response.decoration=%d",
          g.responseDecoration);

  g.errorResponseDecoration = settingrules::flagOrPreset(
      SETTING_TEXT("orvo_php_agent.enable.error.response.decoration"), false);
  logDebug(label(), "orvo_php_agent.enable.error.response.decoration=%d",
           g.errorResponseDecoration);

  if (!g.errorResponseDecoration) {
    g.endpointDecorationAllTx = settingrules::flagOrPreset(
        SETTING_TEXT("orvo_php_agent.enable.endpoint.response.decoration.allTx"), false);
    logDebug(label(), "orvo_php_agent.enable.endpoint.response.decoration.allTx=%d",
             g.endpointDecorationAllTx);
  }

  if (g.responseDecoration) {
    bool rejected = false;
    g.cookieExpirationTime = settingrules::cookieExpirationTimeOrDefault(
        SETTING_TEXT("orvo_php_agent.browseragent.cookie.expirationTime"), &rejected);
    if (rejected)
      logError(label(),
               "ERROR: orvo_php_agent.browseragent.cookie.expirationTime is invalid, using default "
               "(3 sec).");
    logInfo(label(), "orvo_php_agent.browseragent.cookie.expirationTime=%d",
            g.cookieExpirationTime);
  }
}

bool orvoPhpAgentAppCorrelationSupport(void) { return gAppCorrelationSupport; }

void orvoPhpAgentReadSnippetSettings(void) {
  gIncludeRegex = nullptr;
  gExcludeRegex = nullptr;
  compileBAExcludeRegex(nullptr);
  compileBAIncludeRegex(nullptr);

  g.snippetAutoInjection = settingrules::flagOrPreset(
      SETTING_TEXT("orvo_php_agent.enable.browseragent.snippet.autoInjection"), true);
  logDebug(label(), "orvo_php_agent.enable.browseragent.snippet.autoInjection=%d",
           g.snippetAutoInjection);

  // Checked whatever injection says: the script function hands out a valid
  // snippet even when the probe does not inject it.
  const char *snippet = SETTING_TEXT("orvo_php_agent.browseragent.autoInjection.snippetString");
  if (snippet != nullptr) {
    switch (settingrules::checkSnippet(snippet)) {
      case settingrules::SnippetCheck::TooShort:
        logDebug(label(), "Invalid snippet string. Snippet injection will not work");
        g.snippetAutoInjection = false;
        break;
      case settingrules::SnippetCheck::MissingTags:
        logDebug(label(),
                 "Invalid snippet string. String doesn't contain <script "
                 "type=\"text/javascript\" or </script> tags. Snippet injection will not work");
        g.snippetAutoInjection = false;
        break;
      case settingrules::SnippetCheck::Accepted:
        g.snippet = snippet;
        g.snippetLength = strlen(snippet);
        if (g.snippetAutoInjection) orvoPhpAgentUpdateUBWritePointer();
        break;
    }
  }
  if (!g.snippetAutoInjection || g.snippet == nullptr) return;

  g.sustainabilityMetrics = settingrules::flagOrPreset(
      SETTING_TEXT("orvo_php_agent.browseragent.sustainabilityMetrics.enabled"), true);
  logDebug(label(), "orvo_php_agent.browseragent.sustainabilityMetrics.enabled=%d",
           g.sustainabilityMetrics);

  const char *exclude = SETTING_TEXT("orvo_php_agent.browseragent.autoInjection.excludeURLsRegex");
  logDebug(label(), "orvo_php_agent.browseragent.autoInjection.excludeURLsRegex=%s",
           shown(exclude));
  gExcludeRegex = nonEmptyOrNull(exclude);
  compileBAExcludeRegex(gExcludeRegex);

  const char *include = SETTING_TEXT("orvo_php_agent.browseragent.autoInjection.includeURLsRegex");
  logDebug(label(), "orvo_php_agent.browseragent.autoInjection.includeURLsRegex=%s",
           shown(include));
  gIncludeRegex = nonEmptyOrNull(include);
  compileBAIncludeRegex(gIncludeRegex);

  bool rejected = false;
  g.maxSearchingLength = settingrules::maxSearchingLengthOrDefault(
      SETTING_TEXT("orvo_php_agent.enable.browseragent.autoInjection.snippet.maxSearchingLength"),
      &rejected);
  if (rejected)
    logError(label(),
             "ERROR: orvo_php_agent.enable.browseragent.autoInjection.snippet.maxSearchingLength "
             "is invalid, using default (3000).");
  logInfo(label(), "orvo_php_agent.enable.browseragent.autoInjection.snippet.maxSearchingLength=%d",
          g.maxSearchingLength);
}

const char *orvoPhpAgentSnippetIncludeRegex(void) { return gIncludeRegex; }
const char *orvoPhpAgentSnippetExcludeRegex(void) { return gExcludeRegex; }

void orvoPhpAgentLogProcessManagerSupport(void) {
  logInfo(label(), "orvo_php_agent.enablePhpProcessManager.support=%d", g.processManagerSupport);
}

void orvoPhpAgentReadBackendSettings(void) {
  g.dbBackendSupport =
      settingrules::flagOrPreset(SETTING_TEXT("orvo_php_agent.enable.db.backend.support"), true);
  logInfo(label(), "orvo_php_agent.enable.db.backend.support=%d", g.dbBackendSupport);
  g.httpBackendSupport =
      settingrules::flagOrPreset(SETTING_TEXT("orvo_php_agent.enable.http.backend.support"), true);
  logInfo(label(), "orvo_php_agent.enable.http.backend.support=%d", g.httpBackendSupport);

  if (!g.dbBackendSupport) return;
  g.mysqlDefaultHost = SETTING_TEXT("mysqli.default_host");
  g.mysqlDefaultPort = SETTING_TEXT("mysqli.default_port");
  if (g.mysqlDefaultHost == nullptr && g.mysqlDefaultPort == nullptr) {
    g.mysqlDefaultHost = SETTING_TEXT("mysql.default_host");
    g.mysqlDefaultPort = SETTING_TEXT("mysql.default_port");
  }
}

void orvoPhpAgentReadCollectorAndQueueSettings(void) {
  g.collectorHost = SETTING_TEXT("orvo_php_agent.collectorHost");
  logInfo(label(), "orvo_php_agent.collectorHost=%s", shown(g.collectorHost));

  const char *port = SETTING_TEXT("orvo_php_agent.collectorPort");
  logInfo(label(), "orvo_php_agent.collectorPort=%s", shown(port));
  if (!settingrules::collectorPortAccepted(port))
    logError(label(), "ERROR: orvo_php_agent.collectorPort is invalid, using default (5005).");
  g.collectorPort = settingrules::collectorPortOrDefault(port);

  // Looked up once here, in the process that starts the module: its
  // workers inherit the id and never ask the user database themselves.
  const char *user = SETTING_TEXT("orvo_php_agent.collectorUser");
  logInfo(label(), "orvo_php_agent.collectorUser=%s", shown(user));
  if (orvoPhpAgentSetCollectorUser(user) != 0)
    logError(label(),
             "ERROR: orvo_php_agent.collectorUser names no known user (%s): nothing is sent to the "
             "collector.",
             user);

  // Each text is echoed as written before its verdict.
  const char *initial = SETTING_TEXT("orvo_php_agent.dataQueueInitialCapacity");
  const char *increment = SETTING_TEXT("orvo_php_agent.dataQueueCapacityIncrement");
  const char *maximum = SETTING_TEXT("orvo_php_agent.dataQueueMaximumCapacity");
  const settingrules::QueueCapacities capacities =
      settingrules::resolveQueueCapacities(initial, increment, maximum);
  logInfo(label(), "orvo_php_agent.dataQueueInitialCapacity=%s", shown(initial));
  if (capacities.initialRejected)
    logError(label(),
             "ERROR: orvo_php_agent.dataQueueInitialCapacity is invalid, using default (100 K).");
  logInfo(label(), "orvo_php_agent.dataQueueCapacityIncrement=%s", shown(increment));
  if (capacities.incrementRejected)
    logError(label(),
             "ERROR: orvo_php_agent.dataQueueCapacityIncrement is invalid, using default (100 K).");
  logInfo(label(), "orvo_php_agent.dataQueueMaximumCapacity=%s", shown(maximum));
  if (capacities.maximumRejected)
    logError(label(),
             "ERROR: orvo_php_agent.dataQueueMaximumCapacity is invalid, using default (700 K + "
             "1).");
  if (capacities.maximumBelowInitial)
    logError(label(),
             "ERROR: orvo_php_agent.dataQueueInitialCapacity must be less than or equal to "
             "orvo_php_agent.dataQueueMaxCapacity, using defaults (100 K and 700 K + 1).");
  g.dataQueueInitialCapacity = capacities.initial;
  g.dataQueueCapacityIncrement = capacities.increment;
  g.dataQueueMaximumCapacity = capacities.maximum;

  const double waitTime = zend_ini_double("orvo_php_agent.threadExitWaitTime",
                                          sizeof("orvo_php_agent.threadExitWaitTime"), 0);
  g.threadExitWaitTime = settingrules::threadExitWaitTimeOrDefault(waitTime);
  if (!(waitTime > 0))
    logError(label(),
             "specified value orvo_php_agent.threadExitWaitTime=%.3f is invalid, using default (1 "
             "sec).",
             waitTime);
  logInfo(label(), "orvo_php_agent.threadExitWaitTime=%.3f", g.threadExitWaitTime);
}

}  // extern "C"

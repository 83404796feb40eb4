// The global record's host settings as the backend records see them, set
// for one test and restored afterwards. The shared values are arrays of this
// file, not heap texts: freeing one by mistake fails at once, even without
// a sanitizer.
#ifndef ORVO_TESTS_BACKEND_BACKEND_TEST_SUPPORT_H
#define ORVO_TESTS_BACKEND_BACKEND_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "backend/BackendInfo.h"
#include "engine/orvo_php_agent_globals.h"

namespace orvo_test {

inline char gDefaultHost[] = "dbdefault";
inline char gDefaultPort[] = "3306";
inline char gEmptySetting[] = "";

class BackendSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
    memcpy(savedHostname_, g.hostname, sizeof(savedHostname_));
    savedHost_ = g.mysqlDefaultHost;
    savedPort_ = g.mysqlDefaultPort;
    strcpy(g.hostname, "agenthost");
    setDefaults(gDefaultHost, gDefaultPort);
  }
  void TearDown() override {
    OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
    memcpy(g.hostname, savedHostname_, sizeof(savedHostname_));
    g.mysqlDefaultHost = savedHost_;
    g.mysqlDefaultPort = savedPort_;
  }
  static void setDefaults(const char *host, const char *port) {
    orvo_php_agent_globals.mysqlDefaultHost = host;
    orvo_php_agent_globals.mysqlDefaultPort = port;
  }
  static char *agentHost() { return orvo_php_agent_globals.hostname; }

 private:
  char savedHostname_[sizeof(orvo_php_agent_globals.hostname)];
  const char *savedHost_ = nullptr;
  const char *savedPort_ = nullptr;
};

// An owned heap copy, as a record holds it.
inline char *owned(const char *text) { return strdup(text); }

// A heap text as the parsers return it; "<none>" for none.
inline std::string take(char *text) {
  if (text == nullptr) return "<none>";
  std::string s(text);
  free(text);
  return s;
}

inline std::string show(const char *text) { return text ? text : "<none>"; }

}  // namespace orvo_test

#endif

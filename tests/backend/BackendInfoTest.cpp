// The release rules of the connection and HTTP records: every owned text is
// released, empty or not, and no shared value ever is. Each record is
// released twice to show that the first release clears what it freed. The
// shared values here are static arrays, so a wrong free fails at once; the
// sanitizer build also sees any owned text left behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "backend/BackendInfo.h"

namespace {

using orvo_test::BackendSettingsTest;
using orvo_test::owned;

// One way a field can be filled: a name for the trace, and a maker that
// gives the value (a fresh heap copy for owned values).
struct Filling {
  const char *label;
  char *(*make)();
};

char *none() { return nullptr; }
char *ownedText() { return owned("db1"); }
char *ownedEmpty() { return owned(""); }
char *agentHost() { return orvo_php_agent_globals.hostname; }
char *defaultHost() { return orvo_test::gDefaultHost; }
char *defaultPort() { return orvo_test::gDefaultPort; }
char *oraclePort() { return const_cast<char *>(orvoOracleDefaultPort); }
char *mysqlType() { return const_cast<char *>(orvoDbTypeMysql); }
char *oracleType() { return const_cast<char *>(orvoDbTypeOracle); }
// Owned copies that read exactly like the shared values: told apart by
// address only, so they are released.
char *ownedLikeDefaultHost() { return owned(orvo_test::gDefaultHost); }
char *ownedLikeOraclePort() { return owned(orvoOracleDefaultPort); }
char *ownedLikeMysqlType() { return owned(orvoDbTypeMysql); }

const std::vector<Filling> kHosts = {{"none", none},
                                     {"owned", ownedText},
                                     {"owned empty", ownedEmpty},
                                     {"agent host", agentHost},
                                     {"default host", defaultHost},
                                     {"owned copy of the default host", ownedLikeDefaultHost}};
const std::vector<Filling> kPorts = {{"none", none},
                                     {"owned", ownedText},
                                     {"owned empty", ownedEmpty},
                                     {"default port", defaultPort},
                                     {"oracle port", oraclePort},
                                     {"owned copy of 1521", ownedLikeOraclePort}};
const std::vector<Filling> kTypes = {
    {"none", none},       {"owned", ownedText},   {"owned empty", ownedEmpty},
    {"mysql", mysqlType}, {"oracle", oracleType}, {"owned mysql", ownedLikeMysqlType}};
const std::vector<Filling> kOwnedOnly = {
    {"none", none}, {"owned", ownedText}, {"owned empty", ownedEmpty}};

class ReleaseRulesTest : public BackendSettingsTest {};

TEST_F(ReleaseRulesTest, DbInfoReleasesEveryOwnedTextAndNoSharedOne) {
  for (const Filling &host : kHosts) {
    for (const Filling &port : kPorts) {
      for (const Filling &type : kTypes) {
        for (const Filling &name : kOwnedOnly) {
          for (const Filling &url : kOwnedOnly) {
            SCOPED_TRACE(std::string("host ") + host.label + ", port " + port.label + ", type " +
                         type.label + ", name " + name.label + ", url " + url.label);
            DBInfo r = {host.make(), name.make(), type.make(), port.make(), url.make()};
            freeDBInfo(&r);
            EXPECT_EQ(r.host, nullptr);
            EXPECT_EQ(r.name, nullptr);
            EXPECT_EQ(r.type, nullptr);
            EXPECT_EQ(r.port, nullptr);
            EXPECT_EQ(r.url, nullptr);
            freeDBInfo(&r);
          }
        }
      }
    }
  }
}

TEST_F(ReleaseRulesTest, SharedDefaultsAbsentStillTellOwnedFromShared) {
  // Without default settings an owned host or port is still released, and
  // the agent's host name is still left alone.
  setDefaults(nullptr, nullptr);
  DBInfo r = {owned("db1"), nullptr, mysqlType(), owned("3306"), nullptr};
  freeDBInfo(&r);
  r = {agentHost(), owned("shop"), owned("pgsql"), oraclePort(), owned("pgsql://x")};
  freeDBInfo(&r);
  EXPECT_EQ(r.host, nullptr);
  freeDBInfo(nullptr);
}

TEST(HttpReleaseRulesTest, HttpInfoReleasesUrlAndOwnedResponseTexts) {
  const Filling codes[] = {
      {"none", none},
      {"owned", ownedText},
      {"owned empty", ownedEmpty},
      {"shared 200", [] { return const_cast<char *>(orvoHttpDefaultRespCode); }},
      {"owned 200", [] { return owned(orvoHttpDefaultRespCode); }}};
  const Filling messages[] = {
      {"none", none},
      {"owned", ownedText},
      {"owned empty", ownedEmpty},
      {"shared OK", [] { return const_cast<char *>(orvoHttpDefaultRespMsg); }},
      {"owned OK", [] { return owned(orvoHttpDefaultRespMsg); }}};
  const char *methods[] = {nullptr,           orvoHttpMethodGet,    orvoHttpMethodPost,
                           orvoHttpMethodPut, orvoHttpMethodDelete, orvoHttpMethodTrace};
  for (const char *method : methods) {
    for (const Filling &url : kOwnedOnly) {
      for (const Filling &code : codes) {
        for (const Filling &message : messages) {
          SCOPED_TRACE(std::string("method ") + (method ? method : "none") + ", url " + url.label +
                       ", code " + code.label + ", message " + message.label);
          HttpInfo r = {const_cast<char *>(method), url.make(), code.make(), message.make()};
          freeHttpInfo(&r);
          EXPECT_EQ(r.method, nullptr);
          EXPECT_EQ(r.url, nullptr);
          EXPECT_EQ(r.respCode, nullptr);
          EXPECT_EQ(r.respMsg, nullptr);
          freeHttpInfo(&r);
        }
      }
    }
  }
  freeHttpInfo(nullptr);
}

TEST_F(ReleaseRulesTest, TableDestructorsReleaseTheStoredRecord) {
  // The metadata tables hand their destructors a pointer to the record
  // they store by value.
  DBInfo stored = {owned("db1"), owned("shop"), mysqlType(), defaultPort(), owned("mysql://x")};
  free_dbinfo(&stored);
  EXPECT_EQ(stored.host, nullptr);
  EXPECT_EQ(stored.url, nullptr);
  free_dbinfo(nullptr);

  HttpInfo http = {const_cast<char *>(orvoHttpMethodGet), owned("http://x/"), owned("404"),
                   const_cast<char *>(orvoHttpDefaultRespMsg)};
  free_httpinfo(&http);
  EXPECT_EQ(http.url, nullptr);
  EXPECT_EQ(http.respCode, nullptr);
  free_httpinfo(nullptr);
}

}  // namespace

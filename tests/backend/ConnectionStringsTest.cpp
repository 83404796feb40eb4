// Connection details from PDO data source names and OCI8 connection
// strings, the defaults a record starts from, the local host rule and the
// connection URL.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "BackendTestSupport.h"
#include "backend/BackendInfo.h"
#include "backend/ConnectionStrings.h"

namespace {

using orvo_test::BackendSettingsTest;
using orvo_test::owned;
using orvo_test::show;
using orvo_test::take;

const char *const kNone = "<none>";

// The four PDO matchers, each on its own: they know nothing of each other.
struct DsnCase {
  const char *dsn;
  const char *type;
  const char *host;
  const char *port;
  const char *name;
};

TEST(PdoDsnTest, MatchersFindDriverHostPortAndName) {
  const DsnCase cases[] = {
      {"mysql:host=db1;port=3307;dbname=shop", "mysql", "db1", "3307", "shop"},
      {"mysql:dbname=shop;charset=utf8;host=db1", "mysql", "db1", kNone, "shop"},
      // Whitespace ends a value as a semicolon does.
      {"pgsql:host=db2 port=5433", "pgsql", "db2", "5433", kNone},
      {"pgsql:host=db2\tport=5433\ndbname=x", "pgsql", "db2", "5433", "x"},
      // The PDO patterns do not read Oracle's own form.
      {"oci:dbname=//db3:1521/XE", "oci", kNone, kNone, "//db3:1521/XE"},
      // Drivers outside the list, and "dblib", which the list spells in
      // capitals: no driver, though the values are still there to find.
      {"sqlsrv:Server=db4;Database=shop", kNone, kNone, kNone, kNone},
      {"dblib:host=db5;dbname=shop", kNone, "db5", kNone, "shop"},
      {"DBLIB:host=db5", "DBLIB", "db5", kNone, kNone},
      {"4D:host=db6", "4D", "db6", kNone, kNone},
      {"sqlite:/var/db/app.sqlite", "sqlite", kNone, kNone, kNone},
      // The driver is a prefix of the text, tried in the list's order.
      {"mysqlx:host=db7", "mysql", "db7", kNone, kNone},
      {"informix:host=db8", "informix", "db8", kNone, kNone},
      {"MySQL:host=db9", kNone, "db9", kNone, kNone},
      // Only at the very start of the text, not of a later line.
      {" mysql:host=db1", kNone, "db1", kNone, kNone},
      {"x\nmysql:host=db1", kNone, "db1", kNone, kNone},
      // An empty value is no value.
      {"mysql:host=;port= ;dbname=", "mysql", kNone, kNone, kNone},
      // Keys are case-sensitive.
      {"mysql:HOST=db1;Port=1;DBNAME=x", "mysql", kNone, kNone, kNone},
      {"", kNone, kNone, kNone, kNone},
  };
  for (const DsnCase &c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(take(PDOMatchDBType(c.dsn)), c.type);
    EXPECT_EQ(take(PDOMatchDBHost(c.dsn)), c.host);
    EXPECT_EQ(take(PDOMatchDBPort(c.dsn)), c.port);
    EXPECT_EQ(take(PDOMatchDBName(c.dsn)), c.name);
  }
  EXPECT_EQ(PDOMatchDBType(nullptr), nullptr);
  EXPECT_EQ(PDOMatchDBHost(nullptr), nullptr);
  EXPECT_EQ(PDOMatchDBPort(nullptr), nullptr);
  EXPECT_EQ(PDOMatchDBName(nullptr), nullptr);
}

// What a PDO connect's record holds, and where its shared values point.
class PdoRecordTest : public BackendSettingsTest {};

TEST_F(PdoRecordTest, KnownDriverStartsFromDefaultsAndTakesWhatTheTextGives) {
  DBInfo r = {};
  ASSERT_EQ(initPdoDBInfo("mysql:host=localhost;dbname=shop", &r), 1);
  EXPECT_STREQ(r.type, "mysql");
  EXPECT_EQ(r.host, agentHost());  // the local name stands for this host
  EXPECT_EQ(r.port, orvo_test::gDefaultPort);
  EXPECT_STREQ(r.name, "shop");
  EXPECT_EQ(take(constructJdbcUrl(&r)), "mysql://agenthost:3306/shop");
  freeDBInfo(&r);

  ASSERT_EQ(initPdoDBInfo("pgsql:host=127.0.0.1 port=5433", &r), 1);
  EXPECT_EQ(r.host, agentHost());
  EXPECT_STREQ(r.port, "5433");
  EXPECT_EQ(r.name, nullptr);
  EXPECT_EQ(take(constructJdbcUrl(&r)), "pgsql://agenthost");  // no name: no port either
  freeDBInfo(&r);

  // No host in the text: the default host setting, whatever the driver.
  ASSERT_EQ(initPdoDBInfo("pgsql:dbname=shop", &r), 1);
  EXPECT_EQ(r.host, orvo_test::gDefaultHost);
  EXPECT_EQ(take(constructJdbcUrl(&r)), "pgsql://dbdefault:3306/shop");
  freeDBInfo(&r);
}

TEST_F(PdoRecordTest, OciDriverIsOracleWithItsOwnPort) {
  DBInfo r = {};
  ASSERT_EQ(initPdoDBInfo("oci:dbname=//db3:1521/XE", &r), 1);
  EXPECT_EQ(r.type, orvoDbTypeOracle);
  EXPECT_EQ(r.port, orvoOracleDefaultPort);
  EXPECT_EQ(r.host, orvo_test::gDefaultHost);
  EXPECT_STREQ(r.name, "//db3:1521/XE");
  EXPECT_EQ(take(constructJdbcUrl(&r)), "oracle://@dbdefault:1521///db3:1521/XE");
  freeDBInfo(&r);

  ASSERT_EQ(initPdoDBInfo("oci:host=db3;port=1600", &r), 1);
  EXPECT_STREQ(r.host, "db3");
  EXPECT_STREQ(r.port, "1600");
  EXPECT_EQ(take(constructJdbcUrl(&r)), "oracle://@db3/orcl");
  freeDBInfo(&r);
}

TEST_F(PdoRecordTest, UnknownDriverLeavesTheRecordUntouched) {
  for (const char *dsn : {"sqlsrv:Server=db4", "dblib:host=db5;dbname=shop", "", "host=db1"}) {
    SCOPED_TRACE(dsn);
    DBInfo r = {};
    EXPECT_EQ(initPdoDBInfo(dsn, &r), 0);
    EXPECT_EQ(r.host, nullptr);
    EXPECT_EQ(r.name, nullptr);
    EXPECT_EQ(r.type, nullptr);
    EXPECT_EQ(r.port, nullptr);
    EXPECT_EQ(r.url, nullptr);
  }
  DBInfo r = {};
  EXPECT_EQ(initPdoDBInfo(nullptr, &r), 0);
  EXPECT_EQ(r.type, nullptr);
}

TEST_F(PdoRecordTest, WithoutDefaultSettingsAHostlessRecordHasNoUrl) {
  setDefaults(nullptr, nullptr);
  DBInfo r = {};
  ASSERT_EQ(initPdoDBInfo("pgsql:dbname=shop", &r), 1);
  EXPECT_EQ(r.host, nullptr);
  EXPECT_EQ(r.port, nullptr);
  EXPECT_EQ(constructJdbcUrl(&r), nullptr);
  freeDBInfo(&r);

  // Settings given without a value count as absent.
  setDefaults(orvo_test::gEmptySetting, orvo_test::gEmptySetting);
  ASSERT_EQ(initPdoDBInfo("mysql:dbname=shop", &r), 1);
  EXPECT_EQ(r.host, nullptr);
  EXPECT_EQ(r.port, nullptr);
  freeDBInfo(&r);
}

// OCI8 connection strings parsed into a record that starts from the OCI8
// defaults (the agent's host name and port 1521).
struct OciCase {
  const char *connection;
  const char *host;  // nullptr: still the agent's host name
  const char *port;  // nullptr: still the shared "1521"
  const char *name;
  const char *url;
};

class OciStringTest : public BackendSettingsTest {};

TEST_F(OciStringTest, EasyConnectAndDescriptorsGiveHostPortAndName) {
  const OciCase cases[] = {
      {"db5:1522/SALES", "db5", "1522", "SALES", "oracle://@db5:1522/SALES"},
      {"//db5/SALES", "db5", nullptr, "SALES", "oracle://@db5:1521/SALES"},
      {"db5", "db5", nullptr, kNone, "oracle://@db5/orcl"},
      {"db5:1522", "db5", "1522", kNone, "oracle://@db5/orcl"},
      {"//db5:1522/SALES.example.com", "db5", "1522", "SALES.example.com",
       "oracle://@db5:1522/SALES.example.com"},
      // The service is what follows the last slash; the port the first
      // colon that has digits after it.
      {"db5:pooled:1530/a/SALES", "db5", "1530", "SALES", "oracle://@db5:1530/SALES"},
      {"(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db6)(PORT=1523))"
       "(CONNECT_DATA=(SERVICE_NAME=XE)))",
       "db6", "1523", "XE", "oracle://@db6:1523/XE"},
      // An older descriptor names the database by its SID.
      {"(DESCRIPTION=(ADDRESS=(HOST=db6)(PORT=1523))(CONNECT_DATA=(SID=ORCL)))", "db6", "1523",
       "ORCL", "oracle://@db6:1523/ORCL"},
      {"(DESCRIPTION=(ADDRESS=(HOST=db6))(CONNECT_DATA=(SID=ORCL)(SERVICE_NAME=XE)))", "db6",
       nullptr, "XE", "oracle://@db6:1521/XE"},
      // One space either side of "=" is allowed, two are not.
      {"(DESCRIPTION = (ADDRESS = (HOST = db6)(PORT = 1524))(CONNECT_DATA = (SERVICE_NAME = XE)))",
       "db6", "1524", "XE", "oracle://@db6:1524/XE"},
      {"(DESCRIPTION=(ADDRESS=(HOST  =  db6))(CONNECT_DATA=(SERVICE_NAME=XE)))", nullptr, nullptr,
       "XE", "oracle://@agenthost:1521/XE"},
      // A descriptor without HOST keeps the default host.
      {"(DESCRIPTION=(ADDRESS=(PORT=1525))(CONNECT_DATA=(SERVICE_NAME=XE)))", nullptr, "1525", "XE",
       "oracle://@agenthost:1525/XE"},
      // Written in lower case, a descriptor is read as an easy-connect
      // string: the whole text up to a colon or slash is the host.
      {"(description=(address=(host=db6)(port=1521))(connect_data=(service_name=xe)))",
       "(description=(address=(host=db6)(port=1521))(connect_data=(service_name=xe)))", nullptr,
       kNone, nullptr},
      {"", nullptr, nullptr, kNone, "oracle://@agenthost/orcl"},
  };
  for (const OciCase &c : cases) {
    SCOPED_TRACE(c.connection);
    DBInfo r = {};
    initOciDBInfo(&r);
    OCIParseDBInfo(c.connection, &r);
    if (c.host == nullptr) {
      EXPECT_EQ(r.host, agentHost());
    } else {
      EXPECT_EQ(show(r.host), c.host);
    }
    if (c.port == nullptr) {
      EXPECT_EQ(r.port, orvoOracleDefaultPort);
    } else {
      EXPECT_EQ(show(r.port), c.port);
    }
    EXPECT_EQ(show(r.name), c.name);
    EXPECT_EQ(r.type, orvoDbTypeOracle);
    if (c.url != nullptr) {
      EXPECT_EQ(take(constructJdbcUrl(&r)), c.url);
    }
    freeDBInfo(&r);
  }
}

TEST_F(OciStringTest, FoundValuesReplaceOwnedOnesAndLocalNamesAreTheCallersToReplace) {
  // A record already holding owned values: the parser releases what it
  // replaces (the sanitizer build sees a leak otherwise).
  DBInfo r = {};
  r.host = owned("old-host");
  r.port = owned("1");
  r.name = owned("old-name");
  r.type = const_cast<char *>(orvoDbTypeOracle);
  OCIParseDBInfo("localhost:1526/NEW", &r);
  EXPECT_STREQ(r.host, "localhost");
  EXPECT_STREQ(r.port, "1526");
  EXPECT_STREQ(r.name, "NEW");
  replaceLocalHost(&r);
  EXPECT_EQ(r.host, agentHost());
  EXPECT_EQ(take(constructJdbcUrl(&r)), "oracle://@agenthost:1526/NEW");

  // A name already there keeps the SID from being read.
  OCIParseDBInfo("(DESCRIPTION=(CONNECT_DATA=(SID=ORCL)))", &r);
  EXPECT_STREQ(r.name, "NEW");
  OCIParseDBInfo(nullptr, &r);
  EXPECT_STREQ(r.name, "NEW");
  freeDBInfo(&r);
}

// The URL from a record's fields.
struct UrlCase {
  const char *type;
  const char *host;
  const char *port;
  const char *name;
  const char *url;
};

TEST(ConnectionUrlTest, FormatFollowsWhatTheRecordKnows) {
  const UrlCase cases[] = {
      {"mysql", "db1", "3306", "shop", "mysql://db1:3306/shop"},
      {"mysql", "db7", "", "shop", "mysql://db7/shop"},
      {"mysql", "db7", nullptr, "shop", "mysql://db7/shop"},
      {"mysql", "db8", "3306", nullptr, "mysql://db8"},
      {"pgsql", "db2", nullptr, nullptr, "pgsql://db2"},
      {"oracle", "db5", "1522", "SALES", "oracle://@db5:1522/SALES"},
      {"oracle", "db5", "", "SALES", "oracle://@db5/SALES"},
      {"oracle", "db5", "1522", nullptr, "oracle://@db5/orcl"},
      {"mysql", nullptr, "3306", "shop", kNone},
      {"oracle", nullptr, nullptr, nullptr, kNone},
  };
  for (const UrlCase &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + show(c.host) + " " + show(c.port) + " " +
                 show(c.name));
    // Oracle records point at the shared type, as the handlers set it.
    const bool oracle = std::string(c.type) == "oracle";
    DBInfo r = {};
    r.type = const_cast<char *>(oracle ? orvoDbTypeOracle : c.type);
    r.host = const_cast<char *>(c.host);
    r.port = const_cast<char *>(c.port);
    r.name = const_cast<char *>(c.name);
    EXPECT_EQ(take(constructJdbcUrl(&r)), c.url);
  }
  EXPECT_EQ(constructJdbcUrl(nullptr), nullptr);
}

TEST(ConnectionUrlTest, LongValuesAreNotCut) {
  const std::string host(5000, 'h');
  const std::string name(70000, 'n');
  DBInfo r = {};
  r.type = const_cast<char *>(orvoDbTypeMysql);
  r.host = const_cast<char *>(host.c_str());
  r.name = const_cast<char *>(name.c_str());
  EXPECT_EQ(take(constructJdbcUrl(&r)), "mysql://" + host + "/" + name);
}

// Defaults of the mysql and OCI8 connects, and the local host rule.
class RecordDefaultsTest : public BackendSettingsTest {};

TEST_F(RecordDefaultsTest, MysqlStartsFromTheDefaultSettingsElseTheAgentHost) {
  DBInfo r = {};
  initMysqlDBInfo(&r);
  EXPECT_EQ(r.host, orvo_test::gDefaultHost);
  EXPECT_EQ(r.port, orvo_test::gDefaultPort);
  EXPECT_EQ(r.type, orvoDbTypeMysql);
  EXPECT_EQ(r.name, nullptr);
  EXPECT_EQ(take(constructJdbcUrl(&r)), "mysql://dbdefault");
  freeDBInfo(&r);

  setDefaults(nullptr, nullptr);
  initMysqlDBInfo(&r);
  EXPECT_EQ(r.host, agentHost());
  EXPECT_EQ(r.port, nullptr);
  freeDBInfo(&r);

  setDefaults(orvo_test::gEmptySetting, orvo_test::gDefaultPort);
  initMysqlDBInfo(&r);
  EXPECT_EQ(r.host, agentHost());
  EXPECT_EQ(r.port, orvo_test::gDefaultPort);
  freeDBInfo(&r);
}

TEST_F(RecordDefaultsTest, OciStartsFromTheAgentHostAndPort1521) {
  DBInfo r = {};
  initOciDBInfo(&r);
  EXPECT_EQ(r.host, agentHost());
  EXPECT_EQ(r.port, orvoOracleDefaultPort);
  EXPECT_EQ(r.type, orvoDbTypeOracle);
  EXPECT_EQ(r.name, nullptr);
  EXPECT_EQ(take(constructJdbcUrl(&r)), "oracle://@agenthost/orcl");
  freeDBInfo(&r);
}

TEST_F(RecordDefaultsTest, LocalNamesBecomeTheAgentHost) {
  EXPECT_TRUE(isLocalHostName("localhost"));
  EXPECT_TRUE(isLocalHostName("127.0.0.1"));
  for (const char *other : {"LOCALHOST", "localhost.", "127.0.0.2", "db1", "", "::1"}) {
    EXPECT_FALSE(isLocalHostName(other)) << other;
  }
  EXPECT_FALSE(isLocalHostName(nullptr));

  DBInfo r = {};
  r.host = owned("127.0.0.1");
  replaceLocalHost(&r);  // the owned copy is released
  EXPECT_EQ(r.host, agentHost());
  replaceLocalHost(&r);
  EXPECT_EQ(r.host, agentHost());

  r.host = owned("db1");
  replaceLocalHost(&r);
  EXPECT_STREQ(r.host, "db1");
  freeDBInfo(&r);

  // A shared default that reads "localhost" is not freed when replaced.
  static char localDefault[] = "localhost";
  setDefaults(localDefault, nullptr);
  initMysqlDBInfo(&r);
  EXPECT_EQ(r.host, localDefault);
  replaceLocalHost(&r);
  EXPECT_EQ(r.host, agentHost());
  freeDBInfo(&r);
  replaceLocalHost(nullptr);
}

}  // namespace

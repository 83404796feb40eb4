// The tracer table and its rows, the per-request connection and HTTP object
// tables, the default start handlers and the parameter builders; and their
// places in module start, request end and module shutdown.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "backend/HttpTracers.h"
#include "backend/SqlTracers.h"
#include "backend/TracerRegistry.h"
#include "common/LogCapture.h"
#include "common/LogFacadeReset.h"
#include "common/TestSupport.h"
#include "engine/ModuleLifecycle.h"
#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueueWrapper.h"
#include "standin_runtime.h"

namespace {

using registry_test::BackendEvent;
using registry_test::drainBackendEvents;

// Alias for the agent's global state. Tests read and set the support flags, tracerTable and
// dataQueue through it, so whatever one test leaves there is what the next one sees unless
// TearDown resets it.
OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// One expected row: the hooked call's name and the start and finish handlers the registry should
// hold under it. A null finish means the row has only a start handler.
struct Row {
  const char *name;
  OrvoPhpAgentTracerStartFn start;
  OrvoPhpAgentTracerFinishFn finish;
};

// Every row, written out here rather than taken from the registry, so that
// a name changed or dropped there shows.
const Row kSqlRows[] = {
    {"mysql_query", sql_query_start_trace, sql_query_finish_trace},
    {"mysql_unbuffered_query", sql_query_start_trace, sql_query_finish_trace},
    {"mysqli_query", sql_query_start_trace, sql_query_finish_trace},
    {"mysqli_real_query", sql_query_start_trace, sql_query_finish_trace},
    {"mysql_db_query", sql_dbquery_start_trace, sql_query_finish_trace},
    {"mysqli::query", sql_query_start_trace, sql_stmt_query_finish_trace},
    {"mysqli::real_query", sql_query_start_trace, sql_stmt_query_finish_trace},
    {"PDO::query", sql_query_start_trace, sql_stmt_query_finish_trace},
    {"PDO::exec", sql_query_start_trace, sql_stmt_query_finish_trace},
    {"mysqli_prepare", sql_preparestmt_start_trace, sql_preparestmt_finish_trace},
    {"oci_parse", sql_preparestmt_start_trace, sql_preparestmt_finish_trace},
    {"mysqli::prepare", sql_preparestmt_start_trace, sql_preparestmt_finish_trace},
    {"PDO::prepare", sql_preparestmt_start_trace, sql_preparestmt_finish_trace},
    {"mysqli_stmt_execute", sql_executestmt_start_trace, sql_executestmt_finish_trace},
    {"oci_execute", sql_executestmt_start_trace, sql_executestmt_finish_trace},
    {"mysqli_stmt::execute", sql_executestmt_start_trace, sql_stmt_query_finish_trace},
    {"PDOStatement::execute", sql_executestmt_start_trace, sql_stmt_query_finish_trace},
    {"mysql_connect", default_start_trace, sql_connect_finish_trace},
    {"mysql_pconnect", default_start_trace, sql_connect_finish_trace},
    {"mysqli_connect", default_start_trace, sql_connect_finish_trace},
    {"mysqli_real_connect", default_start_trace, sql_connect_finish_trace},
    {"mysqli::mysqli", default_start_trace, sql_connect_finish_trace},
    {"mysqli::real_connect", default_start_trace, sql_connect_finish_trace},
    {"oci_connect", default_start_trace, oci_connect_finish_trace},
    {"ocilogon", default_start_trace, oci_connect_finish_trace},
    {"oci_pconnect", default_start_trace, oci_connect_finish_trace},
    {"oci_new_connect", default_start_trace, oci_connect_finish_trace},
    {"PDO::__construct", default_start_trace, PDO_connect_finish_trace},
    {"mysql_select_db", default_start_trace, sql_mysql_selectdb_finish_trace},
    {"mysqli::select_db", sql_mysqli_selectdb_start_trace, nullptr},
    {"mysqli_select_db", sql_mysqli_selectdb_start_trace, nullptr},
    {"mysqli::commit", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"mysqli::rollback", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"PDO::commit", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"PDO::rollback", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"PDO::rollBack", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"mysqli_commit", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"mysqli_rollback", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"oci_commit", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"oci_rollback", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
};

// One backslash each: the namespace separator as the hooks name methods.
const Row kHttpRows[] = {
    {"Guzzle\\Http\\Message\\Request::send", guzzleclient_request_send_start_trace,
     guzzleclient_request_send_finish_trace},
    {"Guzzle\\Http\\Message\\Response::setStatus", guzzleclient_response_setstatus_start_trace,
     nullptr},
    {"Guzzle\\Http\\Client::get", default_httpbackend_start_trace, guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::post", default_httpbackend_start_trace, guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::put", default_httpbackend_start_trace, guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::delete", default_httpbackend_start_trace,
     guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::trace", default_httpbackend_start_trace, guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::__construct", default_httpbackend_start_trace,
     guzzleclient_finish_trace},
    {"SoapClient::__doRequest", soapclient_request_start_trace, soapclient_request_finish_trace},
};

// The key length counts the terminating NUL, so the lookup matches only names stored the same way.
// It returns null both when there is no table and when there is no row, so callers compare with
// nullptr without first checking that tables exist.
const BackendTracer *row(const char *name) {
  if (!g.tracerTable) return nullptr;
  void *entry = nullptr;
  if (zend_hash_find(g.tracerTable, name, static_cast<zend_uint>(strlen(name) + 1), &entry) !=
      SUCCESS)
    return nullptr;
  return static_cast<const BackendTracer *>(entry);
}

// Counts how many of the listed names have a row. The first test uses this to check that
// registration is all or nothing per side: 40 SQL names with database support and 0 without.
template <size_t N>
int rowsPresent(const Row (&rows)[N]) {
  int present = 0;
  for (const Row &r : rows) present += row(r.name) != nullptr;
  return present;
}

// A start handler that matches no real one, so a row replaced by it can be told apart by pointer.
// Its return value is never checked.
int64_t otherStart(uint64_t, const char *, zend_execute_data *) { return 7; }

// strdup gives heap copies that can be released with free, as the test with key 9 does before
// swapping a name in.
char *copy(const char *text) { return strdup(text); }

// A heap record whose texts are all the record's own.
DBInfo *newDBInfo(const char *host, const char *name) {
  // calloc zeroes every member not set below, so any other pointer members start null.
  DBInfo *record = static_cast<DBInfo *>(calloc(1, sizeof(DBInfo)));
  record->host = copy(host);
  record->name = copy(name);
  // type points at a shared constant rather than a copy; the store-and-find test compares it by
  // pointer.
  record->type = const_cast<char *>(orvoDbTypeMysql);
  record->port = copy("3307");
  record->url = copy("mysql://db:3307/shop");
  return record;
}

// The HTTP counterpart: url and respCode are heap copies, while method and respMsg point at shared
// constants, and method is later checked by pointer.
HttpInfo *newHttpInfo(const char *url) {
  HttpInfo *record = static_cast<HttpInfo *>(calloc(1, sizeof(HttpInfo)));
  record->method = const_cast<char *>(orvoHttpMethodGet);
  record->url = copy(url);
  record->respCode = copy("404");
  record->respMsg = const_cast<char *>(orvoHttpDefaultRespMsg);
  return record;
}

// Each test builds tables with the support flags it chooses. TearDown destroys them and resets the
// flags, connKey and the data queue, so every test starts with no tables.
class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    // This runs even when a test never created tables or already destroyed them; several tests
    // rely on that being harmless.
    orvoPhpAgentDestroyTracerTables();
    g.dbBackendSupport = g.httpBackendSupport = false;
    // connKey goes back to 0 so a value set during one test does not carry into the next.
    connKey = 0;
    // Only the default-handler test makes a queue. Deleting it here keeps its events out of a
    // later drain.
    if (g.dataQueue) deleteDataQueue(g.dataQueue);
    g.dataQueue = nullptr;
  }

  // The flags must be set before creating, because creation reads them to decide which tables
  // exist.
  void createWith(bool db, bool http) {
    g.dbBackendSupport = db;
    g.httpBackendSupport = http;
    orvoPhpAgentCreateTracerTables();
  }
};

TEST_F(Registry, TheSupportSettingsDecideWhichTablesAndRowsExist) {
  // The expected counts come from the local arrays: 40 SQL names and 9 HTTP names.
  const int sqlRows = static_cast<int>(sizeof(kSqlRows) / sizeof(kSqlRows[0]));
  const int httpRows = static_cast<int>(sizeof(kHttpRows) / sizeof(kHttpRows[0]));
  struct Case {
    bool db, http;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const Case &c : cases) {
    // Labels failures with the flags, for example "1/0" for database support only.
    SCOPED_TRACE(std::to_string(c.db) + "/" + std::to_string(c.http));
    createWith(c.db, c.http);
    // The tracer table exists if either side is on; each metadata table exists only for its own
    // side.
    EXPECT_EQ(c.db || c.http, g.tracerTable != nullptr);
    EXPECT_EQ(c.db, dbMetadata != nullptr);
    EXPECT_EQ(c.http, httpMetadata != nullptr);
    // Both registers run whatever the flags are, and each adds rows only when its own side has a
    // table: database only gives 40 rows, HTTP only gives 9, both give 49.
    orvoPhpAgentRegisterSqlBackendTracers();
    orvoPhpAgentRegisterHttpBackendTracers();
    EXPECT_EQ(c.db ? sqlRows : 0, rowsPresent(kSqlRows));
    EXPECT_EQ(c.http ? httpRows : 0, rowsPresent(kHttpRows));
    if (g.tracerTable) {
      EXPECT_EQ((c.db ? sqlRows : 0) + (c.http ? httpRows : 0),
                zend_hash_num_elements(g.tracerTable));
    }
    // Nothing is stored where no table is.
    EXPECT_EQ(c.db ? 1 : 0, storeDBInfo(4, newDBInfo("db", "shop")));
    EXPECT_EQ(c.http ? 1 : 0, storeHttpInfo(4, newHttpInfo("http://api/")));
    // Finding in a missing table yields null rather than failing.
    EXPECT_EQ(c.db, findDBInfo(4) != nullptr);
    EXPECT_EQ(c.http, findHttpInfo(4) != nullptr);
    // Destroyed with their records in them: the element destructors
    // release the texts.
    orvoPhpAgentDestroyTracerTables();
    // After destroy all three globals are null again, which is what lets the next iteration create
    // afresh.
    EXPECT_EQ(nullptr, g.tracerTable);
    EXPECT_EQ(nullptr, dbMetadata);
    EXPECT_EQ(nullptr, httpMetadata);
  }
  // Without a table, registering is harmless.
  g.dbBackendSupport = g.httpBackendSupport = true;
  // The flags are on but the last iteration destroyed the tables, so registering adds nothing. A
  // single registration returns 0 instead of crashing.
  orvoPhpAgentRegisterSqlBackendTracers();
  orvoPhpAgentRegisterHttpBackendTracers();
  EXPECT_EQ(0, orvoPhpAgentRegisterTracer("mysqli_query", otherStart, nullptr));
  // The request-end cleanup is also exercised with no tables present.
  cleanSQLCachedData();
  cleanHTTPCachedData();
}

TEST_F(Registry, EveryRowHasItsHandlersUnderTheExactName) {
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  createWith(true, true);
  orvoPhpAgentRegisterSqlBackendTracers();
  orvoPhpAgentRegisterHttpBackendTracers();
  // Handlers are compared by pointer, so a row bound to a similar but different handler fails
  // here.
  for (const Row &r : kSqlRows) {
    const BackendTracer *entry = row(r.name);
    ASSERT_NE(nullptr, entry) << r.name;
    EXPECT_EQ(r.start, entry->start) << r.name;
    EXPECT_EQ(r.finish, entry->finish) << r.name;
  }
  for (const Row &r : kHttpRows) {
    const BackendTracer *entry = row(r.name);
    ASSERT_NE(nullptr, entry) << r.name;
    EXPECT_EQ(r.start, entry->start) << r.name;
    EXPECT_EQ(r.finish, entry->finish) << r.name;
  }
  // Names are matched exactly: the hooks form them with the class as
  // declared and one backslash per separator.
  EXPECT_EQ(nullptr, row("Guzzle\\\\Http\\\\Client::get"));
  // The lookup is case-sensitive, which is why both PDO::rollback and PDO::rollBack are listed as
  // separate rows.
  EXPECT_EQ(nullptr, row("pdo::query"));
  // A count of exactly 1 shows each register logged its success line once at debug level.
  EXPECT_EQ(1, log.count("SQLModule", "Successfully registered all mysql tracers"));
  EXPECT_EQ(1, log.count("HttpBackend Module", "Successfully registered all http backend tracers"));
}

TEST_F(Registry, ARowReplacesTheOneUnderItsName) {
  createWith(true, true);
  // The call returns 1 both when it replaces an existing name and when it adds a new one.
  EXPECT_EQ(1, orvoPhpAgentRegisterTracer("mysqli_query", otherStart, nullptr));
  EXPECT_EQ(1, orvoPhpAgentRegisterTracer("my_own_call", otherStart, nullptr));
  ASSERT_NE(nullptr, row("mysqli_query"));
  EXPECT_EQ(otherStart, row("mysqli_query")->start);
  // A row needs a start handler.
  EXPECT_EQ(0, orvoPhpAgentRegisterTracer("no_start", nullptr, sql_query_finish_trace));
  // A refused row leaves nothing under its name.
  EXPECT_EQ(nullptr, row("no_start"));

  // Registering again (a worker's first call after the parent's) puts the
  // rows back and adds none twice.
  orvoPhpAgentRegisterSqlBackendTracers();
  // Rows overwrite by name, so two passes still give 40 rows plus my_own_call, which is 41.
  // mysqli_query is back on its real handlers.
  orvoPhpAgentRegisterSqlBackendTracers();
  EXPECT_EQ(sql_query_start_trace, row("mysqli_query")->start);
  EXPECT_EQ(sql_query_finish_trace, row("mysqli_query")->finish);
  EXPECT_EQ(static_cast<int>(sizeof(kSqlRows) / sizeof(kSqlRows[0])) + 1,
            zend_hash_num_elements(g.tracerTable));
}

TEST_F(Registry, RecordsAreStoredFoundAndReplacedByKeyButNeverUnderZero) {
  createWith(true, true);
  // Finding in an empty table returns null.
  EXPECT_EQ(nullptr, findDBInfo(9));
  ASSERT_EQ(1, storeDBInfo(9, newDBInfo("db1", "shop")));
  ASSERT_EQ(1, storeDBInfo(10, newDBInfo("db2", "crm")));
  DBInfo *found = findDBInfo(9);
  ASSERT_NE(nullptr, found);
  EXPECT_STREQ("db1", found->host);
  EXPECT_STREQ("shop", found->name);
  EXPECT_EQ(orvoDbTypeMysql, found->type);
  // Changed in place, as a database change does.
  free(found->name);
  // The found pointer is the stored record itself, not a copy: the changed name shows on the next
  // find.
  found->name = copy("orders");
  EXPECT_STREQ("orders", findDBInfo(9)->name);

  // A second store under the key replaces the record; the old one's texts
  // go with it.
  ASSERT_EQ(1, storeDBInfo(9, newDBInfo("db3", "stock")));
  // Replacing key 9 leaves key 10 untouched.
  EXPECT_STREQ("db3", findDBInfo(9)->host);
  EXPECT_STREQ("crm", findDBInfo(10)->name);

  // Key 0 (a value without identity) is refused, and the record's texts
  // are released.
  EXPECT_EQ(0, storeDBInfo(0, newDBInfo("db4", "none")));
  EXPECT_EQ(nullptr, findDBInfo(0));
  // Only keys 9 and 10 remain, because the refused store added nothing.
  EXPECT_EQ(2, zend_hash_num_elements(dbMetadata));
  // A null record is refused the same way, with 0.
  EXPECT_EQ(0, storeDBInfo(11, nullptr));

  ASSERT_EQ(1, storeHttpInfo(9, newHttpInfo("http://api.example/v1")));
  HttpInfo *http = findHttpInfo(9);
  ASSERT_NE(nullptr, http);
  EXPECT_STREQ("http://api.example/v1", http->url);
  EXPECT_EQ(orvoHttpMethodGet, http->method);
  ASSERT_EQ(1, storeHttpInfo(9, newHttpInfo("http://api.example/v2")));
  EXPECT_STREQ("http://api.example/v2", findHttpInfo(9)->url);
  // Key 0 is refused for HTTP records as well.
  EXPECT_EQ(0, storeHttpInfo(0, newHttpInfo("http://nowhere/")));
  EXPECT_EQ(nullptr, findHttpInfo(0));
  // The two kinds keep their own tables.
  EXPECT_EQ(nullptr, findHttpInfo(10));

  // Request end empties both; the next request starts without records.
  cleanSQLCachedData();
  EXPECT_EQ(nullptr, findDBInfo(9));
  EXPECT_EQ(0, zend_hash_num_elements(dbMetadata));
  // cleanSQLCachedData leaves the HTTP records alone, so each side has to be cleaned separately at
  // request end.
  EXPECT_NE(nullptr, findHttpInfo(9));
  cleanHTTPCachedData();
  EXPECT_EQ(0, zend_hash_num_elements(httpMetadata));
  // Cleaning empties the tables but keeps them, so a store right after succeeds, unlike after a
  // destroy.
  ASSERT_EQ(1, storeDBInfo(9, newDBInfo("db5", "next")));
  EXPECT_STREQ("db5", findDBInfo(9)->host);
}

// No tables are created here; the default start handlers need only the data queue.
TEST_F(Registry, TheDefaultStartHandlersSendAPlainCallAndAskForTheFinish) {
  g.dataQueue = newCustomDataQueue(64, 64, 1024);
  // Both return 1, which per the test's name asks for the finish handler to be called.
  EXPECT_EQ(1, default_start_trace(41, "mysql_connect", nullptr));
  EXPECT_EQ(1, default_httpbackend_start_trace(42, "Guzzle\\Http\\Client::get", nullptr));
  // Events come out in send order, and seq carries each handler's first argument, 41 and 42.
  std::vector<BackendEvent> ev = drainBackendEvents();
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ("fnC mysql_connect", ev[0].brief());
  EXPECT_EQ(41u, ev[0].seq);
  // Kind 0 is the plain call event; the exception class stays empty.
  EXPECT_EQ(0, ev[0].kind);
  EXPECT_EQ("fnC Guzzle\\Http\\Client::get", ev[1].brief());
  EXPECT_EQ(42u, ev[1].seq);
  EXPECT_EQ(0, ev[1].kind);
  EXPECT_EQ("", ev[1].excClass);
}

TEST_F(Registry, TheBuildersFillTheMembersOfTheirKind) {
  const char *url = "mysql://db:3306/shop";
  const char *sql = "SELECT 1";
  // Three arguments pick the SQL builder. It keeps the given pointers rather than copies, which is
  // why equality is by pointer, and the second argument is checked in the port member.
  _OrvoPhpParams p = constructParams(url, sql, 12);
  EXPECT_EQ(ORVO_PARAMS_SQL_BACKEND, p.kind);
  EXPECT_EQ(url, p.url);
  EXPECT_EQ(sql, p.port);
  EXPECT_EQ(12u, p.statementId);
  EXPECT_EQ(nullptr, p.httpMethod);
  // All-null input stays null and still has kind SQL.
  p = constructParams(nullptr, nullptr, 0);
  EXPECT_EQ(ORVO_PARAMS_SQL_BACKEND, p.kind);
  EXPECT_EQ(nullptr, p.url);
  EXPECT_EQ(nullptr, p.port);
  EXPECT_EQ(0u, p.statementId);

  // HTTP: url and method when both are there, else code and message when
  // both are there, else nothing.
  struct Case {
    // The inputs followed by the members each is expected to land in.
    const char *url, *method, *code, *msg;
    const char *wantUrl, *wantMethod, *wantCode, *wantMsg;
  } cases[] = {
      {"http://a/", "GET", "200", "OK", "http://a/", "GET", nullptr, nullptr},
      {"http://a/", nullptr, "500", "Server Error", nullptr, nullptr, "500", "Server Error"},
      {nullptr, "GET", "404", "Not Found", nullptr, nullptr, "404", "Not Found"},
      {nullptr, nullptr, "404", nullptr, nullptr, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Worked case: url with a null method fails the first pair, so code "500" and message "Server
  // Error" fill port and httpMethod while url and host stay null. A code without a message yields
  // all nulls.
  for (const Case &c : cases) {
    _OrvoPhpParams h = constructParams(c.url, c.method, c.code, c.msg);
    EXPECT_EQ(ORVO_PARAMS_HTTP_BACKEND, h.kind);
    EXPECT_EQ(c.wantUrl, h.url);
    // The method is expected in host and the message in httpMethod; the builder fills members by
    // position, not by name.
    EXPECT_EQ(c.wantMethod, h.host);
    EXPECT_EQ(c.wantCode, h.port);
    EXPECT_EQ(c.wantMsg, h.httpMethod);
    // This builder never fills the trace id or the headers.
    EXPECT_EQ(nullptr, h.txnTraceId);
    EXPECT_EQ(nullptr, h.headers);
    EXPECT_EQ(0, h.headerCount);
  }
}

// The real module: its start creates the tables, a process's first call
// registers the rows, request end empties the records, shutdown destroys
// everything.
class RegistryLifecycle : public ::testing::Test {
 protected:
  // Settings go in before engine startup so module start reads them. Later entries overwrite the
  // log settings, which is how the second test switches database support off.
  void start(const std::vector<std::pair<std::string, std::string>> &settings = {}) {
    standin::configSet("orvo_php_agent.logdir", dir.path());
    standin::configSet("orvo_php_agent.logLevel", "1");
    for (const auto &s : settings) standin::configSet(s.first, s.second);
    standin::engineStartup("apache2handler");
    // Module start is what creates the tables; the assert stops the test if it fails.
    ASSERT_EQ(SUCCESS, zm_startup_orvo_php_agent(MODULE_PERSISTENT, 1));
  }

  // The engine shuts down first. Then the shared-memory segment named by the pid, zero-padded to
  // five digits (pid 42 gives _00042), is unlinked so a later run does not find it. Last, the log
  // facade is reset.
  void TearDown() override {
    standin::engineShutdown();
    char segment[64];
    snprintf(segment, sizeof(segment), "/dev/shm/APMPhpSharedDataSHMSeg_%05u",
             static_cast<unsigned>(getpid()));
    unlink(segment);
    resetLogFacadeForTesting();
  }

  // A one-request scenario with a single call. The module is activated before the request runs,
  // and it is during this first request that the process registers its rows.
  void request() {
    std::string error;
    scenario = standin::parseScenario(
        R"({"requests": [{"file": "/index.php", "body": [{"call": "render"}]}]})", "test.json",
        &error);
    ASSERT_TRUE(scenario != nullptr) << error;
    standin::declareScenario(*scenario);
    zm_activate_orvo_php_agent(MODULE_PERSISTENT, 1);
    standin::Response response;
    standin::runRequest(*scenario, 0, &response);
  }

  // The fixture owns the log directory, which lasts for the whole test.
  orvo_test::TempDir dir;
  std::unique_ptr<standin::Scenario> scenario;
};

TEST_F(RegistryLifecycle, TablesLiveFromModuleStartToShutdownAndRecordsForOneRequest) {
  start();
  ASSERT_NE(nullptr, g.tracerTable);
  ASSERT_NE(nullptr, dbMetadata);
  ASSERT_NE(nullptr, httpMetadata);
  // No rows exist straight after start; registration waits for the process's first request.
  EXPECT_EQ(0, zend_hash_num_elements(g.tracerTable));  // rows come per process

  request();
  // The first request marks the process as initialized and, with both sides on, registers SQL and
  // HTTP rows.
  EXPECT_EQ(1, g.processInitialized);
  EXPECT_NE(nullptr, row("mysql_pconnect"));
  EXPECT_NE(nullptr, row("SoapClient::__doRequest"));
  // Records are stored after the request but before deactivate, so it is deactivate that empties
  // them.
  ASSERT_EQ(1, storeDBInfo(3, newDBInfo("db", "shop")));
  ASSERT_EQ(1, storeHttpInfo(3, newHttpInfo("http://api/")));
  zm_deactivate_orvo_php_agent(MODULE_PERSISTENT, 1);
  EXPECT_EQ(nullptr, findDBInfo(3));
  EXPECT_EQ(nullptr, findHttpInfo(3));

  // Shutdown with records stored destroys them too.
  ASSERT_EQ(1, storeDBInfo(5, newDBInfo("db", "shop")));
  ASSERT_EQ(1, storeHttpInfo(5, newHttpInfo("http://api/")));
  // Shutdown runs with records still stored, and it must release them along with all three tables.
  EXPECT_EQ(SUCCESS, zm_shutdown_orvo_php_agent(MODULE_PERSISTENT, 1));
  EXPECT_EQ(nullptr, g.tracerTable);
  EXPECT_EQ(nullptr, dbMetadata);
  EXPECT_EQ(nullptr, httpMetadata);
}

TEST_F(RegistryLifecycle, WithoutDatabaseSupportOnlyTheHttpSideExists) {
  // Database support is off in configuration, so only the tracer and HTTP tables are created.
  start({{"orvo_php_agent.enable.db.backend.support", "0"}});
  ASSERT_NE(nullptr, g.tracerTable);
  EXPECT_EQ(nullptr, dbMetadata);
  ASSERT_NE(nullptr, httpMetadata);
  request();
  // With no database table, registration skips every SQL row while the HTTP rows still appear.
  EXPECT_EQ(nullptr, row("mysqli_query"));
  EXPECT_NE(nullptr, row("Guzzle\\Http\\Client::get"));
  ASSERT_EQ(1, storeHttpInfo(3, newHttpInfo("http://api/")));
  zm_deactivate_orvo_php_agent(MODULE_PERSISTENT, 1);
  EXPECT_EQ(nullptr, findHttpInfo(3));
  EXPECT_EQ(SUCCESS, zm_shutdown_orvo_php_agent(MODULE_PERSISTENT, 1));
  EXPECT_EQ(nullptr, g.tracerTable);
  EXPECT_EQ(nullptr, httpMetadata);
}

}  // namespace

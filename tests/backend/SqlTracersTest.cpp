// The SQL tracers inside the stand-in engine: the real execute hooks look
// the registered rows up and run the handlers around internal functions,
// methods, constructors, objects and resources that the scenarios play as
// mysql, mysqli, PDO and OCI8 would. Each case reads the events the hooks
// and handlers queued.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/HookedEngineTest.h"
#include "common/LogCapture.h"

namespace {

// The fixture sets the host name, MySQL defaults and support switch on the globals; the queue and
// the backend-error flag are read back from them.
OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// Non-const arrays because the globals take char pointers. They fill in a URL when a connect gives
// no host, as in "dbdefault:3310", or gives port 0 or no port, as in "db3:3306".
char gDefaultHost[] = "dbdefault";
char gDefaultPort[] = "3306";

// Request start and end as the module does them for the call stack and
// the connection records.
int requestStart(int, int) {
  // Opens the call stack for the request.
  HookedEngineTest::stackRequestStart();
  return SUCCESS;
}
int requestEnd(int, int) {
  HookedEngineTest::stackRequestEnd();
  // Drops the connection records kept during the request, so a link from one case of the URL table
  // cannot supply a URL to the next.
  cleanSQLCachedData();
  return SUCCESS;
}

// clang-format off
zend_module_entry gModule = {
    STANDARD_MODULE_HEADER, "sql_tracer_test", nullptr, nullptr, nullptr, requestStart, requestEnd,
    nullptr, "1.0", NO_MODULE_GLOBALS, nullptr, 0, 0, nullptr, 0, ZEND_MODULE_BUILD_ID};
// clang-format on

// The drivers' classes and error functions as the cases use them.
const char kDrivers[] = R"(
  "classes": {
    "mysqli": {"properties": {"error": ""}},
    "mysqli_stmt": {"properties": {"error": ""}},
    "PDO": {"methods": {"errorInfo": {"return": ["HY000", 1045, "Access denied for user 'app'"]}}},
    "PDOStatement": {"methods": {"errorInfo": {"return": ["42S02", 1146, "Table 'shop.nope' doesn't exist"]}}}
  },
  "functions": {
    "mysqli_error": {"choose": [{"when": {"var": "link"}, "return": "MySQL server has gone away"}], "return": ""},
    "mysql_error": {"return": "Unknown column 'x' in 'field list'"},
    "mysqli_stmt_error": {"return": "Duplicate entry '7' for key 'PRIMARY'"},
    "oci_error": {"choose": [
        {"when": {"var": "st"}, "return": {"map": {"code": 942, "message": "ORA-00942: table or view does not exist"}}},
        {"when": {"var": "conn"}, "return": "ORA-02091: transaction rolled back"}],
      "return": false}
  },)";

// One queued event: "C name" or "R name", then the SQL record as
// [url|sql|statement id] and the exception details as !class:message and
// @file:line, each only when there is one.
std::string render(const DataQueueItem &item) {
  // The op picks the prefix. A SQL record is bracketed with all three slots, left empty when
  // missing, so a statement-only record reads "[||2]" and a commit "[url||0]".
  std::string s = item.getOp() == DATA_OP_CALL ? "C " : "R ";
  s += std::string(item.getFuncNameStr());
  if (item.isBackend()) {
    s += " [";
    s += item.getJDBCUrl() ? item.getJDBCUrl() : "";
    s += "|";
    s += item.getSqlQuery() ? item.getSqlQuery() : "";
    s += "|" + std::to_string(item.getStatementId()) + "]";
  }
  // Either part is enough. An error text found by asking the driver has a message and no class,
  // giving " !:text".
  if (!item.getExceptionClass().empty() || !item.getExceptionMsg().empty())
    s += " !" + std::string(item.getExceptionClass()) + ":" + std::string(item.getExceptionMsg());
  // File and line appear only for an exception actually thrown, as in
  // "@/var/www/html/index.php:30".
  if (!item.getExceptionFile().empty())
    s +=
        " @" + std::string(item.getExceptionFile()) + ":" + std::to_string(item.getExceptionLine());
  return s;
}

// Fixture that starts the hooked engine with errors displayed and registers the real SQL tracers
// before every test.
class SqlTracers : public HookedEngineTest {
 protected:
  void SetUp() override {
    // A failed start aborts the test before any globals are set.
    ASSERT_NO_FATAL_FAILURE(
        startHooked(&gModule, {{"display_errors", "1"}, {"error_reporting", "32767"}}, true));
    strcpy(g.hostname, "web1");
    g.mysqlDefaultHost = gDefaultHost;
    g.mysqlDefaultPort = gDefaultPort;
    // Switched on so the internal hook consults the SQL tracer rows.
    g.dbBackendSupport = true;
    // Tables first, then the SQL rows that the execute hooks look up.
    orvoPhpAgentCreateTracerTables();
    orvoPhpAgentRegisterSqlBackendTracers();
  }

  // The events of one request whose body is `body`, the frontend's left
  // out.
  std::vector<std::string> events(const std::string &body) {
    // Cleared here rather than at request end, so a test can still read g.backendError after run()
    // returns, and each request starts from false.
    g.backendError = false;
    // The driver classes and error functions are put into every scenario; kDrivers ends with a
    // comma, so "requests" follows as the next key.
    run(std::string("{") + kDrivers +
        R"("requests": [{"file": "/var/www/html/index.php",
            "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/"}, "body": )" +
        body + "}]}");
    std::vector<std::string> out;
    // Each item is freed by its unique_ptr; the script's own event, named after SCRIPT_NAME, is
    // left out.
    while (DataQueueItem *raw = g.dataQueue->dequeue()) {
      std::unique_ptr<DataQueueItem> item(raw);
      if (item->getFuncNameStr() != "/index.php") out.push_back(render(*item));
    }
    return out;
  }
};

using Events = std::vector<std::string>;

TEST_F(SqlTracers, MysqliFunctionsReportUrlSqlStatementAndTheDriversErrorText) {
  // Debug logging is captured to count the connect's parse line.
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  // The "p:" prefix is dropped from the host, so "p:db1" with port 3307 gives db1:3307/shop. A
  // prepare's return carries statement id 2, and the statement's execute reports only that id.
  // Kept failures take their text from mysqli_error for the link, or from mysqli_stmt_error for
  // the statement.
  EXPECT_EQ(Events({"C mysqli_connect", "R mysqli_connect",
                    "C mysqli_query [mysql://db1:3307/shop|SELECT * FROM cart|0]", "R mysqli_query",
                    "C mysqli_query [mysql://db1:3307/shop|SELECT * FROM nope|0]",
                    "R mysqli_query !:MySQL server has gone away",
                    // A failure nobody looks at is a success.
                    "C mysqli_real_query [mysql://db1:3307/shop|DELETE FROM nope|0]",
                    "R mysqli_real_query",
                    "C mysqli_prepare [mysql://db1:3307/shop|SELECT * FROM cart WHERE id = ?|0]",
                    "R mysqli_prepare [||2]", "C mysqli_stmt_execute [||2]",
                    "R mysqli_stmt_execute !:Duplicate entry '7' for key 'PRIMARY'",
                    "C mysqli_commit [mysql://db1:3307/shop||0]",
                    "R mysqli_commit !:MySQL server has gone away",
                    "C mysqli_rollback [mysql://db1:3307/shop||0]", "R mysqli_rollback"}),
            events(R"([
        {"internal": "mysqli_connect", "args": ["p:db1", "app", "secret", "shop", 3307],
         "return": {"new": "mysqli"}, "as": "link"},
        {"internal": "mysqli_query", "args": [{"var": "link"}, "SELECT * FROM cart"], "return": true, "as": "r"},
        {"internal": "mysqli_query", "args": [{"var": "link"}, "SELECT * FROM nope"], "return": false, "as": "r"},
        {"internal": "mysqli_real_query", "args": [{"var": "link"}, "DELETE FROM nope"], "return": false},
        {"internal": "mysqli_prepare", "args": [{"var": "link"}, "SELECT * FROM cart WHERE id = ?"],
         "return": {"new": "mysqli_stmt"}, "as": "stmt"},
        {"internal": "mysqli_stmt_execute", "args": [{"var": "stmt"}], "return": false, "as": "ok"},
        {"internal": "mysqli_commit", "args": [{"var": "link"}], "return": false, "as": "ok"},
        {"internal": "mysqli_rollback", "args": [{"var": "link"}], "return": true, "as": "ok"}])"));
  // Set by the failures whose results were kept.
  EXPECT_TRUE(g.backendError);
  EXPECT_EQ(1,
            log.count("SqlTracer:MySQL", "DB values parsed -> host : db1 ,name : shop,port: 3307"));
}

TEST_F(SqlTracers, MysqliObjectsReadTheirErrorPropertyAndSelectDbRenamesBeforeTheCall) {
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  // Built from "localhost" with no port, so the URL is web1:3306/crm. select_db renames the
  // database to other for the following calls, and mysqli_select_db on the same object then
  // renames it to archive. Error texts come from the object's error property; prepare reports its
  // SQL exactly as passed, "SELEC".
  EXPECT_EQ(Events({"C mysqli::mysqli", "R mysqli::mysqli",
                    "C mysqli::query [mysql://web1:3306/crm|SELECT 1|0]", "R mysqli::query",
                    // A result mode argument: no connection found, reported plainly.
                    "C mysqli::query", "R mysqli::query",
                    // Sent by the start handler; the name is taken though the call fails.
                    "C mysqli::select_db", "R mysqli::select_db",
                    "C mysqli::real_query [mysql://web1:3306/other|UPDATE cart SET n = 1|0]",
                    "R mysqli::real_query !:Lock wait timeout exceeded",
                    "C mysqli::prepare [mysql://web1:3306/other|SELEC|0]",
                    "R mysqli::prepare !:Lock wait timeout exceeded",
                    "C mysqli::commit [mysql://web1:3306/other||0]",
                    "R mysqli::commit !:Lock wait timeout exceeded", "C mysqli_select_db",
                    "R mysqli_select_db", "C mysqli::rollback [mysql://web1:3306/archive||0]",
                    "R mysqli::rollback"}),
            events(R"([
        {"new": "mysqli", "constructor": "internal", "constructor_name": "mysqli",
         "args": ["localhost", "app", "secret", "crm"], "properties": {"error": "Lock wait timeout exceeded"},
         "as": "m"},
        {"internal": "query", "class": "mysqli", "object": {"var": "m"}, "args": ["SELECT 1"], "return": true, "as": "r"},
        {"internal": "query", "class": "mysqli", "object": {"var": "m"}, "args": ["SELECT 1", 1], "return": true, "as": "r"},
        {"internal": "select_db", "class": "mysqli", "object": {"var": "m"}, "args": ["other"], "return": false, "as": "ok"},
        {"internal": "real_query", "class": "mysqli", "object": {"var": "m"}, "args": ["UPDATE cart SET n = 1"],
         "return": false, "as": "ok"},
        {"internal": "prepare", "class": "mysqli", "object": {"var": "m"}, "args": ["SELEC"], "return": false, "as": "st"},
        {"internal": "commit", "class": "mysqli", "object": {"var": "m"}, "return": false, "as": "ok"},
        {"internal": "mysqli_select_db", "args": [{"var": "m"}, "archive"], "return": true},
        {"internal": "rollback", "class": "mysqli", "object": {"var": "m"}, "return": true, "as": "ok"}])"));
  // The constructor's arguments are parsed once.
  EXPECT_EQ(1,
            log.count("SqlTracer:MySQL", "DB values parsed -> host : web1 ,name : crm,port: 3306"));
  // Exactly one rename to other is logged, by the select_db whose result was false.
  EXPECT_EQ(1, log.count("SqlTracer", "database name parsed -> name : other"));
  // The error lines carry the tag SQLTracer, while the parse lines carry SqlTracer; each is
  // counted under the tag as given.
  EXPECT_EQ(1, log.count("SQLTracer",
                         "Func name : mysqli::real_query error is : Lock wait timeout exceeded : "
                         "sql_stmt_query_finish_trace"));
  EXPECT_EQ(1, log.count("SQLTracer",
                         "Func name : mysqli::commit error is : Lock wait timeout exceeded : "
                         "sql_commit_rollback_finish_trace"));
}

TEST_F(SqlTracers, PdoStatementsCarryTheIdOfThePreparedStatement) {
  EXPECT_EQ(
      Events({"C PDO::__construct", "R PDO::__construct",
              "C PDO::prepare [mysql://db1:3307/shop|SELECT * FROM cart WHERE id = ?|0]",
              "R PDO::prepare [||2]", "C PDOStatement::execute [||2]", "R PDOStatement::execute",
              // A fetch mode argument: reported plainly.
              "C PDO::query", "R PDO::query",
              "C PDO::exec [mysql://db1:3307/shop|DELETE FROM cart|0]",
              "R PDO::exec !:Access denied for user 'app'", "C PDOStatement::execute [||2]",
              "R PDOStatement::execute !:Table 'shop.nope' doesn't exist",
              // Thrown and not looked at: the hook reports the exception.
              "C PDOStatement::execute [||2]",
              "R PDOStatement::execute !PDOException:SQLSTATE[23000]: Integrity constraint "
              "violation @/var/www/html/index.php:30",
              "C PDO::commit [mysql://db1:3307/shop||0]",
              "R PDO::commit !:Access denied for user 'app'",
              // The method's name as PHP declares it.
              "C PDO::rollBack [mysql://db1:3307/shop||0]",
              "R PDO::rollBack !:Access denied for user 'app'",
              "C PDO::prepare [mysql://db1:3307/shop|SELEC|0]",
              "R PDO::prepare !:Access denied for user 'app'",
              // Driver options: reported plainly.
              "C PDO::prepare", "R PDO::prepare"}),
      events(R"([
        {"new": "PDO", "constructor": "internal", "args": ["mysql:host=db1;port=3307;dbname=shop", "app", "secret"],
         "as": "db"},
        {"internal": "prepare", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT * FROM cart WHERE id = ?"],
         "return": {"new": "PDOStatement"}, "as": "st"},
        {"internal": "execute", "class": "PDOStatement", "object": {"var": "st"}, "args": [[7]], "return": true, "as": "ok"},
        {"internal": "query", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT 1", 2], "return": false, "as": "rows"},
        {"internal": "exec", "class": "PDO", "object": {"var": "db"}, "args": ["DELETE FROM cart"], "return": false, "as": "n"},
        {"internal": "execute", "class": "PDOStatement", "object": {"var": "st"}, "return": false, "as": "ok"},
        {"try": [{"internal": "execute", "class": "PDOStatement", "object": {"var": "st"}, "return": false, "line": 30,
                  "throws": {"class": "PDOException", "message": "SQLSTATE[23000]: Integrity constraint violation", "code": 23000}}],
         "catch": [{"class": "PDOException", "as": "e", "body": []}]},
        {"internal": "commit", "class": "PDO", "object": {"var": "db"}, "return": false, "as": "ok"},
        {"internal": "rollBack", "class": "PDO", "object": {"var": "db"}, "return": false, "as": "ok"},
        {"internal": "prepare", "class": "PDO", "object": {"var": "db"}, "args": ["SELEC"], "return": false, "as": "st2"},
        {"internal": "prepare", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT 2", [1]], "return": false, "as": "st2"}])"));
  // Set by the kept failures and by the thrown exception.
  EXPECT_TRUE(g.backendError);
}

TEST_F(SqlTracers, MysqlFunctionsWithoutALinkUseTheLastConnect) {
  EXPECT_EQ(
      Events({"C mysql_connect", "R mysql_connect",
              // No link and not mysql_db_query: plain.
              "C mysql_query", "R mysql_query",
              // An unused result is not taken as success: the name stays.
              "C mysql_select_db", "R mysql_select_db", "C mysql_query [mysql://db1|SELECT 2|0]",
              "R mysql_query", "C mysql_select_db", "R mysql_select_db",
              "C mysql_unbuffered_query [mysql://db1:3306/sales|SELECT 3|0]",
              "R mysql_unbuffered_query !:Unknown column 'x' in 'field list'",
              // No link to ask for the error: the error event has no text.
              "C mysql_db_query [mysql://db1:3306/archive|SELECT 4|0]", "R mysql_db_query",
              "C mysql_db_query [mysql://db1:3306/sales|SELECT 5|0]",
              "R mysql_db_query !:Unknown column 'x' in 'field list'"}),
      events(R"([
        {"internal": "mysql_connect", "args": ["db1", "app", "secret"], "return": {"resource": "mysql link"}, "as": "link"},
        {"internal": "mysql_query", "args": ["SELECT 1"], "return": true, "as": "r"},
        {"internal": "mysql_select_db", "args": ["sales"], "return": true},
        {"internal": "mysql_query", "args": ["SELECT 2", {"var": "link"}], "return": true, "as": "r"},
        {"internal": "mysql_select_db", "args": ["sales"], "return": true, "as": "ok"},
        {"internal": "mysql_unbuffered_query", "args": ["SELECT 3", {"var": "link"}], "return": false, "as": "r"},
        {"internal": "mysql_db_query", "args": ["archive", "SELECT 4"], "return": false, "as": "r"},
        {"internal": "mysql_db_query", "args": ["sales", "SELECT 5", {"var": "link"}], "return": false, "as": "r"}])"));
  // Set by the failures that had a link to ask.
  EXPECT_TRUE(g.backendError);
}

TEST_F(SqlTracers, Oci8ConnectionsStatementsAndTheirErrors) {
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  // Every SQL event of the connection carries this URL, built from HOST, PORT and SERVICE_NAME of
  // the descriptor that oci_connect receives.
  const std::string url = "oracle://@ora1:1522/SALES";
  // oci_error answers by argument: for the statement it returns a map whose message is used, and
  // for the connection a plain string. A failed oci_parse takes the connection's text.
  EXPECT_EQ(
      Events({"C oci_connect", "R oci_connect", "C oci_parse [" + url + "|SELECT * FROM orders|0]",
              "R oci_parse [||2]", "C oci_execute [||2]",
              "R oci_execute !:ORA-00942: table or view does not exist",
              "C oci_commit [" + url + "||0]", "R oci_commit !:ORA-02091: transaction rolled back",
              "C oci_rollback [" + url + "||0]", "R oci_rollback",
              "C oci_parse [" + url + "|SELEC|0]",
              "R oci_parse !:ORA-02091: transaction rolled back"}),
      events(R"j([
        {"internal": "oci_connect", "args": ["app", "secret",
           "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=ora1)(PORT=1522))(CONNECT_DATA=(SERVICE_NAME=SALES)))"],
         "return": {"resource": "oci8 connection"}, "as": "conn"},
        {"internal": "oci_parse", "args": [{"var": "conn"}, "SELECT * FROM orders"],
         "return": {"resource": "oci8 statement"}, "as": "st"},
        {"internal": "oci_execute", "args": [{"var": "st"}], "return": false, "as": "ok"},
        {"internal": "oci_commit", "args": [{"var": "conn"}], "return": false, "as": "ok"},
        {"internal": "oci_rollback", "args": [{"var": "conn"}], "return": true, "as": "ok"},
        {"internal": "oci_parse", "args": [{"var": "conn"}, "SELEC"], "return": false, "as": "st2"}])j"));
  EXPECT_EQ(
      1, log.count("SqlTracer:Oracle", "DB values parsed -> host : ora1 ,name : SALES,port: 1522"));
}

// The URL a query reports after each way of connecting.
TEST_F(SqlTracers, ConnectArgumentsMakeTheUrl) {
  // Each query goes through the variable link, so its call event shows the record that the connect
  // before it left on that value.
  const std::string query =
      R"({"internal": "mysqli_query", "args": [{"var": "link"}, "SELECT 1"], "return": true, "as": "r"})";
  const std::string methodQuery =
      R"({"internal": "query", "class": "mysqli", "object": {"var": "link"}, "args": ["SELECT 1"], "return": true, "as": "r"})";
  const std::string mysqlQuery =
      R"({"internal": "mysql_query", "args": ["SELECT 1", {"var": "link"}], "return": true, "as": "r"})";
  const std::string pdoQuery =
      R"({"internal": "query", "class": "PDO", "object": {"var": "link"}, "args": ["SELECT 1"], "return": true, "as": "r"})";
  const std::string ociQuery =
      R"({"internal": "oci_parse", "args": [{"var": "link"}, "SELECT 1"], "return": true, "as": "r"})";
  // Builds a connect step whose result is stored as link; args is raw JSON, and result is the
  // object or resource the call returns.
  auto connect = [](const std::string &fn, const std::string &args, const char *result) {
    return R"({"internal": ")" + fn + R"(", "args": )" + args + R"(, "return": )" + result +
           R"(, "as": "link"})";
  };
  const char *object = R"({"new": "mysqli"})";
  const char *resource = R"({"resource": "link"})";
  // mysqli_init yields an object without a record; the real_connect cases then give it one.
  const std::string init =
      R"({"internal": "mysqli_init", "return": {"new": "mysqli"}, "as": "link"})";
  // Some worked cases: a null host with port "3310" gives dbdefault:3310/shop. "db2:3308" to
  // mysql_connect shows only db2, yet mysql_db_query adds :3308/shop. A socket after localhost
  // gives web1:3306 once a database is selected. The pgsql DSN, with host and port split by a
  // space, still gives db6:5433/pay. sqlsrv and an argument-less mysqli_connect give no URL.
  struct Case {
    std::string steps;
    std::string call;  // the query's call event
  } cases[] = {
      {connect("mysqli_connect", R"([null, "app", "pw", "shop", "3310"])", object) + "," + query,
       "C mysqli_query [mysql://dbdefault:3310/shop|SELECT 1|0]"},
      // An empty name is none; a local host is the agent's own.
      {connect("mysqli_connect", R"(["P:127.0.0.1", "app", "pw", ""])", object) + "," + query,
       "C mysqli_query [mysql://web1|SELECT 1|0]"},
      {connect("mysqli_connect", "[]", object) + "," + query, "C mysqli_query"},
      {connect("mysql_connect", R"(["db2:3308", "app", "pw"])", resource) + "," + mysqlQuery,
       "C mysql_query [mysql://db2|SELECT 1|0]"},
      {connect("mysql_pconnect", R"(["localhost:/var/run/mysqld.sock"])", resource) + "," +
           R"({"internal": "mysql_select_db", "args": ["shop", {"var": "link"}], "return": true, "as": "ok"},)" +
           mysqlQuery,
       "C mysql_query [mysql://web1:3306/shop|SELECT 1|0]"},
      {connect("mysql_connect", R"(["db2:3308", "app", "pw"])", resource) + "," +
           R"({"internal": "mysql_db_query", "args": ["shop", "SELECT 1"], "return": true, "as": "r"})",
       "C mysql_db_query [mysql://db2:3308/shop|SELECT 1|0]"},
      {init + "," +
           R"({"internal": "mysqli_real_connect", "args": [{"var": "link"}, "db3", "app", "pw", "inv", 3311], "return": true, "as": "ok"},)" +
           query,
       "C mysqli_query [mysql://db3:3311/inv|SELECT 1|0]"},
      // Port 0 is the driver's default port (PHP turns a null port into 0).
      {init + "," +
           R"({"internal": "mysqli_real_connect", "args": [{"var": "link"}, "db3", "app", "pw", "inv", 0, "/run/my.sock"], "return": true, "as": "ok"},)" +
           query,
       "C mysqli_query [mysql://db3:3306/inv|SELECT 1|0]"},
      // A second connect on the same connection leaves its record.
      {init + "," +
           R"({"internal": "mysqli_real_connect", "args": [{"var": "link"}, "db3", "app", "pw", "inv"], "return": true, "as": "ok"},
              {"internal": "mysqli_real_connect", "args": [{"var": "link"}, "db4", "app", "pw", "crm"], "return": true, "as": "ok"},)" +
           query,
       "C mysqli_query [mysql://db3:3306/inv|SELECT 1|0]"},
      {R"({"new": "mysqli", "as": "link"},
          {"internal": "real_connect", "class": "mysqli", "object": {"var": "link"}, "args": ["db5", "app", "pw", "hr", 3315], "return": true},)" +
           methodQuery,
       "C mysqli::query [mysql://db5:3315/hr|SELECT 1|0]"},
      {R"({"new": "PDO", "constructor": "internal", "args": ["pgsql:host=db6 port=5433;dbname=pay"], "as": "link"},)" +
           pdoQuery,
       "C PDO::query [pgsql://db6:5433/pay|SELECT 1|0]"},
      {R"({"new": "PDO", "constructor": "internal", "args": ["sqlsrv:Server=db7"], "as": "link"},)" +
           pdoQuery,
       "C PDO::query"},
      {connect("ocilogon", R"(["app", "pw", "localhost/XE"])", resource) + "," + ociQuery,
       "C oci_parse [oracle://@web1:1521/XE|SELECT 1|0]"},
      {connect("oci_new_connect", R"(["app", "pw"])", resource) + "," + ociQuery,
       "C oci_parse [oracle://@web1/orcl|SELECT 1|0]"},
  };
  // For Oracle, "localhost/XE" gives web1 with port 1521 and service XE, while a connect without a
  // connect string gives web1/orcl with no port.
  for (const Case &c : cases) {
    const std::vector<std::string> got = events("[" + c.steps + "]");
    // At least the query's call and return must be there; ASSERT ends this test if a case produced
    // fewer.
    ASSERT_GE(got.size(), 2u) << c.steps;
    // The query's call event sits second to last, just before its return.
    EXPECT_EQ(c.call, got[got.size() - 2]) << c.steps;
  }
}

// A failed call whose result the caller drops is reported as a success,
// for methods and plain functions alike, and marks no backend error.
TEST_F(SqlTracers, DiscardedFailuresAreSuccesses) {
  EXPECT_EQ(Events({"C mysqli::mysqli", "R mysqli::mysqli",
                    "C mysqli::query [mysql://db1/shop|SELECT 1|0]", "R mysqli::query",
                    "C mysqli_query [mysql://db1/shop|SELECT 1|0]", "R mysqli_query",
                    "C mysqli::commit [mysql://db1/shop||0]", "R mysqli::commit",
                    "C mysqli_stmt_execute [||1]", "R mysqli_stmt_execute"}),
            events(R"([
        {"new": "mysqli", "constructor": "internal", "constructor_name": "mysqli",
         "args": ["db1", "app", "pw", "shop", ""], "as": "link"},
        {"internal": "query", "class": "mysqli", "object": {"var": "link"}, "args": ["SELECT 1"], "return": false},
        {"internal": "mysqli_query", "args": [{"var": "link"}, "SELECT 1"], "return": false},
        {"internal": "commit", "class": "mysqli", "object": {"var": "link"}, "return": false},
        {"internal": "mysqli_stmt_execute", "args": [{"var": "link"}], "return": false}])"));
  // No failure was kept, so the flag stays clear.
  EXPECT_FALSE(g.backendError);
}

// A driver in exception mode fails a call with false and an exception
// pending: the error event carries the exception, since no error function
// can be asked while it is pending. A statement nobody keeps has no id.
TEST_F(SqlTracers, PendingDriverExceptionsAndDiscardedStatementsAreReportedAsTheyAre) {
  EXPECT_EQ(
      Events({"C PDO::__construct", "R PDO::__construct",
              "C PDO::prepare [mysql://db1:3306/shop|SELECT 1|0]", "R PDO::prepare [||2]",
              "C PDOStatement::execute [||2]",
              "R PDOStatement::execute !PDOException:SQLSTATE[40001]: Deadlock found "
              "@/var/www/html/index.php:40",
              "C PDO::prepare [mysql://db1:3306/shop|SELECT 2|0]", "R PDO::prepare [||0]"}),
      events(R"([
        {"new": "PDO", "constructor": "internal", "args": ["mysql:host=db1;dbname=shop"], "as": "db"},
        {"internal": "prepare", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT 1"],
         "return": {"new": "PDOStatement"}, "as": "st"},
        {"try": [{"internal": "execute", "class": "PDOStatement", "object": {"var": "st"}, "return": false,
                  "as": "ok", "line": 40,
                  "throws": {"class": "PDOException", "message": "SQLSTATE[40001]: Deadlock found", "code": 40001}}],
         "catch": [{"class": "PDOException", "as": "e", "body": []}]},
        {"internal": "prepare", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT 2"],
         "return": {"new": "PDOStatement"}}])"));
  // Set by the execute that failed with the exception pending.
  EXPECT_TRUE(g.backendError);
}

}  // namespace

// SQL tracing end to end: standin-php plays an application that uses the
// mysqli, mysql, PDO and OCI8 drivers (internal functions, methods,
// constructors, objects and resources answering as the drivers would), the
// probe traces it, and orvo-collector records what the probe sends. The
// tests read the recorded lines: the call events' "prms" with the
// connection URL, the SQL text and statement ids, and the error events with
// the driver's message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "common/CollectorProcess.h"
#include "common/ProbeEvents.h"
#include "common/ProbeRun.h"
#include "common/ProbeSegments.h"
#include "common/StandinPhpProcess.h"
#include "common/TestSupport.h"

namespace {

using orvo_test::CollectorProcess;
using orvo_test::ProbeEvent;
using orvo_test::readFile;
using orvo_test::TempDir;
using orvo_test::writeFile;
using Lines = std::vector<std::string>;

const std::chrono::seconds kEventWait(20);

std::string iniText(const TempDir &dir, int collectorPort, bool withModule = true) {
  return "display_errors = 1\nmysqli.default_port = 3306\n" +
         (withModule ? orvo_test::probeIniLines(dir.path(), collectorPort) : std::string());
}

// The drivers as the application meets them: their classes and the error
// functions the probe asks after a failed call.
const char kDrivers[] = R"(
  "classes": {
    "mysqli": {"properties": {"error": ""}},
    "PDO": {"methods": {"errorInfo": {"return": ["HY000", 1045, "Access denied for user 'app'"]}}},
    "PDOStatement": {"methods": {"errorInfo": {"return": ["00000", null, null]}}}
  },
  "functions": {
    "mysqli_error": {"choose": [{"when": {"var": "link"}, "return": "MySQL server has gone away"}], "return": ""},
    "mysql_error": {"return": "Unknown column 'x' in 'field list'"}
  },)";

const char kMysqliBody[] = R"([
  {"internal": "mysqli_connect", "args": ["p:db1", "app", "pw", "shop", 3307], "return": {"new": "mysqli"}, "as": "link"},
  {"internal": "mysqli_query", "args": [{"var": "link"}, "SELECT * FROM cart"], "return": true, "as": "r", "echo_result": true},
  {"internal": "mysqli_query", "args": [{"var": "link"}, "SELECT * FROM nope"], "return": false, "as": "r"},
  {"internal": "mysqli_query", "args": [{"var": "link"}, "DELETE FROM nope"], "return": false},
  {"new": "mysqli", "constructor": "internal", "constructor_name": "mysqli", "args": ["db2", "app", "pw", "shop"], "as": "m"},
  {"internal": "select_db", "class": "mysqli", "object": {"var": "m"}, "args": ["other"], "return": true, "as": "ok"},
  {"internal": "query", "class": "mysqli", "object": {"var": "m"}, "args": ["SELECT 1"], "return": true, "as": "r", "echo_result": true}])";

const char kPdoBody[] = R"([
  {"new": "PDO", "constructor": "internal", "args": ["mysql:host=localhost;dbname=shop", "app", "pw"], "as": "db"},
  {"internal": "prepare", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT * FROM cart WHERE id = ?"],
   "return": {"new": "PDOStatement"}, "as": "st"},
  {"internal": "execute", "class": "PDOStatement", "object": {"var": "st"}, "args": [[7]], "return": true, "as": "ok"},
  {"internal": "query", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT * FROM cart", 2],
   "return": {"new": "PDOStatement"}, "as": "rows"},
  {"internal": "exec", "class": "PDO", "object": {"var": "db"}, "args": ["DELETE FROM cart"], "return": false, "as": "n"},
  {"try": [{"internal": "execute", "class": "PDOStatement", "object": {"var": "st"}, "return": false, "line": 30,
            "throws": {"class": "PDOException", "message": "SQLSTATE[23000]: Integrity constraint violation", "code": 23000}}],
   "catch": [{"class": "PDOException", "as": "e", "body": [{"echo": "[caught]"}]}]}])";

const char kMysqlBody[] = R"([
  {"internal": "mysql_connect", "args": ["db3:3308", "app", "pw"], "return": {"resource": "mysql link"}, "as": "link"},
  {"internal": "mysql_query", "args": ["SELECT 1"], "return": true, "as": "r"},
  {"internal": "mysql_db_query", "args": ["shop", "SELECT 2"], "return": true, "as": "r"},
  {"internal": "mysql_query", "args": ["SELECT 3", {"var": "link"}], "return": false, "as": "r"}])";

const char kOciBody[] = R"j([
  {"internal": "oci_connect", "args": ["app", "pw",
     "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=ora1)(PORT=1522))(CONNECT_DATA=(SERVICE_NAME=SALES)))"],
   "return": {"resource": "oci8 connection"}, "as": "conn"},
  {"internal": "oci_parse", "args": [{"var": "conn"}, "SELECT * FROM orders"], "return": {"resource": "oci8 statement"}, "as": "st"},
  {"internal": "oci_execute", "args": [{"var": "st"}], "return": true, "as": "ok"},
  {"internal": "oci_commit", "args": [{"var": "conn"}], "return": true, "as": "ok"}])j";

std::string request(const char *script, const std::string &body, const std::string &extra) {
  return std::string(R"({"file": "/var/www/html)") + script + R"(.php", )" + extra +
         R"("server": {"SCRIPT_NAME": ")" + script + R"(.php", "REQUEST_URI": ")" + script +
         R"("}, "body": )" + body + "}";
}

// Two workers take the requests in turn; each waits until the collector
// has the command connection, and the last of each until everything is
// recorded, so that no worker ends with events still queued.
std::string preforkApp() {
  const std::string ready = R"("wait_for": {"file": "DIR/ready", "timeout_ms": 30000}, )";
  const std::string done = R"("wait_for": {"file": "DIR/done", "timeout_ms": 30000}, )";
  return std::string("{") + kDrivers +
         R"("process_model": "prefork", "workers": 2, "requests": [)" +
         request("/mysqli", kMysqliBody, ready) + "," + request("/pdo", kPdoBody, ready) + "," +
         request("/mysql", kMysqlBody, "") + "," + request("/oci", kOciBody, "") + "," +
         request("/end", "[]", done) + "," + request("/end", "[]", done) + "]}";
}

// Runs the prefork application with `settings` added to the probe's ini
// file until the requests at `urls` are recorded.
void runPrefork(const TempDir &dir, CollectorProcess &collector, const std::string &settings,
                const Lines &urls) {
  orvo_test::SegmentCleanup segments;
  orvo_test::runTracedBatch(dir, segments, collector, preforkApp(),
                            iniText(dir, collector.port()) + settings, urls, kEventWait);
}

std::string members(const std::map<std::string, std::string> &m) {
  std::string s;
  for (const auto &kv : m) s += (s.empty() ? "" : ";") + kv.first + "=" + kv.second;
  return s;
}

// "C fn prms{...} exc{...}" for each event of a request but its frontend's.
Lines render(const std::vector<ProbeEvent> &request) {
  Lines out;
  for (const ProbeEvent &e : request) {
    if (e.fn == request.front().fn) continue;
    std::string s = (e.isCall() ? "C " : "R ") + e.fn;
    if (e.hasPrms) s += " prms{" + members(e.prms) + "}";
    if (e.hasExc) s += " exc{" + members(e.exc) + "}";
    out.push_back(s);
  }
  return out;
}

// The requests of every worker by script.
std::map<std::string, std::vector<ProbeEvent>> requestsByScript(
    const std::vector<ProbeEvent> &events) {
  std::map<std::string, std::vector<ProbeEvent>> out;
  for (const std::string &pid : orvo_test::processesOf(events)) {
    auto mine = orvo_test::eventsOfProcess(events, pid);
    EXPECT_EQ(orvo_test::checkCallPairs(mine), "") << pid;
    for (auto &request : orvo_test::requestsOf(mine)) out[request.front().fn] = request;
  }
  return out;
}

const char kMysqliUrl[] = "url=mysql://db1:3307/shop";
// "localhost" stands for the agent's own host, named as the system names it.
std::string agentHost() {
  char name[256] = "";
  gethostname(name, sizeof(name) - 1);
  return name;
}
const std::string kPdoUrl = "url=mysql://" + agentHost() + ":3306/shop";
const std::string kException =
    "exc{class=PDOException;file=/var/www/html/pdo.php;line=30;msg=SQLSTATE[23000]: Integrity "
    "constraint violation}";

const std::map<std::string, Lines> kTraced = {
    {"/mysqli.php",
     {"C mysqli_connect", "R mysqli_connect",
      std::string("C mysqli_query prms{query=SELECT * FROM cart;") + kMysqliUrl + "}",
      "R mysqli_query",
      std::string("C mysqli_query prms{query=SELECT * FROM nope;") + kMysqliUrl + "}",
      "R mysqli_query exc{msg=MySQL server has gone away}",
      // Failed, but nobody looks at the result: a success.
      std::string("C mysqli_query prms{query=DELETE FROM nope;") + kMysqliUrl + "}",
      "R mysqli_query", "C mysqli::mysqli", "R mysqli::mysqli", "C mysqli::select_db",
      "R mysqli::select_db", "C mysqli::query prms{query=SELECT 1;url=mysql://db2:3306/other}",
      "R mysqli::query"}},
    {"/pdo.php",
     {"C PDO::__construct", "R PDO::__construct",
      "C PDO::prepare prms{query=SELECT * FROM cart WHERE id = ?;" + kPdoUrl + "}",
      // The statement is the request's second object.
      "R PDO::prepare prms{stmtid=2}", "C PDOStatement::execute prms{stmtid=2}",
      "R PDOStatement::execute",
      // A fetch mode: reported plainly.
      "C PDO::query", "R PDO::query", "C PDO::exec prms{query=DELETE FROM cart;" + kPdoUrl + "}",
      "R PDO::exec exc{msg=Access denied for user 'app'}", "C PDOStatement::execute prms{stmtid=2}",
      "R PDOStatement::execute " + kException}},
    {"/mysql.php",
     {"C mysql_connect", "R mysql_connect", "C mysql_query", "R mysql_query",
      "C mysql_db_query prms{query=SELECT 2;url=mysql://db3:3308/shop}", "R mysql_db_query",
      "C mysql_query prms{query=SELECT 3;url=mysql://db3:3308/shop}",
      "R mysql_query exc{msg=Unknown column 'x' in 'field list'}"}},
    {"/oci.php",
     {"C oci_connect", "R oci_connect",
      "C oci_parse prms{query=SELECT * FROM orders;url=oracle://@ora1:1522/SALES}",
      "R oci_parse prms{stmtid=2}", "C oci_execute prms{stmtid=2}", "R oci_execute",
      "C oci_commit prms{url=oracle://@ora1:1522/SALES}", "R oci_commit"}},
};

TEST(SqlTracing, CallsCarryUrlSqlTextStatementIdsAndDriverErrors) {
  TempDir dir;
  CollectorProcess collector;
  runPrefork(dir, collector, "", {"/mysqli", "/pdo", "/mysql", "/oci"});
  auto requests = requestsByScript(orvo_test::parseEvents(collector.lines()));
  for (const auto &expected : kTraced) {
    SCOPED_TRACE(expected.first);
    ASSERT_EQ(requests.count(expected.first), 1u) << readFile(collector.outFile());
    EXPECT_EQ(render(requests[expected.first]), expected.second);
  }
  // The error event is a return with the driver's text alone: no class, no
  // file, no line.
  for (const std::string &line : collector.lines())
    if (line.find("MySQL server has gone away") != std::string::npos) {
      EXPECT_NE(line.find(R"("exc":{"msg":"MySQL server has gone away"})"), std::string::npos)
          << line;
    }
  // The application saw its drivers' answers unchanged.
  auto responses = orvo_test::readLines(dir.file("responses.json"));
  ASSERT_EQ(responses.size(), 6u);
  EXPECT_NE(responses[0].find(R"("body":"11")"), std::string::npos) << responses[0];
  EXPECT_NE(responses[1].find(R"("body":"[caught]")"), std::string::npos) << responses[1];
}

// Without database support the same calls are traced as any internal
// function, without backend details.
TEST(SqlTracing, WithoutDatabaseSupportTheCallsArePlain) {
  TempDir dir;
  CollectorProcess collector;
  runPrefork(dir, collector,
             "orvo_php_agent.enable.db.backend.support = 0\n"
             "orvo_php_agent.traceInternalFunctions = 1\n",
             {"/mysqli", "/pdo", "/mysql", "/oci"});
  auto requests = requestsByScript(orvo_test::parseEvents(collector.lines()));
  for (const auto &expected : kTraced) {
    SCOPED_TRACE(expected.first);
    ASSERT_EQ(requests.count(expected.first), 1u) << readFile(collector.outFile());
    Lines plain;
    for (const std::string &e : expected.second) {
      std::string name = e.substr(0, e.find(' ', 2));
      // Only the exception thrown by the driver stays on its return.
      if (e.find("exc{class=") != std::string::npos) name += " " + kException;
      plain.push_back(name);
    }
    EXPECT_EQ(render(requests[expected.first]), plain);
  }
}

// Under the command line the probe sets nothing up: the application's
// calls answer as without it, and nothing is sent.
TEST(SqlTracing, CommandLineRunsTheDriversUntouched) {
  TempDir dir;
  CollectorProcess collector;
  const std::string app = std::string("{") + kDrivers + R"("process_model": "cli", "requests": [)" +
                          request("/mysqli", kMysqliBody, "") + "]}";
  writeFile(dir.file("app.json"), app);
  writeFile(dir.file("plain.ini"), iniText(dir, collector.port(), false));
  writeFile(dir.file("probe.ini"), iniText(dir, collector.port()));
  auto plain = orvo_test::runStandinPhp(dir.path(), dir.file("plain.ini"), dir.file("app.json"),
                                        dir.file("plain.json"));
  auto probed = orvo_test::runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"),
                                         dir.file("probed.json"));
  ASSERT_TRUE(plain.exited && probed.exited) << plain.err << probed.err;
  EXPECT_EQ(probed.exitCode, 0) << probed.err;
  EXPECT_EQ(probed.out, plain.out);
  EXPECT_EQ(readFile(dir.file("probed.json")), readFile(dir.file("plain.json")));
  EXPECT_NE(readFile(dir.file("probed.json")).find(R"("body":"11")"), std::string::npos);
  EXPECT_TRUE(orvo_test::parseEvents(collector.lines()).empty()) << readFile(collector.outFile());
}

}  // namespace

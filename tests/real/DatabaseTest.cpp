// Database calls traced inside the real PHP 5.6: real PHP code using the
// mysql, mysqli and PDO extensions against a MariaDB server the program
// starts, served by Apache prefork (and PHP-FPM), with orvo-collector
// recording. Each request's database events are compared with what they
// must carry: the connection URL, the exact SQL text, the statement ids
// that tie an execute to its prepare, and the driver's error texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "support/MariaDb.h"
#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;

::testing::Environment *const gDatabase =
    ::testing::AddGlobalTestEnvironment(new MariaDbEnvironment);

const char kSeed[] =
    "DROP DATABASE IF EXISTS shop; DROP DATABASE IF EXISTS other;\n"
    "CREATE DATABASE shop; CREATE DATABASE other;\n"
    "CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(40), price INT) ENGINE=InnoDB;\n"
    "INSERT INTO shop.items VALUES (1, 'kettle', 25), (2, 'teapot', 40);\n"
    "CREATE TABLE other.notes (id INT PRIMARY KEY, body VARCHAR(80)) ENGINE=InnoDB;\n"
    "INSERT INTO other.notes VALUES (1, 'first note');\n";

std::string agentHostName() {
  char name[256] = {0};
  gethostname(name, sizeof(name) - 1);
  return name;
}

// One database event in a line: "C fn" or "R fn", then what it carries:
// url=, sql=, stmt=S<n> (ids named in order of appearance, so that equal
// ids read equal) and, for a return with an error, !<class>|<message>.
// The frontend's own events and plain events of other code are left out.
std::vector<std::string> databaseEvents(const std::vector<ProbeEvent> &events) {
  std::vector<std::string> lines;
  std::map<std::string, std::string> statements;
  for (const ProbeEvent &e : events) {
    if (e.fn.empty() || e.fn[0] == '/' || e.fn.rfind("require::", 0) == 0) continue;
    std::string line = (e.isCall() ? "C " : "R ") + e.fn;
    if (e.prms.count("url")) line += " url=" + e.prms.at("url");
    if (e.prms.count("query")) line += " sql=" + e.prms.at("query");
    if (e.prms.count("stmtid")) {
      std::string &named = statements[e.prms.at("stmtid")];
      if (named.empty()) named = "S" + std::to_string(statements.size());
      line += " stmt=" + named;
    }
    if (e.hasExc) line += " !" + valueOf(e.exc, "class") + "|" + valueOf(e.exc, "msg");
    lines.push_back(line);
  }
  return lines;
}

// One event a line: a mismatch then shows as a diff of lines.
std::string lines(const std::vector<std::string> &events) {
  std::string text;
  for (const std::string &e : events) text += e + "\n";
  return text;
}

class RealDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    db = MariaDbEnvironment::server();
    ASSERT_NE(nullptr, db) << "MariaDB did not start";
    std::string out;
    ASSERT_TRUE(db->sql(kSeed, &out)) << out;
    host = agentHostName();
    url = "mysql://" + host + ":" + std::to_string(db->port());
  }

  void serve(bool fpm = false) {
    deadPort = freePort();
    traced.reset(new TracedSite("db"));
    const Site &site = traced->site;
    const std::string config = site.docroot() + "/dbconfig.php";
    orvo_test::writeFile(config, "<?php\nreturn array('host' => '127.0.0.1', 'port' => " +
                                     std::to_string(db->port()) + ", 'socket' => '" +
                                     db->socket() + "', 'user' => '" + MariaDb::kUser +
                                     "', 'password' => '" + MariaDb::kPassword +
                                     "', 'deadPort' => " + std::to_string(deadPort) + ");\n");
    chmod(config.c_str(), 0644);
    const std::string ini = traced->ini();
    server = fpm ? twoWorkerFpm(site, ini) : twoWorkerApache(site, ini);
    ASSERT_TRUE(server->start()) << server->startupError();
    ASSERT_TRUE(traced->commandConnectionUp()) << site.mainLogs();
  }

  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->stop()) << server->serverLog();
    }
    if (traced) {
      EXPECT_EQ("", checkAllPairs(traced->events()));
    }
  }

  // Asks for `target`, checks the page's own output, and returns the
  // request's database events, one a line.
  std::string trace(const std::string &target, const std::string &body) {
    const HttpReply reply = server->get(target);
    EXPECT_EQ(200, reply.status) << target;
    EXPECT_EQ(body, reply.body) << target;
    EXPECT_TRUE(traced->waitForRequests({target})) << target;
    return lines(databaseEvents(traced->request(target)));
  }

  MariaDb *db = nullptr;
  std::string host;  // the agent's host name, which stands for the local host
  std::string url;   // mysql://<agent's host>:<server's port>
  unsigned deadPort = 0;  // where nobody listens
  std::unique_ptr<TracedSite> traced;
  std::unique_ptr<Server> server;
};

const char kMissingTable[] = "Table 'shop.no_such_table' doesn't exist";

// The mysql extension: the link's URL from "host:port" and from
// "host:/socket" (a URL without a database names no port), the database
// taken from a mysql_select_db whose result is used, a query without its
// link reported plainly, mysql_db_query on the last connect's link, and a
// failing query carrying mysql_error's text. Then connects to a port nobody
// listens on, and mysqli reporting errors as exceptions.
TEST_F(RealDatabase, MysqlExtensionAndRefusedConnections) {
  serve();
  EXPECT_EQ(lines({
                "C mysql_connect", "R mysql_connect",
                "C mysql_select_db", "R mysql_select_db",
                "C mysql_query url=mysql://" + host + " sql=SELECT COUNT(*) FROM shop.items", "R mysql_query",
                "C mysql_select_db", "R mysql_select_db",
                "C mysql_query url=" + url + "/shop sql=SELECT name FROM items WHERE id = 1",
                "R mysql_query",
                "C mysql_query", "R mysql_query",
                "C mysql_query url=" + url + "/shop sql=SELECT * FROM no_such_table",
                "R mysql_query !|" + std::string(kMissingTable),
                "C mysql_db_query url=" + url + "/other sql=SELECT body FROM notes WHERE id = 1",
                "R mysql_db_query",
                "C mysql_pconnect", "R mysql_pconnect",
                "C mysql_query url=mysql://" + host + " sql=SELECT 7", "R mysql_query",
            }),
            trace("/mysql.php", "2\nkettle\n40\nfalse " + std::string(kMissingTable) +
                                    "\nfirst note\n7\n"));

  const std::string dead = "mysql://" + host + ":" + std::to_string(deadPort) + "/shop";
  EXPECT_EQ(lines({"C mysql_connect", "R mysql_connect", "C mysqli_connect", "R mysqli_connect",
                   "C PDO::__construct",
                   "R PDO::__construct !PDOException|SQLSTATE[HY000] [2002] Connection refused",
                   // The object of a failed connect is still a connection; a
                   // query on it gives null, which is no failure.
                   "C mysqli::mysqli", "R mysqli::mysqli",
                   "C mysqli::query url=" + dead + " sql=SELECT 1", "R mysqli::query",
                   // A driver failing with its exception: the exception rides
                   // on the return.
                   "C mysqli::mysqli", "R mysqli::mysqli",
                   "C mysqli::query url=" + url + "/shop sql=SELECT * FROM no_such_table",
                   "R mysqli::query !mysqli_sql_exception|" + std::string(kMissingTable)}),
            trace("/refused.php",
                  "false\nfalse\nPDOException: SQLSTATE[HY000] [2002] Connection refused\n"
                  "2002\nNULL\nmysqli_sql_exception: Table 'shop.no_such_table' doesn't exist\n"));
}

// mysqli in both styles: connects by host and port, "p:" for a persistent
// link and by socket (the default port then), the database chosen before
// the selection runs, prepared statements tied to their executes by id,
// commits and rollbacks with the URL alone, and each kind of failure with
// its driver's text. A failure whose result nobody uses is not one; a
// method given a result mode is reported plainly.
TEST_F(RealDatabase, MysqliProceduralAndObjectStyle) {
  serve();
  const std::string shop = url + "/shop", other = url + "/other";
  EXPECT_EQ(lines({
                "C mysqli_connect", "R mysqli_connect",
                "C mysqli_query url=" + shop + " sql=SELECT name FROM items WHERE id = 1",
                "R mysqli_query",
                "C mysqli_query url=" + shop + " sql=SELECT * FROM no_such_table",
                "R mysqli_query !|" + std::string(kMissingTable),
                "C mysqli_query url=" + shop + " sql=SELECT * FROM no_such_table", "R mysqli_query",
                "C mysqli_select_db", "R mysqli_select_db",
                "C mysqli_query url=" + other + " sql=SELECT body FROM notes WHERE id = 1",
                "R mysqli_query",
                "C mysqli_prepare url=" + other + " sql=INSERT INTO notes (id, body) VALUES (?, ?)",
                "R mysqli_prepare stmt=S1",
                "C mysqli_stmt_execute stmt=S1", "R mysqli_stmt_execute",
                "C mysqli_stmt_execute stmt=S1",
                "R mysqli_stmt_execute !|Duplicate entry '100' for key 'PRIMARY'",
                "C mysqli_prepare url=" + other + " sql=SELECT * FROM no_such_table WHERE id = ?",
                "R mysqli_prepare !|Table 'other.no_such_table' doesn't exist",
                "C mysqli_query url=" + other + " sql=UPDATE notes SET body = 'changed' WHERE id = 100",
                "R mysqli_query",
                "C mysqli_rollback url=" + other, "R mysqli_rollback",
                "C mysqli_commit url=" + other, "R mysqli_commit",
                "C mysqli_connect", "R mysqli_connect",
                "C mysqli_real_query url=" + shop + " sql=SELECT 1", "R mysqli_real_query",
                "C mysqli_real_connect", "R mysqli_real_connect",
                "C mysqli_query url=mysql://" + host + ":3306/shop sql=SELECT 2", "R mysqli_query",
            }),
            trace("/mysqli_procedural.php", "kettle\nfalse\nfirst note\ntrue false\ndone\n"));

  EXPECT_EQ(lines({
                "C mysqli::mysqli", "R mysqli::mysqli",
                "C mysqli::query url=" + shop + " sql=SELECT name FROM items WHERE id = 2",
                "R mysqli::query",
                "C mysqli::query url=" + shop + " sql=SELECT * FROM no_such_table",
                "R mysqli::query !|" + std::string(kMissingTable),
                "C mysqli::select_db", "R mysqli::select_db",
                "C mysqli::real_query url=" + other + " sql=SELECT COUNT(*) FROM notes",
                "R mysqli::real_query",
                "C mysqli::query", "R mysqli::query",
                "C mysqli::prepare url=" + other + " sql=INSERT INTO notes (id, body) VALUES (?, ?)",
                "R mysqli::prepare stmt=S1",
                "C mysqli_stmt::execute stmt=S1", "R mysqli_stmt::execute",
                "C mysqli_stmt::execute stmt=S1",
                "R mysqli_stmt::execute !|Duplicate entry '200' for key 'PRIMARY'",
                "C mysqli::query url=" + other + " sql=UPDATE notes SET body = 'changed' WHERE id = 200",
                "R mysqli::query",
                "C mysqli::rollback url=" + other, "R mysqli::rollback",
                "C mysqli::commit url=" + other, "R mysqli::commit",
                "C mysqli::real_connect", "R mysqli::real_connect",
                "C mysqli::query url=" + shop + " sql=SELECT 3", "R mysqli::query",
            }),
            trace("/mysqli_object.php", "teapot\nfalse\n2\ntrue false\ndone\n"));
}

// What pdo.php sends, in either error mode: the mode changes only how
// the two failures are reported. Silent, the call returns false and the
// event carries the driver's message (errorInfo); with exceptions, it
// carries the exception the driver raised.
std::vector<std::string> pdoEvents(const std::string &url, bool exceptions) {
  const std::string shop = url + "/shop";
  const std::string missing =
      exceptions ? "!PDOException|SQLSTATE[42S02]: Base table or view not found: 1146 " +
                       std::string(kMissingTable)
                 : "!|" + std::string(kMissingTable);
  const std::string duplicate =
      exceptions ? "!PDOException|SQLSTATE[23000]: Integrity constraint violation: 1062 "
                   "Duplicate entry '1' for key 'PRIMARY'"
                 : "!|Duplicate entry '1' for key 'PRIMARY'";
  return {
      "C PDO::__construct", "R PDO::__construct",
      "C PDO::query url=" + shop + " sql=SELECT name FROM items WHERE id = 1", "R PDO::query",
      "C PDO::exec url=" + shop + " sql=UPDATE items SET price = price WHERE id = 1", "R PDO::exec",
      "C PDO::prepare url=" + shop + " sql=SELECT name FROM items WHERE id = ?",
      "R PDO::prepare stmt=S1",
      "C PDOStatement::execute stmt=S1", "R PDOStatement::execute",
      "C PDO::query", "R PDO::query",
      "C PDO::exec url=" + shop + " sql=INSERT INTO items (id, name, price) VALUES (300, 'ghost', 1)",
      "R PDO::exec",
      "C PDO::rollBack url=" + shop, "R PDO::rollBack",
      "C PDO::commit url=" + shop, "R PDO::commit",
      "C PDO::rollBack url=" + shop,
      "R PDO::rollBack !PDOException|There is no active transaction",
      "C PDO::query url=" + shop + " sql=SELECT * FROM no_such_table", "R PDO::query " + missing,
      "C PDO::prepare url=" + shop + " sql=INSERT INTO items (id, name, price) VALUES (?, ?, ?)",
      "R PDO::prepare stmt=S2",
      "C PDOStatement::execute stmt=S2", "R PDOStatement::execute " + duplicate,
      // A socket DSN names no host, and no default host is set: no URL.
      "C PDO::__construct", "R PDO::__construct",
      "C PDO::query", "R PDO::query",
  };
}

std::string pdoPage(bool exceptions) {
  if (exceptions)
    return "kettle\nteapot\ncaught There is no active transaction\ncaught SQLSTATE[42S02]: Base table or view not found: 1146 " +
           std::string(kMissingTable) +
           "\ncaught SQLSTATE[23000]: Integrity constraint violation: 1062 Duplicate entry '1' "
           "for key 'PRIMARY'\ndone\n";
  return "kettle\nteapot\ncaught There is no active transaction\nfalse\nfalse\ndone\n";
}

TEST_F(RealDatabase, PdoInBothErrorModes) {
  serve();
  EXPECT_EQ(lines(pdoEvents(url, false)), trace("/pdo.php?mode=silent", pdoPage(false)));
  EXPECT_EQ(lines(pdoEvents(url, true)), trace("/pdo.php?mode=exception", pdoPage(true)));
}

// The same under PHP-FPM, whose workers are forked by a master rather than
// by the process that loaded the module.
TEST_F(RealDatabase, UnderPhpFpm) {
  serve(true);
  EXPECT_EQ(lines(pdoEvents(url, true)), trace("/pdo.php?mode=exception", pdoPage(true)));
}

}  // namespace

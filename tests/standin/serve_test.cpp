// standin-php --serve: real HTTP clients against the scenario's routes in
// the prefork and PHP-FPM models, the server's own answers, and the life of
// its processes (graceful stop, killed and retired workers).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/HttpTestClient.h"
#include "common/StandinPhpProcess.h"
#include "common/TestSupport.h"
#include "extension_record.h"

namespace {

using orvo_test::HttpReply;
using orvo_test::HttpTestClient;
using orvo_test::pidsOf;
using orvo_test::readFile;
using orvo_test::readRecord;
using orvo_test::RecordLine;
using orvo_test::StandinRun;
using orvo_test::StandinServer;
using orvo_test::TempDir;
using orvo_test::writeFile;

struct Model {
  const char *name;
  const char *json;  // the scenario's process model keys
  int daemonize;     // -1 prefork, 1 fpm -D, 0 fpm -F
};

void PrintTo(const Model &m, std::ostream *os) { *os << m.name; }

const Model kPrefork = {"prefork", R"("process_model": "prefork")", -1};
const Model kFpmDaemon = {"fpm_daemonized", R"("process_model": "fpm", "daemonize": true)", 1};
const Model kFpmForeground = {"fpm_foreground", R"("process_model": "fpm", "daemonize": false)", 0};

// What a route's script shows of its request, field by field.
std::string showServer(const std::vector<std::string> &keys) {
  std::string steps;
  for (const std::string &k : keys) {
    steps += R"({"internal": "standin_serve_server", "args": [")" + k + R"("], "echo_result": true}, {"echo": "|"},)";
  }
  return steps;
}

const std::vector<std::string> kShown = {"REQUEST_METHOD", "REQUEST_URI", "QUERY_STRING",    "SCRIPT_NAME",
                                         "SERVER_NAME",    "SERVER_PORT", "SERVER_PROTOCOL", "REMOTE_ADDR",
                                         "HTTP_X_TRACE_ID"};

class Server {
 public:
  // Starts standin-php serving the test routes; `keys` are more top-level
  // scenario keys.
  Server(const TempDir &dir, const Model &m, int workers, const std::string &keys = "")
      : dir_(dir) {
    std::string scenario = std::string("{") + m.json + R"(, "workers": )" + std::to_string(workers) + keys +
                           R"(, "routes": {
      "/shop/*": {"file": "/var/www/html/shop.php", "body": [
          {"header": "X-Shop: open"}, {"status": 201},
          {"setcookie": "basket", "value": "3 items", "path": "/"},
          )" + showServer(kShown) + R"(
          {"internal": "standin_serve_cookie", "args": ["sid"], "echo_result": true}]},
      "/shop/admin/*": {"file": "/var/www/html/admin/index.php", "body": [{"echo": "admin"}]},
      "/shop/special": {"file": "/var/www/html/special.php", "body": [{"echo": "special"}]},
      "/pid": {"file": "/var/www/html/pid.php", "body": [{"internal": "standin_serve_pid", "echo_result": true}]},
      "/slow": {"file": "/var/www/html/slow.php", "body": [
          {"internal": "standin_serve_mark", "args": [")" + dir.file("mark") + R"("]},
          {"sleep_ms": 500}, {"echo": "slow done"}]},
      "/hang": {"file": "/var/www/html/hang.php", "body": [
          {"internal": "standin_serve_mark", "args": [")" + dir.file("mark") + R"("]},
          {"sleep_ms": 10000}, {"echo": "never"}]},
      "/stream": {"file": "/var/www/html/stream.php", "body": [
          {"echo": "early"},
          {"internal": "standin_serve_mark", "args": [")" + dir.file("mark") + R"("]},
          {"sleep_ms": 10000}, {"echo": "late"}]},
      "/gone": {"file": "/var/www/html/gone.php", "body": [{"status": 204}, {"echo": "dropped"}]},
      "/empty": {"file": "/var/www/html/empty.php"}
    }})";
    writeFile(dir.file("app.json"), scenario);
    writeFile(dir.file("php.ini"), std::string("extension=") + STANDIN_TEST_EXTENSION + "\nextension=" +
                                       STANDIN_SERVE_TEST_EXTENSION + "\nstandin_test.record=" + dir.file("record.txt") +
                                       "\n");
    started_ = server_.start(dir.path(), dir.file("php.ini"), dir.file("app.json"));
  }

  bool started() const { return started_; }
  std::string failure() const { return server_.lastError(); }
  StandinServer &process() { return server_; }
  unsigned port() const { return server_.port(); }
  std::vector<RecordLine> record() const { return readRecord(dir_.file("record.txt")); }

  // GET on a fresh connection.
  HttpReply get(const std::string &target) {
    HttpTestClient c;
    HttpReply reply;
    EXPECT_TRUE(c.connect(port()));
    EXPECT_TRUE(c.get(target));
    EXPECT_TRUE(c.read(&reply)) << target;
    return reply;
  }

  // Ends the server with SIGTERM; the run's outcome.
  StandinRun stop() {
    server_.signal(SIGTERM);
    return server_.wait(std::chrono::seconds(30));
  }

  // Waits for the /slow or /hang script's mark: the pid of the worker that
  // runs it.
  pid_t awaitMark() {
    EXPECT_TRUE(orvo_test::waitFor([&] { return orvo_test::fileExists(dir_.file("mark")); }, std::chrono::seconds(20)));
    return static_cast<pid_t>(std::stol("0" + readFile(dir_.file("mark"))));
  }

 private:
  const TempDir &dir_;
  StandinServer server_;
  bool started_ = false;
};

class ServeMode : public ::testing::TestWithParam<Model> {};

TEST_P(ServeMode, RoutesAnswerOverOneKeepAliveConnection) {
  TempDir dir;
  Server server(dir, GetParam(), 2);
  ASSERT_TRUE(server.started()) << server.failure();
  HttpTestClient c;
  ASSERT_TRUE(c.connect(server.port()));

  HttpReply reply;
  ASSERT_TRUE(c.get("/shop/cart?item=3&x=y", {"Cookie: sid=abc%20123; other=1", "X-Trace-Id: t-42"}));
  ASSERT_TRUE(c.read(&reply));
  EXPECT_EQ(201, reply.status);
  EXPECT_EQ("open", reply.header("X-Shop"));
  EXPECT_EQ(std::vector<std::string>{"basket=3+items; path=/"}, reply.all("Set-Cookie"));
  EXPECT_EQ("text/html; charset=UTF-8", reply.header("Content-Type"));
  EXPECT_TRUE(reply.chunked) << "output made while the script runs is streamed";
  EXPECT_TRUE(reply.keepAlive);
  EXPECT_EQ("GET|/shop/cart?item=3&x=y|item=3&x=y|/shop.php|127.0.0.1|" + std::to_string(server.port()) +
                "|HTTP/1.1|127.0.0.1|t-42|abc 123",
            reply.body);

  // The longest matching route wins; an exact route is not a prefix.
  struct Case {
    const char *target;
    int status;
    const char *body;
  };
  const Case cases[] = {{"/shop/admin/users", 200, "admin"},
                        {"/shop/special", 200, "special"},
                        {"/shop/special/more", 201, nullptr},
                        {"/nowhere", 404, "Not Found\n"},
                        {"/gone", 204, ""},
                        {"/shop", 404, "Not Found\n"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.target);
    ASSERT_TRUE(c.get(k.target));
    ASSERT_TRUE(c.read(&reply)) << "the connection stays open";
    EXPECT_EQ(k.status, reply.status);
    if (k.body) {
      EXPECT_EQ(k.body, reply.body);
    }
  }

  // A script that ends without output: the whole response with its length.
  ASSERT_TRUE(c.get("/empty"));
  ASSERT_TRUE(c.read(&reply));
  EXPECT_EQ(200, reply.status);
  EXPECT_FALSE(reply.chunked);
  EXPECT_EQ("0", reply.header("Content-Length"));
  EXPECT_EQ("text/html; charset=UTF-8", reply.header("Content-Type"));

  // A malformed request ends the connection with a 400; the worker goes on.
  ASSERT_TRUE(c.send("THIS IS NOT HTTP\r\n\r\n"));
  ASSERT_TRUE(c.read(&reply));
  EXPECT_EQ(400, reply.status);
  EXPECT_TRUE(c.closedByPeer());
  reply = server.get("/pid");
  EXPECT_EQ(200, reply.status);

  StandinRun run = server.stop();
  EXPECT_EQ(0, run.exitCode) << run.err;
}

// Which processes ran module shutdown after a graceful stop, and that the
// request in hand was finished first.
TEST_P(ServeMode, SigtermFinishesTheRequestInHandAndShutsEveryModuleDown) {
  const Model &m = GetParam();
  TempDir dir;
  Server server(dir, m, 2);
  ASSERT_TRUE(server.started()) << server.failure();
  std::set<std::string> workers;
  for (int i = 0; i < 4; ++i) {
    HttpReply reply = server.get("/pid");
    workers.insert(reply.body.substr(0, reply.body.find(' ')));
  }
  HttpTestClient slow;
  ASSERT_TRUE(slow.connect(server.port()));
  ASSERT_TRUE(slow.get("/slow"));
  workers.insert(std::to_string(server.awaitMark()));

  const std::string host = std::to_string(server.process().pid());
  server.process().signal(SIGTERM);
  HttpReply reply;
  ASSERT_TRUE(slow.read(&reply));
  EXPECT_EQ("slow done", reply.body);
  EXPECT_TRUE(slow.closedByPeer()) << "a stopping worker closes the connection after the request";
  StandinRun run = server.process().wait(std::chrono::seconds(30));
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(0, run.exitCode) << run.err;

  const std::vector<RecordLine> record = server.record();
  std::vector<std::string> shutdowns = pidsOf(record, "mshutdown");
  std::set<std::string> shut(shutdowns.begin(), shutdowns.end());
  EXPECT_EQ(shutdowns.size(), shut.size()) << "one module shutdown per process";
  EXPECT_EQ(std::vector<std::string>{host}, pidsOf(record, "minit"));
  // Every worker (whether it served or not), the parent or master, and
  // under -D the loading process as well.
  for (const std::string &w : workers) EXPECT_EQ(1u, shut.count(w)) << "worker " << w;
  EXPECT_EQ(1u, shut.count(host));
  std::set<std::string> parents;
  for (const RecordLine &r : record) {
    if (r.event == "request") parents.insert(r.fields.at("ppid"));
  }
  ASSERT_EQ(1u, parents.size());
  const std::string parent = *parents.begin();
  if (m.daemonize == 1) {
    EXPECT_NE(host, parent) << "-D: a master forked by the loading process";
    EXPECT_EQ(1u, shut.count(parent));
    EXPECT_EQ(2u + 2u, shut.size()) << "both workers, the master and the loading process";
  } else {
    EXPECT_EQ(host, parent) << "the loading process forks the workers itself";
    EXPECT_EQ(2u + 1u, shut.size()) << "both workers and their parent";
  }
}

TEST_P(ServeMode, AWorkerKilledMidRequestIsReplaced) {
  TempDir dir;
  Server server(dir, GetParam(), 1);
  ASSERT_TRUE(server.started()) << server.failure();
  HttpTestClient hung;
  ASSERT_TRUE(hung.connect(server.port()));
  ASSERT_TRUE(hung.get("/hang"));
  pid_t killed = server.awaitMark();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(0, kill(killed, SIGKILL));
  EXPECT_TRUE(hung.closedByPeer());

  HttpReply reply = server.get("/pid");
  EXPECT_EQ(200, reply.status);
  const std::string replacement = reply.body.substr(0, reply.body.find(' '));
  EXPECT_NE(std::to_string(killed), replacement);

  StandinRun run = server.stop();
  EXPECT_EQ(0, run.exitCode) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("ended by signal 9")) << run.err;
  std::vector<std::string> shutdowns = pidsOf(server.record(), "mshutdown");
  EXPECT_EQ(0, std::count(shutdowns.begin(), shutdowns.end(), std::to_string(killed)))
      << "a killed worker runs no module shutdown";
  EXPECT_EQ(1, std::count(shutdowns.begin(), shutdowns.end(), replacement));
}

TEST_P(ServeMode, AWorkerAtItsRequestLimitIsReplacedByANewFork) {
  TempDir dir;
  Server server(dir, GetParam(), 1, R"(, "max_requests": 2)");
  ASSERT_TRUE(server.started()) << server.failure();
  HttpTestClient c;
  ASSERT_TRUE(c.connect(server.port()));
  HttpReply first, second;
  ASSERT_TRUE(c.get("/pid"));
  ASSERT_TRUE(c.read(&first));
  EXPECT_TRUE(first.keepAlive);
  ASSERT_TRUE(c.get("/pid"));
  ASSERT_TRUE(c.read(&second));
  EXPECT_EQ(first.body, second.body);
  EXPECT_FALSE(second.keepAlive) << "the last request of a worker closes its connection";
  EXPECT_TRUE(c.closedByPeer());

  HttpReply third = server.get("/pid");
  const std::string retired = first.body.substr(0, first.body.find(' '));
  const std::string fresh = third.body.substr(0, third.body.find(' '));
  EXPECT_NE(retired, fresh);
  EXPECT_EQ(first.body.substr(first.body.find(' ')), third.body.substr(third.body.find(' ')))
      << "forked by the same parent";
  // The retired worker ended gracefully.
  EXPECT_TRUE(orvo_test::waitFor([&] {
    std::vector<std::string> shutdowns = pidsOf(server.record(), "mshutdown");
    return std::count(shutdowns.begin(), shutdowns.end(), retired) == 1;
  }));
  StandinRun run = server.stop();
  EXPECT_EQ(0, run.exitCode) << run.err;
}

INSTANTIATE_TEST_SUITE_P(, ServeMode, ::testing::Values(kPrefork, kFpmDaemon, kFpmForeground),
                         [](const ::testing::TestParamInfo<Model> &info) { return std::string(info.param.name); });

struct BadRequest {
  const char *name;
  std::string raw;
  int status;
};

void PrintTo(const BadRequest &b, std::ostream *os) { *os << b.name; }

class ServeBadRequest : public ::testing::TestWithParam<BadRequest> {};

TEST_P(ServeBadRequest, GetsTheServersAnswerAndTheWorkerGoesOn) {
  TempDir dir;
  Server server(dir, kPrefork, 1);
  ASSERT_TRUE(server.started()) << server.failure();
  HttpTestClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.send(GetParam().raw));
  HttpReply reply;
  ASSERT_TRUE(c.read(&reply));
  EXPECT_EQ(GetParam().status, reply.status);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(200, server.get("/pid").status);
  EXPECT_FALSE(orvo_test::fileExists(dir.file("mark"))) << "nothing sent after the refused request ran";
  EXPECT_EQ(0, server.stop().exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    , ServeBadRequest,
    ::testing::Values(
        BadRequest{"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
        BadRequest{"bad_header_line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
        BadRequest{"bad_version", "GET / HTTP/9\r\n\r\n", 400},
        BadRequest{"headers_too_large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
                   431},
        BadRequest{"target_too_long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        BadRequest{"body_too_large", "POST /pid HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", 413},
        // Read as having no body, the body would be the connection's next
        // request.
        BadRequest{"unknown_transfer_coding",
                   "POST /pid HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                   "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n",
                   400}),
    [](const ::testing::TestParamInfo<BadRequest> &info) { return std::string(info.param.name); });

// A client that sends a request head a byte a second and never ends it,
// on its own thread, until the server answers or a minute has passed. It
// connects before the constructor returns, so that it is ahead of any
// client connecting after it in the queue of connections to accept.
class SlowHead {
 public:
  explicit SlowHead(unsigned port) : connected_(client_.connect(port)), thread_([this] { run(); }) {}
  ~SlowHead() {
    if (thread_.joinable()) thread_.join();
  }

  bool connected() const { return connected_; }
  // The server's answer (status 0 when none came) once the client is done.
  HttpReply finish() {
    thread_.join();
    return reply_;
  }
  bool closedByPeer() const { return closed_; }

 private:
  void run() {
    if (!connected_) return;
    const std::string head = "GET /pid HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (size_t i = 0; i < 60; ++i) {
      if (!client_.send(i < head.size() ? head.substr(i, 1) : "a")) break;
      if (!client_.readUntil("\r\n\r\n", std::chrono::seconds(1)).empty()) break;
    }
    client_.read(&reply_, std::chrono::seconds(5));
    closed_ = client_.closedByPeer(std::chrono::seconds(5));
  }

  HttpTestClient client_;
  const bool connected_;
  HttpReply reply_;
  bool closed_ = false;
  std::thread thread_;
};

// Slow clients cannot keep the workers: a head has a deadline of its own
// besides the time-out of each read, after which the worker answers 408
// and takes the next connection.
TEST(ServeModeSlowClients, AHeadSentAByteASecondIsCutOffAndTheWorkersGoOn) {
  TempDir dir;
  Server server(dir, kPrefork, 2);
  ASSERT_TRUE(server.started()) << server.failure();
  SlowHead first(server.port());
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(200, server.get("/pid").status) << "the other worker answers meanwhile";

  // Both workers held: the next client is answered once a head's time is up.
  SlowHead second(server.port());
  ASSERT_TRUE(second.connected());
  HttpTestClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.get("/pid"));
  HttpReply reply;
  ASSERT_TRUE(c.read(&reply, std::chrono::seconds(45)));
  EXPECT_EQ(200, reply.status);

  for (SlowHead *slow : {&first, &second}) {
    EXPECT_EQ(408, slow->finish().status);
    EXPECT_TRUE(slow->closedByPeer());
  }
  EXPECT_EQ(0, server.stop().exitCode);
}

TEST(ServeModeKnobs, TheFpmLoadingProcessShutsDownAfterItsDelayOrAtStop) {
  TempDir dir;
  Server server(dir, kFpmDaemon, 1, R"(, "loader_shutdown_delay_ms": 600000)");
  ASSERT_TRUE(server.started()) << server.failure();
  EXPECT_EQ(200, server.get("/pid").status);
  const std::string loader = std::to_string(server.process().pid());
  std::vector<std::string> shutdowns = pidsOf(server.record(), "mshutdown");
  EXPECT_EQ(0, std::count(shutdowns.begin(), shutdowns.end(), loader)) << "still waiting out its delay";
  StandinRun run = server.stop();
  ASSERT_TRUE(run.exited) << "a stop ends the delay";
  EXPECT_EQ(0, run.exitCode) << run.err;
  shutdowns = pidsOf(server.record(), "mshutdown");
  EXPECT_EQ(1, std::count(shutdowns.begin(), shutdowns.end(), loader));
}

TEST(ServeModeKnobs, NoWorkerIsForkedBeforeTheForkDelay) {
  TempDir dir;
  Server server(dir, kPrefork, 2, R"(, "fork_delay_ms": 600000)");
  ASSERT_TRUE(server.started()) << server.failure();
  ASSERT_TRUE(orvo_test::waitFor([&] { return !pidsOf(server.record(), "minit").empty(); }));
  StandinRun run = server.stop();
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(std::vector<std::string>{std::to_string(run.pid)}, pidsOf(server.record(), "mshutdown"))
      << "only the parent existed";
}

TEST(ServeModeResponses, OutputReachesTheClientWhileTheScriptStillRuns) {
  TempDir dir;
  Server server(dir, kPrefork, 1);
  ASSERT_TRUE(server.started()) << server.failure();
  HttpTestClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.get("/stream"));
  const std::string early = c.readUntil("early");
  EXPECT_NE(std::string::npos, early.find("Transfer-Encoding: chunked\r\n")) << early;
  pid_t worker = server.awaitMark();
  EXPECT_TRUE(pidsOf(server.record(), "request").empty()) << "the script is still sleeping";
  kill(worker, SIGKILL);
  EXPECT_EQ(200, server.get("/pid").status) << "replaced";
  EXPECT_EQ(0, server.stop().exitCode);
}

TEST(ServeModeResponses, Http10AndHeadGetTheirOwnFraming) {
  TempDir dir;
  Server server(dir, kPrefork, 1);
  ASSERT_TRUE(server.started()) << server.failure();
  HttpReply reply;
  {
    HttpTestClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send("GET /shop/old HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c.read(&reply));
    EXPECT_EQ(201, reply.status);
    EXPECT_FALSE(reply.chunked) << "HTTP/1.0 knows no chunks";
    EXPECT_EQ(std::to_string(reply.body.size()), reply.header("Content-Length"));
    EXPECT_EQ("GET|/shop/old||/shop.php|127.0.0.1|" + std::to_string(server.port()) +
                  "|HTTP/1.0|127.0.0.1|(unset)|(unset)",
              reply.body)
        << "without Host: the listening address and port";
    EXPECT_TRUE(c.closedByPeer());
  }
  HttpTestClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.send("HEAD /shop/x HTTP/1.1\r\nHost: shop.example:8080\r\n\r\n"));
  ASSERT_TRUE(c.read(&reply, std::chrono::seconds(20), true));
  EXPECT_EQ(201, reply.status);
  EXPECT_EQ("open", reply.header("X-Shop"));
  ASSERT_TRUE(c.get("/shop/special"));
  ASSERT_TRUE(c.read(&reply)) << "no body followed the head";
  EXPECT_EQ("special", reply.body);
  EXPECT_EQ(0, server.stop().exitCode);
}

TEST(ServeModeErrors, ABadModelOrAnAddressInUseIsAClearMessageAndItsExitCode) {
  TempDir dir;
  Server first(dir, kPrefork, 1);
  ASSERT_TRUE(first.started()) << first.failure();
  writeFile(dir.file("cli.json"), R"({"routes": {"/": {"file": "/index.php"}}})");
  const std::string busy = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    const char *scenario;
    std::string address;
    int exitCode;
    std::string message;
  } cases[] = {{"cli.json", "127.0.0.1:0", 2, "--serve needs the prefork or fpm process model"},
               {"app.json", busy, 5, "cannot listen on " + busy + ": Address already in use"},
               {"app.json", "127.0.0.1", 5, "--serve needs HOST:PORT, got '127.0.0.1'"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.address);
    StandinRun run = orvo_test::runStandinPhp(dir.path(), dir.file("php.ini"), dir.file(k.scenario), "",
                                              {"--serve", k.address});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(k.exitCode, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find(k.message)) << run.err;
  }
  EXPECT_EQ(0, first.stop().exitCode);
}

// curl, as a user would try it.
TEST(ServeModeEndToEnd, CurlGetsTheRoutesAnswer) {
  TempDir dir;
  Server server(dir, kFpmDaemon, 2);
  ASSERT_TRUE(server.started()) << server.failure();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string command = "curl -s -i -b 'sid=from-curl' -H 'X-Trace-Id: c-1' '" + url + "/shop/a?b=c' '" + url +
                              "/nowhere' > " + dir.file("curl.out") + " 2>&1";
  ASSERT_EQ(0, system(command.c_str()));
  const std::string out = readFile(dir.file("curl.out"));
  EXPECT_EQ(0u, out.find("HTTP/1.1 201 Created\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("X-Shop: open\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Set-Cookie: basket=3+items; path=/\r\n")) << out;
  EXPECT_NE(std::string::npos,
            out.find("GET|/shop/a?b=c|b=c|/shop.php|127.0.0.1|" + std::to_string(server.port()) +
                     "|HTTP/1.1|127.0.0.1|c-1|from-curl"))
      << out;
  EXPECT_NE(std::string::npos, out.find("HTTP/1.1 404 Not Found\r\n")) << out;
  EXPECT_EQ(0, server.stop().exitCode);
}

}  // namespace

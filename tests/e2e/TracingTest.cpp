// Call tracing end to end: standin-php runs an application through the
// probe, orvo-collector records what the probe sends, and the tests read the
// recorded lines back as JSON: the frontend of each request with its
// parameters, call and return events that pair up with sequence numbers
// rising per process, the names of methods, includes and eval, exceptions,
// fatal errors, exit, code that runs at request shutdown, the blacklist and
// the paused state; and, with nobody listening, that nothing changes for the
// application.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/CollectorProcess.h"
#include "common/HttpTestClient.h"
#include "common/ProbeEvents.h"
#include "common/ProbeRun.h"
#include "common/ProbeSegments.h"
#include "common/StandinPhpProcess.h"
#include "common/TcpTestPeer.h"
#include "common/TestSupport.h"

namespace {

using orvo_test::CollectorProcess;
using orvo_test::ProbeEvent;
using orvo_test::readFile;
using orvo_test::TempDir;
using orvo_test::writeFile;
using Shape = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Upper bound for every wait on the collector's output and on the probe's command exchanges; the
// blacklist loop below also uses it as its overall deadline.
const std::chrono::seconds kEventWait(20);

// display_errors is on in every run, and the batch tests look for the engine's "Fatal error:" text
// in the responses. With withModule false only that line is written, so the collector port is not
// used; the plain run in the no-collector test passes 0 for it.
std::string iniText(const TempDir &dir, int collectorPort, bool withModule = true) {
  return "display_errors = 1\n" +
         (withModule ? orvo_test::probeIniLines(dir.path(), collectorPort) : std::string());
}

// All worker logs of a run's directory, one text.
std::string workerLogs(const TempDir &dir) {
  // A file counts as a worker log when its name starts with "orvo_php_agent_" (rfind with position
  // 0 is a prefix test) and has a '-' somewhere in it. The logs are joined in the order listDir
  // returns them, so callers only count text in the result and never rely on where it appears.
  std::string all;
  for (const std::string &name : orvo_test::listDir(dir.path()))
    if (name.rfind("orvo_php_agent_", 0) == 0 && name.find('-') != std::string::npos)
      all += readFile(dir.file(name));
  return all;
}

// Counts matches that do not overlap, because the search goes on after the end of each match: "aa"
// occurs once in "aaa", not twice.
int occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Parses every line the collector has recorded so far. Each line that fails to parse becomes a
// non-fatal test failure, and the events that did parse are still returned, so one bad line does
// not hide the checks that follow.
std::vector<ProbeEvent> recorded(const CollectorProcess &collector) {
  std::vector<std::string> errors;
  auto events = orvo_test::parseEvents(collector.lines(), &errors);
  for (const std::string &e : errors) ADD_FAILURE() << e;
  return events;
}

// ---------------------------------------------------------------------------
// Serve mode: frontends, pairs, naming, the blacklist.

// A method is named by its declaring class, or by its object's class when
// it declares none; a function called back by an internal one by its own
// name; an include by its kind and the file's last two path components.

const char *kShopApp = R"({
  "process_model": "prefork", "workers": 2,
  "routes": {
    "/shop": {"file": "/var/www/html/shop.php", "body": [
      {"call": "render", "file": "/var/www/html/lib/view.php", "body": [
        {"new": "Cart", "as": "cart"},
        {"call": "add", "class": "Cart", "object": {"var": "cart"}, "args": [2], "file": "/var/www/html/lib/Cart.php"},
        {"call": "make", "class": "Cart", "static": true, "file": "/var/www/html/lib/Cart.php"},
        {"call": "total", "object": {"var": "cart"}},
        {"internal": "array_map", "body": [{"call": "format_total", "args": [25]}]},
        {"require_once": "/var/www/html/lib/db.php"},
        {"require_once": "/var/www/html/lib/db.php"},
        {"include": "/var/www/html/lib/config.php", "body": [{"call": "helper"}]},
        {"eval": "$x = 1;", "body": [{"call": "inEval"}]},
        {"call": "noisy", "body": [{"call": "quiet"}]}]},
      {"echo": "[shop]"}]}
  }
})";

// "C" is a call event and "R" its return, in the order recorded. Constructing Cart, the echo and
// the array_map call give no events here; calls to internal functions are traced only with the
// setting the internal-call test turns on. The second require_once of db.php gives no pair because
// that file was already loaded. "total" has no class in the app, so it takes its object's class.
const Shape kShopShape = {"C /shop.php",
                          "C render",
                          "C Cart::add",
                          "R Cart::add",
                          "C Cart::make",
                          "R Cart::make",
                          "C Cart::total",
                          "R Cart::total",
                          "C format_total",
                          "R format_total",
                          "C require_once::lib/db.php",
                          "R require_once::lib/db.php",
                          "C include::lib/config.php",
                          "C helper",
                          "R helper",
                          "R include::lib/config.php",
                          "C eval",
                          "C inEval",
                          "R inEval",
                          "R eval",
                          "C noisy",
                          "C quiet",
                          "R quiet",
                          "R noisy",
                          "R render",
                          "R /shop.php"};

// The same request once "noisy" is blacklisted: what it calls still shows.
const Shape kShopShapeFiltered = {"C /shop.php",
                                  "C render",
                                  "C Cart::add",
                                  "R Cart::add",
                                  "C Cart::make",
                                  "R Cart::make",
                                  "C Cart::total",
                                  "R Cart::total",
                                  "C format_total",
                                  "R format_total",
                                  "C require_once::lib/db.php",
                                  "R require_once::lib/db.php",
                                  "C include::lib/config.php",
                                  "C helper",
                                  "R helper",
                                  "R include::lib/config.php",
                                  "C eval",
                                  "C inEval",
                                  "R inEval",
                                  "R eval",
                                  "C quiet",
                                  "R quiet",
                                  "R render",
                                  "R /shop.php"};

// One request that is sent, together with the frontend parameters and forwarded headers it should
// produce.
struct ShopRequest {
  std::string raw;  // what goes on the wire
  std::string url;
  std::string method;
  std::string hostName, hostPort;
  std::string forwardedFor;   // the client's X-Forwarded-For, "" for none
  std::string forwardedHost;  // the client's X-Forwarded-Host, "" for none
};

// Builds three requests per connection in a fixed order: a GET with both forwarded headers, a POST
// whose Host names another host and port, and a plain GET. The conn tag and n in the URL let the
// test match recorded requests to a connection and a position. The test relies on index 0 being
// the forwarded request, because it uses that one to tell which worker served which connection.
std::vector<ShopRequest> shopRequests(const std::string &conn, unsigned port) {
  const std::string local = "127.0.0.1:" + std::to_string(port);
  std::vector<ShopRequest> list;
  ShopRequest forwarded;
  forwarded.url = "/shop?conn=" + conn + "&n=1";
  forwarded.raw = "GET " + forwarded.url + " HTTP/1.1\r\nHost: " + local +
                  "\r\nX-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Host: front.example\r\n\r\n";
  forwarded.method = "GET";
  forwarded.hostName = "127.0.0.1";
  forwarded.hostPort = std::to_string(port);
  forwarded.forwardedFor = "1.2.3.4";
  forwarded.forwardedHost = "front.example";
  list.push_back(forwarded);

  ShopRequest post;
  post.url = "/shop?conn=" + conn + "&n=2";
  // Content-Length 3 matches the body "a=b" exactly, so the reply can be read before the next
  // request goes out on the same connection.
  post.raw = "POST " + post.url +
             " HTTP/1.1\r\nHost: shop.example:8080\r\nContent-Type: "
             "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=b";
  post.method = "POST";
  post.hostName = "shop.example";
  post.hostPort = "8080";
  list.push_back(post);

  ShopRequest plain;
  plain.url = "/shop?conn=" + conn + "&n=3";
  plain.raw = "GET " + plain.url + " HTTP/1.1\r\nHost: " + local + "\r\n\r\n";
  plain.method = "GET";
  plain.hostName = "127.0.0.1";
  plain.hostPort = std::to_string(port);
  list.push_back(plain);
  return list;
}

// Sends one request on a kept-alive connection and reads exactly one reply. The ASSERTs return
// only from this helper, so callers must check HasFatalFailure before they go on.
void askShop(orvo_test::HttpTestClient &client, const std::string &raw) {
  ASSERT_TRUE(client.send(raw));
  orvo_test::HttpReply reply;
  ASSERT_TRUE(client.read(&reply));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[shop]");
}

// A frontend's parameters without its correlation pair, after checking the
// pair: a fresh 32-digit trace id and a correlation header of seven fields
// that starts a transaction of its own (no incoming header in these tests).
std::map<std::string, std::string> withoutCorrelation(std::map<std::string, std::string> prms) {
  // Takes the map by value, so erasing the two keys leaves the caller's event untouched. The trace
  // id is 32 upper-case hex digits. The correlation header starts with a different 32-digit id,
  // followed by the fixed fields ",1,0,0,PHP,1,NoOptionalParams". What remains is compared exactly
  // by the callers.
  const std::regex key("[0-9A-F]{32}");
  EXPECT_TRUE(std::regex_match(prms["traceId"], key)) << prms["traceId"];
  EXPECT_TRUE(std::regex_match(prms["corId"], std::regex("[0-9A-F]{32},1,0,0,PHP,1,NoOptionalParams")))
      << prms["corId"];
  EXPECT_NE(prms["corId"].substr(0, 32), prms["traceId"]);
  prms.erase("traceId");
  prms.erase("corId");
  return prms;
}

// Returns null for an empty request or one whose first event is not a frontend, so callers can
// ASSERT_NE on the result before they use it.
const ProbeEvent *frontendOf(const std::vector<ProbeEvent> &request) {
  return !request.empty() && request.front().isFrontend() ? &request.front() : nullptr;
}

TEST(Tracing, ServedRequestsGiveFrontendsAndPairedCallsPerWorker) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  writeFile(dir.file("probe.ini"), iniText(dir, collector.port()));
  writeFile(dir.file("app.json"), kShopApp);
  orvo_test::StandinServer server;
  // The server runs from the temp directory with the probe ini and the app; lastError explains a
  // failed start.
  ASSERT_TRUE(server.start(dir.path(), dir.file("probe.ini"), dir.file("app.json"))) << server.lastError();
  segments.add(server.pid());

  // Nothing is traced until the probe's command connection is up, so every request waits on this.
  // The opening commandConn message announces the server's pid, the binary and the default
  // application name "PHP App". Its host name is kept as the fallback for X-Forwarded-Host.
  ASSERT_TRUE(orvo_test::commandConnectionUp(collector, kEventWait)) << readFile(collector.outFile());
  auto opening = orvo_test::firstMessage(collector.lines(), "commandConn");
  EXPECT_EQ(opening["instid"], std::to_string(server.pid()));
  EXPECT_EQ(opening["pgm"], orvo_test::standinPhpBinary());
  EXPECT_EQ(opening["prms.appName"], "PHP App");
  const std::string hostName = opening["prms.hostName"];
  EXPECT_FALSE(hostName.empty());

  // Two connections held open at once are served by two workers; each
  // worker keeps its connection, so a connection's requests are one
  // process's requests.
  orvo_test::HttpTestClient first, second;
  // Connection A's first request is answered before B connects, so A's worker is busy holding A
  // when B arrives and B goes to the other worker. The remaining requests then alternate between A
  // and B.
  ASSERT_TRUE(first.connect(server.port()));
  auto firstRequests = shopRequests("A", server.port());
  askShop(first, firstRequests[0].raw);
  ASSERT_TRUE(second.connect(server.port()));
  auto secondRequests = shopRequests("B", server.port());
  askShop(second, secondRequests[0].raw);
  for (size_t i = 1; i < firstRequests.size(); ++i) {
    askShop(first, firstRequests[i].raw);
    askShop(second, secondRequests[i].raw);
  }
  // askShop can only abort itself, so a failed send or read is caught here before the test waits
  // for events that will never come.
  if (HasFatalFailure()) return;
  // Waits until all six URLs have their events. This parse passes no error list, so bad lines are
  // reported later by recorded().
  ASSERT_TRUE(orvo_test::waitFor(
      [&] {
        auto events = orvo_test::parseEvents(collector.lines());
        for (const auto *list : {&firstRequests, &secondRequests})
          for (const ShopRequest &r : *list)
            if (!orvo_test::requestRecorded(events, r.url)) return false;
        return true;
      },
      kEventWait))
      << readFile(collector.outFile());

  auto events = recorded(collector);
  auto pids = orvo_test::processesOf(events);
  // One process per connection, as arranged above.
  ASSERT_EQ(pids.size(), 2u) << readFile(collector.outFile());
  // The probe's own part of X-Forwarded-For is not known in advance. The first request without a
  // client header fixes it, and every other request without one must give the same text.
  std::string forwardedForSuffix;  // the probe's own address list
  bool suffixKnown = false;
  for (size_t p = 0; p < pids.size(); ++p) {
    SCOPED_TRACE("process " + pids[p]);
    auto requests = orvo_test::requestsOf(orvo_test::eventsOfProcess(events, pids[p]));
    ASSERT_EQ(requests.size(), 3u);
    const ProbeEvent *head = frontendOf(requests[0]);
    ASSERT_NE(head, nullptr);
    // processesOf says nothing about which worker served which connection, so the first request's
    // URL decides whether this process saw A's or B's list.
    const auto &sent =
        head->prms.at("url").find("conn=A") != std::string::npos ? firstRequests : secondRequests;
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE("request " + sent[i].url);
      // Each of the three requests has the full shape, not only the first one on a connection.
      EXPECT_EQ(orvo_test::shapeOf(requests[i]), kShopShape);
      const ProbeEvent *frontend = frontendOf(requests[i]);
      ASSERT_NE(frontend, nullptr);
      // Exactly these five parameters remain once the trace and correlation ids are checked and
      // removed. The POST reports the host and port from its own Host header.
      EXPECT_EQ(withoutCorrelation(frontend->prms), (std::map<std::string, std::string>{{"url", sent[i].url},
                                                                    {"frontend", "true"},
                                                                    {"hostName", sent[i].hostName},
                                                                    {"hostPort", sent[i].hostPort},
                                                                    {"httpMethod", sent[i].method}}))
          << frontend->line;
      // With webserver correlation on (the default) the two forwarded
      // headers, falling back to the probe's own addresses and host name.
      ASSERT_TRUE(frontend->hasHdrs) << frontend->line;
      // Only the two forwarded headers are present; x-apm-bt is not sent by these requests.
      EXPECT_EQ(frontend->hdrs.size(), 2u) << frontend->line;
      // "?" stands in for a missing header, so the comparisons below fail with a message instead
      // of at() throwing.
      const std::string forwardedFor =
          frontend->hdrs.count("X-Forwarded-For") ? frontend->hdrs.at("X-Forwarded-For") : "?";
      // Without a client header, X-Forwarded-For is the probe's address list alone and
      // X-Forwarded-Host is the announced host name. With one, the client's value comes first and
      // is followed by a comma, and the client's host is passed on as it is.
      if (sent[i].forwardedFor.empty()) {
        if (!suffixKnown) forwardedForSuffix = forwardedFor, suffixKnown = true;
        EXPECT_EQ(forwardedFor, forwardedForSuffix);
        EXPECT_EQ(frontend->hdrs.at("X-Forwarded-Host"), hostName);
      } else {
        EXPECT_EQ(forwardedFor.rfind(sent[i].forwardedFor + ",", 0), 0u) << forwardedFor;
        EXPECT_EQ(frontend->hdrs.at("X-Forwarded-Host"), sent[i].forwardedHost);
      }
      // No event in these requests carries an exception, and only the frontend carries parameters.
      for (const ProbeEvent &e : requests[i]) {
        EXPECT_FALSE(e.hasExc) << e.line;
        if (&e != frontend) {
          EXPECT_FALSE(e.hasPrms) << e.line;
        }
      }
    }
    // checkCallPairs returns an empty string when every call has its return and the sequence
    // numbers rise within the process.
    EXPECT_EQ(orvo_test::checkCallPairs(orvo_test::eventsOfProcess(events, pids[p])), "");
  }
  // The address list with and without a client's header agrees.
  for (const ProbeEvent &e : events) {
    if (e.isFrontend() && e.hdrs.count("X-Forwarded-For") &&
        e.prms.at("url").find("&n=1") != std::string::npos) {
      EXPECT_EQ(e.hdrs.at("X-Forwarded-For"), "1.2.3.4," + forwardedForSuffix);
    }
  }

  // Blacklist "noisy": once each worker has pulled the name, its requests
  // leave it out and still trace what it calls.
  collector.writeStdin("{\"op\":\"config\",\"cmd\":\"flt\",\"fn\":\"noisy\"}\n");
  // For each connection, the first request recorded after the command whose shape differs from the
  // full one. Its exact shape is checked once the loop ends.
  std::map<std::string, std::vector<ProbeEvent>> filtered;  // conn -> request
  // n is shared by both connections and incremented before each use, so every URL is unique and
  // none repeats n=1 to 3.
  int n = 10;
  const auto deadline = Clock::now() + kEventWait;
  // Workers pick up the filter at their own pace, so each connection keeps sending until one of
  // its requests comes back filtered or the deadline passes.
  while (filtered.size() < 2 && Clock::now() < deadline) {
    for (auto *client : {&first, &second}) {
      const std::string conn = client == &first ? "A" : "B";
      if (filtered.count(conn)) continue;
      const std::string url = "/shop?conn=" + conn + "&n=" + std::to_string(++n);
      const std::string raw = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      orvo_test::HttpReply reply;
      // A failed send or read means the worker dropped the idle connection. One retry on a fresh
      // connection follows, and it must succeed.
      if (!client->send(raw) || !client->read(&reply)) {
        // The worker closed the connection after its idle time: a new one
        // reaches the same worker, as the other one is still busy.
        client->close();
        ASSERT_TRUE(client->connect(server.port()));
        ASSERT_TRUE(client->send(raw));
        ASSERT_TRUE(client->read(&reply));
      }
      // Each URL's events must be recorded before the shape can be checked. A request still traced
      // in full simply leads to another round.
      ASSERT_TRUE(orvo_test::waitFor(
          [&] { return orvo_test::requestRecorded(orvo_test::parseEvents(collector.lines()), url); },
          kEventWait));
      auto all = orvo_test::parseEvents(collector.lines());
      for (const std::string &pid : orvo_test::processesOf(all))
        for (auto &request : orvo_test::requestsOf(orvo_test::eventsOfProcess(all, pid)))
          if (frontendOf(request)->prms.at("url") == url && orvo_test::shapeOf(request) != kShopShape)
            filtered[conn] = request;
    }
  }
  // Fewer than two entries means at least one worker still traced "noisy" when the deadline
  // passed.
  ASSERT_EQ(filtered.size(), 2u) << "the blacklisted name is still traced";
  for (const auto &f : filtered) EXPECT_EQ(orvo_test::shapeOf(f.second), kShopShapeFiltered) << f.first;

  // The clients close before SIGTERM, so no worker is held by an open connection. The clock starts
  // before the signal, so the 10-second bound covers the whole shutdown.
  first.close();
  second.close();
  const auto stopping = Clock::now();
  ASSERT_TRUE(server.signal(SIGTERM));
  auto run = server.wait(std::chrono::seconds(30));
  EXPECT_TRUE(run.exited) << server.err();
  EXPECT_EQ(run.exitCode, 0) << server.err();
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(10));

  // Across everything each worker sent, the pairs and the numbering hold.
  events = recorded(collector);
  for (const std::string &pid : orvo_test::processesOf(events))
    EXPECT_EQ(orvo_test::checkCallPairs(orvo_test::eventsOfProcess(events, pid)), "") << pid;
}

// A worker forked after a filter arrived inherits the name with the main
// process's set: it leaves the function out from its first request on.
// One worker that is replaced after two requests, so that each worker's
// place in time is known; the test waits for each request's events before
// it sends the next, so that a worker's data connection is up before the
// worker ends (a worker that ends before it ever connected drops what it
// queued).
TEST(Tracing, WorkersForkedAfterAFilterLeaveTheNameOut) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  writeFile(dir.file("probe.ini"), iniText(dir, collector.port()));
  // One worker that serves two requests and is then replaced: six requests give three workers, two
  // requests each. The filter is sent after the first worker's first request.
  writeFile(dir.file("app.json"), R"({
    "process_model": "prefork", "workers": 1, "max_requests": 2,
    "routes": {"/p": {"file": "/var/www/html/p.php", "body": [{"call": "a", "body": [{"call": "b"}]}]}}
  })");
  orvo_test::StandinServer server;
  ASSERT_TRUE(server.start(dir.path(), dir.file("probe.ini"), dir.file("app.json"))) << server.lastError();
  segments.add(server.pid());
  ASSERT_TRUE(orvo_test::commandConnectionUp(collector, kEventWait)) << readFile(collector.outFile());

  // A new connection with Connection: close for each request, so every request is served by
  // whatever worker is current. The wait for the URL's events keeps a worker from ending before
  // its data connection has carried them. ASSERTs return only from the lambda, so the loop below
  // checks HasFatalFailure.
  auto ask = [&](int n) {
    const std::string url = "/p?n=" + std::to_string(n);
    orvo_test::HttpTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.get(url, {"Connection: close"}));
    orvo_test::HttpReply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(orvo_test::waitFor(
        [&] { return orvo_test::requestRecorded(orvo_test::parseEvents(collector.lines()), url); },
        kEventWait))
        << url << "\n"
        << readFile(collector.outFile());
  };
  ask(1);
  collector.writeStdin("{\"op\":\"config\",\"cmd\":\"flt\",\"fn\":\"b\"}\n");
  // Waits for a command exchange with the probe to complete, so the filter has gone out before
  // request 2 is sent.
  ASSERT_TRUE(orvo_test::commandRoundTrip(collector, kEventWait));
  // Request 2 is the first worker's last; whether it still traces the name
  // depends on its sync thread. Requests 3 to 6 are served by workers
  // forked after the filter.
  for (int n = 2; n <= 6 && !HasFatalFailure(); ++n) ask(n);
  if (HasFatalFailure()) return;

  auto events = recorded(collector);
  std::map<std::string, Shape> byUrl;
  auto pids = orvo_test::processesOf(events);
  // Three processes with two requests each, which confirms the replacement after two requests.
  EXPECT_EQ(pids.size(), 3u);
  for (const std::string &pid : pids) {
    auto mine = orvo_test::eventsOfProcess(events, pid);
    EXPECT_EQ(orvo_test::checkCallPairs(mine), "") << pid;
    auto requests = orvo_test::requestsOf(mine);
    EXPECT_EQ(requests.size(), 2u) << pid;
    // The first event of each request is taken as its frontend and keyed by URL. This gives six
    // distinct keys only if no URL was recorded twice.
    for (const auto &request : requests) byUrl[request.front().prms.at("url")] = orvo_test::shapeOf(request);
  }
  ASSERT_EQ(byUrl.size(), 6u);
  // Request 1 ran before the filter and shows b. Request 2 is left unchecked, as the comment above
  // explains.
  EXPECT_EQ(byUrl["/p?n=1"], (Shape{"C /p.php", "C a", "C b", "R b", "R a", "R /p.php"}));
  for (int n = 3; n <= 6; ++n)
    EXPECT_EQ(byUrl["/p?n=" + std::to_string(n)], (Shape{"C /p.php", "C a", "R a", "R /p.php"})) << n;

  ASSERT_TRUE(server.signal(SIGTERM));
  auto run = server.wait(std::chrono::seconds(30));
  EXPECT_TRUE(run.exited) << server.err();
  EXPECT_EQ(run.exitCode, 0) << server.err();
}

// ---------------------------------------------------------------------------
// Batch mode: errors, exit, request shutdown code and the paused state, in
// a fixed order. Request i runs in worker i mod 2; the test releases the
// requests in phases with files named in their wait_for.

const char *kErrorApp = R"({
  "process_model": "prefork", "workers": 2,
  "classes": {
    "PaymentError": {"parent": "RuntimeException"},
    "Logger": {"methods": {"__destruct": {"user": true, "file": "/var/www/html/lib/Logger.php",
                                          "body": [{"echo": "[logged]"}]}}}
  },
  "functions": {
    "on_shutdown": {"user": true, "file": "/var/www/html/lib/hooks.php", "body": [{"echo": "[shutdown]"}]},
    "late_logger": {"user": true, "file": "/var/www/html/lib/hooks.php", "body": [{"new": "Logger", "as": "late"}]},
    "broken": {"user": true, "file": "/var/www/html/lib/hooks.php", "body": [{"fatal": "shutdown failed", "line": 9}]}
  },
  "requests": [
    {"name": "uncaught exception", "file": "/var/www/html/pay.php",
     "server": {"SCRIPT_NAME": "/pay.php", "REQUEST_URI": "/pay", "REQUEST_METHOD": "GET",
                "SERVER_NAME": "shop.example", "SERVER_PORT": "80"},
     "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "body": [{"call": "checkout", "body": [
       {"new": "Payment", "as": "p"},
       {"call": "charge", "class": "Payment", "object": {"var": "p"}, "file": "/var/www/html/lib/Payment.php",
        "body": [{"throw": "PaymentError", "message": "card declined", "line": 12}]}]}]},
    {"name": "fatal error, then a shutdown function makes an object", "file": "/var/www/html/report.php",
     "server": {"SCRIPT_NAME": "/report.php", "REQUEST_URI": "/report"},
     "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "body": [{"register_shutdown_function": "late_logger"},
              {"call": "f", "body": [{"call": "g", "file": "/var/www/html/lib/g.php",
                                      "body": [{"fatal": "Allowed memory size exhausted", "line": 40}]}]}]},
    {"name": "exit, then a shutdown function and a destructor", "file": "/var/www/html/logout.php",
     "server": {"SCRIPT_NAME": "/logout.php", "REQUEST_URI": "/logout"},
     "body": [{"register_shutdown_function": "on_shutdown"}, {"new": "Logger", "as": "log"},
              {"call": "outer", "body": [{"call": "inner", "body": [{"exit": "[bye]"}]}]}]},
    {"name": "notice", "file": "/var/www/html/notice.php",
     "server": {"SCRIPT_NAME": "/notice.php", "REQUEST_URI": "/notice"},
     "body": [{"call": "f", "body": [{"notice": "Undefined index: id", "line": 7}]}, {"echo": "[ok]"}]},
    {"name": "exit, then a fatal error in a shutdown function", "file": "/var/www/html/quit.php",
     "server": {"SCRIPT_NAME": "/quit.php", "REQUEST_URI": "/quit"},
     "body": [{"register_shutdown_function": "broken"}, {"call": "finish", "body": [{"exit": 0}]}]},
    {"name": "plain", "file": "/var/www/html/next.php",
     "server": {"SCRIPT_NAME": "/next.php", "REQUEST_URI": "/next"},
     "body": [{"call": "next"}, {"echo": "[next]"}]},
    {"name": "paused, fatal", "file": "/var/www/html/paused.php",
     "server": {"SCRIPT_NAME": "/paused.php", "REQUEST_URI": "/paused"},
     "wait_for": {"file": "DIR/paused", "timeout_ms": 30000},
     "body": [{"call": "f", "body": [{"call": "g", "file": "/var/www/html/lib/paused.php",
                                      "body": [{"fatal": "Allowed memory size exhausted", "line": 40}]}]}]},
    {"name": "paused, fatal", "file": "/var/www/html/paused.php",
     "server": {"SCRIPT_NAME": "/paused.php", "REQUEST_URI": "/paused"},
     "wait_for": {"file": "DIR/paused", "timeout_ms": 30000},
     "body": [{"call": "f", "body": [{"call": "g", "file": "/var/www/html/lib/paused.php",
                                      "body": [{"fatal": "Allowed memory size exhausted", "line": 40}]}]}]},
    {"name": "resumed", "file": "/var/www/html/after.php",
     "server": {"SCRIPT_NAME": "/after.php", "REQUEST_URI": "/after"},
     "wait_for": {"file": "DIR/resumed", "timeout_ms": 30000},
     "body": [{"call": "after"}]},
    {"name": "resumed", "file": "/var/www/html/after.php",
     "server": {"SCRIPT_NAME": "/after.php", "REQUEST_URI": "/after"},
     "wait_for": {"file": "DIR/resumed", "timeout_ms": 30000},
     "body": [{"call": "after"}]},
    {"name": "keeps the worker until its events are out", "file": "/var/www/html/end.php",
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"},
     "wait_for": {"file": "DIR/done", "timeout_ms": 30000}, "body": []},
    {"name": "keeps the worker until its events are out", "file": "/var/www/html/end.php",
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"},
     "wait_for": {"file": "DIR/done", "timeout_ms": 30000}, "body": []}
  ]
})";

// Rewrites each "DIR/" in the wait_for paths to this run's temp directory, so the test releases
// phases by creating files there.
std::string errorApp(const TempDir &dir) {
  std::string app = kErrorApp;
  orvo_test::replaceAll(&app, "DIR/", dir.path() + "/");
  return app;
}

// The expectations for one request: the script labels failures, the shape is compared in order,
// and exc maps a function name to the exception members its return event must carry. Every other
// event must carry none.
struct ExpectedRequest {
  const char *script;
  Shape shape;
  // Exception members of the return events that carry one, by name.
  std::map<std::string, std::map<std::string, std::string>> exc;
};

// An uncaught exception is reported with its class, message, throwing file and line.
const std::map<std::string, std::string> kPaymentError = {{"class", "PaymentError"},
                                                          {"msg", "card declined"},
                                                          {"file", "/var/www/html/lib/Payment.php"},
                                                          {"line", "12"}};
// A fatal error has no class but names the function it happened in.
const std::map<std::string, std::string> kFatalInG = {{"msg", "Allowed memory size exhausted"},
                                                      {"fn", "g"},
                                                      {"file", "/var/www/html/lib/g.php"},
                                                      {"line", "40"}};
// Exit is reported on the closed calls only by this class name, with no message, file or line.
const std::map<std::string, std::string> kAbort = {{"class", "_orvo_php_abort"}};
const std::map<std::string, std::string> kFatalAtShutdown = {
    {"msg", "shutdown failed"}, {"fn", "broken"}, {"file", "/var/www/html/lib/hooks.php"}, {"line", "9"}};

// What each worker's requests give, in order. Code that runs at request
// shutdown is traced like any other code: a call of its own, numbered on.
// After exit the calls that exit left stay open until request end closes
// them, so shutdown code nests inside them; after a fatal error they were
// closed already, so it follows them.
const std::vector<ExpectedRequest> kFirstWorker = {
    {"/pay.php",
     {"C /pay.php", "C checkout", "C Payment::charge", "R Payment::charge", "R checkout", "R /pay.php"},
     {{"Payment::charge", kPaymentError}, {"checkout", kPaymentError}, {"/pay.php", kPaymentError}}},
    {"/logout.php",
     {"C /logout.php", "C outer", "C inner", "C on_shutdown", "R on_shutdown", "C Logger::__destruct",
      "R Logger::__destruct", "R inner", "R outer", "R /logout.php"},
     {{"inner", kAbort}, {"outer", kAbort}, {"/logout.php", kAbort}}},
    // The fatal error in the shutdown function closes every open call,
    // those that exit left open too, with its own details.
    {"/quit.php",
     {"C /quit.php", "C finish", "C broken", "R broken", "R finish", "R /quit.php"},
     {{"broken", kFatalAtShutdown}, {"finish", kFatalAtShutdown}, {"/quit.php", kFatalAtShutdown}}},
    {"/after.php", {"C /after.php", "C after", "R after", "R /after.php"}, {}},
    {"/end.php", {"C /end.php", "R /end.php"}, {}},
};
// The second worker's requests: odd indices 1, 3, 5, 7, 9 and 11, with the paused request 7 giving
// nothing. After the fatal error in g, the shutdown function late_logger and the destructor of the
// Logger it created follow the closed /report.php as calls of their own.
const std::vector<ExpectedRequest> kSecondWorker = {
    {"/report.php",
     {"C /report.php", "C f", "C g", "R g", "R f", "R /report.php", "C late_logger", "R late_logger",
      "C Logger::__destruct", "R Logger::__destruct"},
     {{"g", kFatalInG}, {"f", kFatalInG}, {"/report.php", kFatalInG}}},
    {"/notice.php", {"C /notice.php", "C f", "R f", "R /notice.php"}, {}},
    {"/next.php", {"C /next.php", "C next", "R next", "R /next.php"}, {}},
    {"/after.php", {"C /after.php", "C after", "R after", "R /after.php"}, {}},
    {"/end.php", {"C /end.php", "R /end.php"}, {}},
};

// Requests are compared by position, so the expected list must follow the worker's order.
// Expectations are looked up by function name, so every event of a request with that name shares
// one expectation. Call events must never carry an exception, even when their name is in exc.
void expectRequests(const std::vector<ProbeEvent> &processEvents,
                    const std::vector<ExpectedRequest> &expected) {
  auto requests = orvo_test::requestsOf(processEvents);
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].script);
    EXPECT_EQ(orvo_test::shapeOf(requests[i]), expected[i].shape);
    for (const ProbeEvent &e : requests[i]) {
      auto want = expected[i].exc.find(e.fn);
      if (e.isCall() || want == expected[i].exc.end()) {
        EXPECT_FALSE(e.hasExc) << e.line;
      } else {
        EXPECT_EQ(e.exc, want->second) << e.line;
      }
    }
  }
}

// Parses every recorded line and counts the events. It serves as a progress threshold: 40 after
// the first six requests, 48 after the resumed ones, 52 after the end requests.
int traceEventCount(const CollectorProcess &collector) {
  return static_cast<int>(orvo_test::parseEvents(collector.lines()).size());
}

TEST(Tracing, ErrorsExitAndShutdownCodeInBatch) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  writeFile(dir.file("probe.ini"), iniText(dir, collector.port()));
  writeFile(dir.file("app.json"), errorApp(dir));
  const auto started = Clock::now();
  // The batch run blocks until every request has run, so it goes on another thread while this
  // thread releases the phases and sends pause and continue.
  auto running = std::async(std::launch::async, [&] {
    return orvo_test::runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"),
                                    dir.file("responses.json"));
  });
  // Whatever fails below, the run is released so that it ends.
  struct Release {
    const TempDir &dir;
    ~Release() {
      for (const char *f : {"ready", "paused", "resumed", "done"}) writeFile(dir.file(f), "");
    }
  } release{dir};

  ASSERT_TRUE(orvo_test::commandConnectionUp(collector, kEventWait)) << readFile(collector.outFile());
  // Releases the uncaught-exception and fatal-error requests. The four requests after them have no
  // wait_for and follow in their workers' order.
  writeFile(dir.file("ready"), "");
  // The first six requests give 20 calls, each with its return.
  ASSERT_TRUE(orvo_test::waitFor([&] { return traceEventCount(collector) >= 40; }, kEventWait))
      << readFile(collector.outFile());

  // The paused requests are released only after the pause command's round trip, so both of them
  // start while the probe is paused.
  collector.writeStdin("{\"op\":\"pause\"}\n");
  ASSERT_TRUE(orvo_test::commandRoundTrip(collector, kEventWait));
  writeFile(dir.file("paused"), "");
  // The error callback logs every error, traced or not: both paused
  // requests have had their fatal error once both logs say so.
  ASSERT_TRUE(orvo_test::waitFor(
      [&] { return occurrences(workerLogs(dir), "file=/var/www/html/lib/paused.php, line = 40") >= 2; },
      kEventWait))
      << workerLogs(dir);
  collector.writeStdin("{\"op\":\"continue\"}\n");
  ASSERT_TRUE(orvo_test::commandRoundTrip(collector, kEventWait));
  // Released after continue, the two after.php requests trace again: 2 calls each, 8 more events,
  // 48 in all.
  writeFile(dir.file("resumed"), "");
  ASSERT_TRUE(orvo_test::waitFor([&] { return traceEventCount(collector) >= 48; }, kEventWait))
      << readFile(collector.outFile());
  // The end requests are the last ones; they hold each worker until its earlier events are out.
  writeFile(dir.file("done"), "");
  auto run = running.get();
  const auto took = Clock::now() - started;
  // The batch's pid is known only once the run is over, so it is handed to segments only then.
  segments.add(run.pid);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_LT(took, std::chrono::seconds(40));

  // The two "end" requests were traced as well.
  ASSERT_TRUE(orvo_test::waitFor([&] { return traceEventCount(collector) >= 52; }, kEventWait))
      << readFile(collector.outFile());
  auto events = recorded(collector);
  // Exactly 52 means the paused requests and the errors added nothing of their own.
  EXPECT_EQ(events.size(), 52u) << readFile(collector.outFile());
  // Errors are no events of their own: the notice, the fatal errors and
  // the uncaught exception show only on the return events above.
  EXPECT_EQ(orvo_test::countMessages(collector.lines(), "err"), 0);
  auto pids = orvo_test::processesOf(events);
  ASSERT_EQ(pids.size(), 2u);
  for (const std::string &pid : pids) {
    SCOPED_TRACE("process " + pid);
    auto mine = orvo_test::eventsOfProcess(events, pid);
    // Numbering goes on across exit, fatal errors, shutdown code and the
    // paused requests, which took no numbers.
    EXPECT_EQ(orvo_test::checkCallPairs(mine), "");
    // The first worker's first request is /pay.php, which picks its list; any other process is
    // taken as the second worker.
    expectRequests(mine, mine.front().fn == "/pay.php" ? kFirstWorker : kSecondWorker);
  }

  // Paused: no event at all, not even the frontend's (which would have
  // been named first), and the fatal error still reached the engine.
  EXPECT_EQ(occurrences(workerLogs(dir), "Frontend start: /paused.php"), 0);
  auto responses = orvo_test::readLines(dir.file("responses.json"));
  // One response line per request, in request order. Indices 6 and 7 are the paused requests, and
  // they still show the engine's fatal error text.
  ASSERT_EQ(responses.size(), 12u);
  for (int i : {6, 7})
    EXPECT_NE(responses[i].find(
                  "Fatal error: Allowed memory size exhausted in /var/www/html/lib/paused.php on line 40"),
              std::string::npos)
        << responses[i];
  // The engine's own handling of the other errors is unchanged too.
  EXPECT_NE(
      responses[1].find("Fatal error: Allowed memory size exhausted in /var/www/html/lib/g.php on line 40"),
      std::string::npos)
      << responses[1];
  // Exit's output comes first, then the shutdown function's, then the destructor's.
  EXPECT_NE(responses[2].find("\"body\":\"[bye][shutdown][logged]\""), std::string::npos) << responses[2];
  // The notice did not stop the request: its echo still reached the body.
  EXPECT_NE(responses[3].find("\"body\":\"[ok]\""), std::string::npos) << responses[3];
}

// ---------------------------------------------------------------------------
// The frontend's headers as the settings make them.

const char *kHeaderApp = R"({
  "process_model": "prefork", "workers": 2,
  "requests": [
    {"file": "/var/www/html/index.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/index.php?with=1", "REQUEST_METHOD": "GET",
                "SERVER_NAME": "shop.example", "SERVER_PORT": "443", "HTTP_X_FORWARDED_FOR": "1.2.3.4",
                "HTTP_X_FORWARDED_HOST": "front.example", "HTTP_X_APM_BT": "bt-1"}, "body": []},
    {"file": "/var/www/html/index.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/index.php?without=1", "REQUEST_METHOD": "GET",
                "SERVER_NAME": "shop.example", "SERVER_PORT": "443"}, "body": []},
    {"file": "/var/www/html/end.php", "wait_for": {"file": "DIR/done", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"}, "body": []},
    {"file": "/var/www/html/end.php", "wait_for": {"file": "DIR/done", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"}, "body": []}
  ]
})";

// The buffer starts zeroed and at most size-1 bytes are written, so the name stays terminated even
// if truncated. The return value is ignored: on failure the result is an empty string.
std::string systemHostName() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

// One set of probe settings and what they should lead to. headers false means no frontend carries
// a header object. An empty announcedHost or fallbackHost means the system's host name.
struct HeaderCase {
  const char *name;
  const char *settings;       // more ini lines
  const char *announcedHost;  // the opening message's host name; "" for the system's
  bool headers;
  const char *fallbackHost;  // X-Forwarded-Host without the client's; "" for the system's
};

// Parameterized over HeaderCase; each case runs its own batch with its own collector.
class FrontendHeaders : public ::testing::TestWithParam<HeaderCase> {};

// Without webserver correlation the forwarded headers are not looked at (and
// without app correlation neither is x-apm-bt): no header object at all. A
// custom host name is what the probe announces, but the forwarded host falls
// back to the system's name.
TEST_P(FrontendHeaders, FollowTheSettings) {
  const HeaderCase &c = GetParam();
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  // The case's ini lines are appended after the standard probe lines; the two index.php URLs are
  // passed as the requests to wait for.
  ASSERT_TRUE(orvo_test::runTracedBatch(dir, segments, collector, kHeaderApp,
                                        iniText(dir, collector.port()) + c.settings,
                                        {"/index.php?with=1", "/index.php?without=1"}, kEventWait));

  const std::string system = systemHostName();
  auto opening = orvo_test::firstMessage(collector.lines(), "commandConn");
  // The opening message announces the custom name when one is set, and otherwise the system's
  // name.
  EXPECT_EQ(opening["prms.hostName"], *c.announcedHost ? c.announcedHost : system);
  std::map<std::string, const ProbeEvent *> frontends;
  auto events = recorded(collector);
  for (const ProbeEvent &e : events)
    if (e.isFrontend()) frontends[e.prms.at("url")] = &e;
  ASSERT_EQ(frontends.count("/index.php?with=1"), 1u);
  ASSERT_EQ(frontends.count("/index.php?without=1"), 1u);
  const ProbeEvent &with = *frontends["/index.php?with=1"];
  const ProbeEvent &without = *frontends["/index.php?without=1"];
  // hostName and hostPort come from SERVER_NAME and SERVER_PORT whatever the settings are.
  EXPECT_EQ(with.prms.at("hostName"), "shop.example");
  EXPECT_EQ(with.prms.at("hostPort"), "443");
  // With correlation off neither request has headers, and there is nothing more to compare.
  if (!c.headers) {
    EXPECT_FALSE(with.hasHdrs) << with.line;
    EXPECT_FALSE(without.hasHdrs) << without.line;
    return;
  }
  ASSERT_TRUE(with.hasHdrs && without.hasHdrs) << with.line << "\n" << without.line;
  // The probe's own address list, taken from the request without a client header. The request with
  // one must show the client's value, a comma, then that list.
  const std::string addresses = without.hdrs.at("X-Forwarded-For");
  EXPECT_EQ(with.hdrs.at("X-Forwarded-For"), "1.2.3.4," + addresses) << with.line;
  EXPECT_EQ(with.hdrs.at("X-Forwarded-Host"), "front.example") << with.line;
  // Both cases leave fallbackHost empty, so X-Forwarded-Host without a client header is the
  // system's name even when a custom name is announced.
  EXPECT_EQ(without.hdrs.at("X-Forwarded-Host"), *c.fallbackHost ? c.fallbackHost : system) << without.line;
}

// The empty prefix and the name generator make each case's name the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    , FrontendHeaders,
    ::testing::Values(HeaderCase{"correlationOff",
                                 "orvo_php_agent.enable.webserver.correlation = 0\n"
                                 "orvo_php_agent.enable.app.correlation.support = 0\n",
                                 "", false, ""},
                      HeaderCase{"customHostName", "orvo_php_agent.hostname = custom.example\n",
                                 "custom.example", true, ""}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Internal calls traced too: a long jump out of a callback passes over the
// internal function's hook, whose call is closed with the others.

const char *kInternalApp = R"({
  "process_model": "prefork", "workers": 2,
  "functions": {
    "cb": {"user": true, "file": "/var/www/html/lib/cb.php", "body": [{"fatal": "boom", "line": 3}]},
    "sd": {"user": true, "file": "/var/www/html/lib/cb.php",
           "body": [{"internal": "strtoupper", "args": ["x"], "return": "X"}, {"exit": "[sd]"}]}
  },
  "requests": [
    {"file": "/var/www/html/a.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/a.php", "REQUEST_URI": "/a"},
     "body": [{"register_shutdown_function": "sd"},
              {"try": [{"internal": "query", "class": "PDO", "object": {"new": "PDO"}, "return": false,
                        "throws": {"class": "PDOException", "message": "denied", "code": 1}}],
               "catch": [{"class": "PDOException", "as": "e", "body": []}]},
              {"call": "f", "body": [{"internal": "array_map", "body": [{"call": "cb"}]}]}]},
    {"file": "/var/www/html/b.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/b.php", "REQUEST_URI": "/b"},
     "body": [{"call": "outer", "body": [{"internal": "usort", "body": [{"call": "cmp", "body": [{"exit": 0}]}]}]}]},
    {"file": "/var/www/html/c.php", "server": {"SCRIPT_NAME": "/c.php", "REQUEST_URI": "/c"},
     "body": [{"internal": "strlen", "args": ["abc"], "return": 3}]},
    {"file": "/var/www/html/c.php", "server": {"SCRIPT_NAME": "/c.php", "REQUEST_URI": "/c2"},
     "body": [{"internal": "strlen", "args": ["abc"], "return": 3}]},
    {"file": "/var/www/html/end.php", "wait_for": {"file": "DIR/done", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"}, "body": []},
    {"file": "/var/www/html/end.php", "wait_for": {"file": "DIR/done", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"}, "body": []}
  ]
})";

TEST(Tracing, InternalCallsClosedAfterLongJumps) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  // traceInternalFunctions = 1 adds events for internal functions such as array_map, usort, strlen
  // and register_shutdown_function. The two c.php URLs are passed as the requests to wait for.
  ASSERT_TRUE(orvo_test::runTracedBatch(
      dir, segments, collector, kInternalApp,
      iniText(dir, collector.port()) + "orvo_php_agent.traceInternalFunctions = 1\n", {"/c", "/c2"},
      kEventWait));
  const std::map<std::string, std::string> boom = {
      {"msg", "boom"}, {"fn", "cb"}, {"file", "/var/www/html/lib/cb.php"}, {"line", "3"}};
  // The caught PDOException marks only PDO::query's return. The calls after it in /a.php carry
  // nothing from it.
  const std::map<std::string, std::string> denied = {
      {"class", "PDOException"}, {"msg", "denied"}, {"file", "/var/www/html/a.php"}, {"line", "4"}};
  // In /a.php the fatal error in cb closes cb, array_map, f and the script with boom. The shutdown
  // function sd then traces strtoupper, and its exit closes sd with the abort class.
  const std::vector<ExpectedRequest> first = {
      {"/a.php",
       {"C /a.php", "C register_shutdown_function", "R register_shutdown_function", "C PDO::query",
        "R PDO::query", "C f", "C array_map", "C cb", "R cb", "R array_map", "R f", "R /a.php", "C sd",
        "C strtoupper", "R strtoupper", "R sd"},
       {{"PDO::query", denied},
        {"cb", boom},
        {"array_map", boom},
        {"f", boom},
        {"/a.php", boom},
        {"sd", kAbort}}},
      {"/c.php", {"C /c.php", "C strlen", "R strlen", "R /c.php"}, {}},
      {"/end.php", {"C /end.php", "R /end.php"}, {}},
  };
  // cmp's exit inside usort leaves the internal usort call open until request end closes it with
  // the others, each carrying the abort class.
  const std::vector<ExpectedRequest> second = {
      {"/b.php",
       {"C /b.php", "C outer", "C usort", "C cmp", "R cmp", "R usort", "R outer", "R /b.php"},
       {{"cmp", kAbort}, {"usort", kAbort}, {"outer", kAbort}, {"/b.php", kAbort}}},
      {"/c.php", {"C /c.php", "C strlen", "R strlen", "R /c.php"}, {}},
      {"/end.php", {"C /end.php", "R /end.php"}, {}},
  };
  auto events = recorded(collector);
  auto pids = orvo_test::processesOf(events);
  ASSERT_EQ(pids.size(), 2u) << readFile(collector.outFile());
  for (const std::string &pid : pids) {
    SCOPED_TRACE("process " + pid);
    auto mine = orvo_test::eventsOfProcess(events, pid);
    EXPECT_EQ(orvo_test::checkCallPairs(mine), "");
    // Picks the expected list by the first event of the process: /a.php for one worker, the other
    // list for the rest.
    expectRequests(mine, mine.front().fn == "/a.php" ? first : second);
  }
  auto responses = orvo_test::readLines(dir.file("responses.json"));
  ASSERT_EQ(responses.size(), 6u);
  // The response line is JSON, so "\\n" here is the escaped newline between the fatal error text
  // and the shutdown function's "[sd]" output.
  EXPECT_NE(responses[0].find("Fatal error: boom in /var/www/html/lib/cb.php on line 3\\n[sd]"),
            std::string::npos)
      << responses[0];
}

// ---------------------------------------------------------------------------
// Texts from the application may hold any byte: every line stays one JSON
// object, and the values decode to exactly what the application had.

const char *kHostileApp = R"({
  "process_model": "prefork", "workers": 2,
  "classes": {"App\\Pay\\Error": {"parent": "RuntimeException"}},
  "requests": [
    {"file": "/var/www/html/a.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/a\"b\\c.php", "REQUEST_URI": "/a?q=\"x\"\\y\ttab", "REQUEST_METHOD": "GE\"T",
                "SERVER_NAME": "ho\"st", "SERVER_PORT": "8\"0", "HTTP_X_FORWARDED_FOR": "1.2.3.4\"",
                "HTTP_X_FORWARDED_HOST": "fr\\ont\"host"},
     "body": [{"call": "run", "class": "App\\Cart", "static": true, "body": [
       {"call": "pay", "file": "/var/www/html/li\"b/P\\ay.php",
        "body": [{"throw": "App\\Pay\\Error", "message": "bad \"card\"\nline2\\", "line": 5}]}]}]},
    {"file": "/var/www/html/b.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/b.php", "REQUEST_URI": "/b"},
     "body": [{"call": "f", "body": [{"fatal": "quote \" and \\ and\nnewline", "line": 4}]}]},
    {"file": "/var/www/html/end.php", "wait_for": {"file": "DIR/done", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"}, "body": []},
    {"file": "/var/www/html/end.php", "wait_for": {"file": "DIR/done", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"}, "body": []}
  ]
})";

TEST(Tracing, ApplicationTextsArriveUnchanged) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  // The ini value uses escaped quotes, and the announced name must decode to My "App".
  ASSERT_TRUE(orvo_test::runTracedBatch(
      dir, segments, collector, kHostileApp,
      iniText(dir, collector.port()) +
          "orvo_php_agent.application.name = \"My \\\"App\\\"\"\n",
      {"/a?q=\"x\"\\y\ttab", "/b"}, kEventWait));
  std::vector<std::string> errors;
  auto events = orvo_test::parseEvents(collector.lines(), &errors);
  // gtest evaluates the streamed message only on failure, when errors is not empty, so front() is
  // reached only when there is an element.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(orvo_test::firstMessage(collector.lines(), "commandConn")["prms.appName"], "My \"App\"");
  // The namespaced class keeps its single backslashes. The message keeps its quotes, its newline
  // and the trailing backslash, and the file path keeps its quote and backslash.
  const std::map<std::string, std::string> payment = {{"class", "App\\Pay\\Error"},
                                                      {"msg", "bad \"card\"\nline2\\"},
                                                      {"file", "/var/www/html/li\"b/P\\ay.php"},
                                                      {"line", "5"}};
  const std::map<std::string, std::string> fatal = {
      {"msg", "quote \" and \\ and\nnewline"}, {"fn", "f"}, {"file", "/var/www/html/b.php"}, {"line", "4"}};
  // The static method takes its namespaced class name, "App\\Cart::run", and pay is named alone
  // because it has no class.
  const std::vector<ExpectedRequest> first = {
      {"/a\"b\\c.php",
       {"C /a\"b\\c.php", "C App\\Cart::run", "C pay", "R pay", "R App\\Cart::run", "R /a\"b\\c.php"},
       {{"pay", payment}, {"App\\Cart::run", payment}, {"/a\"b\\c.php", payment}}},
      {"/end.php", {"C /end.php", "R /end.php"}, {}},
  };
  const std::vector<ExpectedRequest> second = {
      {"/b.php", {"C /b.php", "C f", "R f", "R /b.php"}, {{"f", fatal}, {"/b.php", fatal}}},
      {"/end.php", {"C /end.php", "R /end.php"}, {}},
  };
  auto pids = orvo_test::processesOf(events);
  ASSERT_EQ(pids.size(), 2u) << readFile(collector.outFile());
  for (const std::string &pid : pids) {
    auto mine = orvo_test::eventsOfProcess(events, pid);
    // The /b.php process has only the fatal-error checks, so it skips the frontend checks below.
    expectRequests(mine, mine.front().fn == "/b.php" ? second : first);
    if (mine.front().fn == "/b.php") continue;
    const ProbeEvent &frontend = mine.front();
    // Every frontend parameter decodes to the server value byte for byte, including the quotes,
    // backslash and tab in the URL.
    EXPECT_EQ(withoutCorrelation(frontend.prms), (std::map<std::string, std::string>{{"url", "/a?q=\"x\"\\y\ttab"},
                                                                 {"frontend", "true"},
                                                                 {"hostName", "ho\"st"},
                                                                 {"hostPort", "8\"0"},
                                                                 {"httpMethod", "GE\"T"}}))
        << frontend.line;
    // The client's X-Forwarded-For, with its trailing quote, comes first and is followed by a
    // comma and the probe's own list.
    EXPECT_EQ(frontend.hdrs.at("X-Forwarded-For").rfind("1.2.3.4\",", 0), 0u) << frontend.line;
    EXPECT_EQ(frontend.hdrs.at("X-Forwarded-Host"), "fr\\ont\"host") << frontend.line;
  }
}

// With nobody listening there is no command connection: the hooks trace
// nothing, no data connection is ever made, and the application answers
// exactly as it does without the module. Shutdown stays bounded.
TEST(Tracing, NoCollectorChangesNothing) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  // All release files exist before the runs start, so no wait_for blocks.
  for (const char *f : {"ready", "paused", "resumed", "done"}) writeFile(dir.file(f), "");
  writeFile(dir.file("app.json"), errorApp(dir));

  // The plain run loads no module at all; its port argument is not used.
  writeFile(dir.file("plain.ini"), iniText(dir, 0, false));
  auto plain = orvo_test::runStandinPhp(dir.path(), dir.file("plain.ini"), dir.file("app.json"),
                                        dir.file("plain.json"));
  ASSERT_TRUE(plain.exited);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;

  // The probe is pointed at a port with nothing listening, so it never gets a command connection.
  writeFile(dir.file("probe.ini"), iniText(dir, orvo_test::unusedPort()));
  const auto started = Clock::now();
  auto probed = orvo_test::runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"),
                                         dir.file("probed.json"));
  const auto took = Clock::now() - started;
  segments.add(probed.pid);
  ASSERT_TRUE(probed.exited);
  EXPECT_EQ(probed.exitCode, 0) << probed.err;
  EXPECT_EQ(probed.err, "");
  // A probe that cannot reach its collector must not stretch the run past 10 seconds.
  EXPECT_LT(took, std::chrono::seconds(10));

  const std::string expected = readFile(dir.file("plain.json"));
  // All 12 requests answered, and the probed run's response file must match it byte for byte.
  EXPECT_EQ(orvo_test::readLines(dir.file("plain.json")).size(), 12u);
  EXPECT_EQ(readFile(dir.file("probed.json")), expected);
  EXPECT_EQ(probed.out, plain.out);

  const std::string logs = workerLogs(dir);
  // Each of the two workers sets up its data queue once, yet neither makes a data connection or
  // starts a frontend.
  ASSERT_EQ(occurrences(logs, "initializing dataqueue"), 2) << logs;
  EXPECT_EQ(occurrences(logs, "making data connection"), 0) << logs;
  EXPECT_EQ(occurrences(logs, "data connection initialization message"), 0) << logs;
  EXPECT_EQ(occurrences(logs, "Frontend start"), 0) << logs;
}

}  // namespace

// HTTP client calls traced end to end: standin-php plays an application
// that calls a Guzzle 3 client (user classes) and SoapClient::__doRequest
// (an internal method) through the probe, orvo-collector records what the
// probe sends, and the tests read the send's URL, method and status back
// from the recorded lines; with the tracing settings off the same calls
// are plain.
#include <gtest/gtest.h>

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
using Shape = std::vector<std::string>;

const std::chrono::seconds kEventWait(20);

std::string iniText(const TempDir &dir, int collectorPort) {
  return "display_errors = 1\n" + orvo_test::probeIniLines(dir.path(), collectorPort);
}

// Guzzle as the application has it: a client's get and post make a
// request object, whose send makes the response and sets its status from
// what came back (the request's variables "status" and "reason").
const char *kHttpApp = R"({
  "process_model": "prefork", "workers": 2,
  "classes": {
    "Guzzle\\Http\\Client": {"methods": {
      "get": {"user": true, "file": "/var/www/html/vendor/Guzzle/Http/Client.php",
              "return": {"new": "Guzzle\\Http\\Message\\Request"}},
      "post": {"user": true, "file": "/var/www/html/vendor/Guzzle/Http/Client.php",
               "return": {"new": "Guzzle\\Http\\Message\\Request"}}}},
    "Guzzle\\Http\\Message\\Request": {"methods": {
      "send": {"user": true, "file": "/var/www/html/vendor/Guzzle/Http/Message/Request.php",
               "body": [{"new": "Guzzle\\Http\\Message\\Response", "as": "response"},
                        {"call": "setStatus", "class": "Guzzle\\Http\\Message\\Response",
                         "object": {"var": "response"}, "args": [{"var": "status"}, {"var": "reason"}]}],
               "return": {"var": "response"}}}},
    "Guzzle\\Http\\Message\\Response": {"methods": {
      "setStatus": {"user": true, "file": "/var/www/html/vendor/Guzzle/Http/Message/Response.php",
                    "return": {"this": true}}}}
  },
  "requests": [
    {"file": "/var/www/html/users.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/users.php", "REQUEST_URI": "/users"},
     "body": [{"set": "status", "value": "404"}, {"set": "reason", "value": "Not Found"},
              {"new": "Guzzle\\Http\\Client", "as": "client", "constructor": "user",
               "args": ["http://api.example/v1"], "file": "/var/www/html/vendor/Guzzle/Http/Client.php"},
              {"call": "get", "class": "Guzzle\\Http\\Client", "object": {"var": "client"},
               "args": ["/users/7"], "as": "request"},
              {"call": "send", "class": "Guzzle\\Http\\Message\\Request", "object": {"var": "request"}}]},
    {"file": "/var/www/html/orders.php", "wait_for": {"file": "DIR/ready", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/orders.php", "REQUEST_URI": "/orders"},
     "body": [{"set": "status", "value": "200"}, {"set": "reason", "value": "OK"},
              {"new": "Guzzle\\Http\\Client", "as": "client", "constructor": "user",
               "args": ["http://api.example/"], "file": "/var/www/html/vendor/Guzzle/Http/Client.php"},
              {"call": "post", "class": "Guzzle\\Http\\Client", "object": {"var": "client"},
               "args": ["/orders"], "as": "request"},
              {"call": "send", "class": "Guzzle\\Http\\Message\\Request", "object": {"var": "request"}}]},
    {"file": "/var/www/html/price.php", "server": {"SCRIPT_NAME": "/price.php", "REQUEST_URI": "/price"},
     "body": [{"new": "SoapClient", "as": "soap"},
              {"internal": "__doRequest", "class": "SoapClient", "object": {"var": "soap"},
               "args": ["<Envelope/>", "http://soap.example/prices", "urn:GetPrice", 1],
               "return": "<Envelope><Price>7</Price></Envelope>", "as": "document"}]},
    {"file": "/var/www/html/direct.php", "server": {"SCRIPT_NAME": "/direct.php", "REQUEST_URI": "/direct"},
     "body": [{"set": "status", "value": "500"}, {"set": "reason", "value": "Server Error"},
              {"new": "Guzzle\\Http\\Message\\Request", "as": "request"},
              {"call": "send", "class": "Guzzle\\Http\\Message\\Request", "object": {"var": "request"}}]},
    {"file": "/var/www/html/end.php", "wait_for": {"file": "DIR/done", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"}, "body": []},
    {"file": "/var/www/html/end.php", "wait_for": {"file": "DIR/done", "timeout_ms": 30000},
     "server": {"SCRIPT_NAME": "/end.php", "REQUEST_URI": "/end"}, "body": []}
  ]
})";

const std::vector<std::string> kAppUrls = {"/users", "/orders", "/price", "/direct"};

const char kClient[] = "Guzzle\\Http\\Client::";
const char kSend[] = "Guzzle\\Http\\Message\\Request::send";
const char kSetStatus[] = "Guzzle\\Http\\Message\\Response::setStatus";
const char kSoap[] = "SoapClient::__doRequest";

Shape guzzleShape(const std::string &script, const std::string &clientMethod) {
  const std::string construct = std::string(kClient) + "__construct";
  const std::string method = kClient + clientMethod;
  return {"C " + script,
          "C " + construct,
          "R " + construct,
          "C " + method,
          "R " + method,
          std::string("C ") + kSend,
          std::string("C ") + kSetStatus,
          std::string("R ") + kSetStatus,
          std::string("R ") + kSend,
          "R " + script};
}

// Every request of the run by its frontend's script name.
std::map<std::string, std::vector<ProbeEvent>> requestsByScript(const CollectorProcess &collector) {
  std::vector<std::string> errors;
  auto events = orvo_test::parseEvents(collector.lines(), &errors);
  for (const std::string &e : errors) ADD_FAILURE() << e;
  std::map<std::string, std::vector<ProbeEvent>> out;
  for (const std::string &pid : orvo_test::processesOf(events)) {
    auto mine = orvo_test::eventsOfProcess(events, pid);
    EXPECT_EQ(orvo_test::checkCallPairs(mine), "") << "process " << pid;
    for (auto &request : orvo_test::requestsOf(mine)) out[request.front().fn] = request;
  }
  return out;
}

const ProbeEvent *find(const std::vector<ProbeEvent> &events, const std::string &op,
                       const std::string &fn) {
  for (const ProbeEvent &e : events)
    if (e.op == op && e.fn == fn) return &e;
  return nullptr;
}

struct SupportCase {
  const char *name;
  const char *settings;
};

void PrintTo(const SupportCase &c, std::ostream *os) { *os << c.name; }

std::string caseName(const ::testing::TestParamInfo<SupportCase> &info) {
  return info.param.name;
}

class HttpTracingBySupport : public ::testing::TestWithParam<SupportCase> {};

// The call events of the send and of SOAP carry the URL and method, their
// returns the status; every other call of the application is plain. (The
// 404 marks the request's backend error, which only the response
// decoration reads; the in-process tests check the flag.) SOAP's send is an
// internal function: its tracer must be reached with database tracing off
// too.
TEST_P(HttpTracingBySupport, SendsCarryUrlMethodAndStatus) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  ASSERT_TRUE(orvo_test::runTracedBatch(dir, segments, collector, kHttpApp,
                                        iniText(dir, collector.port()) + GetParam().settings,
                                        kAppUrls, kEventWait));
  auto requests = requestsByScript(collector);

  struct Expected {
    const char *script;
    Shape shape;
    const char *traced;  // the call that carries records
    std::map<std::string, std::string> call, ret;
    const char *rawCode;  // how the return line writes the code
  } expected[] = {
      {"/users.php",
       guzzleShape("/users.php", "get"),
       kSend,
       {{"url", "http://api.example/v1/users/7"}, {"method", "GET"}},
       {{"resCode", "404"}, {"resMsg", "Not Found"}},
       "\"resCode\":404,"},
      {"/orders.php",
       guzzleShape("/orders.php", "post"),
       kSend,
       {{"url", "http://api.example//orders"}, {"method", "POST"}},
       {{"resCode", "200"}, {"resMsg", "OK"}},
       "\"resCode\":200,"},
      {"/price.php",
       {"C /price.php", std::string("C ") + kSoap, std::string("R ") + kSoap, "R /price.php"},
       kSoap,
       {{"url", "http://soap.example/prices"}, {"method", "POST"}},
       {{"resCode", "200"}, {"resMsg", "OK"}},
       "\"resCode\":200,"},
      // A request object made without a client has no record.
      {"/direct.php",
       {"C /direct.php", std::string("C ") + kSend, std::string("C ") + kSetStatus,
        std::string("R ") + kSetStatus, std::string("R ") + kSend, "R /direct.php"},
       nullptr,
       {},
       {},
       nullptr},
  };
  for (const Expected &x : expected) {
    SCOPED_TRACE(x.script);
    ASSERT_EQ(requests.count(x.script), 1u) << readFile(collector.outFile());
    const std::vector<ProbeEvent> &request = requests[x.script];
    EXPECT_EQ(orvo_test::shapeOf(request), x.shape);
    for (const ProbeEvent &e : request) {
      if (e.isFrontend()) continue;
      EXPECT_FALSE(e.hasExc) << e.line;
      if (!x.traced || e.fn != x.traced) {
        EXPECT_FALSE(e.hasPrms) << e.line;
      }
    }
    if (!x.traced) continue;
    const ProbeEvent *call = find(request, "fnC", x.traced);
    const ProbeEvent *ret = find(request, "fnR", x.traced);
    ASSERT_TRUE(call && ret);
    EXPECT_EQ(call->prms, x.call) << call->line;
    EXPECT_EQ(ret->prms, x.ret) << ret->line;
    EXPECT_NE(ret->line.find(x.rawCode), std::string::npos) << ret->line;
  }
}

INSTANTIATE_TEST_SUITE_P(, HttpTracingBySupport,
                         ::testing::Values(SupportCase{"allOn", ""},
                                           SupportCase{"dbOff",
                                                       "orvo_php_agent.enable.db.backend.support = 0\n"}),
                         caseName);

class WithoutHttpTracing : public ::testing::TestWithParam<SupportCase> {};

// HTTP tracing off (database tracing on, so a tracer table exists without
// the HTTP rows), or both off (no tracer table): the same calls are plain.
// Every internal call is traced here, so that SoapClient shows too.
TEST_P(WithoutHttpTracing, TheSameCallsArePlain) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  ASSERT_TRUE(orvo_test::runTracedBatch(
      dir, segments, collector, kHttpApp,
      iniText(dir, collector.port()) + "orvo_php_agent.traceInternalFunctions = 1\n" +
          GetParam().settings,
      kAppUrls, kEventWait));
  auto requests = requestsByScript(collector);
  const std::map<std::string, Shape> shapes = {
      {"/users.php", guzzleShape("/users.php", "get")},
      {"/orders.php", guzzleShape("/orders.php", "post")},
      {"/price.php",
       {"C /price.php", std::string("C ") + kSoap, std::string("R ") + kSoap, "R /price.php"}}};
  for (const auto &s : shapes) {
    SCOPED_TRACE(s.first);
    ASSERT_EQ(requests.count(s.first), 1u) << readFile(collector.outFile());
    EXPECT_EQ(orvo_test::shapeOf(requests[s.first]), s.second);
    for (const ProbeEvent &e : requests[s.first]) {
      if (!e.isFrontend()) {
        EXPECT_FALSE(e.hasPrms) << e.line;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    , WithoutHttpTracing,
    ::testing::Values(SupportCase{"httpOff", "orvo_php_agent.enable.http.backend.support = 0\n"},
                      SupportCase{"bothOff",
                                  "orvo_php_agent.enable.http.backend.support = 0\n"
                                  "orvo_php_agent.enable.db.backend.support = 0\n"}),
    caseName);

// The command-line interpreter is not traced: the same application runs
// with the probe loaded exactly as without it, and nothing reaches the
// collector.
TEST(HttpTracing, CommandLineRunsTheApplicationUntraced) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  std::string app = kHttpApp;
  orvo_test::replaceAll(&app, R"("process_model": "prefork", "workers": 2,)", R"("process_model": "cli",)");
  orvo_test::replaceAll(&app, "DIR/", dir.path() + "/");
  writeFile(dir.file("app.json"), app);
  writeFile(dir.file("ready"), "");
  writeFile(dir.file("done"), "");
  writeFile(dir.file("plain.ini"), "display_errors = 1\n");
  writeFile(dir.file("probe.ini"), iniText(dir, collector.port()));

  auto plain = orvo_test::runStandinPhp(dir.path(), dir.file("plain.ini"), dir.file("app.json"),
                                        dir.file("plain.jsonl"));
  ASSERT_TRUE(plain.exited);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  auto probed = orvo_test::runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"),
                                         dir.file("probe.jsonl"));
  segments.add(probed.pid);
  ASSERT_TRUE(probed.exited);
  ASSERT_EQ(probed.exitCode, 0) << probed.err;
  EXPECT_EQ(probed.err, "");
  EXPECT_EQ(orvo_test::readLines(dir.file("probe.jsonl")).size(), 6u);
  EXPECT_EQ(readFile(dir.file("probe.jsonl")), readFile(dir.file("plain.jsonl")));
  EXPECT_TRUE(orvo_test::parseEvents(collector.lines()).empty());
}

}  // namespace

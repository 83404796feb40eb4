// The execute hooks and the error callback inside the stand-in engine: the
// events a request's calls, includes, exceptions, errors and exits produce,
// the frontend record, and the dispatch to backend tracers.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "TracingEvents.h"
#include "backend/BackendEngineAccess.h"
#include "common/HookedEngineTest.h"
#include "common/LogCapture.h"

namespace {

using tracing_test::briefs;
using tracing_test::drainEvents;
using tracing_test::Event;

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

int requestStart(int, int) {
  HookedEngineTest::stackRequestStart();
  return SUCCESS;
}
int requestEnd(int, int) {
  HookedEngineTest::stackRequestEnd();
  return SUCCESS;
}

// clang-format off
zend_module_entry gModule = {
    STANDARD_MODULE_HEADER, "tracing_test", nullptr, nullptr, nullptr, requestStart, requestEnd,
    nullptr, "1.0", NO_MODULE_GLOBALS, nullptr, 0, 0, nullptr, 0, ZEND_MODULE_BUILD_ID};
// clang-format on

const char kServer[] = R"("server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/shop/cart?id=7",
    "REQUEST_METHOD": "POST", "SERVER_NAME": "shop.example", "SERVER_PORT": 8080})";

std::string request(const std::string &body, const std::string &extra = "") {
  return std::string(R"({)") + extra + R"("requests": [{"file": "/var/www/html/index.php", )" +
         kServer + R"(, "body": )" + body + "}]}";
}

class Hooks : public HookedEngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        startHooked(&gModule, {{"display_errors", "1"}, {"error_reporting", "32767"}}, true));
  }

  // Runs request `index` of the scenario parsed last (or of `json`).
  std::vector<Event> events(const std::string &json) {
    last_ = run(json);
    return drainEvents();
  }

  standin::Response last_;
};

TEST_F(Hooks, NestedCallsMethodsIncludesAndEvalEachGiveACallAndAReturn) {
  std::vector<Event> ev = events(request(R"([
      {"call": "f", "body": [{"call": "g"}]},
      {"new": "Cart", "as": "cart"},
      {"call": "add", "class": "Cart", "object": {"var": "cart"}, "file": "/var/www/html/lib/Cart.php"},
      {"call": "total", "object": {"var": "cart"}},
      {"require_once": "/var/www/html/lib/config.php", "body": [{"call": "setup"}]},
      {"eval": "$x = 1;"}])"));
  EXPECT_EQ(std::vector<std::string>({"fnC /index.php", "fnC f", "fnC g", "fnR g", "fnR f",
                                      "fnC Cart::add", "fnR Cart::add", "fnC Cart::total",
                                      "fnR Cart::total", "fnC require_once::lib/config.php",
                                      "fnC setup", "fnR setup", "fnR require_once::lib/config.php",
                                      "fnC eval", "fnR eval", "fnR /index.php"}),
            briefs(ev));
  // seq: every call takes the next number; a return carries its call's.
  std::map<std::string, unsigned long long> callSeq;
  unsigned long long next = 1;
  for (const Event &e : ev) {
    if (e.op == 0) {
      EXPECT_EQ(next++, e.seq) << e.name;
      callSeq[e.name] = e.seq;
    } else {
      EXPECT_EQ(callSeq[e.name], e.seq) << e.name;
      EXPECT_EQ("", e.excClass);
    }
  }
  EXPECT_EQ(nullptr, g.callStack);

  // The counter runs on in the next request of the process.
  ev = events(request(R"([{"call": "f"}])"));
  ASSERT_EQ(4u, ev.size());
  EXPECT_EQ(next, ev[0].seq);
}

TEST_F(Hooks, TheFrontendCallCarriesTheRequestRecord) {
  g.webserverCorrelation = true;
  g.responseDecoration = true;
  g.sendHeadersChanged = 1;
  strcpy(g.ipAddresses, "10.0.0.5");
  strcpy(g.hostname, "web1");
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  const std::string json =
      R"({"requests": [{"file": "/var/www/html/index.php",
          "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/shop/cart?id=7",
                     "REQUEST_METHOD": "POST", "SERVER_NAME": "shop.example", "SERVER_PORT": 8080,
                     "HTTP_X_FORWARDED_FOR": "1.2.3.4"},
          "body": [{"call": "f"}]}]})";
  std::vector<Event> ev = events(json);
  ASSERT_EQ(4u, ev.size());
  const Event &fe = ev[0];
  EXPECT_EQ("fnC /index.php", fe.brief());
  ASSERT_TRUE(fe.frontend);
  EXPECT_EQ("/shop/cart?id=7", fe.url);
  EXPECT_EQ("shop.example", fe.host);
  EXPECT_EQ("8080", fe.port);
  EXPECT_EQ("POST", fe.method);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"X-Forwarded-For", "1.2.3.4,10.0.0.5"}, {"X-Forwarded-Host", "web1"}}),
            fe.headers);
  EXPECT_FALSE(ev[1].frontend);
  EXPECT_FALSE(ev[3].frontend);  // the frontend's return carries no record
  ASSERT_NE(nullptr, g.lastUrlSegment);
  // The page cookie is named by the path alone.
  EXPECT_STREQ("cart", g.lastUrlSegment);
  EXPECT_EQ(1, log.count("main", "Frontend start: /index.php"));
  EXPECT_EQ(1, log.count("main", "Frontend URI: /shop/cart?id=7"));
  EXPECT_EQ(1, log.count("main", "Frontend Http Headers: Name : X-Forwarded-Host value : web1"));
}

TEST_F(Hooks, WithoutScriptNameTheTopLevelFileIsUnnamedAndWithoutUriHasNoRecord) {
  std::vector<Event> ev = events(R"({"requests": [{"file": "/var/www/html/index.php",
      "server": {"SCRIPT_NAME": "/index.php"}, "body": []},
      {"file": "/var/www/html/cron.php", "body": [{"call": "f"}]}]})");
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ("fnC /index.php", ev[0].brief());
  EXPECT_FALSE(ev[0].frontend);

  standin::runRequest(*scenario_, 1, &last_);
  EXPECT_EQ(std::vector<std::string>({"fnC ?", "fnC f", "fnR f", "fnR ?"}), briefs(drainEvents()));
}

TEST_F(Hooks, AnUncaughtExceptionRidesOnTheReturnsOfEveryCallItLeaves) {
  std::vector<Event> ev =
      events(request(R"([
      {"call": "checkout", "body": [
        {"call": "pay", "class": "Cart", "object": {"new": "Cart"}, "file": "/var/www/html/lib/Cart.php",
         "body": [{"throw": "PaymentError", "message": "card declined", "line": 12}]}]}])",
                     R"("classes": {"PaymentError": {"parent": "RuntimeException"}}, )"));
  ASSERT_EQ(std::vector<std::string>({"fnC /index.php", "fnC checkout", "fnC Cart::pay",
                                      "fnR Cart::pay", "fnR checkout", "fnR /index.php"}),
            briefs(ev));
  for (size_t i = 3; i < ev.size(); ++i) {
    EXPECT_EQ("PaymentError", ev[i].excClass) << ev[i].name;
    EXPECT_EQ("card declined", ev[i].excMsg) << ev[i].name;
    EXPECT_EQ("", ev[i].excFn) << ev[i].name;
    EXPECT_EQ("/var/www/html/lib/Cart.php", ev[i].excFile) << ev[i].name;
    EXPECT_EQ(12, ev[i].excLine) << ev[i].name;
  }
}

TEST_F(Hooks, AFatalErrorClosesTheOpenCallsInnermostFirstWithTheErrorsDetails) {
  std::vector<Event> ev = events(request(R"([
      {"call": "f", "body": [{"call": "g", "body": [{"fatal": "Allowed memory size exhausted", "line": 40}]}]},
      {"call": "never"}])"));
  ASSERT_EQ(std::vector<std::string>(
                {"fnC /index.php", "fnC f", "fnC g", "fnR g", "fnR f", "fnR /index.php"}),
            briefs(ev));
  const unsigned long long seqs[] = {3, 2, 1};
  for (size_t i = 3; i < ev.size(); ++i) {
    EXPECT_EQ(seqs[i - 3], ev[i].seq);
    EXPECT_EQ("", ev[i].excClass);
    EXPECT_EQ("Allowed memory size exhausted", ev[i].excMsg);
    EXPECT_EQ("g", ev[i].excFn);
    EXPECT_EQ("/var/www/html/index.php", ev[i].excFile);
    EXPECT_EQ(40, ev[i].excLine);
  }
  // Handed on: the engine showed it.
  EXPECT_NE(std::string::npos, last_.body.find("Fatal error: Allowed memory size exhausted"));
  EXPECT_EQ(nullptr, g.callStack);
}

TEST_F(Hooks, CodeRunAfterAFatalErrorIsTracedAsUsual) {
  std::vector<Event> ev = events(request(
      R"([{"register_shutdown_function": "on_shutdown"},
          {"call": "f", "body": [{"fatal": "boom", "line": 3}]}])",
      R"("functions": {"on_shutdown": {"user": true, "file": "/var/www/html/lib/hooks.php",
                                        "body": [{"call": "flush_log"}]}}, )"));
  EXPECT_EQ(std::vector<std::string>({"fnC /index.php", "fnC f", "fnR f", "fnR /index.php",
                                      "fnC on_shutdown", "fnC flush_log", "fnR flush_log",
                                      "fnR on_shutdown"}),
            briefs(ev));
  EXPECT_EQ("", ev.back().excMsg);
}

TEST_F(Hooks, APrependedFileIsAnotherFrontendAndCallbacksAreNamedByWhatTheyCall) {
  std::vector<Event> ev =
      events(R"({"requests": [{"file": "/var/www/html/index.php", )" + std::string(kServer) +
             R"(, "prepend": {"file": "/var/www/html/prepend.php", "body": []},
          "body": [{"internal": "array_map", "body": [{"call": "format_total", "args": [25]}]}]}]})");
  EXPECT_EQ(std::vector<std::string>({"fnC /index.php", "fnR /index.php", "fnC /index.php",
                                      "fnC format_total", "fnR format_total", "fnR /index.php"}),
            briefs(ev));
  EXPECT_TRUE(ev[0].frontend);
  EXPECT_TRUE(ev[2].frontend);
}

TEST_F(Hooks, AUserErrorIsFatalTooAndItsMessageIsCut) {
  const std::string longMessage(300, 'm');
  std::vector<Event> ev = events(request(R"([{"call": "f", "body": [{"error": ")" + longMessage +
                                         R"(", "type": "E_USER_ERROR", "line": 5}]}])"));
  ASSERT_EQ(std::vector<std::string>({"fnC /index.php", "fnC f", "fnR f", "fnR /index.php"}),
            briefs(ev));
  EXPECT_EQ(std::string(254, 'm'), ev[2].excMsg);
  EXPECT_EQ("f", ev[2].excFn);
}

// Besides the fatal errors, the engine gives up the request after a
// recoverable error no handler took, a compile error and a parse error in
// an included file; those close the open calls with their details too.
TEST_F(Hooks, EveryErrorThatEndsTheRequestClosesTheOpenCallsWithItsDetails) {
  struct Case {
    const char *step;
    const char *message, *file;
    int line;
  } cases[] = {
      {R"({"error": "Argument 1 passed to f() must be an instance of Cart", "type": "E_RECOVERABLE_ERROR", "line": 5})",
       "Argument 1 passed to f() must be an instance of Cart", "/var/www/html/index.php", 5},
      {R"({"error": "require(): Failed opening required 'gone.php'", "type": "E_COMPILE_ERROR", "line": 6})",
       "require(): Failed opening required 'gone.php'", "/var/www/html/index.php", 6},
      {R"({"require": "/var/www/html/lib/broken.php", "parse_error": "syntax error, unexpected '}'"})",
       "syntax error, unexpected '}'", "/var/www/html/lib/broken.php", 1},
  };
  for (const Case &c : cases) {
    std::vector<Event> ev = events(request(std::string(R"([{"call": "f", "body": [)") + c.step +
                                           R"(, {"call": "never"}]}, {"call": "never"}])"));
    ASSERT_EQ(std::vector<std::string>({"fnC /index.php", "fnC f", "fnR f", "fnR /index.php"}),
              briefs(ev))
        << c.step;
    for (size_t i = 2; i < ev.size(); ++i) {
      EXPECT_EQ("", ev[i].excClass) << c.step;
      EXPECT_EQ(c.message, ev[i].excMsg) << c.step;
      EXPECT_EQ("f", ev[i].excFn) << c.step;
      EXPECT_EQ(c.file, ev[i].excFile) << c.step;
      EXPECT_EQ(c.line, ev[i].excLine) << c.step;
    }
  }
}

// eval()'d code that does not parse only makes eval() give false.
TEST_F(Hooks, AParseErrorInEvaldCodeLeavesTheRequestRunning) {
  std::vector<Event> ev = events(request(R"([
      {"call": "f", "body": [{"eval": "x(", "parse_error": "syntax error, unexpected end of file"},
                             {"call": "after"}]}])"));
  EXPECT_EQ(std::vector<std::string>(
                {"fnC /index.php", "fnC f", "fnC after", "fnR after", "fnR f", "fnR /index.php"}),
            briefs(ev));
  for (const Event &e : ev) EXPECT_EQ("", e.excMsg) << e.name;
  EXPECT_NE(std::string::npos, last_.body.find("Parse error: syntax error"));
}

TEST_F(Hooks, ExitInsideAFunctionIsClosedAtRequestEnd) {
  std::vector<Event> ev = events(request(R"([
      {"call": "finish", "body": [{"exit": "[bye]"}]}, {"call": "never"}])"));
  ASSERT_EQ(
      std::vector<std::string>({"fnC /index.php", "fnC finish", "fnR finish", "fnR /index.php"}),
      briefs(ev));
  EXPECT_EQ("_orvo_php_abort", ev[2].excClass);
  EXPECT_EQ("_orvo_php_abort", ev[3].excClass);
  EXPECT_EQ("", ev[3].excMsg);
  EXPECT_EQ(2u, ev[2].seq);
}

TEST_F(Hooks, ANoticeIsOnlyLoggedAndHandedOn) {
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  std::vector<Event> ev = events(request(R"([
      {"call": "f", "body": [{"notice": "Undefined index: id", "line": 7}]}, {"notice": "top", "line": 9}])"));
  EXPECT_EQ(std::vector<std::string>({"fnC /index.php", "fnC f", "fnR f", "fnR /index.php"}),
            briefs(ev));
  EXPECT_EQ("", ev[2].excMsg);
  EXPECT_EQ(1, log.count("main",
                         "PHP Error caught: type = 8, file=/var/www/html/index.php, line = 7, "
                         "func = f"));
  // At the top level no function runs: the script's name is given.
  EXPECT_EQ(1, log.count("main",
                         "PHP Error caught: type = 8, file=/var/www/html/index.php, line = 9, "
                         "script = /index.php"));
  EXPECT_NE(std::string::npos, last_.body.find("Notice: Undefined index: id"));
}

TEST_F(Hooks, ABlacklistedCallIsSilentButWhatItCallsIsStillTraced) {
  addBlacklistedFunction("f");
  addBlacklistedFunction("strlen");
  g.traceInternalFunctions = true;
  const std::string body = R"([{"call": "f", "body": [
      {"call": "g", "body": [{"internal": "strlen", "args": ["abc"], "return": 3},
                             {"internal": "count", "args": [[1]], "return": 1}]}]}])";
  EXPECT_EQ(std::vector<std::string>(
                {"fnC /index.php", "fnC g", "fnC count", "fnR count", "fnR g", "fnR /index.php"}),
            briefs(events(request(body))));

  // A blacklisted script: no frontend, no record.
  addBlacklistedFunction("/index.php");
  standin::runRequest(*scenario_, 0, &last_);
  std::vector<Event> ev = drainEvents();
  EXPECT_EQ(std::vector<std::string>({"fnC g", "fnC count", "fnR count", "fnR g"}), briefs(ev));
  for (const Event &e : ev) EXPECT_FALSE(e.frontend);
  EXPECT_EQ(nullptr, g.callStack);
}

TEST_F(Hooks, PausedNothingIsTracedAndErrorsAreStillHandedOn) {
  g.commandConnStatus = 2;
  g.traceInternalFunctions = true;
  std::vector<Event> ev = events(request(R"([
      {"call": "f", "return": 5, "as": "r", "body": [{"internal": "strlen", "args": ["abc"], "return": 3}]},
      {"call": "g", "body": [{"fatal": "boom", "line": 3}]}])"));
  EXPECT_TRUE(ev.empty());
  EXPECT_EQ(0, g.callSequence);
  EXPECT_NE(std::string::npos, last_.body.find("Fatal error: boom"));
}

// A tracer whose results the test chooses; it records what it was given.
struct TracerScript {
  int64_t startResult = 0;
  int64_t finishResult = 0;
  std::vector<std::string> seen;
  std::string returnSeen;
  std::vector<std::string> resultsSeen;  // what getReturnValue gives each finish handler
};
TracerScript gTracer;

int64_t testStart(uint64_t seq, const char *name, zend_execute_data *frame) {
  gTracer.seen.push_back("start " + std::string(name) + " " + std::to_string(seq) +
                         (frame ? "" : " no frame"));
  if (gTracer.startResult != 0) orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, "tracer", seq);
  return gTracer.startResult;
}

int64_t testFinish(uint64_t seq, int used, const char *name, zend_execute_data *frame) {
  gTracer.seen.push_back("finish " + std::string(name) + " " + std::to_string(seq) + " " +
                         std::to_string(used));
  zval **slot = EG(return_value_ptr_ptr);
  gTracer.returnSeen = (slot && *slot) ? text(*slot) : "<none>";
  const zval *result = getReturnValue(frame, used);
  gTracer.resultsSeen.push_back(result ? text(result) : "<none>");
  if (gTracer.finishResult == -1 || gTracer.finishResult == 2)
    orvoPhpAgentQueueMessageForDataConn(DATA_OP_RETURN, "tracer", seq);
  return gTracer.finishResult;
}

class Dispatch : public Hooks {
 protected:
  void SetUp() override {
    Hooks::SetUp();
    gTracer = TracerScript();
    g.httpBackendSupport = true;
    g.dbBackendSupport = true;
    orvoPhpAgentCreateTracerTables();
    for (const char *name : {"Guzzle\\Http\\Client::get", "mysqli_query", "/index.php"})
      orvoPhpAgentRegisterTracer(name, testStart, testFinish);
    orvoPhpAgentRegisterTracer("mysqli_select_db", testStart, nullptr);
  }
};

const char kClientGet[] = R"([{"new": "Guzzle\\Http\\Client", "as": "client"},
    {"call": "get", "class": "Guzzle\\Http\\Client", "object": {"var": "client"}, "return": 25}])";

TEST_F(Dispatch, TheHandlersResultsDecideWhoSendsWhichEvent) {
  struct Case {
    int64_t start, finish;
    std::vector<std::string> events;  // of the traced call
    bool finishRuns, backendError;
  } cases[] = {
      {0, 1, {"fnC Guzzle\\Http\\Client::get", "fnR Guzzle\\Http\\Client::get"}, false, false},
      {1, 0, {"fnC tracer", "fnR Guzzle\\Http\\Client::get"}, true, false},
      {1, 1, {"fnC tracer", "fnR Guzzle\\Http\\Client::get"}, true, false},
      {1, 2, {"fnC tracer", "fnR tracer"}, true, false},
      {1, -1, {"fnC tracer", "fnR tracer"}, true, true},
      {7, 5, {"fnC tracer"}, true, false},
  };
  ASSERT_TRUE(events(request(kClientGet)).size() > 0);  // parses the scenario
  for (const Case &c : cases) {
    gTracer = TracerScript();
    gTracer.startResult = c.start;
    gTracer.finishResult = c.finish;
    g.backendError = false;
    standin::runRequest(*scenario_, 0, &last_);
    std::vector<std::string> got = briefs(drainEvents());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(c.events, std::vector<std::string>(got.begin() + 1, got.end() - 1))
        << c.start << "/" << c.finish;
    EXPECT_EQ(c.finishRuns ? 2u : 1u, gTracer.seen.size()) << c.start << "/" << c.finish;
    if (c.finishRuns) {
      // The user hook passes 0 as the flag and lends the code a return
      // slot, so the finish handler sees the value nobody else uses.
      EXPECT_EQ(gTracer.seen[0].substr(6) + " 0", gTracer.seen[1].substr(7));
      EXPECT_EQ("25", gTracer.returnSeen);
    }
    EXPECT_EQ(c.backendError, g.backendError) << c.start << "/" << c.finish;
  }
}

TEST_F(Dispatch, UserCodeIsLookedUpOnlyWithHttpTracingAndNeverForTheFrontend) {
  gTracer.startResult = 1;
  gTracer.finishResult = 1;
  std::vector<Event> ev = events(request(kClientGet));
  EXPECT_EQ(std::vector<std::string>(
                {"start Guzzle\\Http\\Client::get 2", "finish Guzzle\\Http\\Client::get 2 0"}),
            gTracer.seen);
  EXPECT_EQ("fnC /index.php", ev.front().brief());

  gTracer = TracerScript();
  g.httpBackendSupport = false;
  standin::runRequest(*scenario_, 0, &last_);
  EXPECT_TRUE(gTracer.seen.empty());
  EXPECT_EQ(std::vector<std::string>({"fnC /index.php", "fnC Guzzle\\Http\\Client::get",
                                      "fnR Guzzle\\Http\\Client::get", "fnR /index.php"}),
            briefs(drainEvents()));
}

TEST_F(Dispatch, InternalFunctionsAreTracedByTheirTracerOrWhenAllAreTraced) {
  const std::string body = R"([
      {"internal": "mysqli_query", "args": ["SELECT 1"], "return": true, "as": "r"},
      {"internal": "mysqli_select_db", "args": ["shop"], "return": true},
      {"internal": "strlen", "args": ["abc"], "return": 3}])";
  gTracer.startResult = 1;
  gTracer.finishResult = 1;
  std::vector<Event> ev = events(request(body));
  // A start handler alone: its non-zero result leaves no return event to
  // decide, so the hook sends it.
  EXPECT_EQ(std::vector<std::string>({"fnC /index.php", "fnC tracer", "fnR mysqli_query",
                                      "fnC tracer", "fnR mysqli_select_db", "fnR /index.php"}),
            briefs(ev));
  EXPECT_EQ(std::vector<std::string>(
                {"start mysqli_query 2", "finish mysqli_query 2 1", "start mysqli_select_db 3"}),
            gTracer.seen);

  // Backend tracing off: the tracers are not asked; with every internal
  // function traced they are plain calls. (Either kind on looks internal
  // tracers up: SoapClient's send is an internal function too.)
  gTracer = TracerScript();
  g.dbBackendSupport = false;
  g.httpBackendSupport = false;
  g.traceInternalFunctions = true;
  standin::runRequest(*scenario_, 0, &last_);
  EXPECT_TRUE(gTracer.seen.empty());
  EXPECT_EQ(std::vector<std::string>({"fnC /index.php", "fnC mysqli_query", "fnR mysqli_query",
                                      "fnC mysqli_select_db", "fnR mysqli_select_db", "fnC strlen",
                                      "fnR strlen", "fnR /index.php"}),
            briefs(drainEvents()));

  // Neither: internal functions cost nothing.
  g.traceInternalFunctions = false;
  standin::runRequest(*scenario_, 0, &last_);
  EXPECT_EQ(std::vector<std::string>({"fnC /index.php", "fnR /index.php"}), briefs(drainEvents()));
}

// A traced internal function called back through the engine's call
// interface (call_user_func, a callback) gets no instruction of its own to
// find its result by; its finish handler still reads the result, and a
// result of the same function called by an instruction after it is its own.
TEST_F(Dispatch, AFinishHandlerReadsTheResultOfACallMadeThroughTheCallInterface) {
  gTracer.startResult = 1;
  gTracer.finishResult = 1;
  events(request(R"([
      {"internal": "call_user_func", "args": ["mysqli_query"], "body": [
          {"internal": "mysqli_query", "args": ["SELECT 1"], "return": "through the callback"}]},
      {"internal": "mysqli_query", "args": ["SELECT 2"], "return": "by the instruction", "as": "r"}])"));
  EXPECT_EQ(std::vector<std::string>({"start mysqli_query 2", "finish mysqli_query 2 1",
                                      "start mysqli_query 3", "finish mysqli_query 3 1"}),
            gTracer.seen);
  EXPECT_EQ(std::vector<std::string>({"through the callback", "by the instruction"}),
            gTracer.resultsSeen);
}

TEST_F(Dispatch, AnInternalFunctionLeavingAnExceptionReturnsWithIt) {
  g.traceInternalFunctions = true;
  g.dbBackendSupport = false;
  std::vector<Event> ev = events(request(R"([
      {"try": [{"internal": "query", "class": "PDO", "object": {"new": "PDO"}, "args": ["SELECT"],
                "throws": {"class": "PDOException", "message": "Access denied", "code": 1045}}],
       "catch": [{"class": "PDOException", "as": "e", "body": []}]}])"));
  ASSERT_EQ(std::vector<std::string>(
                {"fnC /index.php", "fnC PDO::query", "fnR PDO::query", "fnR /index.php"}),
            briefs(ev));
  EXPECT_EQ("PDOException", ev[2].excClass);
  EXPECT_EQ("Access denied", ev[2].excMsg);
  EXPECT_EQ("", ev[3].excClass);
}

}  // namespace

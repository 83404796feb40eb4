// Call tracing inside the real PHP 5.6 engine, end to end: real PHP files
// served by Apache prefork with the PHP handler (the master as root, its
// children as www-data when the tests run as root), the probe loaded by
// its php.ini, orvo-collector recording what the probe sends.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;

// A traced Apache prefork serving one of the suite's applications.
class RealTracing : public ::testing::Test {
 protected:
  void serve(const std::string &app, const std::string &extraIni = "") {
    traced.reset(new TracedSite(app));
    PhpIni ini;
    ini.extra = extraIni;
    apache.reset(new ApachePrefork(traced->site, {2, 0, traced->ini(ini)}));
    ASSERT_TRUE(apache->start()) << apache->startupError();
    ASSERT_TRUE(traced->commandConnectionUp()) << traced->site.mainLogs();
  }

  void TearDown() override {
    if (apache) EXPECT_TRUE(apache->stop()) << apache->serverLog();
    if (traced) EXPECT_EQ("", checkAllPairs(traced->events()));
  }

  // Asks for `target` and returns its recorded events once its frontend has
  // returned; `recorded` names the request's frontend URL when it differs.
  std::vector<ProbeEvent> trace(const std::string &target, HttpReply *reply = nullptr,
                                const std::vector<std::string> &headers = {}) {
    HttpReply got = apache->get(target, headers);
    if (reply) *reply = got;
    EXPECT_TRUE(traced->waitForRequests({target})) << target << "\n" << got.body;
    return traced->request(target);
  }

  std::unique_ptr<TracedSite> traced;
  std::unique_ptr<ApachePrefork> apache;
};

const ProbeEvent *findEvent(const std::vector<ProbeEvent> &events, const std::string &op,
                            const std::string &fn) {
  for (const ProbeEvent &e : events)
    if (e.op == op && e.fn == fn) return &e;
  return nullptr;
}

bool endsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(RealTracing, NamesOfFunctionsMethodsClosuresIncludesAndEval) {
  serve("basics");
  HttpReply reply;
  const std::vector<ProbeEvent> events = trace("/index.php?x=1", &reply);
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("[basics] 25.00 configured\n", reply.body);
  EXPECT_EQ(Shape({"C /index.php", "C require_once::lib/Cart.php", "R require_once::lib/Cart.php",
                   "C include::lib/config.php", "C config_value", "R config_value",
                   "R include::lib/config.php", "C render", "C Cart::add", "R Cart::add",
                   "C Cart::make", "R Cart::make", "C Cart::total", "R Cart::total",
                   "C {closure}", "C format_total", "R format_total", "R {closure}", "C eval",
                   "C in_eval", "R in_eval", "R eval", "R render", "C config_value",
                   "R config_value", "R /index.php"}),
            shapeOf(events));
  // Numbered per process from the worker's first call on, rising.
  for (size_t i = 1; i < events.size(); ++i)
    if (events[i].isCall()) EXPECT_GT(events[i].seq, events[0].seq) << events[i].line;
}

// The frontend record: the URL as asked, the host and port the client
// named, the method, the forwarded headers, and the correlation pair (an
// incoming correlation header adopted with this tier's fields).
TEST_F(RealTracing, TheFrontendRecordOfEachRequest) {
  serve("tracing");
  const std::string upstream = "5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C,2,5,7,JAVA,3,opt";
  HttpReply reply;
  apache->get("/frontend.php?item=7&q=a%20b",
              {"Host: shop.example:8080", "X-Forwarded-For: 10.1.2.3",
               "X-Forwarded-Host: front.example", "CorID: " + upstream});
  const HttpReply posted = apache->post("/frontend.php?form=1", "name=cart");
  EXPECT_EQ("handled POST", posted.body);
  ASSERT_TRUE(traced->waitForRequests({"/frontend.php?item=7&q=a%20b", "/frontend.php?form=1"}))
      << orvo_test::readFile(traced->collector.outFile());

  const std::vector<ProbeEvent> get = traced->request("/frontend.php?item=7&q=a%20b");
  ASSERT_EQ(Shape({"C /frontend.php", "C handle", "R handle", "R /frontend.php"}), shapeOf(get));
  const auto &prms = get.front().prms;
  EXPECT_EQ("shop.example", prms.at("hostName")) << get.front().line;
  EXPECT_EQ("8080", prms.at("hostPort")) << get.front().line;
  EXPECT_EQ("GET", prms.at("httpMethod"));
  EXPECT_EQ("5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C,2,5,7,PHP,1,opt", prms.at("corId"));
  EXPECT_TRUE(std::regex_match(prms.at("traceId"), std::regex("[0-9A-F]{32}"))) << prms.at("traceId");
  EXPECT_EQ(0u, get.front().hdrs.at("X-Forwarded-For").rfind("10.1.2.3,", 0)) << get.front().line;
  EXPECT_EQ("front.example", get.front().hdrs.at("X-Forwarded-Host"));

  const std::vector<ProbeEvent> post = traced->request("/frontend.php?form=1");
  ASSERT_FALSE(post.empty());
  EXPECT_EQ("POST", post.front().prms.at("httpMethod"));
  EXPECT_EQ("127.0.0.1", post.front().prms.at("hostName"));
  EXPECT_EQ(std::to_string(apache->port()), post.front().prms.at("hostPort"));
  // Nothing came in: a transaction of its own, with a key unlike the trace id.
  const std::string corId = post.front().prms.at("corId");
  EXPECT_TRUE(std::regex_match(corId, std::regex("[0-9A-F]{32},1,0,0,PHP,1,NoOptionalParams"))) << corId;
  EXPECT_NE(corId.substr(0, 32), post.front().prms.at("traceId"));
}

// An exception rides on the return of every call it leaves: the caught one
// only on the thrower's, the uncaught one up to the script's.
TEST_F(RealTracing, ExceptionsCaughtAndUncaught) {
  serve("tracing");
  HttpReply reply;
  const std::vector<ProbeEvent> caught = trace("/exceptions.php", &reply);
  EXPECT_EQ("caught\ndone\n", reply.body);
  ASSERT_EQ(Shape({"C /exceptions.php", "C checkout", "C charge", "R charge", "R checkout",
                   "R /exceptions.php"}),
            shapeOf(caught));
  EXPECT_EQ("PaymentDeclined", caught[3].exc.at("class"));
  EXPECT_EQ("declined: 5", caught[3].exc.at("msg"));
  EXPECT_TRUE(endsWith(caught[3].exc.at("file"), "/www/exceptions.php")) << caught[3].line;
  EXPECT_EQ("8", caught[3].exc.at("line"));
  EXPECT_FALSE(caught[4].hasExc) << caught[4].line;

  const std::vector<ProbeEvent> uncaught = trace("/exceptions.php?uncaught=1", &reply);
  EXPECT_NE(std::string::npos, reply.body.find("Uncaught exception 'PaymentDeclined' with message 'declined: 9'"))
      << reply.body;
  ASSERT_EQ(Shape({"C /exceptions.php", "C checkout", "C charge", "R charge", "C charge",
                   "R charge", "R checkout", "R /exceptions.php"}),
            shapeOf(uncaught));
  for (size_t i = 5; i < uncaught.size(); ++i) {
    EXPECT_EQ("PaymentDeclined", valueOf(uncaught[i].exc, "class")) << uncaught[i].line;
    EXPECT_EQ("declined: 9", valueOf(uncaught[i].exc, "msg")) << uncaught[i].line;
  }
}

// Every error after which the engine gives up the request closes the open
// calls, innermost first, with the error's message, function, file and
// line: the fatal errors, the engine's own time-out and memory limit, and
// also an unhandled type-hint violation, a failed require and a file that
// does not parse. eval()'d code that does not parse ends nothing.
TEST_F(RealTracing, ErrorsThatEndTheRequestCloseTheOpenCalls) {
  serve("tracing");
  struct Case {
    const char *kind;
    const char *message;  // the start of it
    const char *function;
    const char *file;     // the end of its path
    bool throughTypedCall;
  } cases[] = {
      {"undefined", "Call to undefined function undefined_function()", "level3", "/fatal.php", false},
      {"user", "stock service down", "level3", "/fatal.php", false},
      {"timeout", "Maximum execution time of 1 second exceeded", "level3", "/fatal.php", false},
      {"memory", "Allowed memory size of 16777216 bytes exhausted", "level3", "/fatal.php", false},
      {"typehint", "Argument 1 passed to takes_cart() must be an instance of Cart, string given",
       "takes_cart", "/fatal.php", true},
      {"require", "require(): Failed opening required", "level3", "/fatal.php", false},
      {"parse", "syntax error, unexpected", "level3", "/lib/broken.php", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string target = std::string("/fatal.php?kind=") + c.kind;
    HttpReply reply;
    const std::vector<ProbeEvent> events = trace(target, &reply);
    EXPECT_EQ(std::string::npos, reply.body.find("not reached")) << reply.body;
    Shape expected = {"C /fatal.php", "C level1", "C level2", "C level3"};
    if (c.throughTypedCall) expected.push_back("C takes_cart");
    const size_t open = expected.size();
    for (size_t i = open; i-- > 0;) expected.push_back("R" + expected[i].substr(1));
    ASSERT_EQ(expected, shapeOf(events));
    for (size_t i = open; i < events.size(); ++i) {
      const ProbeEvent &r = events[i];
      EXPECT_EQ("", valueOf(r.exc, "class")) << r.line;
      EXPECT_EQ(0u, valueOf(r.exc, "msg").rfind(c.message, 0)) << r.line;
      EXPECT_EQ(c.function, valueOf(r.exc, "fn")) << r.line;
      EXPECT_TRUE(endsWith(valueOf(r.exc, "file"), c.file)) << r.line;
      EXPECT_GT(atoi(valueOf(r.exc, "line").c_str()), 0) << r.line;
    }
  }

  HttpReply reply;
  const std::vector<ProbeEvent> events = trace("/fatal.php?kind=evalparse", &reply);
  EXPECT_NE(std::string::npos, reply.body.find("eval gave false\nnot reached")) << reply.body;
  EXPECT_EQ(Shape({"C /fatal.php", "C level1", "C level2", "C level3", "C after_eval",
                   "R after_eval", "R level3", "R level2", "R level1", "R /fatal.php"}),
            shapeOf(events));
  for (const ProbeEvent &e : events) EXPECT_FALSE(e.hasExc) << e.line;
}

// The engine's time-out is raised from a signal handler, wherever the
// interpreter is: in a loop of traced calls it often falls inside the
// probe's own work. Each such request still ends with the time-out's fatal
// error and every call closed, and the worker serves on.
TEST_F(RealTracing, TimeOutsFallingAmidTracedCallsEndOnlyTheirRequest) {
  serve("tracing");
  const std::vector<pid_t> workers = apache->children();
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    urls.push_back("/busy.php?run=" + std::to_string(i));
    const HttpReply reply = apache->get(urls.back());
    EXPECT_NE(std::string::npos, reply.body.find("Maximum execution time of 1 second exceeded"))
        << reply.body.substr(0, 500);
  }
  ASSERT_TRUE(traced->waitForRequests(urls));
  const std::vector<ProbeEvent> all = traced->events();
  for (const std::string &url : urls) {
    const std::vector<ProbeEvent> events = TracedSite::request(all, url);
    ASSERT_GT(events.size(), 4u) << url;
    EXPECT_EQ(0u, valueOf(events.back().exc, "msg").rfind("Maximum execution time", 0)) << events.back().line;
  }
  EXPECT_EQ(workers, apache->children());
  EXPECT_EQ(Shape({"C /frontend.php", "C handle", "R handle", "R /frontend.php"}),
            shapeOf(trace("/frontend.php")));
}

// exit() leaves every open call; request end closes them.
TEST_F(RealTracing, ExitInsideNestedCalls) {
  serve("tracing");
  HttpReply reply;
  const std::vector<ProbeEvent> events = trace("/exit.php", &reply);
  EXPECT_EQ("bye\n", reply.body);
  ASSERT_EQ(Shape({"C /exit.php", "C process", "C finish", "R finish", "R process", "R /exit.php"}),
            shapeOf(events));
  for (size_t i = 3; i < events.size(); ++i) EXPECT_EQ("_orvo_php_abort", valueOf(events[i].exc, "class"));
}

// After the main script: shutdown functions, then destructors, then the
// output buffer's handler, each traced as a call of its own.
TEST_F(RealTracing, CodeThatRunsAfterTheMainScript) {
  serve("tracing");
  HttpReply reply;
  const std::vector<ProbeEvent> events = trace("/shutdown.php", &reply);
  EXPECT_EQ("PAGE\n", reply.body);
  EXPECT_EQ(Shape({"C /shutdown.php", "C main", "R main", "R /shutdown.php", "C on_shutdown",
                   "C flush_log", "R flush_log", "R on_shutdown", "C Session::__destruct",
                   "C save_session", "R save_session", "R Session::__destruct", "C page_filter",
                   "R page_filter"}),
            shapeOf(events));
}

// A generator's code runs in pieces: each resume (the first at the loop's
// start, one per value asked for, the last running to its end) is a call
// of its own under the generator function's name. Creating it runs no code.
TEST_F(RealTracing, EachResumeOfAGeneratorIsACall) {
  serve("tracing");
  HttpReply reply;
  const std::vector<ProbeEvent> events = trace("/generators.php", &reply);
  EXPECT_EQ("14\n", reply.body);
  Shape expected = {"C /generators.php"};
  for (int i = 0; i < 3; ++i)
    expected.insert(expected.end(), {"C squares", "C square", "R square", "R squares"});
  expected.insert(expected.end(), {"C squares", "R squares", "R /generators.php"});
  EXPECT_EQ(expected, shapeOf(events));
}

// A call of a method the class does not have reaches __call (or
// __callStatic), traced under that name. When internal functions are
// traced too, the engine's stand-in function for the missing method shows
// as well, under the name the application called.
TEST_F(RealTracing, MagicMethodsAndTheEnginesPseudoFunction) {
  serve("tracing");
  HttpReply reply;
  EXPECT_EQ(Shape({"C /magic.php", "C Remote::__call", "C Remote::dispatch", "R Remote::dispatch",
                   "R Remote::__call", "C Remote::__callStatic", "R Remote::__callStatic",
                   "R /magic.php"}),
            shapeOf(trace("/magic.php", &reply)));
  EXPECT_EQ("fetchPrice build\n", reply.body);
  EXPECT_TRUE(apache->stop()) << apache->serverLog();
  EXPECT_EQ("", checkAllPairs(traced->events()));

  serve("tracing", "orvo_php_agent.traceInternalFunctions = 1\n");
  EXPECT_EQ(Shape({"C /magic.php", "C Remote::fetchPrice", "C Remote::__call", "C Remote::dispatch",
                   "R Remote::dispatch", "R Remote::__call", "R Remote::fetchPrice",
                   "C Remote::build", "C Remote::__callStatic", "R Remote::__callStatic",
                   "R Remote::build", "R /magic.php"}),
            shapeOf(trace("/magic.php")));
}

// SoapClient's methods send through __doRequest, which the engine calls by
// name: its result reaches the tracer all the same, so each SOAP call
// carries its URL, method and status (a fault is a response document too).
TEST_F(RealTracing, SoapCallsMadeTheUsualWayCarryTheirStatus) {
  serve("tracing");
  HttpReply reply;
  const std::vector<ProbeEvent> events = trace("/soap_client.php", &reply);
  EXPECT_EQ("5\nfault: out of stock\n4\n", reply.body);
  const std::string location = "http://127.0.0.1:" + std::to_string(apache->port()) + "/soap_server.php";
  int calls = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].fn != "SoapClient::__doRequest" || !events[i].isCall()) continue;
    ++calls;
    EXPECT_EQ(location, valueOf(events[i].prms, "url")) << events[i].line;
    EXPECT_EQ("POST", valueOf(events[i].prms, "method")) << events[i].line;
    ASSERT_LT(i + 1, events.size());
    const ProbeEvent &ret = events[i + 1];
    EXPECT_EQ("R SoapClient::__doRequest", shapeOf({ret})[0]);
    EXPECT_EQ("200", valueOf(ret.prms, "resCode")) << ret.line;
    EXPECT_EQ("OK", valueOf(ret.prms, "resMsg")) << ret.line;
  }
  EXPECT_EQ(3, calls) << traced->collector.outFile();
  // The server's side is a request of its own.
  EXPECT_TRUE(traced->waitForRequests({"/soap_server.php"}));
}

}  // namespace

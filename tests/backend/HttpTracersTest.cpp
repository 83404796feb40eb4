// The HTTP tracers inside the stand-in engine, driven through the real
// execute hooks and the real tracer table: Guzzle 3 played as user classes,
// SoapClient::__doRequest as an internal method. What counts is the events
// of the send (URL, method, status and reason), the request's backend-error
// flag and which object keeps which record.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/HttpTracers.h"
#include "common/HookedEngineTest.h"
#include "common/LogCapture.h"

namespace {

// Shortcut to the agent's globals: the fixture sets the support switches on them, and the queue
// and the backend-error flag are read back from them.
OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// The flag as request end found it (request end clears it, as the module's
// does).
bool gBackendErrorAtEnd = false;

// Request-start hook of the test module: lets the test base open the call stack for each request
// that run() plays.
int requestStart(int, int) {
  HookedEngineTest::stackRequestStart();
  return SUCCESS;
}
// Request-end hook: closes the stack, then drops the HTTP records cached during the request.
// Because of that drop, a handle reused in a later request starts without a record, as the first
// test's second request shows.
int requestEnd(int, int) {
  HookedEngineTest::stackRequestEnd();
  cleanHTTPCachedData();
  // Copied before clearing, because the tests look only after run() has returned, when
  // g.backendError is already false again.
  gBackendErrorAtEnd = g.backendError;
  // Cleared so that each request starts from false; without it, one case's 503 would carry over
  // into the next case's expected flag.
  g.backendError = false;
  return SUCCESS;
}

// clang-format off
zend_module_entry gModule = {
    STANDARD_MODULE_HEADER, "http_tracers_test", nullptr, nullptr, nullptr, requestStart,
    requestEnd, nullptr, "1.0", NO_MODULE_GLOBALS, nullptr, 0, 0, nullptr, 0, ZEND_MODULE_BUILD_ID};
// clang-format on

std::string orEmpty(const char *s) { return s ? s : ""; }

// "Guzzle\Http\Message\Request::send" reads as "Request::send".
std::string shortName(std::string name) {
  // Strips only the first matching prefix, with the longer one tried first. So Request and
  // Response lose their whole namespace, while Client loses only "Guzzle\Http\". rfind at position
  // 0 is a starts-with test.
  for (const char *prefix : {"Guzzle\\Http\\Message\\", "Guzzle\\Http\\"})
    if (name.rfind(prefix, 0) == 0) return name.substr(strlen(prefix));
  // Names outside these namespaces, such as SoapClient::__doRequest, pass unchanged.
  return name;
}

// One queued event as "C name [method url]", "R name [code reason]", "C
// name" without a record; " !Class" when it carries an exception.
std::vector<std::string> drainHttpEvents() {
  std::vector<std::string> out;
  // Drains the whole queue; each dequeued item is owned here and is freed by the unique_ptr at the
  // end of its iteration.
  while (DataQueueItem *raw = g.dataQueue->dequeue()) {
    std::unique_ptr<DataQueueItem> item(raw);
    // The script's own event is named after the SCRIPT_NAME that events() sets.
    if (item->getFuncNameStr() == "/index.php") continue;  // the frontend
    std::string e = (item->getOp() == DATA_OP_CALL ? "C " : "R ") +
                    shortName(std::string(item->getFuncNameStr()));
    // Only items carrying an HTTP record get brackets. Whether the URL is set decides which side
    // is shown: method and URL, or code and reason. A null method, code or reason prints as empty,
    // so an empty reason would show as "[503 ]".
    if (item->isHttpBackend()) {
      if (item->getHttpBackendUrl())
        e += " [" + orEmpty(item->getHttpBackendMethod()) + " " + item->getHttpBackendUrl() + "]";
      else
        e += " [" + orEmpty(item->getHttpBackendRespCode()) + " " +
             orEmpty(item->getHttpBackendRespMsg()) + "]";
    }
    // Appended after the brackets, so a thrown SoapFault reads "R SoapClient::__doRequest [200 OK]
    // !SoapFault".
    if (!item->getExceptionClass().empty()) e += " !" + std::string(item->getExceptionClass());
    out.push_back(e);
  }
  return out;
}

class HttpTracers : public HookedEngineTest {
 protected:
  void SetUp() override {
    // A failed start aborts the test before the globals or tracer tables are touched.
    ASSERT_NO_FATAL_FAILURE(startHooked(&gModule, {{"display_errors", "1"}}, false));
    // SoapClient is an internal method: the internal hook asks the tracers
    // only while database tracing is on.
    g.httpBackendSupport = true;
    g.dbBackendSupport = true;
    // The tables come first; the registration then adds the HTTP tracer rows that the execute
    // hooks look up.
    orvoPhpAgentCreateTracerTables();
    orvoPhpAgentRegisterHttpBackendTracers();
    // Reset per test, so a value left by an earlier test cannot satisfy an EXPECT_FALSE here.
    gBackendErrorAtEnd = false;
  }

  // Runs one request with these steps; the events of its calls.
  std::vector<std::string> events(const std::string &body) {
    // Plays one request of /index.php whose body is the given JSON steps, spliced in raw.
    run(R"({"requests": [{"file": "/var/www/html/index.php",
        "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/"}, "body": )" +
        body + "}]}");
    // Drained right after the run, so each call returns only the events of its own request.
    return drainHttpEvents();
  }
};

// Steps of the scenarios, written as the application would call Guzzle.
std::string client(const std::string &baseUrl) {
  // baseUrl is raw JSON. client("") passes no argument at all (the "no base URL" case), while
  // client(R"("")") passes one empty string.
  return R"({"new": "Guzzle\\Http\\Client", "as": "client", "constructor": "user", "args": [)" +
         baseUrl + "]}";
}
std::string clientCall(
    const std::string &method, const std::string &uri,
    const std::string &request = R"({"new": "Guzzle\\Http\\Message\\Request"})") {
  // Stores the returned request as "request" so that send() can find it. The default makes a new
  // Request; passing {"var": "request"} returns the object already held, which is how a handle
  // gets a second record.
  return R"({"call": ")" + method +
         R"(", "class": "Guzzle\\Http\\Client", "object": {"var": "client"}, "args": [)" + uri +
         R"(], "return": )" + request + R"(, "as": "request"})";
}
// args is raw JSON: '"404", "Not Found"' passes a string status, while '404, "Not Found"' passes
// an integer, which the tracer does not record.
std::string setStatus(const std::string &args) {
  return R"({"call": "setStatus", "class": "Guzzle\\Http\\Message\\Response",
             "object": {"var": "response"}, "args": [)" +
         args + "]}";
}
// Request::send: the response is made and its status set while it runs.
std::string send(const std::vector<std::string> &statusSteps) {
  // The response is created inside send's body, so every status step runs while send is on the
  // stack, and send returns that same object.
  std::string body = R"([{"new": "Guzzle\\Http\\Message\\Response", "as": "response"})";
  // With an empty list, the response comes back with no status ever set, giving a plain return.
  for (const std::string &s : statusSteps) body += ", " + s;
  return R"({"call": "send", "class": "Guzzle\\Http\\Message\\Request",
             "object": {"var": "request"}, "body": )" +
         body + R"(], "return": {"var": "response"}})";
}
// Joins raw JSON steps into an array, with a comma before every element but the first; an empty
// list gives "[]".
std::string steps(const std::vector<std::string> &list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
  return out + "]";
}

// The events of Request::send.
std::vector<std::string> ofSend(const std::vector<std::string> &events) {
  // compare(2, 13, ...) skips the two-character "C " or "R " and checks exactly the 13 characters
  // of "Request::send", so brackets and exception text after the name do not matter.
  std::vector<std::string> out;
  for (const std::string &e : events)
    if (e.compare(2, 13, "Request::send") == 0) out.push_back(e);
  return out;
}

TEST_F(HttpTracers, AGuzzleRequestIsReportedOnItsSend) {
  // Captures debug-level log lines so the tracers' parse messages can be counted.
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  // A client with a base URL, a get of a relative URI, then a send during which the response gets
  // 404.
  std::vector<std::string> ev =
      events(steps({client(R"("http://api.example/v1")"), clientCall("get", R"("/users?id=7")"),
                    send({setStatus(R"("404", "Not Found")")})}));
  // The client's calls and setStatus are plain; the send carries the URL
  // (base URL and URI joined) and method, its return the status.
  EXPECT_EQ(std::vector<std::string>(
                {"C Client::__construct", "R Client::__construct", "C Client::get", "R Client::get",
                 "C Request::send [GET http://api.example/v1/users?id=7]", "C Response::setStatus",
                 "R Response::setStatus", "R Request::send [404 Not Found]"}),
            ev);
  // A 404 on a recorded send counts as a backend error at request end.
  EXPECT_TRUE(gBackendErrorAtEnd);
  // Each line is expected exactly once: the constructor parses the base URL, the send start logs
  // the joined URL and the method, and setStatus logs code and reason.
  EXPECT_EQ(
      1, log.count("HttpBackendTracer:Guzzle__Construct", "URL parsed -> http://api.example/v1"));
  EXPECT_EQ(1, log.count("HttpBackendTracer:guzzleclient_request_send_start_trace",
                         "httpData url-> http://api.example/v1/users?id=7"));
  EXPECT_EQ(1, log.count("HttpBackendTracer:guzzleclient_request_send_start_trace",
                         "httpData method -> GET"));
  EXPECT_EQ(1, log.count("HttpBackendTracer:guzzleclient_response_setstatus_start_trace",
                         "respCode 404 and respMsg -> Not Found"));

  // Handles are unique within one request only: the next request starts
  // without records, so its request object is reported plainly.
  ev = events(steps({R"({"new": "Guzzle\\Http\\Message\\Request", "as": "request"})",
                     send({setStatus(R"("200", "OK")")})}));
  EXPECT_EQ(std::vector<std::string>({"C Request::send", "C Response::setStatus",
                                      "R Response::setStatus", "R Request::send"}),
            ev);
  // A 200 on an unrecorded request leaves the flag clear, and the earlier 404 does not carry over
  // because request end cleared it.
  EXPECT_FALSE(gBackendErrorAtEnd);
}

// Each case is its own request, so records never pass from one case to the next; only the send's
// two events and the flag at request end are checked.
TEST_F(HttpTracers, UrlMethodStatusAndFlagFollowTheObjectsRecords) {
  orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
  // what labels the case in failure output through SCOPED_TRACE.
  struct Case {
    const char *what;
    std::vector<std::string> steps;
    std::vector<std::string> sendEvents;
    bool backendError;
  } cases[] = {
      {"base URL ending in a slash, URI starting with one: both kept",
       {client(R"("http://api.example/")"), clientCall("get", R"("/users")"),
        send({setStatus(R"("200", "OK")")})},
       {"C Request::send [GET http://api.example//users]", "R Request::send [200 OK]"},
       false},
      {"no base URL, absolute URI: unchanged",
       {client(""), clientCall("post", R"("http://other.example/a")"),
        send({setStatus(R"("201", "Created")")})},
       {"C Request::send [POST http://other.example/a]", "R Request::send [201 Created]"},
       false},
      {"base URL and an absolute URI: plainly joined",
       {client(R"("http://api.example")"), clientCall("put", R"("http://other.example/a")"),
        send({setStatus(R"("204", "No Content")")})},
       {"C Request::send [PUT http://api.examplehttp://other.example/a]",
        "R Request::send [204 No Content]"},
       false},
      {"empty reason: OK; a server error sets the flag",
       {client(R"("http://api.example")"), clientCall("delete", R"("/a")"),
        send({setStatus(R"("503", "")")})},
       {"C Request::send [DELETE http://api.example/a]", "R Request::send [503 OK]"},
       true},
      {"integer status: not recorded, plain return",
       {client(R"("http://api.example")"), clientCall("trace", R"("/a")"),
        send({setStatus(R"(404, "Not Found")")})},
       {"C Request::send [TRACE http://api.example/a]", "R Request::send"},
       false},
      {"no status set: plain return",
       {client(R"("http://api.example")"), clientCall("get", R"("/a")"), send({})},
       {"C Request::send [GET http://api.example/a]", "R Request::send"},
       false},
      {"a response keeps its first status",
       {client(R"("http://api.example")"), clientCall("get", R"("/a")"),
        send({setStatus(R"("404", "Not Found")"), setStatus(R"("200", "OK")")})},
       {"C Request::send [GET http://api.example/a]", "R Request::send [404 Not Found]"},
       true},
      {"a client keeps its first base URL",
       {client(R"("http://first.example")"),
        R"({"call": "__construct", "class": "Guzzle\\Http\\Client", "object": {"var": "client"},
            "args": ["http://second.example"]})",
        clientCall("get", R"("/a")"), send({setStatus(R"("200", "OK")")})},
       {"C Request::send [GET http://first.example/a]", "R Request::send [200 OK]"},
       false},
      {"a request made again under the same handle is replaced",
       {client(R"("http://api.example")"), clientCall("get", R"("/old")"),
        clientCall("post", R"("/new")", R"({"var": "request"})"),
        send({setStatus(R"("200", "OK")")})},
       {"C Request::send [POST http://api.example/new]", "R Request::send [200 OK]"},
       false},
      {"no base URL and an empty URI: nothing recorded",
       {client(R"("")"), clientCall("get", R"("")"), send({setStatus(R"("200", "OK")")})},
       {"C Request::send", "R Request::send"},
       false},
      {"a request built directly: plain",
       {R"({"new": "Guzzle\\Http\\Message\\Request", "as": "request"})",
        send({setStatus(R"("500", "Server Error")")})},
       {"C Request::send", "R Request::send"},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // ofSend drops the client's and setStatus's events, leaving the call and return of
    // Request::send.
    EXPECT_EQ(c.sendEvents, ofSend(events(steps(c.steps))));
    // Across the table, 404 and 503 set the flag; 200, 201, 204, an integer status and a missing
    // status do not, and neither does a 500 on an unrecorded request.
    EXPECT_EQ(c.backendError, gBackendErrorAtEnd);
  }
  // Only a client without a base URL logs the URI it was given.
  EXPECT_EQ(1, log.count("HttpBackendTracer:Guzzle Get", "URL parsed -> http://other.example/a"));
  // No logged URL starts with a slash, so the relative URIs "/users", "/a", "/old" and "/new" are
  // never logged on their own.
  EXPECT_EQ(0, log.countContaining("URL parsed -> /"));
}

TEST_F(HttpTracers, ASoapRequestThatReturnsADocumentIsA200) {
  // Shared start of each SOAP step, with arguments request, location, action and version. The open
  // object lets each case append its own return, and "as" keeps the result so that it is used.
  const std::string call = R"({"internal": "__doRequest", "class": "SoapClient",
      "object": {"new": "SoapClient"}, "as": "doc",
      "args": ["<Envelope/>", "http://soap.example/svc", "urn:GetPrice", 1], )";
  // A string result is a 200 whether or not it holds a fault; null gives a plain return. A
  // SoapFault caught by the script still marks the return and sets the flag.
  struct Case {
    const char *what;
    std::string step;
    std::vector<std::string> events;
    bool backendError;
  } cases[] = {
      {"a document (a fault is one too)",
       call + R"("return": "<Envelope><Fault/></Envelope>"})",
       {"C SoapClient::__doRequest [POST http://soap.example/svc]",
        "R SoapClient::__doRequest [200 OK]"},
       false},
      {"no document: plain return",
       call + R"("return": null})",
       {"C SoapClient::__doRequest [POST http://soap.example/svc]", "R SoapClient::__doRequest"},
       false},
      {"a document and an exception: the flag",
       R"({"try": [)" + call +
           R"("return": "<Envelope/>", "throws": {"class": "SoapFault", "message": "timeout"}}],
              "catch": [{"class": "SoapFault", "as": "e", "body": []}]})",
       {"C SoapClient::__doRequest [POST http://soap.example/svc]",
        "R SoapClient::__doRequest [200 OK] !SoapFault"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each step becomes a one-element array as the request body.
    EXPECT_EQ(c.events, events("[" + c.step + "]"));
    EXPECT_EQ(c.backendError, gBackendErrorAtEnd);
  }

  // Without a location that is text the hook reports the call itself; with
  // the result unused there is no document to look at.
  EXPECT_EQ(
      std::vector<std::string>({"C SoapClient::__doRequest", "R SoapClient::__doRequest",
                                "C SoapClient::__doRequest [POST http://soap.example/svc]",
                                "R SoapClient::__doRequest"}),
      events(R"([{"internal": "__doRequest", "class": "SoapClient", "object": {"new": "SoapClient"},
                        "args": ["<Envelope/>", 42], "return": "<Envelope/>", "as": "doc"},
                       {"internal": "__doRequest", "class": "SoapClient", "object": {"new": "SoapClient"},
                        "args": ["<Envelope/>", "http://soap.example/svc"], "return": "<Envelope/>"}])"));
  // Neither call yields a document to look at: the first has a non-text location and the second
  // drops its result.
  EXPECT_FALSE(gBackendErrorAtEnd);
}

// Plain test with no engine: selectHttpMethod maps a client method name onto one of the shared
// method constants.
TEST(HttpMethod, ComesFromTheClientMethodsNameOnly) {
  struct Case {
    const char *name;
    const char *method;
  } cases[] = {
      {"Guzzle\\Http\\Client::get", orvoHttpMethodGet},
      {"Guzzle\\Http\\Client::post", orvoHttpMethodPost},
      {"Guzzle\\Http\\Client::put", orvoHttpMethodPut},
      {"Guzzle\\Http\\Client::delete", orvoHttpMethodDelete},
      {"Guzzle\\Http\\Client::trace", orvoHttpMethodTrace},
      {"Guzzle\\Http\\Client::head", nullptr},
      {"Guzzle\\Http\\Client::GET", nullptr},
  };
  for (const Case &c : cases) {
    // Zeroed, so a name that maps to nothing leaves the method null, as for head and for the
    // upper-case GET.
    HttpInfo record = {};
    selectHttpMethod(c.name, &record);
    // The shared constant itself, which no record ever frees.
    EXPECT_EQ(c.method, record.method) << c.name;
  }
  // A record that already has a method keeps it when the name matches none of the mapped ones.
  HttpInfo record = {};
  record.method = const_cast<char *>(orvoHttpMethodPost);
  selectHttpMethod("Guzzle\\Http\\Client::send", &record);
  EXPECT_EQ(orvoHttpMethodPost, record.method);
}

}  // namespace

// Browser monitoring end to end: standin-php serves pages through the probe
// to real HTTP clients (a plain client and headless Chromium) while
// orvo-collector steers it. The snippet must reach each HTML page once,
// right after "<head>", and nothing else may change; the decoration's
// cookies and headers must be exactly what the browser-side script reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "common/CollectorProcess.h"
#include "common/HttpTestClient.h"
#include "common/ProbeEvents.h"
#include "common/ProbeRun.h"
#include "common/ProbeSegments.h"
#include "common/StandinPhpProcess.h"
#include "common/TestSupport.h"

namespace {

using orvo_test::CollectorProcess;
using orvo_test::HttpReply;
using orvo_test::HttpTestClient;
using orvo_test::readFile;
using orvo_test::TempDir;
using orvo_test::writeFile;

const std::chrono::seconds kWait(20);

// Marks the page: counts its runs on <html> and records the cookies it sees.
const std::string kSnippet =
    "<script type=\"text/javascript\">(function(){var e=document.documentElement;"
    "e.setAttribute('data-orvo-runs',String(Number(e.getAttribute('data-orvo-runs')||0)+1));"
    "e.setAttribute('data-orvo-cookie',document.cookie);})();</script>";

const std::string kPage =
    "<!DOCTYPE html>\n<html><head><title>Shop</title></head><body><h1>Cart</h1>"
    "<p>Three items.</p></body></html>\n";

std::string jsonText(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> cut(const std::string &page, size_t size) {
  std::vector<std::string> chunks;
  for (size_t at = 0; at < page.size(); at += size) chunks.push_back(page.substr(at, size));
  return chunks;
}

// A script body that writes the chunks one by one.
std::string echoSteps(const std::vector<std::string> &chunks) {
  std::string steps;
  for (const std::string &chunk : chunks)
    steps += (steps.empty() ? "" : ",") + std::string("{\"echo\":") + jsonText(chunk) + "}";
  return steps;
}

std::string withSnippet(const std::string &page) {
  std::string out = page;
  out.insert(out.find("<head>") + 6, kSnippet);
  return out;
}

// Routes shared by the servers of these tests. The last one fails fatally
// inside a function, so that its call stack is unwound.
std::string routes() {
  std::vector<std::string> small = cut(kPage, 16);
  return std::string("{") + "\"/page\": {\"file\": \"/var/www/html/page.php\", \"body\": [" +
         echoSteps({kPage}) + "]}," + "\"/shop/cart\": {\"file\": \"/var/www/html/cart.php\", \"body\": [" +
         echoSteps({kPage}) + "]}," + "\"/chunks\": {\"file\": \"/var/www/html/chunks.php\", \"body\": [" +
         echoSteps(cut(kPage, 50)) + "]}," +
         "\"/small\": {\"file\": \"/var/www/html/small.php\", \"body\": [" + echoSteps(small) + "]}," +
         "\"/json\": {\"file\": \"/var/www/html/api.php\", \"body\": [{\"header\": \"Content-Type: "
         "application/json\"}," +
         echoSteps({"{\"html\":\"<head></head>\",\"padding\":\"<body>\"}"}) + "]}," +
         "\"/excluded\": {\"file\": \"/var/www/html/excluded.php\", \"body\": [" + echoSteps({kPage}) +
         "]}," + "\"*\": {\"file\": \"/var/www/html/nolast.php\", \"body\": [" + echoSteps({kPage}) + "]}," +
         "\"/backend\": {\"file\": \"/var/www/html/backend.php\", \"body\": ["
         "{\"internal\": \"mysqli_connect\", \"args\": [\"db1\", \"app\", \"pw\", \"shop\"], \"return\": "
         "{\"new\": \"mysqli\"}, \"as\": \"link\"},"
         "{\"internal\": \"mysqli_query\", \"args\": [{\"var\": \"link\"}, \"SELECT * FROM nope\"], "
         "\"return\": false, \"as\": \"rows\"}," +
         echoSteps({kPage}) + "]}," +
         "\"/fatal\": {\"file\": \"/var/www/html/fatal.php\", \"body\": [{\"call\": \"load\", \"body\": "
         "[{\"fatal\": \"Allowed memory size exhausted\", \"line\": 40}]}]}" +
         "}";
}

// The database driver of the failing backend call.
const char kDriver[] = R"(
  "classes": {"mysqli": {"properties": {"error": ""}}},
  "functions": {"mysqli_error": {"choose": [{"when": {"var": "link"}, "return": "MySQL server has gone away"}], "return": ""}},)";

// The probe's settings, on top of which each test puts its own.
std::string probeSettings(const std::string &extra) {
  return "\"orvo_php_agent.enable.browseragent.snippet.autoInjection\": \"1\","
         "\"orvo_php_agent.browseragent.autoInjection.snippetString\": " +
         jsonText(kSnippet) + "," +
         "\"orvo_php_agent.browseragent.autoInjection.excludeURLsRegex\": \"/excluded\\\\.php\","
         "\"orvo_php_agent.enable.browseragent.response.decoration\": \"1\","
         "\"orvo_php_agent.application.name\": \"Shop App\","
         "\"orvo_php_agent.hostname\": \"web-1\"" +
         (extra.empty() ? "" : "," + extra);
}

// standin-php serving the routes with two prefork workers, with or without
// the probe (which then reports to `collector`).
struct Server {
  TempDir dir;
  orvo_test::StandinServer server;
  orvo_test::SegmentCleanup segments;

  bool start(const std::string &settings, CollectorProcess *collector) {
    std::string ini = "display_errors = 1\n";
    if (collector) ini += orvo_test::probeIniLines(dir.path(), collector->port());
    writeFile(dir.file("probe.ini"), ini);
    writeFile(dir.file("app.json"), std::string("{\"process_model\": \"prefork\", \"workers\": 2,") +
                                        kDriver + "\"settings\": {" + settings +
                                        "}, \"routes\": " + routes() + "}");
    if (!server.start(dir.path(), dir.file("probe.ini"), dir.file("app.json"))) return false;
    segments.add(server.pid());
    if (!collector) return true;
    return orvo_test::commandConnectionUp(*collector, kWait);
  }

  // The request line and header lines as given.
  HttpReply raw(const std::string &request) {
    HttpReply reply;
    HttpTestClient client;
    EXPECT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(client.send(request));
    EXPECT_TRUE(client.read(&reply)) << request;
    return reply;
  }

  HttpReply get(const std::string &target, const std::vector<std::string> &headers = {}) {
    HttpReply reply;
    HttpTestClient client;
    EXPECT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(client.get(target, headers));
    EXPECT_TRUE(client.read(&reply)) << target;
    return reply;
  }

  ~Server() {
    if (server.pid() > 0) {
      server.signal(SIGTERM);
      server.wait();
    }
  }
};

// The decoration of a response, as the browser receives it.
struct Decoration {
  std::vector<std::string> cookies;  // Set-Cookie values
  std::string responseBt, exposeHeaders, allowOrigin;
  bool any() const {
    return !cookies.empty() || !responseBt.empty() || !exposeHeaders.empty() || !allowOrigin.empty();
  }
};

Decoration decorationOf(const HttpReply &reply) {
  Decoration d;
  d.cookies = reply.all("Set-Cookie");
  d.responseBt = reply.header("x-apm-ba-response-bt");
  d.exposeHeaders = reply.header("Access-Control-Expose-Headers");
  d.allowOrigin = reply.header("Access-Control-Allow-Origin");
  return d;
}

const char kExpiry[] =
    "; expires=[A-Z][a-z]{2}, \\d{2}-[A-Z][a-z]{2}-\\d{4} \\d{2}:\\d{2}:\\d{2} GMT; Max-Age=[23]; path=/";
const char kEncodedValue[] =
    "CorBrowsGUID%3D([0-9A-Za-z-]+)%2CapmAgentProcess%3Dphp-probes%2CapmAgentName%3DShop%20App%2C"
    "apmAgentHost%3Dweb-1%2CapmWebAppname%3DShop%20App%2CstartTime%3D(\\d+)";

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks a full decoration: the server-time cookie, the page cookie (unless
// `pageCookie` is empty), the response header with the same value, the
// exposure header, and the origin header naming `referer` when that is not
// empty.
void expectDecorated(const HttpReply &reply, const std::string &pageCookie, const std::string &referer) {
  const Decoration d = decorationOf(reply);
  std::smatch m;
  ASSERT_EQ(d.cookies.size(), pageCookie.empty() ? 1u : 2u);
  ASSERT_TRUE(
      std::regex_match(d.cookies[0], m, std::regex(std::string("x-apm-brtm-servertime=(\\d+)") + kExpiry)))
      << d.cookies[0];
  const long long serverTime = std::stoll(m[1]);
  EXPECT_LT(std::llabs(serverTime - nowMillis()), 60000);

  ASSERT_TRUE(std::regex_match(d.responseBt, m, std::regex(kEncodedValue))) << d.responseBt;
  const long long startTime = std::stoll(m[2]);
  EXPECT_LE(startTime, serverTime);
  EXPECT_LT(serverTime - startTime, 60000);
  if (!pageCookie.empty()) {
    // The page cookie carries the header's value.
    EXPECT_EQ(d.cookies[1].substr(0, d.cookies[1].find(';')), pageCookie + "=" + d.responseBt);
    EXPECT_TRUE(std::regex_match(d.cookies[1], std::regex(pageCookie + "=" + kEncodedValue + kExpiry)))
        << d.cookies[1];
  }
  EXPECT_EQ(d.exposeHeaders, "x-apm-ba-response-bt");
  EXPECT_EQ(d.allowOrigin, referer);
  // Each header once, added beside the application's own.
  EXPECT_EQ(reply.all("x-apm-ba-response-bt").size(), 1u);
  EXPECT_EQ(reply.all("Access-Control-Allow-Origin").size(), referer.empty() ? 0u : 1u);
}

// ---------------------------------------------------------------------------

TEST(BrowserServe, SnippetGoesIntoHtmlPagesOnceAndNothingElseChanges) {
  CollectorProcess collector;
  Server server;
  ASSERT_TRUE(server.start(probeSettings(""), &collector)) << server.server.lastError();

  EXPECT_EQ(server.get("/page").body, withSnippet(kPage));
  EXPECT_EQ(server.get("/chunks").body, withSnippet(kPage)) << "a page in 50-byte chunks";
  EXPECT_EQ(server.get("/small").body, withSnippet(kPage)) << "a page in 16-byte chunks";
  const HttpReply json = server.get("/json");
  EXPECT_EQ(json.header("Content-type"), "application/json");
  EXPECT_EQ(json.body, "{\"html\":\"<head></head>\",\"padding\":\"<body>\"}") << "JSON is not scanned";
  EXPECT_EQ(server.get("/excluded").body, kPage) << "a script excluded by name";
  // Each worker: the next page of the same worker is injected again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server.get("/page?n=" + std::to_string(i)).body, withSnippet(kPage));
}

TEST(BrowserServe, DecorationCookiesAndHeaders) {
  CollectorProcess collector;
  Server server;
  ASSERT_TRUE(server.start(probeSettings(""), &collector)) << server.server.lastError();

  {
    SCOPED_TRACE("no Referer");
    expectDecorated(server.get("/shop/cart"), "x-apm-brtm-response-bt-page-cart", "");
  }
  {
    SCOPED_TRACE("with Referer");
    const std::string referer = "http://shop.example:8080/catalog/list?page=2";
    // The origin header names the Referer's origin, not its path and query.
    expectDecorated(server.get("/shop/cart", {"Referer: " + referer}), "x-apm-brtm-response-bt-page-cart",
                    "http://shop.example:8080");
  }
  {
    SCOPED_TRACE("the browser has the id cookie: no page cookie");
    expectDecorated(server.get("/shop/cart", {"Cookie: x-apm-brtm-response-bt-id=1"}), "", "");
  }
  {
    SCOPED_TRACE("the snippet and the decoration together");
    const HttpReply page = server.get("/page");
    EXPECT_EQ(page.body, withSnippet(kPage));
    expectDecorated(page, "x-apm-brtm-response-bt-page-page", "");
  }
  {
    SCOPED_TRACE("a URI without a last segment");
    // The asterisk form names no path at all.
    const HttpReply reply = server.raw("OPTIONS * HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    EXPECT_FALSE(decorationOf(reply).any());
    EXPECT_EQ(reply.body, withSnippet(kPage));
  }
  {
    SCOPED_TRACE("x-apm-bt, nothing went wrong: not decorated");
    EXPECT_FALSE(decorationOf(server.get("/shop/cart", {"X-APM-BT: bt-1"})).any());
  }
  {
    SCOPED_TRACE("x-apm-bt after an unwound stack: decorated");
    const HttpReply reply = server.get("/fatal", {"X-APM-BT: bt-1"});
    EXPECT_NE(reply.body.find("Fatal error: Allowed memory size exhausted"), std::string::npos) << reply.body;
    expectDecorated(reply, "x-apm-brtm-response-bt-page-fatal", "");
  }

  // Paused: neither decoration nor snippet, and the segment of the paused
  // request is not left over for the next one.
  collector.writeStdin("{\"op\":\"pause\"}\n");
  ASSERT_TRUE(orvo_test::commandRoundTrip(collector, kWait));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("paused");
    const HttpReply reply = server.get("/shop/cart");
    EXPECT_FALSE(decorationOf(reply).any());
    EXPECT_EQ(reply.body, kPage);
  }
  collector.writeStdin("{\"op\":\"continue\"}\n");
  ASSERT_TRUE(orvo_test::commandRoundTrip(collector, kWait));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("continued");
    const HttpReply reply = server.raw("OPTIONS * HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    EXPECT_FALSE(decorationOf(reply).any());
    EXPECT_EQ(reply.body, withSnippet(kPage));
  }
}

TEST(BrowserServe, DecorationOfAllTransactionsAndOfErrorsOnly) {
  {
    SCOPED_TRACE("all transactions");
    CollectorProcess collector;
    Server server;
    ASSERT_TRUE(server.start(
        probeSettings("\"orvo_php_agent.enable.endpoint.response.decoration.allTx\": \"1\""), &collector))
        << server.server.lastError();
    expectDecorated(server.get("/shop/cart", {"X-APM-BT: bt-1"}), "x-apm-brtm-response-bt-page-cart", "");
  }
  {
    SCOPED_TRACE("errors only");
    CollectorProcess collector;
    Server server;
    ASSERT_TRUE(
        server.start(probeSettings("\"orvo_php_agent.enable.error.response.decoration\": \"1\""), &collector))
        << server.server.lastError();
    EXPECT_FALSE(decorationOf(server.get("/shop/cart")).any());
    expectDecorated(server.get("/fatal"), "x-apm-brtm-response-bt-page-fatal", "");
  }
}

// An include expression that does not compile is reported once, when the
// module starts, and then lets every script in, as an empty one does.
TEST(BrowserServe, AnExpressionThatDoesNotCompileIsReportedOnceAndTreatedAsEmpty) {
  CollectorProcess collector;
  Server server;
  ASSERT_TRUE(server.start(
      probeSettings("\"orvo_php_agent.browseragent.autoInjection.includeURLsRegex\": \"/shop/(cart\""),
      &collector))
      << server.server.lastError();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(server.get("/page").body, withSnippet(kPage));
  EXPECT_EQ(server.get("/excluded").body, kPage) << "the exclude expression still holds";
  std::string logs;
  for (const std::string &name : orvo_test::listDir(server.dir.path()))
    if (name.rfind("orvo_php_agent_", 0) == 0) logs += readFile(server.dir.file(name));
  const std::string line = "ERROR: snippet include expression \"/shop/(cart\" does not compile";
  const size_t at = logs.find(line);
  EXPECT_NE(at, std::string::npos) << logs;
  EXPECT_EQ(logs.find(line, at + 1), std::string::npos) << "reported more than once";
}

// A backend call that fails (mysqli_query returning false) marks the
// request, which makes an x-apm-bt request decorated.
TEST(BrowserServe, DecorationAfterAFailedBackendCall) {
  CollectorProcess collector;
  Server server;
  ASSERT_TRUE(server.start(probeSettings(""), &collector)) << server.server.lastError();
  const HttpReply reply = server.get("/backend", {"X-APM-BT: bt-1"});
  EXPECT_EQ(reply.body, withSnippet(kPage));
  expectDecorated(reply, "x-apm-brtm-response-bt-page-backend", "");
  // The mark is the request's own: the next one is not decorated.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(decorationOf(server.get("/shop/cart", {"X-APM-BT: bt-1"})).any());
}

// ---------------------------------------------------------------------------
// In a real browser.

// The DOM headless Chromium made of the page at `url`, or "" when it could
// not run. It runs as root in CI: no sandbox, a profile of its own.
std::string dumpDom(const std::string &url, std::string *error) {
  TempDir profile;
  const std::string command =
      "timeout -k 10 180 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
      "--no-first-run --no-default-browser-check --user-data-dir=" +
      profile.path() + " --dump-dom '" + url + "' 2>" + profile.file("stderr");
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *error = "popen failed";
    return "";
  }
  std::string dom;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) dom.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0)
    *error = "chromium ended with " + std::to_string(status) + ": " + readFile(profile.file("stderr"));
  return dom;
}

std::string attribute(const std::string &dom, const std::string &name) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "<none>";
  return m[1];
}

TEST(BrowserChromium, SnippetRunsOnceSeesTheCookiesAndTheChunkedPageRendersAsWithoutTheProbe) {
  ASSERT_EQ(system("command -v chromium >/dev/null"), 0) << "chromium is missing: run scripts/setup.sh";
  CollectorProcess collector;
  Server probed;
  ASSERT_TRUE(probed.start(probeSettings(""), &collector)) << probed.server.lastError();
  Server plain;
  ASSERT_TRUE(plain.start("", nullptr)) << plain.server.lastError();

  std::string error;
  const std::string url = "http://127.0.0.1:" + std::to_string(probed.server.port()) + "/small";
  const std::string dom = dumpDom(url, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(attribute(dom, "data-orvo-runs"), "1") << dom;
  const std::string cookies = attribute(dom, "data-orvo-cookie");
  EXPECT_NE(cookies.find("x-apm-brtm-servertime="), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("x-apm-brtm-response-bt-page-small=CorBrowsGUID%3D"), std::string::npos) << cookies;

  // Without the snippet's own traces, the page is the one the plain server
  // gives, written in the same 16-byte chunks.
  const std::string plainDom =
      dumpDom("http://127.0.0.1:" + std::to_string(plain.server.port()) + "/small", &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(attribute(plainDom, "data-orvo-runs"), "<none>");
  std::string stripped = std::regex_replace(dom, std::regex(" data-orvo-(runs|cookie)=\"[^\"]*\""), "");
  const size_t snippetAt = stripped.find(kSnippet);
  ASSERT_NE(snippetAt, std::string::npos) << stripped;
  stripped.erase(snippetAt, kSnippet.size());
  EXPECT_NE(plainDom.find("<h1>Cart</h1>"), std::string::npos) << plainDom;
  EXPECT_EQ(stripped, plainDom);
}

// ---------------------------------------------------------------------------
// With both features off, the module changes no byte of any response.

struct Model {
  const char *name;
  const char *json;
};

class BrowserFeaturesOff : public ::testing::TestWithParam<Model> {};

TEST_P(BrowserFeaturesOff, ResponsesAreByteForByteThoseWithoutTheModule) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  // The batch requests: the routes' scripts with server variables.
  std::string body =
      std::string("[") +
      "{\"file\": \"/var/www/html/page.php\", \"server\": {\"SCRIPT_NAME\": \"/page.php\", \"REQUEST_URI\": "
      "\"/shop/cart\"}, \"body\": [" +
      echoSteps({kPage}) + "]}," +
      "{\"file\": \"/var/www/html/chunks.php\", \"server\": {\"SCRIPT_NAME\": \"/chunks.php\", "
      "\"REQUEST_URI\": \"/chunks\", \"HTTP_REFERER\": \"http://a.example/\"}, \"body\": [" +
      echoSteps(cut(kPage, 50)) + "]}," +
      "{\"file\": \"/var/www/html/small.php\", \"server\": {\"SCRIPT_NAME\": \"/small.php\", "
      "\"REQUEST_URI\": \"/small\", \"HTTP_X_APM_BT\": \"bt\"}, \"body\": [" +
      echoSteps(cut(kPage, 5)) + "]}," +
      "{\"file\": \"/var/www/html/api.php\", \"server\": {\"SCRIPT_NAME\": \"/api.php\", \"REQUEST_URI\": "
      "\"/api\"}, \"body\": [{\"header\": \"Content-Type: application/json\"}," +
      echoSteps({"{\"a\":\"<head>\"}"}) + "]}," +
      "{\"file\": \"/var/www/html/fatal.php\", \"server\": {\"SCRIPT_NAME\": \"/fatal.php\", "
      "\"REQUEST_URI\": \"/fatal\"}, \"body\": [{\"call\": \"load\", \"body\": [{\"fatal\": \"Allowed memory "
      "size exhausted\", \"line\": 40}]}]}]";
  const std::string settings =
      "\"orvo_php_agent.enable.browseragent.snippet.autoInjection\": \"0\","
      "\"orvo_php_agent.browseragent.autoInjection.snippetString\": " +
      jsonText(kSnippet) + "," + "\"orvo_php_agent.enable.browseragent.response.decoration\": \"0\"";
  writeFile(dir.file("app.json"), std::string("{") + GetParam().json + "\"settings\": {" + settings +
                                      "}, \"requests\": " + body + "}");
  writeFile(dir.file("plain.ini"), "display_errors = 1\n");
  writeFile(dir.file("probe.ini"), "display_errors = 1\nextension = " + orvo_test::probeModule() +
                                       "\norvo_php_agent.logdir = " + dir.path() + "\n");
  auto plain = orvo_test::runStandinPhp(dir.path(), dir.file("plain.ini"), dir.file("app.json"),
                                        dir.file("plain.jsonl"));
  ASSERT_TRUE(plain.exited);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  auto probed = orvo_test::runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"),
                                         dir.file("probe.jsonl"));
  segments.add(probed.pid);
  ASSERT_TRUE(probed.exited);
  ASSERT_EQ(probed.exitCode, 0) << probed.err;
  const std::string expected = readFile(dir.file("plain.jsonl"));
  EXPECT_EQ(orvo_test::readLines(dir.file("plain.jsonl")).size(), 5u);
  EXPECT_NE(expected.find("<head><title>Shop"), std::string::npos);
  EXPECT_EQ(readFile(dir.file("probe.jsonl")), expected);
}

INSTANTIATE_TEST_SUITE_P(
    , BrowserFeaturesOff,
    ::testing::Values(Model{"cli", "\"process_model\": \"cli\","},
                      Model{"prefork", "\"process_model\": \"prefork\", \"workers\": 2,"}),
    [](const ::testing::TestParamInfo<Model> &info) { return std::string(info.param.name); });

}  // namespace

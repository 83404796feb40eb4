// The send-headers and unbuffered-write hooks inside the stand-in engine:
// what the engine does with the probe's cookies and headers, the
// content-type decision, and a header value the engine must never send.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "browser/ResponseDecoration.h"
#include "browser/SnippetInjection.h"
#include "common/LogCapture.h"
#include "correlation/CoridGenerator.h"
#include "engine/orvo_php_agent_globals.h"
#include "engine_fixture.h"
#include "support/Timestamp.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const std::string kSnippet =
    "<script type=\"text/javascript\">window.orvoMarked = (window.orvoMarked || 0) + 1;</script>";

class HooksInTheEngine : public EngineTest {
 protected:
  void SetUp() override {
    start("apache2handler", {{"display_errors", "1"}});
    saved_ = g;
    g.commandConnStatus = 0;
    g.responseDecoration = true;
    g.cookieExpirationTime = 3;
    g.applicationName = "Shop App";
    g.customHostname = "web-1";
    g.requestStartMillis = 1700000000000;
    g.coridGenerator = createCoridGenerator(0);
    g.timestampClock = createTimestampThread();
    g.snippetAutoInjection = true;
    g.snippet = kSnippet.c_str();
    g.snippetLength = kSnippet.size();
    g.maxSearchingLength = 3000;
    g.injectedOutput = nullptr;
    g.originalSendHeaders = reinterpret_cast<OrvoPhpAgentOpaqueFn>(sapi_module.send_headers);
    sapi_module.send_headers = orvoPhpAgentSendHeaders;
    g.originalUbWrite = sapi_module.ub_write;
    sapi_module.ub_write = orvoPhpAgentUBWrite;
  }

  void TearDown() override {
    sapi_module.send_headers =
        reinterpret_cast<decltype(sapi_module.send_headers)>(g.originalSendHeaders);
    sapi_module.ub_write = g.originalUbWrite;
    EngineTest::TearDown();
    deleteTimestampThread(g.timestampClock);
    deleteCoridGenerator(g.coridGenerator);
    free(g.lastUrlSegment);
    free(g.injectedOutput);
    g = saved_;
  }

  // One request of a fresh response, as the frontend would leave it.
  standin::Response serve(const std::string &server, const std::string &body,
                          const std::string &segment = "cart") {
    g.lastUrlSegment = strdup(segment.c_str());
    g.injectSnippet = true;
    g.snippetInjected = false;
    g.scannedLength = 0;
    return run(R"({"requests": [{"file": "/var/www/html/cart.php", "server": )" + server +
               R"(, "body": )" + body + "}]}");
  }

  static int count(const standin::Response &r, const std::string &prefix) {
    int n = 0;
    for (const std::string &h : r.headers) n += h.rfind(prefix, 0) == 0;
    return n;
  }

  OrvoPhpAgentGlobals saved_;
};

const char kPage[] = R"([{"echo": "<html><head></head><body>x</body></html>"}])";

// Access-Control-Allow-Origin names the referring page's origin, never its
// path or query; a Referer that is not an http(s) URL (a line break in it,
// say) allows nothing, and the rest of the decoration is sent all the same.
TEST_F(HooksInTheEngine, TheOriginHeaderCarriesTheReferersOriginOnly) {
  struct Case {
    const char *referer;  // JSON text; null: no Referer
    const char *origin;   // null: no header
  };
  const Case cases[] = {
      {"http://Shop.Example:8080/catalog/list?page=2&token=secret", "http://shop.example:8080"},
      {"https://shop.example:443/a", "https://shop.example"},
      {"http://a.example/\\r\\nX-Injected: 1", nullptr},
      {"android-app://com.example/", nullptr},
      {nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.referer ? c.referer : "(no Referer)");
    orvo_test::LogCapture log;
    std::string server = R"({"REQUEST_URI": "/shop/cart")";
    if (c.referer) server += std::string(R"(, "HTTP_REFERER": ")") + c.referer + "\"";
    const standin::Response r = serve(server + "}", kPage);
    EXPECT_EQ(count(r, "Access-Control-Allow-Origin"), c.origin ? 1 : 0);
    if (c.origin) {
      EXPECT_EQ(count(r, std::string("Access-Control-Allow-Origin: ") + c.origin), 1);
    }
    EXPECT_EQ(count(r, "X-Injected"), 0);
    EXPECT_EQ(count(r, "x-apm-ba-response-bt: CorBrowsGUID%3D"), 1);
    EXPECT_EQ(count(r, "Access-Control-Expose-Headers: x-apm-ba-response-bt"), 1);
    EXPECT_EQ(count(r, "Set-Cookie: x-apm-brtm-servertime="), 1);
    EXPECT_EQ(count(r, "Set-Cookie: x-apm-brtm-response-bt-page-cart=CorBrowsGUID%3D"), 1);
    EXPECT_EQ(0, log.countContaining("Unable to set"));
    // The engine's mark is back, and the segment released.
    EXPECT_EQ(r.body, "<html><head>" + kSnippet + "</head><body>x</body></html>");
    EXPECT_EQ(g.lastUrlSegment, nullptr);
  }
}

// A page segment too long for a bounded cookie name gets no page cookie;
// the header still carries the value.
TEST_F(HooksInTheEngine, AnOverlongPageSegmentGetsNoPageCookie) {
  const standin::Response r =
      serve(R"({"REQUEST_URI": "/shop/long"})", kPage, std::string(400, 'p'));
  EXPECT_EQ(count(r, "Set-Cookie: x-apm-brtm-response-bt-page-"), 0);
  EXPECT_EQ(count(r, "Set-Cookie: x-apm-brtm-servertime="), 1);
  EXPECT_EQ(count(r, "x-apm-ba-response-bt: CorBrowsGUID%3D"), 1);
}

// A page whose length the application set goes out exactly as written: the
// length has left with the headers before the body is scanned.
TEST_F(HooksInTheEngine, APageTheApplicationSizedIsLeftAlone) {
  orvo_test::LogCapture log;
  const std::string page = "<html><head></head><body>x</body></html>";
  const standin::Response r =
      serve(R"({"REQUEST_URI": "/shop/cart"})",
            R"([{"header": "Content-Length: )" + std::to_string(page.size()) +
                R"("}, {"echo": ")" + page + R"("}])");
  EXPECT_FALSE(g.injectSnippet);
  EXPECT_EQ(page, r.body);
  EXPECT_EQ(count(r, "Content-Length: " + std::to_string(page.size())), 1);
  EXPECT_EQ(1, log.count("main", "Content-Length set by the application,frontend excluded from "
                                 "snippet injection"));
  // Still decorated: cookies and headers do not change the body.
  EXPECT_EQ(count(r, "x-apm-ba-response-bt: CorBrowsGUID%3D"), 1);
}

TEST_F(HooksInTheEngine, OnlyAnHtmlContentTypeKeepsTheSnippet) {
  orvo_test::LogCapture log;
  standin::Response r =
      serve(R"({"REQUEST_URI": "/shop/cart"})",
            R"([{"header": "Content-Type: application/json"}, {"echo": "{\"a\":\"<head>\"}"}])");
  EXPECT_FALSE(g.injectSnippet);
  EXPECT_EQ(r.body, "{\"a\":\"<head>\"}");
  EXPECT_EQ(
      1, log.count("main", "Content-type not text/html,frontend excluded from snippet injection"));

  r = serve(R"({"REQUEST_URI": "/shop/cart"})", kPage);
  EXPECT_TRUE(g.injectSnippet);
  EXPECT_EQ(r.body, "<html><head>" + kSnippet + "</head><body>x</body></html>");
  EXPECT_EQ(1,
            log.count("main",
                      "Content-type Header: Content-type: text/html; charset=UTF-8 and length 38"));
}

}  // namespace

// Browser monitoring inside the real PHP 5.6, under Apache prefork and
// PHP-FPM, with snippet injection and response decoration on. Each page is
// asked of the same server twice, without the module and with it: the
// body with the module is the body without it plus exactly one snippet
// right after "<head>" (for HTML the probe may change), or the same bytes
// (a page the application sized, a compressed page), whatever the output
// layer does in between: no output buffer, a 4096-byte buffer, the page
// written line by line with flush() (chunked on the wire), and
// zlib.output_compression or ob_gzhandler, whose compressed stream the
// probe must leave whole. The headers are those without the module plus
// the decoration's cookies and headers.
//
// Then headless Chromium loads pages through both servers: the snippet runs
// once and sees the decoration's cookies, and the DOM is the DOM of the
// page served without the module, the snippet and its marks aside.
#include <gtest/gtest.h>
#include <strings.h>

#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "common/StandinPhpProcess.h"
#include "common/TestSupport.h"
#include "support/HeadlessChromium.h"
#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;

// Marks the page it runs in: counts its runs on <html> and records the
// cookies it sees there. No single quote: the ini value is single-quoted.
const std::string kSnippet =
    "<script type=\"text/javascript\">(function(){var e=document.documentElement;"
    "e.setAttribute(\"data-orvo-runs\",String(Number(e.getAttribute(\"data-orvo-runs\")||0)+1));"
    "e.setAttribute(\"data-orvo-cookie\",document.cookie);})();</script>";

std::string probeSettings() {
  return "orvo_php_agent.enable.browseragent.snippet.autoInjection = 1\n"
         "orvo_php_agent.browseragent.autoInjection.snippetString = '" +
         kSnippet +
         "'\n"
         "orvo_php_agent.enable.browseragent.response.decoration = 1\n"
         // Long enough for a loaded machine's browser to see the cookies.
         "orvo_php_agent.browseragent.cookie.expirationTime = 30\n"
         "orvo_php_agent.application.name = \"Shop\"\n"
         "orvo_php_agent.hostname = \"web-1\"\n";
}

std::string withSnippet(const std::string &page) {
  const size_t head = page.find("<head>");
  if (head == std::string::npos) return "(no <head> in the page)";
  return page.substr(0, head + 6) + kSnippet + page.substr(head + 6);
}

// ---------------------------------------------------------------------------
// Looking at bodies.

std::string printable(const std::string &bytes, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < bytes.size() && i < from + count; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "" when equal; else where the bodies first differ.
std::string bodyDifference(const std::string &expected, const std::string &actual) {
  if (expected == actual) return "";
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  const size_t from = at > 40 ? at - 40 : 0;
  return "body of " + std::to_string(actual.size()) + " bytes, expected " + std::to_string(expected.size()) +
         ", first difference at byte " + std::to_string(at) + ":\n  expected ..." +
         printable(expected, from, 120) + "\n  got      ..." + printable(actual, from, 120);
}

// A gzip stream decoded by gzip(1), which also checks its length and CRC;
// false with what gzip said when the stream is broken.
bool gunzip(const std::string &stream, std::string *text, std::string *error) {
  orvo_test::TempDir dir;
  orvo_test::writeFile(dir.file("body.gz"), stream);
  const int status = system(("gzip -dc < " + dir.file("body.gz") + " > " + dir.file("body") + " 2> " +
                             dir.file("err")).c_str());
  *text = orvo_test::readFile(dir.file("body"));
  *error = orvo_test::readFile(dir.file("err"));
  return status == 0;
}

// ---------------------------------------------------------------------------
// Looking at headers.

bool named(const std::string &header, const char *name) { return strcasecmp(header.c_str(), name) == 0; }

bool isDecoration(const std::string &name) {
  return named(name, "Set-Cookie") || named(name, "x-apm-ba-response-bt") ||
         named(name, "Access-Control-Expose-Headers");
}

// The header lines as sent, but Date (which differs by nature), the
// decoration's, and the length when a snippet makes the body longer (the
// body is compared, and the client read as many bytes as it stated).
std::vector<std::string> ownHeaders(const HttpReply &reply, bool lengthChanges) {
  std::vector<std::string> lines;
  for (const auto &h : reply.headers) {
    if (named(h.first, "Date") || isDecoration(h.first)) continue;
    if (lengthChanges && named(h.first, "Content-Length")) continue;
    lines.push_back(h.first + ": " + h.second);
  }
  return lines;
}

const char kExpiry[] = "; expires=[A-Z][a-z]{2}, \\d{2}-[A-Z][a-z]{2}-\\d{4} \\d{2}:\\d{2}:\\d{2} GMT; "
                       "Max-Age=(29|30); path=/";
const char kEncodedValue[] =
    "CorBrowsGUID%3D[0-9A-F]{32}%2CapmAgentProcess%3Dphp-probes%2CapmAgentName%3DShop%2C"
    "apmAgentHost%3Dweb-1%2CapmWebAppname%3DShop%2CstartTime%3D\\d{13}";

// The decoration of a response to /<script>: the server-time cookie, the
// page cookie named after the script, both with the configured lifetime,
// the response header carrying the page cookie's value, and the exposure
// header; each once.
void expectDecorated(const HttpReply &reply, const std::string &script) {
  const std::vector<std::string> cookies = reply.all("Set-Cookie");
  ASSERT_EQ(2u, cookies.size()) << testing::PrintToString(cookies);
  EXPECT_TRUE(std::regex_match(cookies[0], std::regex(std::string("x-apm-brtm-servertime=\\d{13}") + kExpiry)))
      << cookies[0];
  const std::string bt = reply.header("x-apm-ba-response-bt");
  EXPECT_TRUE(std::regex_match(bt, std::regex(kEncodedValue))) << bt;
  EXPECT_EQ("x-apm-brtm-response-bt-page-" + script + "=" + bt, cookies[1].substr(0, cookies[1].find(';')));
  EXPECT_TRUE(std::regex_match(cookies[1].substr(cookies[1].find(';')), std::regex(kExpiry))) << cookies[1];
  EXPECT_EQ(1u, reply.all("x-apm-ba-response-bt").size());
  EXPECT_EQ("x-apm-ba-response-bt", reply.header("Access-Control-Expose-Headers"));
}

// ---------------------------------------------------------------------------
// The servers and the output modes.

struct ServerModel {
  const char *name;
  std::function<std::unique_ptr<Server>(const Site &, const std::string &ini)> make;
  // Apache's handler sends the headers at flush(), even before the first
  // byte left the output layer; then zlib compression, which must add its
  // header, does not start, and the page goes out plain.
  bool flushSendsHeaders;
};

// One request of a mode and what the probe must make of it.
struct Case {
  std::string target;
  bool gzip;      // the client accepts gzip
  bool snippet;   // the probe puts the snippet in (else the same bytes)
  bool encoded;   // the body is a gzip stream
  bool chunked;   // the body is chunked on the wire
  bool flushes = false;  // flush() comes before the first byte is compressed
};

struct OutputMode {
  const char *name;
  std::string ini;
  std::vector<Case> cases;  // the first is the plain page, one write
};

// The cases of the modes without zlib.output_compression. With a buffer,
// flush() does not empty it: the lines go out in buffer-sized writes.
std::vector<Case> uncompressedCases(bool buffered) {
  return {
      {"/page.php", false, true, false, false},
      {"/page.php?pieces=1", false, true, false, !buffered},
      {"/sized.php", false, false, false, false},
      // The application compresses; stored blocks carry "<head>" as it is.
      {"/page.php?gzhandler=1&level=0", true, false, true, false},
      {"/page.php?gzhandler=1", true, false, true, false},
  };
}

const std::vector<OutputMode> &modes() {
  static const std::vector<OutputMode> all = {
      {"Unbuffered", "output_buffering = 0\n", uncompressedCases(false)},
      {"Buffered", "output_buffering = 4096\n", uncompressedCases(true)},
      {"Compressed",
       "output_buffering = 0\nzlib.output_compression = On\n",
       {
           // A client that takes no gzip gets the page plain, snippet and all.
           {"/page.php", false, true, false, false},
           {"/page.php", true, false, true, false},
           // Level 0: stored blocks, the page's bytes as they are.
           {"/page.php?level=0", true, false, true, false},
           {"/page.php?pieces=1&level=0", true, false, true, false, true},
           // A stated length turns the compression off: plain, and sized.
           {"/sized.php", true, false, false, false},
       }},
  };
  return all;
}

using Param = std::tuple<ServerModel, OutputMode>;

std::string paramName(const testing::TestParamInfo<Param> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

void PrintTo(const ServerModel &model, std::ostream *out) { *out << model.name; }
void PrintTo(const OutputMode &mode, std::ostream *out) { *out << mode.name; }

std::string describe(const Case &c) { return c.target + (c.gzip ? " (gzip accepted)" : ""); }

class BrowserMonitoring : public testing::TestWithParam<Param> {
 protected:
  // Starts the model on the site with the mode's ini, with or without the
  // probe, asks every case once and stops it.
  std::vector<HttpReply> serve(TracedSite &traced, bool probe) {
    const ServerModel &model = std::get<0>(GetParam());
    const OutputMode &mode = std::get<1>(GetParam());
    PhpIni ini;
    ini.probe = probe;
    ini.extra = mode.ini + (probe ? probeSettings() : "");
    auto server = model.make(traced.site, traced.ini(ini));
    if (!server->start()) {
      ADD_FAILURE() << model.name << " did not start:\n" << server->startupError();
      return {};
    }
    // The probe decorates and injects only while it is tracing.
    if (probe && !traced.commandConnectionUp()) {
      ADD_FAILURE() << "no command connection\n" << traced.site.mainLogs();
      return {};
    }
    std::vector<HttpReply> replies;
    for (const Case &c : mode.cases)
      replies.push_back(server->get(c.target, c.gzip ? std::vector<std::string>{"Accept-Encoding: gzip"}
                                                     : std::vector<std::string>{}));
    EXPECT_TRUE(server->stop()) << server->serverLog();
    return replies;
  }
};

TEST_P(BrowserMonitoring, ThePageWithoutTheProbePlusOneSnippetAndTheDecoration) {
  const ServerModel &model = std::get<0>(GetParam());
  const std::vector<Case> &cases = std::get<1>(GetParam()).cases;
  TracedSite traced("browser");
  const std::vector<HttpReply> without = serve(traced, false);
  const std::vector<HttpReply> with = serve(traced, true);
  ASSERT_EQ(cases.size(), without.size());
  ASSERT_EQ(cases.size(), with.size());

  // The page itself, as the application wrote it.
  const std::string page = without[0].body;
  ASSERT_EQ(0u, page.find("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n")) << page.substr(0, 200);
  ASSERT_NE(std::string::npos, page.find("<p id=\"last\">end of the catalogue</p>")) << page;
  ASSERT_GT(page.size(), 4096u);

  for (size_t i = 0; i < cases.size(); ++i) {
    Case c = cases[i];
    SCOPED_TRACE(describe(c));
    if (c.flushes && c.encoded && model.flushSendsHeaders) {
      // Sent plain, and the probe saw no Content-Encoding: HTML it may change.
      c.encoded = false;
      c.snippet = true;
    }
    const HttpReply &plain = without[i];
    const HttpReply &probed = with[i];
    ASSERT_EQ(200, plain.status) << plain.body.substr(0, 500);
    ASSERT_EQ(200, probed.status) << probed.body.substr(0, 500);

    // Without the probe the case is what it says it is.
    EXPECT_EQ(c.encoded ? "gzip" : "", plain.header("Content-Encoding"));
    if (c.chunked) {
      EXPECT_TRUE(plain.chunked);
    }
    std::string text = plain.body, error;
    if (c.encoded && !gunzip(plain.body, &text, &error)) {
      ADD_FAILURE() << "without the probe, no gzip stream: " << error;
      continue;
    }
    if (c.target.find("sized") == std::string::npos) {
      EXPECT_EQ("", bodyDifference(page, text)) << "without the probe";
    }

    // With it: the same bytes, and one snippet after <head> where it goes.
    EXPECT_EQ("", bodyDifference(c.snippet ? withSnippet(plain.body) : plain.body, probed.body));
    if (c.encoded) {
      std::string decoded;
      EXPECT_TRUE(gunzip(probed.body, &decoded, &error)) << "a broken gzip stream: " << error;
      EXPECT_EQ("", bodyDifference(page, decoded)) << "decoded";
    }
    EXPECT_EQ(plain.chunked, probed.chunked);
    EXPECT_EQ(ownHeaders(plain, c.snippet), ownHeaders(probed, c.snippet));
    EXPECT_TRUE(plain.all("Set-Cookie").empty());
    const std::string script = c.target.substr(1, c.target.find('?') - 1);
    expectDecorated(probed, script);
  }
}

INSTANTIATE_TEST_SUITE_P(Real, BrowserMonitoring,
                         testing::Combine(testing::Values(ServerModel{"ApachePrefork", twoWorkerApache, true},
                                                          ServerModel{"PhpFpmDaemon", twoWorkerFpm, false}),
                                          testing::ValuesIn(modes())),
                         paramName);

// ---------------------------------------------------------------------------
// Headless Chromium, through both servers with the probe, unbuffered. The
// page's bytes are the same from either server without the probe (above),
// so one server without it gives the DOM to compare with.

std::string attribute(const std::string &dom, const std::string &name) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "<none>";
  return m[1];
}

// The DOM without the snippet and the marks it left.
std::string withoutSnippet(const std::string &dom) {
  std::string stripped = std::regex_replace(dom, std::regex(" data-orvo-(runs|cookie)=\"[^\"]*\""), "");
  const size_t at = stripped.find(kSnippet);
  if (at != std::string::npos) stripped.erase(at, kSnippet.size());
  return stripped;
}

struct Served {
  std::unique_ptr<TracedSite> traced;  // with the probe
  std::unique_ptr<Site> site;          // without
  std::unique_ptr<Server> server;
  std::string url(const std::string &target) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + target;
  }
};

TEST(BrowserMonitoringChromium, TheSnippetRunsOnceSeesItsCookiesAndTheDomIsThePagesOwn) {
  if (!chromiumPresent()) GTEST_SKIP() << "chromium is missing: run scripts/setup.sh";
  const std::string mode = "output_buffering = 0\n";
  struct Start {
    const char *name;
    std::function<std::unique_ptr<Server>(const Site &, const std::string &ini)> make;
    bool probe;
  };
  const Start starts[] = {{"ApachePrefork", twoWorkerApache, true},
                          {"PhpFpmDaemon", twoWorkerFpm, true},
                          {"ApachePrefork without the probe", twoWorkerApache, false}};
  std::vector<Served> servers;
  for (const Start &start : starts) {
    Served s;
    PhpIni ini;
    ini.probe = start.probe;
    ini.extra = mode + (start.probe ? probeSettings() : "");
    if (start.probe) {
      s.traced.reset(new TracedSite("browser"));
      s.server = start.make(s.traced->site, s.traced->ini(ini));
    } else {
      s.site.reset(new Site("browser"));
      s.server = start.make(*s.site, writePhpIni(*s.site, ini));
    }
    ASSERT_TRUE(s.server->start()) << start.name << ": " << s.server->startupError();
    if (start.probe) {
      ASSERT_TRUE(s.traced->commandConnectionUp()) << s.traced->site.mainLogs();
    }
    servers.push_back(std::move(s));
  }

  // Line by line with flush() through each server; and compressed by the
  // application in stored blocks (Chromium accepts gzip), which must reach
  // the browser whole and without the snippet.
  const std::string lines = "/page.php?pieces=1";
  const std::vector<DomDump> doms =
      dumpDoms({servers[0].url(lines), servers[1].url(lines),
                servers[0].url("/page.php?gzhandler=1&level=0"), servers[2].url(lines)});
  for (const DomDump &d : doms) ASSERT_EQ("", d.error);
  const std::string &plain = doms[3].dom;
  ASSERT_NE(std::string::npos, plain.find("<p id=\"last\">end of the catalogue</p>")) << plain;
  EXPECT_EQ("<none>", attribute(plain, "data-orvo-runs"));

  for (size_t m = 0; m < 2; ++m) {
    SCOPED_TRACE(starts[m].name);
    const std::string &injected = doms[m].dom;
    EXPECT_EQ("1", attribute(injected, "data-orvo-runs")) << injected;
    const std::string cookies = attribute(injected, "data-orvo-cookie");
    EXPECT_NE(std::string::npos, cookies.find("x-apm-brtm-servertime=")) << cookies;
    EXPECT_NE(std::string::npos, cookies.find("x-apm-brtm-response-bt-page-page.php=CorBrowsGUID%3D")) << cookies;
    EXPECT_NE(std::string::npos, injected.find(kSnippet)) << injected;
    EXPECT_EQ(plain, withoutSnippet(injected));
  }
  EXPECT_EQ(plain, doms[2].dom) << "the compressed page";

  for (Served &s : servers) {
    EXPECT_TRUE(s.server->stop()) << s.server->serverLog();
  }
}

}  // namespace

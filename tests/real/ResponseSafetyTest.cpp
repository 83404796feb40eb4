// What the browser support may and may not do to a response, inside the
// real PHP 5.6 under Apache prefork and PHP-FPM, with snippet injection and
// response decoration on:
// - a page whose length the application set is sent exactly as written,
//   and the length it states is the length of the body on the wire (read
//   byte by byte, not through a client that would trust the header);
// - an incoming correlation header that is too long or not of the probes'
//   form is not adopted: it shows up neither in the response's headers nor
//   in the recorded frontend event, while a well-formed one still is;
// - Access-Control-Allow-Origin names the Referer's origin only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;

// Longer than 100 characters, or the probe would refuse it.
const char kSnippet[] =
    "<script type=\"text/javascript\">window.orvoSafety = (window.orvoSafety || 0) + 1; "
    "window.orvoSafetyStart = Date.now();</script>";

const char kSizedPage[] =
    "<html><head><title>sized</title></head><body><p>a page the application sized</p></body></html>\n";
const char kPlainPage[] =
    "<html><head><title>page</title></head><body><p>hello reader</p></body></html>\n";

const std::string kUpstreamKey = "5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C";

// Everything the server sends for one request on a connection it closes,
// as raw bytes; "" when it did not close within the time.
std::string exchange(unsigned port, const std::string &request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  bool closed = false;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buffer[16384];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      received.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return closed ? received : "";
}

// A raw response split into its head's header lines and its body.
struct RawReply {
  std::string statusLine;
  std::vector<std::string> headers;
  std::string body;
  size_t headBytes = 0;
  // The value of the first header of that name, or "" when none.
  std::string header(const std::string &name) const {
    for (const std::string &h : headers)
      if (h.size() > name.size() && h[name.size()] == ':' &&
          strncasecmp(h.c_str(), name.c_str(), name.size()) == 0)
        return h.substr(h.find_first_not_of(' ', name.size() + 1));
    return "";
  }
};

RawReply parse(const std::string &raw) {
  RawReply reply;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.headBytes = end + 4;
  reply.body = raw.substr(end + 4);
  size_t at = 0;
  while (at < end) {
    const size_t next = raw.find("\r\n", at);
    const std::string line = raw.substr(at, (next == std::string::npos || next > end ? end : next) - at);
    if (reply.statusLine.empty())
      reply.statusLine = line;
    else
      reply.headers.push_back(line);
    at = next == std::string::npos ? end : next + 2;
  }
  return reply;
}

std::string withSnippetAfterHead(const std::string &page) {
  const size_t at = page.find("<head>") + 6;
  return page.substr(0, at) + kSnippet + page.substr(at);
}

struct ServerModel {
  const char *name;
  std::function<std::unique_ptr<Server>(const Site &, const std::string &ini)> make;
};

void PrintTo(const ServerModel &model, std::ostream *out) { *out << model.name; }
std::string modelName(const testing::TestParamInfo<ServerModel> &info) { return info.param.name; }

class ResponseSafety : public testing::TestWithParam<ServerModel> {
 protected:
  void SetUp() override {
    traced.reset(new TracedSite("safety"));
    PhpIni ini;
    // Single quotes: the snippet's own double quotes stay as they are.
    ini.extra = std::string("orvo_php_agent.enable.browseragent.snippet.autoInjection = 1\n") +
                "orvo_php_agent.browseragent.autoInjection.snippetString = '" + kSnippet + "'\n" +
                "orvo_php_agent.enable.browseragent.response.decoration = 1\n";
    server = GetParam().make(traced->site, traced->ini(ini));
    ASSERT_TRUE(server->start()) << server->startupError();
    ASSERT_TRUE(traced->commandConnectionUp()) << traced->site.mainLogs();
  }

  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->stop()) << server->serverLog();
    }
  }

  RawReply get(const std::string &target, const std::vector<std::string> &headers = {}) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(server->port()) + "\r\nConnection: close\r\n";
    for (const std::string &h : headers) request += h + "\r\n";
    const std::string raw = exchange(server->port(), request + "\r\n");
    EXPECT_FALSE(raw.empty()) << target << ": no complete response";
    return parse(raw);
  }

  // The correlation header the frontend event of `target` carries.
  std::string recordedCorId(const std::string &target) {
    EXPECT_TRUE(traced->waitForRequests({target})) << target;
    const std::vector<ProbeEvent> events = traced->request(target);
    if (events.empty() || !events.front().isFrontend()) return "(no frontend event)";
    return valueOf(events.front().prms, "corId");
  }

  std::unique_ptr<TracedSite> traced;
  std::unique_ptr<Server> server;
};

// The body as sent, its chunked framing (if any) undone; "(bad chunking)"
// when the framing does not parse.
std::string bodyOf(const RawReply &reply) {
  if (reply.header("Transfer-Encoding") != "chunked") return reply.body;
  std::string joined;
  size_t at = 0;
  for (;;) {
    const size_t lineEnd = reply.body.find("\r\n", at);
    if (lineEnd == std::string::npos) return "(bad chunking)";
    const size_t size = std::stoul(reply.body.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) return joined;
    if (lineEnd + 2 + size > reply.body.size()) return "(bad chunking)";
    joined += reply.body.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
}

// The body's length is what the application stated, and the page is the
// application's own: the snippet is left out of a sized page, while a page
// of the same run without a length gets it (injection is on). Apache's
// handler sends the stated Content-Length; behind Apache's FastCGI proxy
// the body comes chunked, so the page also states its length in a header
// of its own, which the front passes on.
TEST_P(ResponseSafety, APageWithAnApplicationSetLengthIsSentAsWritten) {
  const RawReply sized = get("/sized.php");
  ASSERT_EQ("HTTP/1.1 200 OK", sized.statusLine) << sized.body;
  const std::string body = bodyOf(sized);
  EXPECT_EQ(kSizedPage, body);
  EXPECT_EQ(std::to_string(body.size()), sized.header("X-Stated-Length"));
  const std::string length = sized.header("Content-Length");
  if (!length.empty()) {
    EXPECT_EQ("", sized.header("Transfer-Encoding"));
    EXPECT_EQ(std::to_string(sized.body.size()), length) << sized.body;
  }
  if (std::string(GetParam().name) == "ApachePrefork") {
    EXPECT_EQ(std::to_string(body.size()), length);
  }
  // Decorated all the same: headers and cookies do not touch the body.
  EXPECT_NE("", sized.header("x-apm-ba-response-bt"));

  const RawReply plain = get("/page.php");
  ASSERT_EQ("HTTP/1.1 200 OK", plain.statusLine) << plain.body;
  if (!plain.header("Content-Length").empty()) {
    EXPECT_EQ(std::to_string(plain.body.size()), plain.header("Content-Length"));
  }
  EXPECT_EQ(withSnippetAfterHead(kPlainPage), bodyOf(plain));
}

// An incoming correlation header past the bound, or not beginning with a
// correlation id of the probes' form, is not adopted: neither the browser's
// header and cookie nor the frontend event repeat it, and the response's
// head stays small. A well-formed one is adopted as before.
TEST_P(ResponseSafety, AnOverlongOrMalformedIncomingCorrelationHeaderIsRefused) {
  // Long, but short enough for the web server to pass it on.
  const std::string overlong = kUpstreamKey + ",2,5,7,JAVA,3," + std::string(6000, 'A');
  const std::string malformed = "NOT-A-KEY<script>,2,5,7,JAVA,3,opt";
  const std::regex freshHeader("[0-9A-F]{32},1,0,0,PHP,1,NoOptionalParams");
  struct Case {
    const char *target;
    std::string corid;
  };
  const Case refused[] = {{"/page.php?corid=overlong", overlong},
                          {"/page.php?corid=malformed", malformed}};
  for (const Case &c : refused) {
    SCOPED_TRACE(c.target);
    const RawReply reply = get(c.target, {"CorID: " + c.corid});
    ASSERT_EQ("HTTP/1.1 200 OK", reply.statusLine) << reply.body;
    EXPECT_LT(reply.headBytes, 2048u) << testing::PrintToString(reply.headers);
    const std::string bt = reply.header("x-apm-ba-response-bt");
    ASSERT_NE("", bt) << "not decorated";
    for (const std::string &h : reply.headers) {
      EXPECT_EQ(std::string::npos, h.find(kUpstreamKey)) << h;
      EXPECT_EQ(std::string::npos, h.find("AAAAAAAA")) << h.substr(0, 200);
      EXPECT_EQ(std::string::npos, h.find("NOT-A-KEY")) << h;
    }
    const std::string corId = recordedCorId(c.target);
    EXPECT_TRUE(std::regex_match(corId, freshHeader)) << corId.substr(0, 200);
    // The browser is told the correlation id the event carries.
    EXPECT_NE(std::string::npos, bt.find(corId.substr(0, 32))) << bt;
  }

  const std::string wellFormed = kUpstreamKey + ",2,5,7,JAVA,3,opt";
  const RawReply adopted = get("/page.php?corid=adopted", {"CorID: " + wellFormed});
  EXPECT_NE(std::string::npos, adopted.header("x-apm-ba-response-bt").find(kUpstreamKey));
  EXPECT_EQ(kUpstreamKey + ",2,5,7,PHP,1,opt", recordedCorId("/page.php?corid=adopted"));
}

// Access-Control-Allow-Origin: the referring page's origin, not its path
// and query; nothing for a Referer that is no http(s) URL.
TEST_P(ResponseSafety, TheAllowedOriginIsTheReferersOrigin) {
  const RawReply referred =
      get("/page.php?referred=1", {"Referer: http://Shop.Example:8080/catalog/list?page=2&token=t"});
  EXPECT_EQ("http://shop.example:8080", referred.header("Access-Control-Allow-Origin"));
  const RawReply opaque = get("/page.php?referred=2", {"Referer: about:blank"});
  EXPECT_EQ("", opaque.header("Access-Control-Allow-Origin"));
  EXPECT_NE("", opaque.header("x-apm-ba-response-bt"));
}

INSTANTIATE_TEST_SUITE_P(Real, ResponseSafety,
                         testing::Values(ServerModel{"ApachePrefork", twoWorkerApache},
                                         ServerModel{"PhpFpmDaemon", twoWorkerFpm}),
                         modelName);

}  // namespace

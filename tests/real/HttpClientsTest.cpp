// Outgoing HTTP calls inside the real PHP 5.6 engine: the HTTP client
// library (Guzzle 3, unpacked from the vendor folder at run time) and the
// engine's SoapClient, called by real PHP pages under Apache prefork and
// PHP-FPM, against a real peer (the engine's built-in web server, without
// the probe) that records every request it gets. The events must tell the
// URL, the method and the status the peer really answered with, and the
// request's backend-error mark must be set by a call that got an error
// status back or ended with an exception on its way out, and by nothing
// else.
//
// The mark is seen from outside through response decoration with only the
// error responses decorated: such a response gets its decoration header
// when the request made a failed backend call (or was unwound), and not
// otherwise. The pages make their call before writing anything, so the
// headers go out after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include "support/PhpPeer.h"
#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;

const char kSend[] = "Guzzle\\Http\\Message\\Request::send";
const char kDoRequest[] = "SoapClient::__doRequest";
const char kDecorationHeader[] = "x-apm-ba-response-bt";

const std::string kIni =
    "orvo_php_agent.enable.browseragent.response.decoration = 1\n"
    "orvo_php_agent.enable.error.response.decoration = 1\n";

// The vendor folder's archive of PHP libraries: $ORVO_VENDOR_DIR, else the
// shared folder beside the project's source, else the usual machine-wide
// one; "" when none has it.
std::string libsArchive() {
  std::vector<std::string> dirs;
  if (const char *env = getenv("ORVO_VENDOR_DIR")) dirs.push_back(env);
  const std::string apps = appsSource();
  const std::string source = apps.substr(0, apps.size() - std::string("/tests/real/apps").size());
  dirs.push_back(source + "/../shared/vendor");
  dirs.push_back("/work/shared/vendor");
  for (const std::string &dir : dirs)
    if (orvo_test::fileExists(dir + "/php56-libs.tar.xz")) return dir + "/php56-libs.tar.xz";
  return "";
}

// Query values keep '/' and ':' readable; what would end or split the
// value is escaped.
std::string queryValue(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '?')
      out += "%3F";
    else if (c == '&')
      out += "%26";
    else if (c == '=')
      out += "%3D";
    else
      out += c;
  }
  return out;
}

// The call event of the first `fn` in a request, and its return (the event
// that closes it); null when absent.
struct CallPair {
  const ProbeEvent *call = nullptr;
  const ProbeEvent *ret = nullptr;
};

CallPair findCall(const std::vector<ProbeEvent> &events, const std::string &fn) {
  CallPair pair;
  for (const ProbeEvent &e : events) {
    if (!pair.call && e.isCall() && e.fn == fn) pair.call = &e;
    if (pair.call && !e.isCall() && e.fn == fn && e.seq == pair.call->seq) {
      pair.ret = &e;
      break;
    }
  }
  return pair;
}

class HttpClients : public ::testing::Test {
 protected:
  // The http application with the libraries unpacked beside it, the peer,
  // and a traced server of the model asked for.
  void serve(bool fpm, const std::string &extraIni = "") {
    const std::string archive = libsArchive();
    if (archive.empty())
      GTEST_SKIP() << "php56-libs.tar.xz not found (looked in $ORVO_VENDOR_DIR, ../shared/vendor "
                      "beside the source and /work/shared/vendor)";
    traced.reset(new TracedSite("http"));
    const std::string libs = traced->site.docroot() + "/libs";
    const std::string unpack = "mkdir -p '" + libs + "' && tar -xJf '" + archive + "' -C '" + libs +
                               "' && chmod -R a+rX '" + libs + "'";
    ASSERT_EQ(0, std::system(unpack.c_str())) << unpack;
    peer.reset(new PhpPeer(traced->site, "peer.php"));
    ASSERT_TRUE(peer->start()) << peer->error();
    PhpIni ini;
    ini.extra = kIni + extraIni;
    const std::string iniPath = traced->ini(ini);
    server = fpm ? twoWorkerFpm(traced->site, iniPath) : twoWorkerApache(traced->site, iniPath);
    ASSERT_TRUE(server->start()) << server->startupError();
    ASSERT_TRUE(traced->commandConnectionUp()) << traced->site.mainLogs();
  }

  void TearDown() override { stopAll(); }

  void stopAll() {
    if (server) {
      EXPECT_TRUE(server->stop()) << server->serverLog();
    }
    if (peer) peer->stop();
    if (traced) {
      EXPECT_EQ("", checkAllPairs(traced->events()));
    }
    server.reset();
    peer.reset();
    traced.reset();
  }

  std::vector<ProbeEvent> trace(const std::string &target, HttpReply *reply,
                                const std::vector<std::string> &headers = {}) {
    *reply = server->get(target, headers);
    EXPECT_TRUE(traced->waitForRequests({target})) << target << "\n" << reply->body;
    return traced->request(target);
  }

  std::string peerUrl(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(peer->port()) + path;
  }

  std::unique_ptr<TracedSite> traced;
  std::unique_ptr<PhpPeer> peer;
  std::unique_ptr<Server> server;
};

// Each client method makes a request that carries the client's base URL
// followed by the URI as given (Guzzle itself resolves "/api/" and
// "/status/404" to "/status/404"; the event shows both parts unchanged),
// and its method; the send returns the status line the peer sent. A 404
// taken quietly is a failed call with a response, also when the page drops
// the send's result (the hook then gives the call a slot of its own). A
// 503 raised as an exception, or a refused connection, leaves the send
// without a response: its return is a plain one with the exception, and
// the request is marked all the same. A request the client makes by other means is
// reported plainly.
TEST_F(HttpClients, GuzzleSendsCarryUrlMethodAndStatus) {
  serve(false);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string peerBase = peerUrl("");
  const std::string refused = "http://127.0.0.1:" + std::to_string(freePort());
  struct Case {
    std::string name;
    std::string base, verb, uri;  // the client's base URL, its method, the URI
    bool quiet;                   // error responses returned, not raised
    bool drop;                    // the send's result not used by the page
    std::string body;             // what the page wrote
    std::string url, method;      // on the send's call; "" for a plain one
    std::string resCode, resMsg;  // on its return; "" for a plain one
    std::string exception;        // class on the send's return
    bool failed;                  // the request's backend-error mark
    std::string peerSaw;          // "METHOD /path?query", "" when nothing came
  };
  const std::vector<Case> cases = {
      {"base", peerBase, "get", "/ok?c=g1", false, false, "status 200: ok", peerBase + "/ok?c=g1",
       "GET", "200", "OK", "", false, "GET /ok?c=g1"},
      {"absolute", "", "post", peerBase + "/ok?c=g2", false, false, "status 200: ok",
       peerBase + "/ok?c=g2", "POST", "200", "OK", "", false, "POST /ok?c=g2"},
      {"slashes", peerBase + "/api/", "get", "/status/404?c=g3", true, false,
       "status 404: status 404", peerBase + "/api//status/404?c=g3", "GET", "404", "Not Found", "",
       true, "GET /status/404?c=g3"},
      {"dropped", peerBase, "get", "/status/404?c=g7", true, true, "status 404: status 404",
       peerBase + "/status/404?c=g7", "GET", "404", "Not Found", "", true, "GET /status/404?c=g7"},
      {"raised", peerBase, "put", "/status/503?c=g4", false, false,
       "raised Guzzle\\Http\\Exception\\ServerErrorResponseException",
       peerBase + "/status/503?c=g4", "PUT", "", "",
       "Guzzle\\Http\\Exception\\ServerErrorResponseException", true, "PUT /status/503?c=g4"},
      {"refused", "", "delete", refused + "/gone?c=g5", false, false,
       "raised Guzzle\\Http\\Exception\\CurlException", refused + "/gone?c=g5", "DELETE", "", "",
       "Guzzle\\Http\\Exception\\CurlException", true, ""},
      {"created", "", "create", peerBase + "/ok?c=g6", false, false, "status 200: ok", "", "", "",
       "", "", false, "GET /ok?c=g6"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "/guzzle.php?verb=" + c.verb + "&uri=" + queryValue(c.uri);
    if (!c.base.empty()) target += "&base=" + queryValue(c.base);
    if (c.quiet) target += "&quiet=1";
    if (c.drop) target += "&drop=1";
    HttpReply reply;
    const std::vector<ProbeEvent> events = trace(target, &reply);
    EXPECT_EQ(c.body + "\n", reply.body);
    EXPECT_EQ(c.failed, !reply.header(kDecorationHeader).empty())
        << reply.header(kDecorationHeader);

    const CallPair send = findCall(events, kSend);
    ASSERT_TRUE(send.call && send.ret) << orvo_test::readFile(traced->collector.outFile());
    EXPECT_EQ(c.url, valueOf(send.call->prms, "url")) << send.call->line;
    EXPECT_EQ(c.method, valueOf(send.call->prms, "method")) << send.call->line;
    EXPECT_EQ(c.resCode, valueOf(send.ret->prms, "resCode")) << send.ret->line;
    EXPECT_EQ(c.resMsg, valueOf(send.ret->prms, "resMsg")) << send.ret->line;
    EXPECT_EQ(c.exception, valueOf(send.ret->exc, "class")) << send.ret->line;
    // The client's own calls are plain ones.
    const CallPair made =
        findCall(events, c.verb == "create" ? "Guzzle\\Http\\Client::createRequest"
                                            : "Guzzle\\Http\\Client::" + c.verb);
    ASSERT_TRUE(made.call && made.ret);
    EXPECT_FALSE(made.call->hasPrms || made.ret->hasPrms) << made.call->line << "\n"
                                                          << made.ret->line;

    const std::string marker = c.uri.substr(c.uri.find("?c="));
    const std::vector<std::string> seen = peer->seen(marker);
    if (c.peerSaw.empty()) {
      EXPECT_TRUE(seen.empty()) << seen.front();
    } else {
      ASSERT_EQ(1u, seen.size());
      EXPECT_EQ(c.peerSaw, seen[0].substr(0, seen[0].find('\t')));
    }
  }
}

// One client sending one request after another: each send reports its
// own URL and the status of its own response, whatever came before; one
// failed call among them marks the request.
TEST_F(HttpClients, EachSendOfAPageGetsItsOwnResponse) {
  serve(false);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string target =
      "/guzzle_each.php?peer=" + std::to_string(peer->port()) +
      "&paths=/ok%3Fc%3De1,/status/404%3Fc%3De2,/status/503%3Fc%3De3,/ok%3Fc%3De4";
  HttpReply reply;
  const std::vector<ProbeEvent> events = trace(target, &reply);
  EXPECT_EQ("200 404 503 200\n", reply.body);
  EXPECT_NE("", reply.header(kDecorationHeader));
  std::vector<std::string> sends;
  for (const ProbeEvent &e : events) {
    if (e.fn != kSend) continue;
    sends.push_back(e.isCall() ? valueOf(e.prms, "method") + " " + valueOf(e.prms, "url")
                               : valueOf(e.prms, "resCode") + " " + valueOf(e.prms, "resMsg"));
  }
  const std::string base = peerUrl("");
  EXPECT_EQ(std::vector<std::string>({"GET " + base + "/ok?c=e1", "200 OK",
                                      "GET " + base + "/status/404?c=e2", "404 Not Found",
                                      "GET " + base + "/status/503?c=e3", "503 Service Unavailable",
                                      "GET " + base + "/ok?c=e4", "200 OK"}),
            sends);
}

// SoapClient posts to the location; whatever document comes back, a SOAP
// fault (which the peer sends with status 500) included, is reported as
// 200 OK and is no failed call. A status without a document, or no
// connection at all, returns nothing: a plain return, and the fault is
// raised by the client after the call. An application's subclass that
// sends through the parent's transport is traced on the parent's call.
TEST_F(HttpClients, SoapRequestsToAPeer) {
  serve(false);
  if (IsSkipped() || HasFatalFailure()) return;
  const unsigned nobody = freePort();
  struct Case {
    std::string name;
    std::string query;     // of soap.php
    std::string location;  // the call's url
    std::string body;      // what the page wrote
    bool document;         // the return carries 200 OK
    std::string peerSaw;   // "" when nothing came
  };
  const std::vector<Case> cases = {
      {"answer", "peer=" + std::to_string(peer->port()) + "&path=/soap%3Fc%3Ds1&op=GetPrice",
       peerUrl("/soap?c=s1"), "price 5", true, "POST /soap?c=s1"},
      {"fault", "peer=" + std::to_string(peer->port()) + "&path=/soap%3Fc%3Ds2&op=OutOfStock",
       peerUrl("/soap?c=s2"), "fault SOAP-ENV:Server: out of stock", true, "POST /soap?c=s2"},
      {"not found",
       "peer=" + std::to_string(peer->port()) + "&path=/status/404%3Fc%3Ds3&op=GetPrice",
       peerUrl("/status/404?c=s3"), "fault HTTP: Not Found", false, "POST /status/404?c=s3"},
      {"subclass",
       "own=1&peer=" + std::to_string(peer->port()) + "&path=/soap%3Fc%3Ds4&op=GetPrice",
       peerUrl("/soap?c=s4"), "price 5 (sent 1)", true, "POST /soap?c=s4"},
      {"refused", "refused=" + std::to_string(nobody) + "&op=GetPrice",
       "http://127.0.0.1:" + std::to_string(nobody) + "/soap?c=refused",
       "fault HTTP: Could not connect to host", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    const std::vector<ProbeEvent> events = trace("/soap.php?" + c.query, &reply);
    EXPECT_EQ(c.body + "\n", reply.body);
    EXPECT_EQ("", reply.header(kDecorationHeader));

    const CallPair call = findCall(events, kDoRequest);
    ASSERT_TRUE(call.call && call.ret) << orvo_test::readFile(traced->collector.outFile());
    EXPECT_EQ(c.location, valueOf(call.call->prms, "url")) << call.call->line;
    EXPECT_EQ("POST", valueOf(call.call->prms, "method")) << call.call->line;
    EXPECT_EQ(c.document ? "200" : "", valueOf(call.ret->prms, "resCode")) << call.ret->line;
    EXPECT_EQ(c.document ? "OK" : "", valueOf(call.ret->prms, "resMsg")) << call.ret->line;
    // The fault is raised once the call is over, not while it returns.
    EXPECT_FALSE(call.ret->hasExc) << call.ret->line;

    const std::string marker = c.location.substr(c.location.find("?c="));
    const std::vector<std::string> seen = peer->seen(marker);
    ASSERT_EQ(c.peerSaw.empty() ? 0u : 1u, seen.size());
    if (!c.peerSaw.empty()) {
      EXPECT_EQ(c.peerSaw, seen[0].substr(0, seen[0].find('\t')));
    }
  }
}

// The two support settings each turn their own tracers off: with
// database support off, both clients are still traced (SoapClient's
// transport is an internal method, looked up all the same); with HTTP
// support off, the library's send is a plain call and the internal
// transport, which nothing else asks to trace, is not reported at all.
TEST_F(HttpClients, EachClientFollowsTheHttpSupportSetting) {
  struct Case {
    std::string name;
    std::string ini;
    bool traced;
  };
  const std::vector<Case> cases = {
      {"database off", "orvo_php_agent.enable.db.backend.support = 0\n", true},
      {"http off", "orvo_php_agent.enable.http.backend.support = 0\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    serve(false, c.ini);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string port = std::to_string(peer->port());
    HttpReply guzzle, soap;
    const std::vector<ProbeEvent> sent =
        trace("/guzzle.php?verb=get&uri=/ok%3Fc%3Dq&base=" + peerUrl(""), &guzzle);
    const std::vector<ProbeEvent> posted =
        trace("/soap.php?peer=" + port + "&path=/soap%3Fc%3Dr&op=GetPrice", &soap);
    EXPECT_EQ("status 200: ok\n", guzzle.body);
    EXPECT_EQ("price 5\n", soap.body);
    const CallPair send = findCall(sent, kSend);
    ASSERT_TRUE(send.call && send.ret);
    EXPECT_EQ(c.traced ? peerUrl("/ok?c=q") : "", valueOf(send.call->prms, "url"));
    EXPECT_EQ(c.traced ? "200" : "", valueOf(send.ret->prms, "resCode"));
    const CallPair call = findCall(posted, kDoRequest);
    if (c.traced) {
      ASSERT_TRUE(call.call && call.ret);
      EXPECT_EQ(peerUrl("/soap?c=r"), valueOf(call.call->prms, "url"));
      EXPECT_EQ("200", valueOf(call.ret->prms, "resCode"));
    } else {
      EXPECT_FALSE(call.call) << call.call->line;
    }
    stopAll();
  }
}

// Under PHP-FPM: a request that arrives with a correlation header adopts
// its id (in the frontend event and in the decoration the failed call
// brings), and its outgoing call is reported in full. The probe reports
// the call; it does not change it: the peer gets the request as the
// application built it, with no correlation header added.
TEST_F(HttpClients, AnAdoptedCorrelationIdUnderFpm) {
  serve(true);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string id = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  const std::string target =
      "/guzzle.php?verb=get&uri=/status/404%3Fc%3Dfpm&quiet=1&base=" + peerUrl("");
  HttpReply reply;
  const std::vector<ProbeEvent> events =
      trace(target, &reply, {"CorID: " + id + ",4,2,1,JAVA,9,opt"});
  EXPECT_EQ("status 404: status 404\n", reply.body);

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(id + ",4,2,1,PHP,1,opt", valueOf(events.front().prms, "corId")) << events.front().line;
  const std::string traceId = valueOf(events.front().prms, "traceId");
  EXPECT_TRUE(std::regex_match(traceId, std::regex("[0-9A-F]{32}"))) << traceId;
  EXPECT_NE(id, traceId);
  // The decoration carries the adopted id (its '=' percent-encoded).
  EXPECT_NE(std::string::npos, reply.header(kDecorationHeader).find("CorBrowsGUID%3D" + id + "%2C"))
      << reply.header(kDecorationHeader);

  const CallPair send = findCall(events, kSend);
  ASSERT_TRUE(send.call && send.ret) << orvo_test::readFile(traced->collector.outFile());
  EXPECT_EQ(peerUrl("/status/404?c=fpm"), valueOf(send.call->prms, "url"));
  EXPECT_EQ("GET", valueOf(send.call->prms, "method"));
  EXPECT_EQ("404", valueOf(send.ret->prms, "resCode"));
  EXPECT_EQ("Not Found", valueOf(send.ret->prms, "resMsg"));

  const std::vector<std::string> seen = peer->seen("?c=fpm");
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("GET /status/404?c=fpm", seen[0].substr(0, seen[0].find('\t')));
  bool present = true;
  peerHeader(seen[0], "CorID", &present);
  EXPECT_FALSE(present) << seen[0];
  EXPECT_EQ(std::string::npos, seen[0].find(id)) << seen[0];
  EXPECT_EQ("127.0.0.1:" + std::to_string(peer->port()), peerHeader(seen[0], "Host"));
}

}  // namespace

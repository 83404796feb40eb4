// The probe must never change what the application sends back. The same
// PHP pages are served by each real server model three times on one site
// (so that paths in the engine's messages are the same): without the
// module, with it loaded but paused by the collector, and with it tracing.
// Status, headers (but Date) and body must agree byte for byte. Then
// opcache loaded and not: same responses, and the same recorded calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <strings.h>

#include "common/ProbeRun.h"
#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;
using orvo_test::ProbeEvent;

// ---------------------------------------------------------------------------
// The pages (apps/pages) and what the unprobed run must show for each, so
// that the comparison is between real pages and not between three empty
// failures.

struct Page {
  std::string target;
  std::string form;  // a POST's body; GET when empty
  int status;
  std::string shows;  // a piece of the body
};

const std::vector<Page> &pages() {
  static const std::vector<Page> all = {
      {"/plain.php", "", 200, "<li id=\"item-2\">gamma</li>"},
      {"/headers.php", "", 200, "X-Multi: second\n"},
      {"/headers.php?case=404", "", 404, "Not here"},
      {"/headers.php?case=redirect", "", 302, "Moved to"},
      {"/json.php", "", 200, "\"name\": \"caf\xc3\xa9 \\\"quoted\\\"\""},
      {"/buffers.php", "", 200, "FILTERED BY A CALLBACK"},
      {"/flush.php", "", 200, "line 8: hhhh"},
      {"/large.php", "", 200, "16383 "},
      {"/exit.php", "", 200, "depth 3\nleaving\n"},
      {"/exception.php", "", 200, "Uncaught exception 'RuntimeException' with message 'payment of 5 refused'"},
      {"/fatal.php", "", 200, "Call to undefined function no_such_function()"},
      // display_errors off before any output: the engine answers 500.
      {"/fatal.php?quiet=1", "", 500, "shutdown saw: 1 Call to undefined function"},
      {"/shutdown.php", "", 200, "registered during shutdown\ndestructed global\n"},
      {"/form.php", "name=Ada+Lovelace&tags%5B%5D=x&tags%5B%5D=y&empty=&amp=%26%3D", 200,
       "tags = [x, y]\n"},
      {"/index.php", "", 200, "<p>2 books, from eval / Pages</p>"},
      {"/errors.php", "", 200, "handled 2 'Division by zero' at errors.php:13, reporting 0\n"},
      {"/dynamic.php", "", 200, "RuntimeException <- InvalidArgumentException: too big: 2\n"},
      {"/timeout.php", "", 200, "Maximum execution time of 1 second exceeded in "},
      // The engine makes $_SERVER only for a script that names it; the
      // probe reads the request from it all the same.
      {"/globals.php", "", 200, "_GET _POST _COOKIE _FILES GLOBALS\n"},
  };
  return all;
}

// ---------------------------------------------------------------------------
// Comparing replies: the first difference, shown so that it can be found.

std::string printable(const std::string &bytes, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < bytes.size() && i < from + count; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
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

// Headers that differ between any two responses by nature. The probe adds
// none of its own unless response decoration is switched on, and it is not.
bool variesByNature(const std::string &name) { return strcasecmp(name.c_str(), "Date") == 0; }

std::vector<std::string> comparableHeaders(const HttpReply &reply) {
  std::vector<std::string> lines;
  for (const auto &h : reply.headers)
    if (!variesByNature(h.first)) lines.push_back(h.first + ": " + h.second);
  return lines;
}

// "" when the replies agree; otherwise where they first differ, in the
// status, the headers and the body each.
std::string differenceBetween(const HttpReply &expected, const HttpReply &actual) {
  std::string found;
  if (expected.status != actual.status)
    found += "\nstatus " + std::to_string(expected.status) + " became " + std::to_string(actual.status);
  const std::vector<std::string> a = comparableHeaders(expected);
  const std::vector<std::string> b = comparableHeaders(actual);
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    const std::string was = i < a.size() ? a[i] : "(none)";
    const std::string now = i < b.size() ? b[i] : "(none)";
    if (was != now) {
      found += "\nheader #" + std::to_string(i) + " '" + was + "' became '" + now + "'";
      break;
    }
  }
  if (expected.chunked != actual.chunked)
    found += std::string("\nbody ") + (expected.chunked ? "chunked" : "not chunked") + " became " +
             (actual.chunked ? "chunked" : "not chunked");
  if (expected.body != actual.body) {
    size_t at = 0;
    while (at < expected.body.size() && at < actual.body.size() && expected.body[at] == actual.body[at]) ++at;
    const size_t from = at > 40 ? at - 40 : 0;
    found += "\nbody of " + std::to_string(expected.body.size()) + " bytes became " +
             std::to_string(actual.body.size()) + " bytes, first difference at byte " + std::to_string(at) +
             ":\n  was: ..." + printable(expected.body, from, 120) + "\n  now: ..." +
             printable(actual.body, from, 120);
  }
  return found;
}

// ---------------------------------------------------------------------------
// The server models, each served the same way.

struct ServerModel {
  const char *name;
  std::function<std::unique_ptr<Server>(const Site &, const std::string &ini)> make;
  std::string extraIni;
};

void PrintTo(const ServerModel &model, std::ostream *out) { *out << model.name; }
std::string modelName(const testing::TestParamInfo<ServerModel> &info) { return info.param.name; }

enum class Probe { Absent, Tracing, Paused };

struct Run {
  Probe probe = Probe::Tracing;
  bool opcache = false;
};

size_t frontendCalls(const std::vector<ProbeEvent> &events) {
  size_t count = 0;
  for (const ProbeEvent &e : events) count += e.isFrontend() ? 1 : 0;
  return count;
}

// Starts the model on the site, sends the requests (a page and the target
// it is asked at) one by one and stops it; the replies, or none when the
// server did not come up as the run needs. A traced run waits for every
// request to be recorded; a paused one checks that none is.
std::vector<HttpReply> serve(TracedSite &traced, const ServerModel &model, Run run,
                             const std::vector<std::pair<Page, std::string>> &requests) {
  PhpIni ini;
  ini.probe = run.probe != Probe::Absent;
  ini.opcache = run.opcache;
  ini.extra = model.extraIni;
  // Apache finds its php.ini by directory: each run rewrites the one file.
  auto server = model.make(traced.site, traced.ini(ini));
  if (!server->start()) {
    ADD_FAILURE() << model.name << " did not start:\n" << server->startupError();
    return {};
  }
  if (run.probe != Probe::Absent && !traced.commandConnectionUp()) {
    ADD_FAILURE() << "no command connection\n" << traced.site.mainLogs();
    return {};
  }
  if (run.probe == Probe::Paused) {
    traced.collector.writeStdin("{\"op\":\"pause\"}\n");
    if (!orvo_test::commandRoundTrip(traced.collector, kEventWait)) {
      ADD_FAILURE() << "pause not confirmed";
      return {};
    }
  }
  const size_t recordedBefore = frontendCalls(traced.events());
  std::vector<HttpReply> replies;
  std::vector<std::string> urls;
  for (const auto &request : requests) {
    const Page &page = request.first;
    replies.push_back(page.form.empty() ? server->get(request.second) : server->post(request.second, page.form));
    urls.push_back(request.second);
  }
  if (run.probe == Probe::Tracing) {
    EXPECT_TRUE(traced.waitForRequests(urls)) << traced.collector.outFile();
  }
  // Stopping also lets every process send what it still holds.
  EXPECT_TRUE(server->stop()) << server->serverLog();
  if (run.probe == Probe::Paused) {
    EXPECT_EQ(recordedBefore, frontendCalls(traced.events())) << "requests traced while paused";
  }
  return replies;
}

std::vector<std::pair<Page, std::string>> asRequests(const std::vector<Page> &list) {
  std::vector<std::pair<Page, std::string>> requests;
  for (const Page &page : list) requests.emplace_back(page, page.target);
  return requests;
}

// ---------------------------------------------------------------------------

class Transparency : public testing::TestWithParam<ServerModel> {};

TEST_P(Transparency, WithoutPausedAndTracingServeTheSameBytes) {
  const ServerModel &model = GetParam();
  // One site for all runs: the engine's messages name its files.
  TracedSite traced("pages");
  const auto requests = asRequests(pages());

  const std::vector<HttpReply> without = serve(traced, model, {Probe::Absent}, requests);
  ASSERT_EQ(pages().size(), without.size());
  for (size_t i = 0; i < pages().size(); ++i) {
    EXPECT_EQ(pages()[i].status, without[i].status) << pages()[i].target << "\n" << without[i].body;
    EXPECT_NE(std::string::npos, without[i].body.find(pages()[i].shows))
        << pages()[i].target << " shows:\n" << without[i].body.substr(0, 2000);
  }

  const std::vector<HttpReply> tracing = serve(traced, model, {Probe::Tracing}, requests);
  ASSERT_EQ(pages().size(), tracing.size());
  EXPECT_EQ("", checkAllPairs(traced.events()));
  const std::vector<HttpReply> paused = serve(traced, model, {Probe::Paused}, requests);
  ASSERT_EQ(pages().size(), paused.size());

  for (size_t i = 0; i < pages().size(); ++i) {
    for (const auto &mode : {std::make_pair("paused", &paused), std::make_pair("tracing", &tracing)}) {
      const std::string difference = differenceBetween(without[i], (*mode.second)[i]);
      EXPECT_TRUE(difference.empty()) << pages()[i].target << ", " << mode.first << ":" << difference;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Real, Transparency,
    testing::Values(ServerModel{"ApachePrefork", twoWorkerApache, ""},
                    // Headers go out later, and flush() meets the buffer.
                    ServerModel{"ApachePreforkOutputBuffering", twoWorkerApache,
                                "output_buffering = 4096\n"},
                    ServerModel{"PhpFpmDaemon", twoWorkerFpm, ""},
                    ServerModel{"PhpCgiFastCgi", twoWorkerPhpCgi, ""}),
    modelName);

// ---------------------------------------------------------------------------
// opcache keeps compiled scripts in shared memory and optimises them; the
// calls the probe sees, and the pages, must not change with it.

// The "C name" / "R name" shape, with what each event says of an exception.
std::vector<std::string> shapeWithExceptions(const std::vector<ProbeEvent> &events) {
  std::vector<std::string> shape = shapeOf(events);
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].hasExc)
      for (const auto &kv : events[i].exc) shape[i] += " " + kv.first + "=" + kv.second;
  return shape;
}

const std::vector<Page> &opcachePages() {
  static const std::vector<Page> picked = [] {
    const std::set<std::string> targets = {"/index.php",   "/dynamic.php", "/exception.php", "/fatal.php",
                                           "/shutdown.php", "/exit.php",    "/errors.php"};
    std::vector<Page> list;
    for (const Page &page : pages())
      if (targets.count(page.target)) list.push_back(page);
    return list;
  }();
  return picked;
}

// The pages ignore the query's "run": it tells the runs' requests apart in
// the one recording.
std::string tagged(const Page &page, const std::string &run) {
  return page.target + (page.target.find('?') == std::string::npos ? "?" : "&") + "run=" + run;
}

class OpcacheTransparency : public testing::TestWithParam<ServerModel> {};

TEST_P(OpcacheTransparency, SameCallsAndResponsesWithAndWithout) {
  const ServerModel &model = GetParam();
  TracedSite traced("pages");
  const Page status = {"/opcache.php", "", 200, ""};
  std::vector<std::pair<Page, std::string>> off, on;
  for (const Page &page : opcachePages()) off.emplace_back(page, tagged(page, "off"));
  // With opcache each page twice: compiled into the cache, then served from
  // it; in between, opcache says it holds the scripts.
  for (const Page &page : opcachePages()) on.emplace_back(page, tagged(page, "compiled"));
  on.emplace_back(status, tagged(status, "on"));
  for (const Page &page : opcachePages()) on.emplace_back(page, tagged(page, "cached"));
  off.emplace_back(status, tagged(status, "off"));

  const std::vector<HttpReply> withoutOpcache = serve(traced, model, {Probe::Tracing, false}, off);
  const std::vector<HttpReply> withOpcache = serve(traced, model, {Probe::Tracing, true}, on);
  ASSERT_EQ(off.size(), withoutOpcache.size());
  ASSERT_EQ(on.size(), withOpcache.size());
  EXPECT_EQ("opcache off\n", withoutOpcache.back().body);
  EXPECT_EQ("opcache on, index.php cached\n", withOpcache[opcachePages().size()].body);
  EXPECT_EQ("", checkAllPairs(traced.events()));

  for (size_t i = 0; i < opcachePages().size(); ++i) {
    const Page &page = opcachePages()[i];
    const std::vector<std::string> shape = shapeWithExceptions(traced.request(tagged(page, "off")));
    ASSERT_FALSE(shape.empty()) << page.target;
    const std::pair<const char *, size_t> runs[] = {{"compiled", i}, {"cached", opcachePages().size() + 1 + i}};
    for (const auto &run : runs) {
      const std::string difference = differenceBetween(withoutOpcache[i], withOpcache[run.second]);
      EXPECT_TRUE(difference.empty()) << page.target << ", " << run.first << ":" << difference;
      EXPECT_EQ(shape, shapeWithExceptions(traced.request(tagged(page, run.first)))) << page.target << ", " << run.first;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Real, OpcacheTransparency,
                         testing::Values(ServerModel{"ApachePrefork", twoWorkerApache, ""},
                                         ServerModel{"PhpFpmDaemon", twoWorkerFpm, ""}),
                         modelName);

}  // namespace

// Correlation ids end to end: real HTTP requests to two prefork workers,
// some carrying a correlation header from an upstream tier. Each frontend
// event carries the request's own trace id and the correlation header the
// probe hands on: the incoming transaction adopted with this tier's platform
// fields, or a fresh transaction when nothing came in.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/CollectorProcess.h"
#include "common/HttpTestClient.h"
#include "common/ProbeEvents.h"
#include "common/ProbeSegments.h"
#include "common/StandinPhpProcess.h"
#include "common/TestSupport.h"

namespace {

using orvo_test::CollectorProcess;
using orvo_test::ProbeEvent;
using orvo_test::readFile;
using orvo_test::TempDir;
using orvo_test::writeFile;

const std::chrono::seconds kEventWait(20);

const char kApp[] = R"({
  "process_model": "prefork", "workers": 2,
  "routes": {"/page": {"file": "/var/www/html/page.php", "body": [{"call": "render"}, {"echo": "ok"}]}}
})";

// One request: its target, and the correlation header it carries ("" for
// none).
struct Sent {
  std::string target;
  std::string corid;
};

TEST(Correlation, IncomingHeadersAreAdoptedAndEveryRequestHasATraceIdOfItsOwn) {
  TempDir dir;
  orvo_test::SegmentCleanup segments;
  CollectorProcess collector;
  writeFile(dir.file("probe.ini"), "display_errors = 1\nextension = " + orvo_test::probeModule() +
                                       "\norvo_php_agent.logdir = " + dir.path() +
                                       "\norvo_php_agent.collectorPort = " +
                                       std::to_string(collector.port()) + "\n");
  writeFile(dir.file("app.json"), kApp);
  orvo_test::StandinServer server;
  ASSERT_TRUE(server.start(dir.path(), dir.file("probe.ini"), dir.file("app.json"))) << server.lastError();
  segments.add(server.pid());
  ASSERT_TRUE(orvo_test::waitFor(
      [&] { return orvo_test::countMessages(collector.lines(), "commandConn") > 0; }, kEventWait));

  // Two connections held open at once go to the two workers. Requests
  // follow each other quickly, so keys are made within the same
  // milliseconds in both processes.
  const std::string seven = "5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C,2,5,7,JAVA,3,opt";
  const std::string three = "00C0FFEE00C0FFEE00C0FFEE00C0FFEE,4,9";
  std::vector<Sent> sent;
  orvo_test::HttpTestClient clients[2];
  for (int c = 0; c < 2; ++c) ASSERT_TRUE(clients[c].connect(server.port()));
  for (int i = 0; i < 40; ++i) {
    for (int c = 0; c < 2; ++c) {
      Sent s;
      s.target = "/page?c=" + std::to_string(c) + "&i=" + std::to_string(i);
      s.corid = i % 4 == 1 ? seven : i % 4 == 3 ? three : "";
      std::vector<std::string> headers;
      if (!s.corid.empty()) headers.push_back("CorID: " + s.corid);
      ASSERT_TRUE(clients[c].get(s.target, headers));
      orvo_test::HttpReply reply;
      ASSERT_TRUE(clients[c].read(&reply));
      ASSERT_EQ(200, reply.status);
      sent.push_back(s);
    }
  }
  ASSERT_TRUE(orvo_test::waitFor(
      [&] {
        auto events = orvo_test::parseEvents(collector.lines());
        for (const Sent &s : sent)
          if (!orvo_test::requestRecorded(events, s.target)) return false;
        return true;
      },
      kEventWait))
      << readFile(collector.outFile());

  std::vector<std::string> errors;
  const auto events = orvo_test::parseEvents(collector.lines(), &errors);
  EXPECT_TRUE(errors.empty());
  std::map<std::string, const ProbeEvent *> frontendByUrl;
  for (const ProbeEvent &e : events)
    if (e.isFrontend()) frontendByUrl[e.prms.at("url")] = &e;
  EXPECT_EQ(2u, orvo_test::processesOf(events).size());

  const std::regex key("[0-9A-F]{32}");
  std::set<std::string> traceIds, freshIds;
  for (const Sent &s : sent) {
    SCOPED_TRACE(s.target + " CorID: " + s.corid);
    auto found = frontendByUrl.find(s.target);
    ASSERT_NE(found, frontendByUrl.end());
    const auto &prms = found->second->prms;
    ASSERT_TRUE(prms.count("traceId") && prms.count("corId")) << found->second->line;
    const std::string traceId = prms.at("traceId"), corId = prms.at("corId");
    EXPECT_TRUE(std::regex_match(traceId, key)) << traceId;
    EXPECT_TRUE(traceIds.insert(traceId).second) << "trace id repeated: " << traceId;
    if (s.corid == seven) {
      // Fields 0-3 and 6 come from upstream; 4 and 5 name this tier.
      EXPECT_EQ("5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C,2,5,7,PHP,1,opt", corId);
    } else if (s.corid == three) {
      // An older upstream sends fewer fields: the rest take the defaults.
      EXPECT_EQ("00C0FFEE00C0FFEE00C0FFEE00C0FFEE,4,9,0,PHP,1,NoOptionalParams", corId);
    } else {
      ASSERT_EQ(32 + std::string(",1,0,0,PHP,1,NoOptionalParams").size(), corId.size()) << corId;
      EXPECT_EQ(",1,0,0,PHP,1,NoOptionalParams", corId.substr(32));
      const std::string fresh = corId.substr(0, 32);
      EXPECT_TRUE(std::regex_match(fresh, key)) << fresh;
      EXPECT_NE(fresh, traceId);
      EXPECT_TRUE(freshIds.insert(fresh).second) << "correlation id repeated: " << fresh;
    }
  }
  // A trace id never doubles as another request's fresh correlation id.
  for (const std::string &id : freshIds) EXPECT_EQ(0u, traceIds.count(id)) << id;
}

}  // namespace

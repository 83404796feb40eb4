// Workers that serve one request and leave at once (MaxRequestsPerChild 1,
// pm.max_requests = 1): each one's data connection is started at its first
// call and may not be up yet when the server tells it to exit. Every
// request's events must still reach the collector, whole, while the server
// goes on running.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;
using orvo_test::readFile;

const Shape kPage = {"C /index.php", "C render", "C helper", "R helper", "R render", "R /index.php"};
const int kRequests = 8;

enum class Kind { Apache, Fpm };

struct Model {
  const char *name;
  Kind kind;
};

void PrintTo(const Model &model, std::ostream *out) { *out << model.name; }

std::unique_ptr<Server> oneRequestServer(Kind kind, const Site &site, const std::string &ini) {
  if (kind == Kind::Apache) return std::unique_ptr<Server>(new ApachePrefork(site, {2, 1, ini}));
  FpmOptions options;
  options.maxRequests = 1;
  options.processControlTimeout = 10;
  options.iniPath = ini;
  return std::unique_ptr<Server>(new PhpFpm(site, options));
}

class OneRequestWorkers : public ::testing::TestWithParam<Model> {};

TEST_P(OneRequestWorkers, EveryRequestsEventsArrive) {
  TracedSite traced("steer");
  std::unique_ptr<Server> server = oneRequestServer(GetParam().kind, traced.site, traced.ini());
  ASSERT_TRUE(server->start()) << server->startupError();
  ASSERT_TRUE(traced.commandConnectionUp()) << traced.site.mainLogs();

  std::vector<std::string> urls;
  for (int i = 1; i <= kRequests; ++i) {
    urls.push_back("/index.php?short=" + std::to_string(i));
    const HttpReply reply = server->get(urls.back());
    EXPECT_EQ(200, reply.status) << urls.back() << "\n" << server->serverLog();
  }
  // The server keeps running: what a worker sent before it left is all
  // there will be of its requests.
  EXPECT_TRUE(traced.waitForRequests(urls)) << readFile(traced.collector.outFile()) << "\n"
                                            << traced.site.workerLogs();
  for (const std::string &url : urls) EXPECT_EQ(kPage, shapeOf(traced.request(url))) << url;
  EXPECT_EQ("", checkAllPairs(traced.events()));
  EXPECT_TRUE(server->stop()) << server->serverLog();
}

INSTANTIATE_TEST_SUITE_P(ShortLivedWorkers, OneRequestWorkers,
                         ::testing::Values(Model{"ApacheMaxRequestsPerChild1", Kind::Apache},
                                           Model{"FpmMaxRequests1", Kind::Fpm}),
                         [](const ::testing::TestParamInfo<Model> &info) { return std::string(info.param.name); });

}  // namespace

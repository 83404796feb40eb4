// How PHP-FPM stops its workers, and what the probe can keep of their
// events. A worker that ends through the engine's module shutdown sends
// what is queued and logs its event accounting. The master ends workers
// that way only on a graceful stop (SIGQUIT) with process_control_timeout
// set: with the default of 0, or on SIGTERM, it sends them SIGTERM at once,
// whose default action ends the process where it stands. The probe does
// not take over the application's signals; it streams as it goes, so what
// such a stop loses is a request still running and the accounting line.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <iostream>

#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;

const std::regex kAccounting("event accounting: produced ([0-9]+) sent ([0-9]+) dropped ([0-9]+) cleared ([0-9]+)");

// The events the collector received from one process.
size_t eventsOf(const std::vector<ProbeEvent> &events, const std::string &pid) {
  return orvo_test::eventsOfProcess(events, pid).size();
}

TEST(RealFpmStop, AGracefulStopWithAControlTimeoutRunsTheWorkersShutdown) {
  TracedSite traced("stop");
  FpmOptions options;
  options.processControlTimeout = 10;
  options.iniPath = traced.ini();
  PhpFpm fpm(traced.site, options);
  ASSERT_TRUE(fpm.start()) << fpm.startupError();
  ASSERT_TRUE(traced.commandConnectionUp());
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i) {
    urls.push_back("/work.php?n=" + std::to_string(i));
    EXPECT_EQ("100\n", fpm.get(urls.back()).body);
  }
  ASSERT_TRUE(traced.waitForRequests(urls));
  EXPECT_TRUE(fpm.stop()) << fpm.serverLog();

  const std::string logs = traced.site.workerLogs();
  const std::vector<ProbeEvent> events = traced.events();
  size_t accounted = 0;
  int counted = 0;
  for (std::sregex_iterator m(logs.begin(), logs.end(), kAccounting), end; m != end; ++m) {
    const unsigned long produced = std::stoul((*m)[1]), sent = std::stoul((*m)[2]),
                        dropped = std::stoul((*m)[3]), cleared = std::stoul((*m)[4]);
    EXPECT_EQ(produced, sent + dropped + cleared) << m->str();
    EXPECT_EQ(0u, dropped) << m->str();
    accounted += sent;
    ++counted;
  }
  // Both workers shut down and gave their count; together they sent what
  // the collector received.
  EXPECT_EQ(2, counted) << logs;
  EXPECT_EQ(events.size(), accounted) << logs;
}

// The default stop: the workers never reach their module shutdown. Every
// request that ended before the stop was delivered; one still running at
// the stop is cut where it stood (its frontend never returns).
TEST(RealFpmStop, TheDefaultStopEndsWorkersWithoutTheirShutdown) {
  TracedSite traced("stop");
  FpmOptions options;
  options.iniPath = traced.ini();
  PhpFpm fpm(traced.site, options);
  ASSERT_TRUE(fpm.start()) << fpm.startupError();
  ASSERT_TRUE(traced.commandConnectionUp());
  for (int i = 0; i < 5; ++i) EXPECT_EQ("100\n", fpm.get("/work.php?n=" + std::to_string(i)).body);
  ASSERT_TRUE(traced.waitForRequests({"/work.php?n=0", "/work.php?n=4"}));
  // A long request, stopped in the middle.
  std::thread longRequest([&] { fpm.get("/work.php?ms=20000"); });
  ASSERT_TRUE(orvo_test::waitFor([&] { return traced.request("/work.php?ms=20000").size() > 20; }, kEventWait));
  EXPECT_TRUE(fpm.stop()) << fpm.serverLog();
  longRequest.join();

  const std::string logs = traced.site.workerLogs();
  EXPECT_EQ(std::string::npos, logs.find("event accounting")) << logs;
  EXPECT_EQ(std::string::npos, logs.find("shutdown complete")) << logs;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(2u * 101, traced.request("/work.php?n=" + std::to_string(i)).size());
  const std::vector<ProbeEvent> cut = traced.request("/work.php?ms=20000");
  ASSERT_FALSE(cut.empty());
  EXPECT_NE("R /work.php", shapeOf({cut.back()})[0]);
  std::cout << "events of the request cut by the stop: " << cut.size() << "\n";
}

}  // namespace

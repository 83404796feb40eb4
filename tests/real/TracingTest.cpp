// Call tracing inside the real PHP 5.6 engine, end to end: real PHP files
// served by Apache prefork with the PHP handler, the probe loaded by its
// php.ini, orvo-collector recording what the probe sends.
#include <gtest/gtest.h>

#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;

TEST(RealTracing, NamesOfFunctionsMethodsClosuresIncludesAndEval) {
  TracedSite traced("basics");
  ApachePrefork apache(traced.site, {2, 0, traced.ini()});
  ASSERT_TRUE(apache.start()) << apache.startupError();
  ASSERT_TRUE(traced.commandConnectionUp()) << traced.site.mainLogs();
  const HttpReply reply = apache.get("/index.php?x=1");
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("[basics] 25.00 configured\n", reply.body);
  ASSERT_TRUE(traced.waitForRequests({"/index.php?x=1"})) << traced.collector.outFile();
  EXPECT_EQ(Shape({"C /index.php", "C require_once::lib/Cart.php", "R require_once::lib/Cart.php",
                   "C include::lib/config.php", "C config_value", "R config_value",
                   "R include::lib/config.php", "C render", "C Cart::add", "R Cart::add",
                   "C Cart::make", "R Cart::make", "C Cart::total", "R Cart::total",
                   "C {closure}", "C format_total", "R format_total", "R {closure}", "C eval",
                   "C in_eval", "R in_eval", "R eval", "R render", "C config_value",
                   "R config_value", "R /index.php"}),
            shapeOf(traced.request("/index.php?x=1")));
  EXPECT_EQ("", checkAllPairs(traced.events()));
  EXPECT_TRUE(apache.stop()) << apache.serverLog();
}

}  // namespace

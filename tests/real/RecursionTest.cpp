// Deep recursion in the real engine. Without the probe, PHP 5.6 runs user
// calls in one loop and a recursion ends at the memory limit. With the
// probe's executor hook every PHP call also takes C stack; the probe ends a
// recursion that would overflow the stack with a fatal error of the
// engine's kind instead of a crash, and the worker goes on serving.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "support/RealProbe.h"
#include "support/RealServers.h"

namespace {

using namespace orvo_real;

const char kGuard[] = "Call stack nearly exhausted";

// The depth the shutdown function reported; without its report, the
// thousands passed on the way.
long deepest(const HttpReply &reply) {
  const size_t at = reply.body.find("deepest ");
  if (at != std::string::npos) return atol(reply.body.c_str() + at + 8);
  const size_t dots = reply.body.find('.');
  if (dots == std::string::npos) return 0;
  return 1000L * static_cast<long>(reply.body.find_first_not_of('.', dots) - dots);
}

// How deep the recursion gets with one worker of Apache prefork (its stack
// is the process stack, 8 MiB by default), the module left out, loaded
// without a collector (its hook runs, nothing is traced) and tracing. The
// depths are reported as test properties. The probe's stack guard ends the
// two module runs, the memory limit the run without it; tracing keeps its
// share of each level small beside the engine's own.
TEST(RealRecursion, DepthReachedWithAndWithoutTheModule) {
  struct Mode {
    const char *name;
    bool probe, collector;
  } modes[] = {{"without_module", false, false}, {"module_untraced", true, false}, {"module_tracing", true, true}};
  std::map<std::string, long> depth;
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.name);
    TracedSite traced("recursion");
    PhpIni ini;
    ini.probe = m.probe;
    ini.extra = "memory_limit = 512M\n";
    const std::string path = m.collector ? traced.ini(ini) : writePhpIni(traced.site, ini);
    ApachePrefork apache(traced.site, {1, 0, path});
    ASSERT_TRUE(apache.start()) << apache.startupError();
    if (m.collector) ASSERT_TRUE(traced.commandConnectionUp());
    const HttpReply reply = apache.get("/recurse.php", {}, std::chrono::seconds(120));
    depth[m.name] = deepest(reply);
    ::testing::Test::RecordProperty(m.name, static_cast<int>(depth[m.name]));
    std::cout << m.name << ": deepest " << depth[m.name] << "\n";
    EXPECT_NE(std::string::npos, reply.body.find(m.probe ? kGuard : "Allowed memory size"))
        << reply.body.substr(0, 2000);
    EXPECT_TRUE(apache.stop()) << apache.serverLog();
  }
  EXPECT_GT(depth["without_module"], depth["module_untraced"]);
  EXPECT_GE(depth["module_tracing"], depth["module_untraced"] * 8 / 10);
}

// Traced, the guard's fatal error closes every open call with its message,
// and the worker serves the next request, traced as usual.
TEST(RealRecursion, TheGuardEndsOnlyTheRequest) {
  TracedSite traced("recursion");
  ApachePrefork apache(traced.site, {1, 0, traced.ini()});
  ASSERT_TRUE(apache.start()) << apache.startupError();
  ASSERT_TRUE(traced.commandConnectionUp());
  const std::vector<pid_t> worker = apache.children();
  HttpReply reply = apache.get("/recurse.php", {}, std::chrono::seconds(120));
  EXPECT_NE(std::string::npos, reply.body.find(kGuard)) << reply.body.substr(0, 2000);
  reply = apache.get("/recurse.php?limit=50");
  EXPECT_NE(std::string::npos, reply.body.find("reached 50")) << reply.body;
  EXPECT_EQ(worker, apache.children());
  ASSERT_TRUE(traced.waitForRequests({"/recurse.php", "/recurse.php?limit=50"}));

  const std::vector<ProbeEvent> deep = traced.request("/recurse.php");
  ASSERT_GT(deep.size(), 2000u);
  size_t closedByTheGuard = 0;
  for (const ProbeEvent &e : deep)
    if (!e.isCall() && valueOf(e.exc, "msg").rfind(kGuard, 0) == 0) ++closedByTheGuard;
  // Every call but the shutdown function's.
  EXPECT_EQ(deep.size() / 2 - 1, closedByTheGuard);
  EXPECT_EQ(2u * 52, traced.request("/recurse.php?limit=50").size());
  EXPECT_EQ("", checkAllPairs(traced.events()));
  EXPECT_TRUE(apache.stop()) << apache.serverLog();
}

}  // namespace

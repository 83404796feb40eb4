// The frontend event of a request run by the stand-in engine carries the
// transaction trace id and the correlation header, adopting the request's
// incoming "HTTP_CORID" header.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/HookedEngineTest.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// Request start as the module does it for the call stack and correlation.
int requestStart(int, int) {
  HookedEngineTest::stackRequestStart();
  resetCorId();
  return SUCCESS;
}
int requestEnd(int, int) {
  HookedEngineTest::stackRequestEnd();
  return SUCCESS;
}

// clang-format off
zend_module_entry gModule = {
    STANDARD_MODULE_HEADER, "correlation_test", nullptr, nullptr, nullptr, requestStart, requestEnd,
    nullptr, "1.0", NO_MODULE_GLOBALS, nullptr, 0, 0, nullptr, 0, ZEND_MODULE_BUILD_ID};
// clang-format on

struct FrontendIds {
  bool present = false;  // a frontend event was queued
  std::string traceId;   // "<none>" when the record has none
  std::string header;
};

std::string orNone(const char *text) { return text ? text : "<none>"; }

class FrontendCorrelation : public HookedEngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startHooked(&gModule, {{"display_errors", "0"}}, false));
  }

  // Runs request `index` of `json` and returns its frontend event's ids.
  FrontendIds run(const std::string &json, size_t index) {
    if (index == 0)
      EngineTest::run(json, 0);
    else
      standin::runRequest(*scenario_, index, &response_);
    FrontendIds ids;
    while (DataQueueItem *raw = g.dataQueue->dequeue()) {
      std::unique_ptr<DataQueueItem> item(raw);
      if (!item->isFrontend()) continue;
      ids.present = true;
      ids.traceId = orNone(item->getTxnTraceId());
      ids.header = orNone(item->getTxnCorId());
    }
    return ids;
  }

  standin::Response response_;
};

const char kTwoRequests[] = R"({"requests": [
    {"file": "/var/www/html/index.php",
     "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/a", "REQUEST_METHOD": "GET",
                "SERVER_NAME": "shop.example", "SERVER_PORT": 80,
                "HTTP_CORID": "5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C,2,5,7,JAVA,3,opt"},
     "body": [{"call": "f"}]},
    {"file": "/var/www/html/index.php",
     "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/b", "REQUEST_METHOD": "GET",
                "SERVER_NAME": "shop.example", "SERVER_PORT": 80},
     "body": [{"call": "f"}]}]})";

bool isKey(const std::string &text) {
  return text.size() == 32 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST_F(FrontendCorrelation, TheFrontendEventCarriesTheTraceIdAndTheAdoptedHeader) {
  g.coridGenerator = createCoridGenerator(0x0A000005);
  ASSERT_NE(nullptr, g.coridGenerator);

  const FrontendIds first = run(kTwoRequests, 0);
  ASSERT_TRUE(first.present);
  EXPECT_TRUE(isKey(first.traceId)) << first.traceId;
  EXPECT_EQ("5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C,2,5,7,PHP,1,opt", first.header);

  // The next request starts afresh: a new correlation id, the defaults,
  // and a trace id of its own.
  const FrontendIds second = run(kTwoRequests, 1);
  ASSERT_TRUE(second.present);
  EXPECT_TRUE(isKey(second.traceId)) << second.traceId;
  EXPECT_NE(first.traceId, second.traceId);
  ASSERT_EQ(32 + std::string(",1,0,0,PHP,1,NoOptionalParams").size(), second.header.size())
      << second.header;
  EXPECT_TRUE(isKey(second.header.substr(0, 32))) << second.header;
  EXPECT_EQ(",1,0,0,PHP,1,NoOptionalParams", second.header.substr(32));
  EXPECT_NE(second.traceId, second.header.substr(0, 32));
}

// An incoming header far past the bound is not adopted: the event carries
// a header of this process's own, not 15 000 bytes of the client's.
TEST_F(FrontendCorrelation, AnOverlongIncomingHeaderIsNotCarried) {
  g.coridGenerator = createCoridGenerator(0x0A000005);
  ASSERT_NE(nullptr, g.coridGenerator);
  const std::string overlong = "5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C," + std::string(15000, 'A');
  const FrontendIds ids = run(R"({"requests": [
    {"file": "/var/www/html/index.php",
     "server": {"SCRIPT_NAME": "/index.php", "REQUEST_URI": "/a", "REQUEST_METHOD": "GET",
                "SERVER_NAME": "shop.example", "SERVER_PORT": 80, "HTTP_CORID": ")" +
                                  overlong + R"("},
     "body": [{"call": "f"}]}]})",
                              0);
  ASSERT_TRUE(ids.present);
  ASSERT_EQ(32 + std::string(",1,0,0,PHP,1,NoOptionalParams").size(), ids.header.size())
      << ids.header.substr(0, 100);
  EXPECT_TRUE(isKey(ids.header.substr(0, 32))) << ids.header;
  EXPECT_NE("5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C", ids.header.substr(0, 32));
}

TEST_F(FrontendCorrelation, WithoutAGeneratorTheRecordCarriesNoIds) {
  const FrontendIds first = run(kTwoRequests, 0);
  ASSERT_TRUE(first.present);
  EXPECT_EQ("<none>", first.traceId);
  EXPECT_EQ("<none>", first.header);
}

}  // namespace

// The decoration rule and the texts of the decoration, without the engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "browser/DecorationRules.h"

namespace {

using browser::DecorationFlags;

TEST(DecorationRules, WhichResponsesAreDecorated) {
  struct Case {
    bool errorOnly, allTx, btHeader, backendError, unwound, decorate;
  };
  const Case cases[] = {
      {false, false, false, false, false, true},  // the defaults, no x-apm-bt: always
      {true, false, false, false, false, false},  // error responses only, nothing went wrong
      {true, true, false, false, false, true},    // ... unless all transactions are
      {true, false, false, true, false, true},    // a failed backend call
      {true, false, false, false, true, true},    // an unwound stack
      {false, false, true, false, false, false},  // x-apm-bt, nothing went wrong
      {false, true, true, false, false, true},    // x-apm-bt with all transactions
      {false, false, true, true, false, true},    // x-apm-bt and a failed backend call
      {false, false, true, false, true, true},    // x-apm-bt and an unwound stack
  };
  for (const Case &c : cases) {
    DecorationFlags flags;
    flags.errorResponseDecoration = c.errorOnly;
    flags.endpointDecorationAllTx = c.allTx;
    flags.btHeaderSeen = c.btHeader;
    flags.backendError = c.backendError;
    flags.stackUnwound = c.unwound;
    EXPECT_EQ(c.decorate, browser::shouldDecorate(flags))
        << c.errorOnly << c.allTx << c.btHeader << c.backendError << c.unwound;
  }
}

TEST(DecorationRules, PercentEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-apm-brtm-response-bt-page-cart", "x-apm-brtm-response-bt-page-cart"},
      {"a b", "a%20b"},
      {"Az09-._~:", "Az09-._~:"},
      {"k=v,w;/?+%", "k%3Dv%2Cw%3B%2F%3F%2B%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\r\n", "%0D%0A"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.second, browser::urlEncode(c.first.data(), c.first.size()));
    char *heap = orvoPhpAgentUrlEncode(c.first.c_str());
    ASSERT_NE(nullptr, heap);
    EXPECT_EQ(c.second, heap);
    free(heap);
  }
  EXPECT_EQ(nullptr, orvoPhpAgentUrlEncode(""));
  EXPECT_EQ(nullptr, orvoPhpAgentUrlEncode(nullptr));
}

TEST(DecorationRules, HtmlContentTypeHeaders) {
  const std::pair<std::string, bool> cases[] = {
      {"Content-type: text/html; charset=UTF-8", true},
      {"content-type: text/html", true},
      {"CONTENT-TYPE: TEXT/HTML", true},
      {"Content-Type: text/htm", false},
      {"Content-type: application/json", false},
      {"Content-type:text/html", false},
      {"X-Content-type: text/html", false},
      {"Content-type: text/plain", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.second, browser::isHtmlContentType(c.first.data(), c.first.size())) << c.first;
  EXPECT_FALSE(browser::isHtmlContentType(nullptr, 0));
}

TEST(DecorationRules, TheDecorationValueAndItsEncoding) {
  const std::string value =
      browser::decorationValue("ABC123", "Shop App", "web-1", 1700000000123ULL);
  EXPECT_EQ(
      "CorBrowsGUID=ABC123,apmAgentProcess=php-probes,apmAgentName=Shop App,apmAgentHost=web-1,"
      "apmWebAppname=Shop App,startTime=1700000000123",
      value);
  EXPECT_EQ(
      "CorBrowsGUID%3DABC123%2CapmAgentProcess%3Dphp-probes%2CapmAgentName%3DShop%20App%2C"
      "apmAgentHost%3Dweb-1%2CapmWebAppname%3DShop%20App%2CstartTime%3D1700000000123",
      browser::urlEncode(value.data(), value.size()));
}

}  // namespace

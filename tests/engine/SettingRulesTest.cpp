#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "engine/SettingRules.h"

using namespace settingrules;

namespace {

TEST(SettingRules, FlagFallsBackToItsPresetOnlyWhenTheTextIsNotAccepted) {
  struct Case {
    const char *text;
    bool preset;
    bool expected;
  } cases[] = {
      {"1", false, true},    {"0", true, false},      {" +1 ", false, true}, {"-0", true, false},
      {"true", true, true},  {"true", false, false},  {"on", false, false},  {"", true, true},
      {nullptr, true, true}, {nullptr, false, false}, {"-1", true, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.expected, flagOrPreset(c.text, c.preset))
        << (c.text ? c.text : "(null)") << " preset " << c.preset;
}

TEST(SettingRules, LogThreshold) {
  EXPECT_TRUE(debugForcedByEnvironment("TRUE"));
  for (const char *env : {"true", "True", "TRUE ", " TRUE", "1", ""})
    EXPECT_FALSE(debugForcedByEnvironment(env)) << env;
  EXPECT_FALSE(debugForcedByEnvironment(nullptr));

  struct Case {
    const char *text;
    int threshold;
  } cases[] = {{"0", 0},  {"3", 3},   {" 5\n", 5}, {"+4", 4},    {"6", 2},    {"65535", 2},
               {"-1", 2}, {"abc", 2}, {"", 2},     {"65536", 2}, {nullptr, 2}};
  for (const Case &c : cases)
    EXPECT_EQ(c.threshold, logThresholdFromSetting(c.text)) << (c.text ? c.text : "(null)");
}

TEST(SettingRules, CollectorPortKeepsAnAcceptedTextAsWritten) {
  for (const char *text : {"1", "5005", " 5006 ", "+80", "65535"}) {
    EXPECT_TRUE(collectorPortAccepted(text)) << text;
    EXPECT_EQ(text, collectorPortOrDefault(text)) << "the very text, blanks included";
  }
  for (const char *text : {"", "0", "-5", "65536", "50 05", "http", "0x50"}) {
    EXPECT_FALSE(collectorPortAccepted(text)) << text;
    EXPECT_STREQ("5005", collectorPortOrDefault(text)) << text;
  }
  EXPECT_STREQ("5005", collectorPortOrDefault(nullptr));
}

TEST(SettingRules, QueueCapacitiesInTheirRangesAndAgainstEachOther) {
  struct Case {
    const char *initial, *increment, *maximum;
    QueueCapacities expected;
  } cases[] = {
      {"100000", "100000", "700001", {100000, 100000, 700001, false, false, false, false}},
      {"10000", "1000", "100001", {10000, 1000, 100001, false, false, false, false}},
      {"1000000", "1000000", "3000001", {1000000, 1000000, 3000001, false, false, false, false}},
      {"9999", "999", "100000", {100000, 100000, 700001, true, true, true, false}},
      {"1000001", "1000001", "3000002", {100000, 100000, 700001, true, true, true, false}},
      {"", "x", nullptr, {100000, 100000, 700001, true, true, true, false}},
      // The maximum below the initial capacity resets both, not the increment.
      {"500000", "2000", "200000", {100000, 2000, 700001, false, false, false, true}},
      {"300000", "2000", "300000", {300000, 2000, 300000, false, false, false, false}},
      // A rejected maximum falls back first, and is then checked as the default.
      {"800000", "2000", "1", {100000, 2000, 700001, false, false, true, true}},
      {"1000000", "2000", "999999", {100000, 2000, 700001, false, false, false, true}},
  };
  for (const Case &c : cases) {
    const QueueCapacities got = resolveQueueCapacities(c.initial, c.increment, c.maximum);
    SCOPED_TRACE(std::string(c.initial ? c.initial : "(null)") + "/" +
                 (c.increment ? c.increment : "(null)") + "/" + (c.maximum ? c.maximum : "(null)"));
    EXPECT_EQ(c.expected.initial, got.initial);
    EXPECT_EQ(c.expected.increment, got.increment);
    EXPECT_EQ(c.expected.maximum, got.maximum);
    EXPECT_EQ(c.expected.initialRejected, got.initialRejected);
    EXPECT_EQ(c.expected.incrementRejected, got.incrementRejected);
    EXPECT_EQ(c.expected.maximumRejected, got.maximumRejected);
    EXPECT_EQ(c.expected.maximumBelowInitial, got.maximumBelowInitial);
  }
}

TEST(SettingRules, ThreadExitWaitTimeMustBePositive) {
  EXPECT_DOUBLE_EQ(0.25, threadExitWaitTimeOrDefault(0.25));
  EXPECT_DOUBLE_EQ(30.0, threadExitWaitTimeOrDefault(30.0));
  EXPECT_DOUBLE_EQ(1.0, threadExitWaitTimeOrDefault(0.0));
  EXPECT_DOUBLE_EQ(1.0, threadExitWaitTimeOrDefault(-2.0));
  EXPECT_DOUBLE_EQ(1.0, threadExitWaitTimeOrDefault(NAN));
}

TEST(SettingRules, ProcessManagerSupport) {
  struct Case {
    const char *text;
    bool fpm, cloudFoundry, daemon;
    bool expected;
  } cases[] = {
      {"0", true, false, true, false},     {"1", false, true, false, true},
      {"2", true, false, true, true},      {"2", false, false, true, false},
      {"2", true, true, true, false},      {"2", true, false, false, false},
      {" 2 ", true, false, true, true},    {"3", true, false, true, false},
      {"-1", true, false, true, false},    {"on", true, false, true, false},
      {"", true, false, true, false},      {nullptr, true, false, true, false},
      {"65537", true, false, true, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.expected, resolveProcessManagerSupport(c.text, c.fpm, c.cloudFoundry, c.daemon))
        << (c.text ? c.text : "(null)") << " fpm " << c.fpm << " cf " << c.cloudFoundry
        << " daemon " << c.daemon;
}

// A snippet of exactly `length` characters with both tags (length >= 50).
std::string snippetOf(size_t length) {
  std::string s = "<script type=\"text/javascript\">";
  const std::string close = "</script>";
  s += std::string(length - s.size() - close.size(), 'x');
  return s + close;
}

TEST(SettingRules, SnippetNeedsMoreThanAHundredCharactersAndBothTags) {
  EXPECT_EQ(SnippetCheck::TooShort, checkSnippet(snippetOf(100).c_str()));
  EXPECT_EQ(SnippetCheck::Accepted, checkSnippet(snippetOf(101).c_str()));
  EXPECT_EQ(SnippetCheck::TooShort, checkSnippet(""));
  EXPECT_EQ(SnippetCheck::TooShort, checkSnippet(nullptr));

  std::string noClose = snippetOf(120);
  noClose.replace(noClose.size() - 9, 9, "</scrip>x");
  EXPECT_EQ(SnippetCheck::MissingTags, checkSnippet(noClose.c_str()));
  std::string singleQuotes = snippetOf(120);
  singleQuotes.replace(13, 17, "'text/javascript'");
  EXPECT_EQ(SnippetCheck::MissingTags, checkSnippet(singleQuotes.c_str()));
  // The tags may stand anywhere, in any order.
  const std::string anywhere =
      std::string(100, ' ') + "</script><script type=\"text/javascript\" async>";
  EXPECT_EQ(SnippetCheck::Accepted, checkSnippet(anywhere.c_str()));
}

TEST(SettingRules, SmallNumbersWithTheirRanges) {
  struct Case {
    const char *text;
    uint16_t searching;
    bool searchingRejected;
    int cookie;
    bool cookieRejected;
  } cases[] = {
      {"99", 3000, true, 99, false},
      {"100", 100, false, 100, false},
      {"30000", 30000, false, 30000, false},
      {"30001", 3000, true, 30001, false},
      {"0", 3000, true, 0, false},
      {"65535", 3000, true, 65535, false},
      {"65536", 3000, true, 3, true},
      {"-1", 3000, true, 3, true},
      {"", 3000, true, 3, true},
      {nullptr, 3000, true, 3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    bool rejected = !c.searchingRejected;
    EXPECT_EQ(c.searching, maxSearchingLengthOrDefault(c.text, &rejected));
    EXPECT_EQ(c.searchingRejected, rejected);
    rejected = !c.cookieRejected;
    EXPECT_EQ(c.cookie, cookieExpirationTimeOrDefault(c.text, &rejected));
    EXPECT_EQ(c.cookieRejected, rejected);
  }
}

}  // namespace

#include <limits.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/SettingConversions.h"

namespace {

// `accepted` false: the conversion refuses the text and leaves the output
// as it was.
struct NumberCase {
  const char *text;
  bool accepted;
  unsigned long value;
};

TEST(SettingConversions, UnsignedNumbers) {
  const NumberCase cases[] = {
      {"0", true, 0},
      {"5005", true, 5005},
      {"+42", true, 42},
      {" \t\n\v\f\r 17 \r\n", true, 17},
      {"007", true, 7},
      {"65535", true, 65535},
      {"65536", true, 65536},
      {"18446744073709551615", true, ULONG_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"+", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"++1", false, 0},
      {"1 2", false, 0},
      {"12abc", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"1.0", false, 0},
  };
  for (const NumberCase &c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    unsigned long asLong = 123;
    EXPECT_EQ(string2ULong(c.text, &asLong), c.accepted);
    EXPECT_EQ(asLong, c.accepted ? c.value : 123u);

    unsigned short asShort = 321;
    const bool fitsShort = c.accepted && c.value <= USHRT_MAX;
    EXPECT_EQ(string2UShort(c.text, &asShort), fitsShort);
    EXPECT_EQ(asShort, fitsShort ? c.value : 321u);
  }
  unsigned long l = 1;
  unsigned short s = 1;
  EXPECT_FALSE(string2ULong(nullptr, &l));
  EXPECT_FALSE(string2UShort(nullptr, &s));
}

TEST(SettingConversions, Flags) {
  const struct {
    const char *text;
    bool accepted;
    bool value;
  } cases[] = {
      {"1", true, true},     {"0", true, false},    {"+1", true, true},
      {"001", true, true},   {"-0", true, false},   {"+000", true, false},
      {"-0000", true, false}, {" 1\n", true, true},  {"-1", false, false},
      {"-01", false, false}, {"10", false, false},  {"2", false, false},
      {"true", false, false}, {"on", false, false}, {"yes", false, false},
      {"", false, false},    {" ", false, false},   {"+", false, false},
      {"-", false, false},   {"+-0", false, false}, {"0 1", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    // Start from the opposite of what an accepted text gives, so a write
    // on refusal or a wrong value shows.
    bool flag = !c.value;
    EXPECT_EQ(string2Bool(c.text, &flag), c.accepted);
    EXPECT_EQ(flag, c.accepted ? c.value : !c.value);
  }
  bool flag = true;
  EXPECT_FALSE(string2Bool(nullptr, &flag));
  EXPECT_TRUE(flag);
}

}  // namespace

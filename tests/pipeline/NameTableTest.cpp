// The names kept for the process's life: one copy per distinct text, with
// its JSON form beside it.
#include "pipeline/NameTable.h"

#include <gtest/gtest.h>

#include <string>

#include "pipeline/EventEncoding.h"

namespace {

class NameTable : public ::testing::Test {
 protected:
  void TearDown() override { orvoPhpAgentNameTableRelease(); }
};

std::string jsonOf(const char *name, size_t length) {
  size_t jsonLength = 0;
  const char *json = orvoPhpAgentInternedJson(name, length, &jsonLength);
  return std::string(json, jsonLength);
}

TEST_F(NameTable, OneCopyPerTextWithItsJsonForm) {
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"a method", "App\\Services\\PriceCalculator::total"},
      {"quotes and controls", "a\"b\\c\nd\te\x01"},
      {"ill-formed UTF-8", "caf\xc3 \xff\xfe"},
      {"well-formed UTF-8", "caf\xc3\xa9"},
      {"empty", ""},
      {"long", std::string(5000, 'n')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const char *first = orvoPhpAgentInternName(c.text.data(), c.text.size());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), c.text.c_str());
    EXPECT_EQ(first[c.text.size()], '\0');
    // The same text from another buffer is the same copy.
    const std::string again(c.text);
    EXPECT_EQ(orvoPhpAgentInternName(again.data(), again.size()), first);
    EXPECT_EQ(jsonOf(first, c.text.size()), convertToSafeJSONstring(c.text));
  }
  EXPECT_EQ(orvoPhpAgentNameTableCount(), 6u);
  // Texts that differ only after a NUL or in length are distinct.
  EXPECT_NE(orvoPhpAgentInternName("ab", 1), orvoPhpAgentInternName("ab", 2));
}

TEST_F(NameTable, ManyNamesStayPutAsTheTableGrows) {
  std::vector<const char *> kept;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "Module" + std::to_string(i % 97) + "\\Service" + std::to_string(i);
    kept.push_back(orvoPhpAgentInternName(name.data(), name.size()));
    ASSERT_NE(kept.back(), nullptr);
  }
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "Module" + std::to_string(i % 97) + "\\Service" + std::to_string(i);
    EXPECT_EQ(orvoPhpAgentInternName(name.data(), name.size()), kept[i]) << i;
    EXPECT_EQ(std::string(kept[i]), name);
  }
  orvoPhpAgentNameTableRelease();
  EXPECT_EQ(orvoPhpAgentNameTableCount(), 0u);
  EXPECT_EQ(orvoPhpAgentNameTableBytes(), 0u);
}

// Past its limit the table interns nothing more (the hooks then form names
// per call); what it holds stays valid.
TEST_F(NameTable, AFullTableRefusesNewNames) {
  const std::string big(1 << 20, 'x');
  size_t n = 0;
  while (n < 64) {
    std::string name = big + std::to_string(n);
    if (!orvoPhpAgentInternName(name.data(), name.size())) break;
    ++n;
  }
  EXPECT_LT(n, 64u);
  EXPECT_LE(orvoPhpAgentNameTableBytes(), kNameTableMaxBytes);
  const std::string first = big + "0";
  EXPECT_NE(orvoPhpAgentInternName(first.data(), first.size()), nullptr);
}

}  // namespace

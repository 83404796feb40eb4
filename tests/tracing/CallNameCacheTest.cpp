// The request's cache of call names, keyed by the addresses of the engine's
// class and function name texts.
#include "tracing/CallNameCache.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "pipeline/NameTable.h"

namespace {

class CallNameCache : public ::testing::Test {
 protected:
  void SetUp() override { orvoPhpAgentCallNamesNewRequest(); }
  void TearDown() override {
    orvoPhpAgentNameTableRelease();
    orvoPhpAgentCallNamesForget();
  }
};

const char kCart[] = "Cart";
const char kShop[] = "Shop";
const char kAdd[] = "add";

TEST_F(CallNameCache, FoundByBothKeysWithinTheRequest) {
  EXPECT_EQ(orvoPhpAgentFindCallName(kCart, kAdd), nullptr);
  CachedCallName *cart = orvoPhpAgentAddCallName(kCart, kAdd, "Cart::add", 9);
  ASSERT_NE(cart, nullptr);
  EXPECT_STREQ(cart->name, "Cart::add");
  EXPECT_EQ(cart->length, 9u);
  EXPECT_EQ(cart->blacklistGeneration, 0u);
  EXPECT_EQ(cart->tracerKnown, 0);
  EXPECT_EQ(orvoPhpAgentFindCallName(kCart, kAdd), cart);
  // The same function text under another class, or none, is another entry.
  EXPECT_EQ(orvoPhpAgentFindCallName(kShop, kAdd), nullptr);
  EXPECT_EQ(orvoPhpAgentFindCallName(nullptr, kAdd), nullptr);
  CachedCallName *plain = orvoPhpAgentAddCallName(nullptr, kAdd, "add", 3);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(orvoPhpAgentFindCallName(nullptr, kAdd), plain);
  EXPECT_EQ(orvoPhpAgentFindCallName(kCart, kAdd), cart);
  // Entries point into the table of names: one copy per text.
  EXPECT_EQ(cart->name, orvoPhpAgentInternName("Cart::add", 9));
}

// The engine may reuse the addresses of one request's texts for other
// names in the next: a new request finds nothing it has not added.
TEST_F(CallNameCache, ANewRequestForgetsEveryEntry) {
  ASSERT_NE(orvoPhpAgentAddCallName(kCart, kAdd, "Cart::add", 9), nullptr);
  orvoPhpAgentCallNamesNewRequest();
  EXPECT_EQ(orvoPhpAgentFindCallName(kCart, kAdd), nullptr);
  CachedCallName *again = orvoPhpAgentAddCallName(kCart, kAdd, "Cart::remove", 12);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(orvoPhpAgentFindCallName(kCart, kAdd)->name, "Cart::remove");
}

// The next request may find the same texts at the same addresses: the
// entry is taken up again, decisions and all, but only for the same name;
// other texts at those addresses get an entry of their own. Once the table
// of names is released, no entry is taken up again.
TEST_F(CallNameCache, AnEarlierRequestsEntryServesOnlyTheSameName) {
  CachedCallName *first = orvoPhpAgentAddCallName(kCart, kAdd, "Cart::add", 9);
  ASSERT_NE(first, nullptr);
  first->blacklistGeneration = 5;
  first->blacklisted = 1;
  first->tracerKnown = 1;
  orvoPhpAgentCallNamesNewRequest();
  EXPECT_EQ(orvoPhpAgentFindCallName(kCart, kAdd), nullptr);
  CachedCallName *again = orvoPhpAgentAddCallName(kCart, kAdd, "Cart::add", 9);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->blacklistGeneration, 5u);
  EXPECT_EQ(again->blacklisted, 1);
  EXPECT_EQ(again->tracerKnown, 1);
  EXPECT_EQ(orvoPhpAgentFindCallName(kCart, kAdd), first);

  // Same addresses, other texts: same length, then another length.
  for (const char *other : {"Cart::put", "Cart::remove"}) {
    orvoPhpAgentCallNamesNewRequest();
    CachedCallName *e = orvoPhpAgentAddCallName(kCart, kAdd, other, strlen(other));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, other);
    EXPECT_EQ(e->blacklistGeneration, 0u);
    EXPECT_EQ(e->tracerKnown, 0);
    EXPECT_STREQ(orvoPhpAgentFindCallName(kCart, kAdd)->name, other);
    e->tracerKnown = 1;
  }

  orvoPhpAgentNameTableRelease();
  orvoPhpAgentCallNamesForget();
  CachedCallName *fresh = orvoPhpAgentAddCallName(kCart, kAdd, "Cart::remove", 12);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->name, orvoPhpAgentInternName("Cart::remove", 12));
  EXPECT_EQ(fresh->tracerKnown, 0);
}

// More functions than the cache holds: entries displace older ones, and
// every look-up answers with the right name or with none.
TEST_F(CallNameCache, DisplacedEntriesAreMissesNeverWrongNames) {
  const int kFunctions = 20000;
  std::vector<std::string> names(kFunctions);
  for (int i = 0; i < kFunctions; ++i) {
    names[i] = "f" + std::to_string(i);
    ASSERT_NE(orvoPhpAgentAddCallName(kCart, names[i].c_str(), names[i].data(), names[i].size()),
              nullptr);
  }
  int found = 0;
  for (int i = 0; i < kFunctions; ++i) {
    if (CachedCallName *e = orvoPhpAgentFindCallName(kCart, names[i].c_str())) {
      EXPECT_EQ(std::string(e->name, e->length), names[i]);
      ++found;
    }
  }
  EXPECT_GT(found, 1000);
  EXPECT_LT(found, kFunctions);
}

}  // namespace

// Which script names take the snippet: the include and exclude expressions.
#include <gtest/gtest.h>

#include <string>

#include "browser/UrlExpressions.h"
#include "common/LogCapture.h"

namespace {

using browser::UrlExpression;

// One row: the include and exclude expressions, the script name, and whether it takes the snippet.
struct NameCase {
  const char *include;  // "" for none
  const char *exclude;
  const char *scriptName;
  bool takesSnippet;
};

// By these rows, a name takes the snippet when include is empty or matches the whole name, and
// exclude is empty or does not match. Exclude wins when both match. Matching is case-sensitive,
// Perl-style syntax is accepted, and a null name never qualifies.
TEST(UrlExpressions, IncludeAndExcludeDecideByTheWholeScriptName) {
  const NameCase cases[] = {
      {"", "", "/index.php", true},  // both empty: every script
      {"", "", "", true},
      {"/shop/.*", "", "/shop/cart.php", true},     // include matches
      {"/shop/.*", "", "/admin/index.php", false},  // include does not
      {"/shop/.*", "", "/x/shop/cart.php", false},  // the whole name must match
      {"cart", "", "/shop/cart.php", false},
      {"", "/admin/.*", "/admin/index.php", false},  // exclude matches
      {"", "/admin/.*", "/shop/index.php", true},
      {"/shop/.*", "/shop/secret\\.php", "/shop/secret.php", false},  // both match: exclude wins
      {"/shop/.*", "/shop/secret\\.php", "/shop/open.php", true},
      {"/SHOP/.*", "", "/shop/cart.php", false},               // case-sensitive
      {"/(shop|cart)/\\w+\\.php", "", "/cart/pay.php", true},  // Perl syntax
      {"/shop/.*", "", nullptr, false},                        // no name
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(std::string(c.include) + " | " + c.exclude + " | " +
                 (c.scriptName ? c.scriptName : "(none)"));
    UrlExpression include, exclude;
    // Every row's expressions compile, empty ones included.
    ASSERT_TRUE(include.compile(c.include, nullptr));
    ASSERT_TRUE(exclude.compile(c.exclude, nullptr));
    EXPECT_EQ(c.takesSnippet, browser::scriptTakesSnippet(include, exclude, c.scriptName));
  }
}

// The module-level pair keeps its compiled state between calls, so each compile replaces the
// expression before it. Null and "" both leave it empty.
TEST(UrlExpressions, TheModulesExpressionsAnswerAsTheirDefinitionSays) {
  ASSERT_TRUE(compileBAIncludeRegex("/shop/.*"));
  ASSERT_TRUE(compileBAExcludeRegex("/shop/secret\\.php"));
  EXPECT_TRUE(matchIncludeRegex("/shop/secret.php"));
  EXPECT_TRUE(matchExcludeRegex("/shop/secret.php"));
  EXPECT_FALSE(matchIncludeRegex("/admin.php"));
  EXPECT_FALSE(matchExcludeRegex("/admin.php"));

  // Empty: include takes everything, exclude nothing.
  ASSERT_TRUE(compileBAIncludeRegex(nullptr));
  ASSERT_TRUE(compileBAExcludeRegex(""));
  EXPECT_TRUE(matchIncludeRegex("/admin.php"));
  EXPECT_FALSE(matchExcludeRegex("/admin.php"));
}

// A failed compile drops the expression it would have replaced and logs one message naming the
// text. The empty include then matches everything and the empty exclude matches nothing.
TEST(UrlExpressions, AnExpressionThatDoesNotCompileIsReportedOnceAndTreatedAsEmpty) {
  orvo_test::LogCapture log;
  ASSERT_TRUE(compileBAExcludeRegex("/admin/.*"));
  EXPECT_FALSE(compileBAExcludeRegex("/admin/(unclosed"));
  EXPECT_FALSE(compileBAIncludeRegex("*.php"));
  EXPECT_FALSE(matchExcludeRegex("/admin/x"));  // the earlier expression is gone
  EXPECT_TRUE(matchIncludeRegex("/anything"));
  EXPECT_EQ(
      1, log.countContaining("snippet exclude expression \"/admin/(unclosed\" does not compile"));
  EXPECT_EQ(1, log.countContaining("snippet include expression \"*.php\" does not compile"));
  EXPECT_EQ(2, log.countContaining("it is treated as empty."));

  // A failed compile fills the error text and leaves the expression empty.
  UrlExpression bad;
  std::string error;
  EXPECT_FALSE(bad.compile("[", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(bad.empty());
  // Both module expressions are emptied, so later tests start with nothing compiled.
  compileBAIncludeRegex(nullptr);
  compileBAExcludeRegex(nullptr);
}

}  // namespace

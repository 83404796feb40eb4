/*
 * Decides which script names take the snippet, using Boost regular expressions wrapped in
 * UrlExpression. The expressions sit in an opaque Compiled holder, which keeps Boost out of the
 * header. The process keeps one include and one exclude expression. The compile entry points fill
 * them and log a text that fails, and the two match functions read them.
 */
#include "browser/UrlExpressions.h"

#include <boost/regex.hpp>
#include <exception>

#include "engine/orvo_php_agent_globals.h"
#include "support/CaughtException.h"
#include "support/Log.h"

namespace browser {

struct UrlExpression::Compiled {
  boost::regex expression;
};

UrlExpression::UrlExpression() = default;
UrlExpression::~UrlExpression() = default;

bool UrlExpression::compile(const char *text, std::string *error) {
  // Reset first, so a failed compile leaves the expression empty rather than keeping the previous
  // one.
  compiled_.reset();
  if (text == nullptr || *text == '\0') return true;
  try {
    auto compiled = std::make_unique<Compiled>();
    compiled->expression.assign(text, boost::regex::perl);
    compiled_ = std::move(compiled);
    return true;
  } catch (const std::exception &e) {
    if (error) *error = e.what();
    return false;
  }
}

bool UrlExpression::empty() const { return compiled_ == nullptr; }

bool UrlExpression::matches(const char *name) const {
  if (compiled_ == nullptr || name == nullptr) return false;
  try {
    // regex_match needs the whole name to match: the expression "a" does not match "a.php".
    return boost::regex_match(name, compiled_->expression);
  } catch (const std::exception &) {
    // The matcher gives up on a pathological expression and name; the
    // name is then taken as not matching.
    return false;
  }
}

bool scriptTakesSnippet(const UrlExpression &include, const UrlExpression &exclude,
                        const char *scriptName) {
  // A name that matches both expressions is kept out.
  if (!exclude.empty() && exclude.matches(scriptName)) return false;
  return include.empty() || include.matches(scriptName);
}

}  // namespace browser

namespace {

browser::UrlExpression gInclude;
browser::UrlExpression gExclude;

bool compileReported(browser::UrlExpression *expression, const char *which, const char *text) {
  std::string error;
  try {
    if (expression->compile(text, &error)) return true;
  } catch (const std::exception &e) {  // no memory for the error text
    reportCaughtException(orvoPhpAgentThreadName, "could not compile a snippet expression", e);
    return false;
  }
  // compile has already emptied the expression here, so it behaves as if its setting were empty.
  logError(orvoPhpAgentThreadName,
           "ERROR: snippet %s expression \"%s\" does not compile (%s); it is treated as empty.",
           which, text, error.c_str());
  return false;
}

}  // namespace

bool compileBAExcludeRegex(const char *text) { return compileReported(&gExclude, "exclude", text); }

bool compileBAIncludeRegex(const char *text) { return compileReported(&gInclude, "include", text); }

bool matchIncludeRegex(const char *scriptName) {
  return gInclude.empty() || gInclude.matches(scriptName);
}

bool matchExcludeRegex(const char *scriptName) {
  return !gExclude.empty() && gExclude.matches(scriptName);
}

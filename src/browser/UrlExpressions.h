// Which scripts take the browser snippet: the include and exclude
// expressions of snippet injection, matched against the script name.
//
// Perl syntax, case-sensitive, no flags, and the whole name must match. An
// expression whose setting is empty stays empty: an empty include
// expression lets every script in, an empty exclude expression keeps none
// out. Compiled once at module start in the loading process; the workers
// use their inherited copies on the interpreter's thread only.
#ifndef ORVO_BROWSER_URL_EXPRESSIONS_H
#define ORVO_BROWSER_URL_EXPRESSIONS_H

#include <stdbool.h>

#ifdef __cplusplus
#include <memory>
#include <string>

namespace browser {

// One expression, empty until compiled from a non-empty text.
class UrlExpression {
 public:
  UrlExpression();
  ~UrlExpression();
  UrlExpression(const UrlExpression &) = delete;
  UrlExpression &operator=(const UrlExpression &) = delete;

  // Empty or null text empties the expression and succeeds. A text that
  // does not compile empties it too and returns false with the reason in
  // *error.
  bool compile(const char *text, std::string *error);
  bool empty() const;
  // Whether the whole name matches; false for an empty expression, for a
  // null name and when the match gives up (too complex).
  bool matches(const char *name) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// The snippet decision for a script name: excluded names never qualify,
// exclude wins over include, an empty include expression takes every name.
bool scriptTakesSnippet(const UrlExpression &include, const UrlExpression &exclude,
                        const char *scriptName);

}  // namespace browser

extern "C" {
#endif

// Module start: compile the expressions of the process. Empty or null text
// leaves the expression empty. A text that does not compile is reported
// once, at error level, and the expression is treated as empty; returns
// false then.
bool compileBAExcludeRegex(const char *text);
bool compileBAIncludeRegex(const char *text);

// true when the include expression is empty or the whole name matches it.
bool matchIncludeRegex(const char *scriptName);
// false when the exclude expression is empty; else whether the whole name
// matches it.
bool matchExcludeRegex(const char *scriptName);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Holds the text rules for naming a traced call: it joins class and function with "::", cuts a
 * path to its last two components and maps include kinds to names. Formatting measures the way
 * snprintf does. orvoPhpAgentCallName therefore runs it twice: once with no buffer to learn the
 * length, then again to fill an allocation of exactly that size. Include names reuse the same
 * composition, with the kind in the class's place.
 */
#include "tracing/CallNaming.h"

#include <stdlib.h>
#include <string.h>

namespace {

const char kSeparator[] = "::";
const size_t kSeparatorLength = sizeof(kSeparator) - 1;

// Copies what fits of text at buf[at] and returns the position after the
// whole text, fitting or not.
size_t put(char *buf, size_t cap, size_t at, const char *text, size_t length) {
  // At or past cap nothing is copied, yet the position still grows, so a pass with a null buffer
  // and cap 0 only adds up lengths.
  if (at < cap) {
    const size_t room = cap - at;
    memcpy(buf + at, text, length < room ? length : room);
  }
  return at + length;
}

}  // namespace

extern "C" {

const char *hp_get_base_filename(const char *path) {
  if (!path) return "";
  int slashes = 0;
  // A '/' at the very start counts too: "/a/b" gives "a/b".
  for (const char *p = path + strlen(path); p > path;) {
    --p;
    if (*p == '/' && ++slashes == 2) return p + 1;
  }
  return path;
}

const char *orvoPhpAgentIncludeKindName(unsigned long extendedValue) {
  switch (extendedValue) {
    case 1:
      return "eval";
    case 2:
      return "include";
    case 4:
      return "include_once";
    case 8:
      return "require";
    case 16:
      return "require_once";
    default:
      return nullptr;
  }
}

size_t orvoPhpAgentFormatCallName(char *buf, size_t cap, const char *className,
                                  const char *functionName) {
  if (!functionName) functionName = "";
  size_t at = 0;
  if (className) {
    at = put(buf, cap, at, className, strlen(className));
    at = put(buf, cap, at, kSeparator, kSeparatorLength);
  }
  at = put(buf, cap, at, functionName, strlen(functionName));
  // The NUL goes after the name when it fits, otherwise on the last byte: with cap 4, "a::b"
  // (length 4) leaves "a::" and returns 4.
  if (cap > 0) buf[at < cap ? at : cap - 1] = '\0';
  return at;
}

char *orvoPhpAgentCallName(const char *className, const char *functionName) {
  const size_t length = orvoPhpAgentFormatCallName(nullptr, 0, className, functionName);
  char *name = static_cast<char *>(malloc(length + 1));
  if (name) orvoPhpAgentFormatCallName(name, length + 1, className, functionName);
  return name;
}

char *orvoPhpAgentIncludeName(const char *kind, const char *file) {
  if (strcmp(kind, "eval") == 0) return strdup(kind);
  return orvoPhpAgentCallName(kind, hp_get_base_filename(file));
}

}  // extern "C"

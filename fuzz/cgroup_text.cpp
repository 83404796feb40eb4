// The process files the identity reads, on arbitrary bytes: every line of a
// cgroup file gives no container id or exactly 64 characters from after the
// line's last '/'; the text replacement under it matches a plain
// std::string replacement; and the argument walk never keeps more than 4095
// characters of an argument, nor reports one that did not end in a NUL.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/IdentityText.h"

namespace {

// Left to right, no overlap; "" when the pattern does not occur.
std::string replacedOrEmpty(const std::string &text, const std::string &pattern,
                            const std::string &replacement, bool *found) {
  *found = false;
  if (pattern.empty()) return std::string();
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, from)) {
    *found = true;
    out.append(text, from, at - from);
    out += replacement;
    from = at + pattern.size();
  }
  out.append(text, from, std::string::npos);
  return *found ? out : std::string();
}

void checkReplace(const std::string &text, const std::string &pattern,
                  const char *replacement) {
  bool found = false;
  const std::string expected =
      replacedOrEmpty(text, pattern, replacement, &found);
  char *actual = strReplaceAll(text.c_str(), pattern.c_str(), replacement);
  if ((actual != nullptr) != found) __builtin_trap();
  if (actual != nullptr && expected != actual) __builtin_trap();
  free(actual);
}

void checkCgroupLine(const std::string &line) {
  const std::string id = containerIdFromCgroupLine(line.c_str());
  if (id.empty()) return;
  if (id.size() != kContainerIdLength) __builtin_trap();
  if (id.find('/') != std::string::npos || id.find('\n') != std::string::npos)
    __builtin_trap();
  // The id comes from the part after the last '/', which can only shrink.
  const size_t slash = line.rfind('/');
  if (slash == std::string::npos || line.size() - slash - 1 < id.size())
    __builtin_trap();
}

void checkCommandLine(const uint8_t *data, size_t size) {
  CommandLineWalker walker;
  unsigned arguments = 0;
  size_t sinceNul = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    const bool ended = walker.take(c);
    if (ended != (c == '\0')) __builtin_trap();
    if (!ended) {
      ++sinceNul;
      continue;
    }
    if (walker.index() != arguments++) __builtin_trap();
    const size_t kept = strlen(walker.argument());
    const size_t expected =
        sinceNul < CommandLineWalker::kArgumentBufferSize - 1
            ? sinceNul
            : CommandLineWalker::kArgumentBufferSize - 1;
    if (kept != expected) __builtin_trap();
    if (memcmp(walker.argument(), data + i - sinceNul, kept) != 0)
      __builtin_trap();
    sinceNul = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string text = bytes.substr(0, bytes.find('\0'));  // a C text

  // Line by line, as getline() hands them over (each with its newline).
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    checkCgroupLine(text.substr(start, next - start));
    start = next;
  }

  checkReplace(text, "docker-", "");
  checkReplace(text, ".scope", "");
  // A short pattern taken from the input itself, with a growing replacement.
  if (text.size() >= 2)
    checkReplace(text.substr(2), text.substr(0, 1 + data[0] % 2), "<=>");

  checkCommandLine(data, size);
  return 0;
}

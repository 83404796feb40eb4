#include "engine/IdentityText.h"

#include <stdlib.h>
#include <string.h>

extern "C" char *strReplaceAll(const char *text, const char *pattern,
                               const char *replacement) {
  if (text == nullptr || pattern == nullptr || *pattern == '\0') return nullptr;
  if (replacement == nullptr) replacement = "";
  const size_t patternLength = strlen(pattern);
  const size_t replacementLength = strlen(replacement);

  size_t occurrences = 0;
  for (const char *p = strstr(text, pattern); p != nullptr;
       p = strstr(p + patternLength, pattern))
    ++occurrences;
  if (occurrences == 0) return nullptr;

  const size_t textLength = strlen(text);
  // Replacing can only shrink the text or grow it by a bounded amount; the
  // product cannot overflow for a text that fits in memory, but check.
  size_t resultLength = textLength - occurrences * patternLength;
  if (replacementLength != 0 &&
      occurrences >
          (static_cast<size_t>(-1) - resultLength - 1) / replacementLength)
    return nullptr;
  resultLength += occurrences * replacementLength;

  char *result = static_cast<char *>(malloc(resultLength + 1));
  if (result == nullptr) return nullptr;
  char *out = result;
  const char *in = text;
  for (const char *p = strstr(in, pattern); p != nullptr;
       p = strstr(in, pattern)) {
    memcpy(out, in, static_cast<size_t>(p - in));
    out += p - in;
    memcpy(out, replacement, replacementLength);
    out += replacementLength;
    in = p + patternLength;
  }
  const size_t rest = strlen(in);
  memcpy(out, in, rest);
  out[rest] = '\0';
  return result;
}

namespace {

// `text` with every `pattern` removed; `text` itself when there is none.
std::string withoutEvery(const std::string &text, const char *pattern) {
  char *replaced = strReplaceAll(text.c_str(), pattern, "");
  if (replaced == nullptr) return text;
  std::string result(replaced);
  free(replaced);
  return result;
}

// The value after the first `key` in `text`, up to the next `terminator`.
// The key's match must leave at least `minRemaining` characters (key
// included) to the end of the text; a value without its terminator, or an
// empty one, gives "".
std::string valueAfterKey(const char *text, const char *key,
                          size_t minRemaining, char terminator) {
  const char *match = strstr(text, key);
  if (match == nullptr) return std::string();
  if (strnlen(match, minRemaining) < minRemaining) return std::string();
  const char *start = match + strlen(key);
  const char *end = strchr(start, terminator);
  if (end == nullptr) return std::string();
  return std::string(start, end);
}

}  // namespace

std::string containerIdFromCgroupLine(const char *line) {
  if (line == nullptr) return std::string();
  const char *slash = strrchr(line, '/');
  if (slash == nullptr || strnlen(slash + 1, 2) < 2) return std::string();
  std::string name(slash + 1);
  const size_t newline = name.find('\n');
  if (newline != std::string::npos) name.resize(newline);
  name = withoutEvery(withoutEvery(name, "docker-"), ".scope");
  if (name.size() != kContainerIdLength) return std::string();
  return name;
}

CloudFoundryIdentity cloudFoundryIdentityFromVcap(const char *vcapApplication) {
  CloudFoundryIdentity identity;
  if (vcapApplication == nullptr) return identity;
  // Each key must leave room for at least two characters after it: the
  // shortest text that can hold a value and its terminator.
  identity.appId =
      valueAfterKey(vcapApplication, "application_id\":\"", 19, '"');
  identity.appName =
      valueAfterKey(vcapApplication, "application_name\":\"", 21, '"');
  identity.instanceIndex =
      valueAfterKey(vcapApplication, "instance_index\":", 18, ',');
  return identity;
}

bool appendToAddressList(char *list, const char *dotted) {
  const size_t length = strlen(list);
  const size_t addition = strlen(dotted);
  if (length + addition + 1 > kAddressListMaxChars) return false;
  char *out = list + length;
  if (length != 0) *out++ = ',';
  memcpy(out, dotted, addition);
  out[addition] = '\0';
  return true;
}

bool CommandLineWalker::take(char c) {
  if (c != '\0') {
    if (length_ < kArgumentBufferSize - 1) buffer_[length_++] = c;
    return false;
  }
  buffer_[length_] = '\0';
  length_ = 0;
  index_ = next_++;
  return true;
}

bool applyDaemonOption(const char *argument, bool *daemon) {
  if (strcmp(argument, "-D") == 0 || strcmp(argument, "--daemonize") == 0) {
    *daemon = true;
    return true;
  }
  if (strcmp(argument, "-F") == 0 || strcmp(argument, "--nodaemonize") == 0) {
    *daemon = false;
    return true;
  }
  return false;
}

#include "transport/CommandProtocol.h"

#include <string.h>

#include "pipeline/EventEncoding.h"

namespace {

// The 14 characters every configuration command starts with.
const char kConfigPrefix[] = "{\"op\":\"config\"";
const size_t kAppNameCharacters = 30;

// True when the line holds `text` at `position` (a position past the end
// matches nothing).
bool hasAt(const char *line, size_t length, size_t position, const char *text) {
  const size_t n = strlen(text);
  return position + n <= length && memcmp(line + position, text, n) == 0;
}

}  // namespace

CollectorCommand classifyCollectorCommand(const char *line) {
  if (line == nullptr || line[0] == '\0') return CollectorCommand::kIgnore;
  if (strcmp(line, "{\"op\":\"pause\"}") == 0) return CollectorCommand::kPause;
  if (strcmp(line, "{\"op\":\"continue\"}") == 0) return CollectorCommand::kContinue;
  if (strcmp(line, "{\"op\":\"speak\"}") == 0) return CollectorCommand::kSpeak;
  const size_t length = strlen(line);
  if (!hasAt(line, length, 0, kConfigPrefix)) return CollectorCommand::kUnknown;
  if (hasAt(line, length, 22, "flt")) return CollectorCommand::kFilter;
  if (hasAt(line, length, 22, "rst")) return CollectorCommand::kReset;
  if (hasAt(line, length, 16, "cmd")) return CollectorCommand::kOtherConfig;
  return CollectorCommand::kUnknownConfig;
}

CollectorCommand classifyCollectorCommand(const char *line, size_t length) {
  if (line != nullptr && memchr(line, '\0', length) != nullptr) return CollectorCommand::kRefused;
  return classifyCollectorCommand(line);
}

size_t utf8PrefixLength(const char *text, size_t maxCharacters) {
  size_t bytes = 0;
  size_t characters = 0;
  while (text[bytes] != '\0') {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[bytes]) & 0xC0) != 0x80) {
      if (characters == maxCharacters) break;
      ++characters;
    }
    ++bytes;
  }
  return bytes;
}

std::string commandConnOpeningMessage(const CommandConnOpening &v) {
  const char *appName = v.appName != nullptr ? v.appName : "";
  std::string line = "{\"op\":\"commandConn\",\"probe\":\"php\",\"ver\":\"1\",\"instid\":\"";
  line += std::to_string(v.instanceId);
  line += "\",\"pgm\":\"";
  line += convertToSafeJSONstring(v.program != nullptr ? v.program : "?");
  line += "\",\"prms\":{\"appName\":\"";
  line += convertToSafeJSONstring(std::string(appName, utf8PrefixLength(appName, kAppNameCharacters)));
  line += "\",\"hostName\":\"";
  line += convertToSafeJSONstring(v.hostName != nullptr ? v.hostName : "");
  line += "\"";
  if (v.containerId != nullptr) {
    line += ",\"containerId\":\"";
    line += convertToSafeJSONstring(v.containerId);
    line += "\"";
  }
  line += "}}\n";
  return line;
}

#include "engine/SettingRules.h"

#include <string.h>

#include "engine/SettingConversions.h"

namespace settingrules {

namespace {

const char kScriptOpenTag[] = "<script type=\"text/javascript\"";
const char kScriptCloseTag[] = "</script>";
const size_t kShortestRefusedSnippet = 100;

// A count within [low, high]; otherwise `fallback` and *rejected set.
uint64_t countInRange(const char *text, uint64_t low, uint64_t high, uint64_t fallback,
                      bool *rejected) {
  unsigned long value = 0;
  const bool ok = string2ULong(text, &value) && value >= low && value <= high;
  if (rejected) *rejected = !ok;
  return ok ? value : fallback;
}

}  // namespace

bool flagOrPreset(const char *text, bool preset) {
  bool value = preset;
  string2Bool(text, &value);
  return value;
}

bool debugForcedByEnvironment(const char *environmentValue) {
  return environmentValue != nullptr && strcmp(environmentValue, "TRUE") == 0;
}

int logThresholdFromSetting(const char *text) {
  unsigned short level = 0;
  if (!string2UShort(text, &level) || level >= 6) return kFallbackThreshold;
  return level;
}

bool collectorPortAccepted(const char *text) {
  unsigned short port = 0;
  return string2UShort(text, &port) && port >= 1;
}

const char *collectorPortOrDefault(const char *text) {
  return collectorPortAccepted(text) ? text : kDefaultCollectorPort;
}

uint64_t queueInitialCapacityOrDefault(const char *text, bool *rejected) {
  return countInRange(text, 10000, 1000000, kDefaultQueueInitialCapacity, rejected);
}

uint64_t queueCapacityIncrementOrDefault(const char *text, bool *rejected) {
  return countInRange(text, 1000, 1000000, kDefaultQueueCapacityIncrement, rejected);
}

uint64_t queueMaximumCapacityOrDefault(const char *text, bool *rejected) {
  return countInRange(text, 100001, 3000001, kDefaultQueueMaximumCapacity, rejected);
}

QueueCapacities resolveQueueCapacities(const char *initialText, const char *incrementText,
                                       const char *maximumText) {
  QueueCapacities c{};
  c.initial = queueInitialCapacityOrDefault(initialText, &c.initialRejected);
  c.increment = queueCapacityIncrementOrDefault(incrementText, &c.incrementRejected);
  c.maximum = queueMaximumCapacityOrDefault(maximumText, &c.maximumRejected);
  if (c.maximum < c.initial) {
    c.maximumBelowInitial = true;
    c.initial = kDefaultQueueInitialCapacity;
    c.maximum = kDefaultQueueMaximumCapacity;
  }
  return c;
}

double threadExitWaitTimeOrDefault(double seconds) {
  // Written so that NaN, which compares false, falls back too.
  return seconds > 0 ? seconds : kDefaultThreadExitWaitTime;
}

bool resolveProcessManagerSupport(const char *text, bool isFpm, bool cloudFoundry, bool fpmDaemon) {
  unsigned short value = 0;
  if (!string2UShort(text, &value)) return false;
  switch (value) {
    case 0:
      return false;
    case 1:
      return true;
    case 2:
      // Only a daemonised FPM master forks workers the way the fork
      // hand-over expects; under Cloud Foundry the main process stays put.
      return isFpm && !cloudFoundry && fpmDaemon;
    default:
      return false;
  }
}

SnippetCheck checkSnippet(const char *text) {
  if (text == nullptr || strlen(text) <= kShortestRefusedSnippet) return SnippetCheck::TooShort;
  if (strstr(text, kScriptOpenTag) == nullptr || strstr(text, kScriptCloseTag) == nullptr)
    return SnippetCheck::MissingTags;
  return SnippetCheck::Accepted;
}

uint16_t maxSearchingLengthOrDefault(const char *text, bool *rejected) {
  unsigned short length = 0;
  const bool ok = string2UShort(text, &length) && length >= 100 && length <= 30000;
  if (rejected) *rejected = !ok;
  return ok ? length : kDefaultMaxSearchingLength;
}

int cookieExpirationTimeOrDefault(const char *text, bool *rejected) {
  unsigned short seconds = 0;
  const bool ok = string2UShort(text, &seconds);
  if (rejected) *rejected = !ok;
  return ok ? seconds : kDefaultCookieExpirationTime;
}

}  // namespace settingrules

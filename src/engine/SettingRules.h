// What the module makes of its setting texts: ranges, fallbacks and the few
// rules that combine several inputs. Plain functions without the engine, so
// that every decision can be checked on its own; reading the texts from the
// engine and logging what was decided is ModuleSettings' job.
//
// Every function takes the text as the engine gave it; NULL (a setting
// without value) is treated like a text that is not accepted.
#ifndef ORVO_ENGINE_SETTING_RULES_H
#define ORVO_ENGINE_SETTING_RULES_H

#include <stddef.h>
#include <stdint.h>

namespace settingrules {

// Fallbacks used when a value is not accepted.
const char *const kDefaultCollectorPort = "5005";
const uint64_t kDefaultQueueInitialCapacity = 100000;
const uint64_t kDefaultQueueCapacityIncrement = 100000;
const uint64_t kDefaultQueueMaximumCapacity = 700001;
const double kDefaultThreadExitWaitTime = 1.0;
const uint16_t kDefaultMaxSearchingLength = 3000;
const int kDefaultCookieExpirationTime = 3;
const int kDebugThreshold = 1;
const int kFallbackThreshold = 2;

// A flag: the converted text, or the preset when the text is not accepted.
bool flagOrPreset(const char *text, bool preset);

// True only for the environment value "TRUE" exactly (no other spelling):
// it forces the debug threshold and the level setting is not read.
bool debugForcedByEnvironment(const char *environmentValue);

// The log threshold from the level setting: 0..5 as written, 2 for a text
// that is not accepted or a level of 6 or more.
int logThresholdFromSetting(const char *text);

// The collector port must name 1..65535. Only checked: an accepted text is
// kept as written (surrounding blanks included), anything else gives
// kDefaultCollectorPort.
bool collectorPortAccepted(const char *text);
const char *collectorPortOrDefault(const char *text);

// The three capacities of the event queue, each checked against its own
// range (initial 10000..1000000, increment 1000..1000000, maximum
// 100001..3000001), then against each other: a maximum below the initial
// capacity replaces both with their defaults (equal is fine), the increment
// stays as checked.
struct QueueCapacities {
  uint64_t initial;
  uint64_t increment;
  uint64_t maximum;
  bool initialRejected;
  bool incrementRejected;
  bool maximumRejected;
  bool maximumBelowInitial;
};
uint64_t queueInitialCapacityOrDefault(const char *text, bool *rejected);
uint64_t queueCapacityIncrementOrDefault(const char *text, bool *rejected);
uint64_t queueMaximumCapacityOrDefault(const char *text, bool *rejected);
QueueCapacities resolveQueueCapacities(const char *initialText, const char *incrementText,
                                       const char *maximumText);

// Greater than 0 seconds, else kDefaultThreadExitWaitTime (NaN included).
double threadExitWaitTimeOrDefault(double seconds);

// Process-manager support: 0 off, 1 on, 2 on only for a PHP-FPM daemon
// outside Cloud Foundry; any other number or text off.
bool resolveProcessManagerSupport(const char *text, bool isFpm, bool cloudFoundry, bool fpmDaemon);

// The browser snippet must be longer than 100 characters and carry both the
// opening script tag and the closing one.
enum class SnippetCheck { Accepted, TooShort, MissingTags };
SnippetCheck checkSnippet(const char *text);

// How far the injection searches the output: 100..30000, else 3000.
uint16_t maxSearchingLengthOrDefault(const char *text, bool *rejected);

// Lifetime of the response-time cookie in seconds: 0..65535, else 3.
int cookieExpirationTimeOrDefault(const char *text, bool *rejected);

}  // namespace settingrules

#endif

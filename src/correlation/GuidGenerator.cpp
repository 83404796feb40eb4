/*
 * Builds each key in one call. generateKey draws through getUDRandom before it appends any digits,
 * because that draw runs ownByThisProcess. ownByThisProcess seeds the twister and sets the process
 * digits whenever the caller's pid differs from the owner's, and the owner starts at 0, so the
 * first draw in any process seeds. getUDRandom then drops old pairs with forgetOlderThan and draws
 * until its (time, random) pair is new.
 */
#include "correlation/GuidGenerator.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/random/seed_seq.hpp>

#include "support/ProcessId.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Counts the seedings of this process, so that two generators seeded in the
// same nanosecond by the same process still start apart.
std::atomic<uint32_t> seedings{0};

uint64_t nanosecondsNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

GuidGenerator::GuidGenerator(uint64_t seed)
    : seedDigits_(toHex(static_cast<uint32_t>(seed), 8)), draw_(0, 2147483647) {}

// Fills from the right and clamps n to 0..8, dropping bits above 4*n: toHex(0x1A2B, 6) is "001A2B"
// and toHex(0x12345, 4) is "2345".
std::string GuidGenerator::toHex(uint32_t value, int n) {
  if (n < 0) n = 0;
  if (n > 8) n = 8;
  std::string digits(static_cast<size_t>(n), '0');
  for (int i = n - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  return digits;
}

void GuidGenerator::ownByThisProcess() {
  const pid_t self = orvoPhpAgentCurrentPid();
  if (self == ownerPid_) return;
  const uint64_t now = nanosecondsNow();
  // The counter goes into the seed with both halves of the time and the pid, so two seedings in
  // one nanosecond by one process still differ.
  const uint32_t count = seedings.fetch_add(1);
  boost::random::seed_seq sequence{static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32),
                                   static_cast<uint32_t>(self), count};
  engine_.seed(sequence);
  draw_.reset();
  recentOrder_.clear();
  recent_.clear();
  ownerPid_ = self;
  pidDigits_ = toHex(static_cast<uint32_t>(self), 8);
}

// Pairs sit in the deque in call order, so the front is the oldest. With t=1000 an entry of 930
// goes (930+64=994 < 1000), while one of 940 stops the loop unless the size is at the cap.
void GuidGenerator::forgetOlderThan(uint64_t t) {
  while (!recentOrder_.empty() &&
         (recentOrder_.front().t + kRecentWindow < t || recentOrder_.size() >= kMaxRemembered)) {
    recent_.erase(recentOrder_.front().pair);
    recentOrder_.pop_front();
  }
}

int GuidGenerator::getUDRandom(uint64_t t) {
  ownByThisProcess();
  forgetOlderThan(t);
  // Only the digits of the key count: time values equal in their low 32
  // bits make equal keys.
  const uint64_t timeDigits = (t & 0xFFFFFFFFu) << 32;
  for (;;) {
    const int value = draw_(engine_);
    const uint64_t pair = timeDigits | static_cast<uint32_t>(value);
    if (!recent_.insert(pair).second) continue;
    recentOrder_.push_back(Recent{t, pair});
    return value;
  }
}

std::string GuidGenerator::generateKey(uint64_t t) {
  const int random = getUDRandom(t);  // first: it takes the process's digits
  std::string key;
  key.reserve(32);
  key += toHex(static_cast<uint32_t>(t), 8);
  key += seedDigits_;
  key += pidDigits_;
  key += toHex(static_cast<uint32_t>(random), 8);
  return key;
}

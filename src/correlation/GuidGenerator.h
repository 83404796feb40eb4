// The 32-digit keys from which correlation ids and transaction trace ids are
// made: the time value, the host's address, the process that makes the key
// and a random part, each as eight upper-case hexadecimal digits.
//
// Keys are unique per request: two processes differ in the process digits
// (taken from the process that makes the key, so forked workers that share
// their parent's generator still differ), and one process never hands out
// the same time value with the same random part twice within a window of
// recent keys. The random part comes from a Mersenne twister that belongs
// to the process: seeded once from time, process id and a counter, and
// seeded again in a forked child, which would otherwise repeat its parent's
// draws.
//
// Thread rules: one generator per process, used by the thread that serves
// requests only; it takes no lock.
#ifndef ORVO_CORRELATION_GUID_GENERATOR_H
#define ORVO_CORRELATION_GUID_GENERATOR_H

#include <stdint.h>
#include <sys/types.h>

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <deque>
#include <string>
#include <unordered_set>

class GuidGenerator {
 public:
  // Only the low 32 bits of the seed (the host address number) are used.
  explicit GuidGenerator(uint64_t seed);

  GuidGenerator(const GuidGenerator &) = delete;
  GuidGenerator &operator=(const GuidGenerator &) = delete;

  // n upper-case hexadecimal digits (0..8) of the low 4*n bits of value,
  // most significant first.
  static std::string toHex(uint32_t value, int n);

  // A number in 0..2147483647 from this process's generator that this
  // process has not yet paired with the time value t among its recent keys.
  int getUDRandom(uint64_t t);

  // Digits 1-8 the low 32 bits of t, 9-16 the seed, 17-24 the id of the
  // calling process, 25-32 getUDRandom(t).
  std::string generateKey(uint64_t t);

  // How many recent (time value, random part) pairs are remembered; for
  // tests that check the bound.
  size_t rememberedKeys() const { return recent_.size(); }

  // Time values (milliseconds, or seconds without the clock) a key is
  // remembered for: wide enough to cover the offsets between the ids of one
  // request and of the requests that follow it.
  static constexpr uint64_t kRecentWindow = 64;
  // At most this many pairs are remembered, whatever the rate of keys.
  static constexpr size_t kMaxRemembered = 1u << 18;

 private:
  // Seeds the random generator when this process has not done so yet (a
  // new generator, or one inherited over fork) and forgets the recent keys
  // of another process.
  void ownByThisProcess();
  void forgetOlderThan(uint64_t t);

  const std::string seedDigits_;
  pid_t ownerPid_ = 0;
  std::string pidDigits_;
  boost::random::mt19937 engine_;
  boost::random::uniform_int_distribution<int> draw_;
  struct Recent {
    uint64_t t;
    uint64_t pair;
  };
  std::deque<Recent> recentOrder_;
  std::unordered_set<uint64_t> recent_;
};

#endif

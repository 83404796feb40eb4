// Correlation ids: the incoming header's fields, the outgoing header, the
// keys and their uniqueness across requests and forked workers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "common/TestSupport.h"
#include "correlation/CoridGenerator.h"
#include "correlation/GuidGenerator.h"
#include "engine/orvo_php_agent_globals.h"
#include "support/Timestamp.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

using Fields = std::vector<std::string>;

// Takes a text the generator gave and releases it as its callers do.
std::string taken(char *text) {
  if (text == nullptr) return "<null>";
  std::string copy(text);
  free(text);
  return copy;
}

Fields split(const std::string &text) {
  Fields fields;
  std::stringstream in(text);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields;
}

bool isKey(const std::string &text) {
  return text.size() == 32 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::string hex8(unsigned long value) {
  char text[16];
  snprintf(text, sizeof(text), "%08lX", value & 0xFFFFFFFFul);
  return text;
}

unsigned long long wallMillis() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<unsigned long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

TEST(CoridTokenizer, EveryCommaEndsAFieldAndNothingElseDoes) {
  struct Case {
    const char *text;
    Fields tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"ABC", {"ABC"}},
      {"ABC,2,5", {"ABC", "2", "5"}},
      {"ABC,,5", {"ABC", "", "5"}},
      {",ABC", {"", "ABC"}},
      {"ABC,", {"ABC"}},
      {"ABC,,", {"ABC", ""}},
      {",", {""}},
      {",,", {"", ""}},
      {" A , B ", {" A ", " B "}},
      {"A;B|C\tD", {"A;B|C\tD"}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.tokens, CoridGenerator::tokenizeCorid(c.text)) << c.text;
  EXPECT_TRUE(CoridGenerator::isDelimiter(',', ","));
  EXPECT_FALSE(CoridGenerator::isDelimiter(' ', ","));
  EXPECT_FALSE(CoridGenerator::isDelimiter('\0', ","));
}

// A correlation id as an upstream probe makes it.
const std::string kKey = "5F0E8B1C2D3A4F5E6D7C8B9A0F1E2D3C";
const std::string kOtherKey = "00000000FFFFFFFF0123456789ABCDEF";

TEST(CoridGenerator, AdoptsFieldsZeroToThreeAndSixAndSendsItsOwnPlatform) {
  struct Case {
    bool none;             // the request carried no header
    std::string incoming;
    Fields header;         // "*" where a fresh key belongs
    int tokens;            // -1: no tokenizing at all
    bool older;
  };
  const std::string K = kKey;
  const Case cases[] = {
      {true, "", {"*", "1", "0", "0", "PHP", "1", "NoOptionalParams"}, -1, false},
      {false, K + ",2,5,7,JAVA,3,opt", {K, "2", "5", "7", "PHP", "1", "opt"}, 7, false},
      {false, K + ",2,5", {K, "2", "5", "0", "PHP", "1", "NoOptionalParams"}, 3, true},
      {false, K + ",,5", {K, "1", "5", "0", "PHP", "1", "NoOptionalParams"}, 3, true},
      {false, "", {"*", "1", "0", "0", "PHP", "1", "NoOptionalParams"}, 0, false},
      {false, K, {K, "1", "0", "0", "PHP", "1", "NoOptionalParams"}, 1, true},
      {false, K + ",B,C,D,E,F,", {K, "B", "C", "D", "PHP", "1", "NoOptionalParams"}, 6, true},
      {false, K + ",B,C,D,E,F,G,H,I", {K, "B", "C", "D", "PHP", "1", "G"}, 9, false},
      {false, K + ", B ,C", {K, " B ", "C", "0", "PHP", "1", "NoOptionalParams"}, 3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.none ? "(none)" : c.incoming);
    orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
    CoridGenerator generator(0x0A000005);
    generator.setIncomingCorrelationId(c.none ? nullptr : c.incoming.c_str());
    const std::string header = taken(generator.getCorrelationHeader());
    const Fields fields = split(header);
    ASSERT_EQ(7u, fields.size()) << header;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (c.header[i] == "*") {
        EXPECT_TRUE(isKey(fields[i])) << fields[i];
      } else {
        EXPECT_EQ(c.header[i], fields[i]) << i;
      }
    }
    EXPECT_EQ(fields[0], taken(generator.getCorrelationId()));
    // The trace id is always this process's own.
    const std::string trace = taken(generator.getTxnTraceId());
    EXPECT_TRUE(isKey(trace)) << trace;
    EXPECT_NE(fields[0], trace);

    EXPECT_EQ(c.tokens < 0 ? 0 : 1, log.countContaining("CoridGenerator token size is"));
    if (c.tokens >= 0) {
      EXPECT_EQ(1, log.count("CoridGenerator", "token size is " + std::to_string(c.tokens)));
    }
    EXPECT_EQ(c.older ? 1 : 0,
              log.count("CoridGenerator", "Received an older cross process data on wire."));
    EXPECT_EQ(0, log.countContaining("Refused"));
  }
}

// What a client sends reaches the frontend event and the browser's cookie
// and header: only a header of the probes' own form is adopted.
TEST(CoridGenerator, RefusesAHeaderThatIsNotOfTheProbesFormOrTooLong) {
  const std::string K = kKey;
  const size_t bound = CoridGenerator::kMaxIncomingHeaderLength;
  const std::string longest = K + "," + std::string(bound - K.size() - 1, 'x');
  ASSERT_EQ(bound, longest.size());
  struct Case {
    const char *name;
    std::string incoming;
    bool adopted;
  };
  std::string lowerKey = K;
  for (char &c : lowerKey) c = static_cast<char>(tolower(c));
  const Case cases[] = {
      {"the longest adopted", longest, true},
      {"one byte longer", longest + "x", false},
      {"15 000 bytes", K + "," + std::string(15000, 'A'), false},
      {"not a key", "ABC,2,5,7,JAVA,3,opt", false},
      {"no correlation id", ",2,3,4,,,o", false},
      {"a lower-case key", lowerKey + ",2", false},
      {"31 digits", K.substr(0, 31) + ",2", false},
      {"33 digits", K + "0,2", false},
      {"a blank before the key", " " + K + ",2", false},
      {"a line break in a field", K + ",2\r\nSet-Cookie: a=b", false},
      {"a tab in a field", K + ",2\t,5", false},
      {"a byte past ASCII in a field", K + ",caf\xC3\xA9", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.adopted, CoridGenerator::isAcceptableIncomingHeader(c.incoming.data(),
                                                                     c.incoming.size()));
    orvo_test::LogCapture log(LOG_LEVEL_DEBUG);
    CoridGenerator generator(0x0A000005);
    generator.setIncomingCorrelationId(kOtherKey.c_str());  // an earlier header stays
    generator.setIncomingCorrelationId(c.incoming.c_str());
    const std::string header = taken(generator.getCorrelationHeader());
    if (c.adopted) {
      EXPECT_EQ(longest + ",0,0,PHP,1,NoOptionalParams", header);
      EXPECT_EQ(0, log.countContaining("Refused"));
      continue;
    }
    EXPECT_EQ(kOtherKey + ",1,0,0,PHP,1,NoOptionalParams", header);
    EXPECT_EQ(1, log.countContaining("CoridGenerator Refused an incoming correlation header"));
    EXPECT_EQ(1, log.countContaining("token size is"));  // the earlier header's only
    // The refused text is not repeated in the log.
    EXPECT_EQ(0, log.countContaining(c.incoming));
  }
  EXPECT_TRUE(CoridGenerator::isAcceptableIncomingHeader("", 0));
  EXPECT_FALSE(CoridGenerator::isAcceptableIncomingHeader(nullptr, 0));
}

TEST(CoridGenerator, IdsStayForTheRequestAndStartAfreshAfterReset) {
  CoridGenerator generator(0x0A000005);
  const std::string trace = taken(generator.getTxnTraceId());
  const std::string header = taken(generator.getCorrelationHeader());
  EXPECT_EQ(header, taken(generator.getCorrelationHeader()));
  EXPECT_EQ(trace, taken(generator.getTxnTraceId()));
  EXPECT_EQ(split(header)[0], taken(generator.getCorrelationId()));
  // Adopting later changes the fields but never the trace id.
  generator.setIncomingCorrelationId((kOtherKey + ",4,4,4,JAVA,9,p").c_str());
  EXPECT_EQ(kOtherKey + ",4,4,4,PHP,1,p", taken(generator.getCorrelationHeader()));
  EXPECT_EQ(trace, taken(generator.getTxnTraceId()));

  generator.resetCorId();
  const std::string nextHeader = taken(generator.getCorrelationHeader());
  const Fields next = split(nextHeader);
  ASSERT_EQ(7u, next.size()) << nextHeader;
  EXPECT_EQ(Fields({"1", "0", "0", "PHP", "1", "NoOptionalParams"}),
            Fields(next.begin() + 1, next.end()));
  EXPECT_NE(split(header)[0], next[0]);
  EXPECT_NE(trace, taken(generator.getTxnTraceId()));

  // Without a key generator nothing can be made, but the fields go on.
  generator.resetCorId();
  generator.deleteGuidGenerator();
  EXPECT_EQ("", generator.generateGuId(10));
  EXPECT_EQ("<null>", taken(generator.getCorrelationHeader()));
  EXPECT_EQ("<null>", taken(generator.getCorrelationId()));
  EXPECT_EQ("<null>", taken(generator.getTxnTraceId()));
  generator.setIncomingCorrelationId(kKey.c_str());
  EXPECT_EQ(kKey + ",1,0,0,PHP,1,NoOptionalParams", taken(generator.getCorrelationHeader()));
}

TEST(GuidGenerator, KeyDigitsAreTimeSeedMakingProcessAndRandomPart) {
  struct HexCase {
    uint32_t value;
    int n;
    const char *text;
  };
  const HexCase hex[] = {{0x1A, 2, "1A"},      {0x1234, 2, "34"},
                         {0, 8, "00000000"},   {0xABCDEF12u, 8, "ABCDEF12"},
                         {0xFFFFFFFFu, 0, ""}, {0x5, 4, "0005"}};
  for (const HexCase &c : hex) EXPECT_EQ(c.text, GuidGenerator::toHex(c.value, c.n));

  GuidGenerator generator(0x1234567890ABCDEFull);  // only the low half counts
  const std::string key = generator.generateKey(0x123456789ull);
  ASSERT_TRUE(isKey(key)) << key;
  EXPECT_EQ("23456789", key.substr(0, 8));
  EXPECT_EQ("90ABCDEF", key.substr(8, 8));
  EXPECT_EQ(hex8(static_cast<unsigned long>(getpid())), key.substr(16, 8));
  EXPECT_LE(key[24], '7');  // 0..2147483647

  // The same time value over and over (one busy millisecond) still gives
  // a new key each time.
  std::set<std::string> keys;
  for (int i = 0; i < 100000; ++i) keys.insert(generator.generateKey(42));
  EXPECT_EQ(100000u, keys.size());
  // What is remembered to tell them apart stays bounded.
  for (int i = 0; i < 300000; ++i) (void)generator.getUDRandom(43);
  EXPECT_LE(generator.rememberedKeys(), GuidGenerator::kMaxRemembered);
}

// True when the key's time digits are the low 32 bits of a value in lo..hi.
bool timeWithin(const std::string &key, unsigned long long lo, unsigned long long hi) {
  const unsigned long long t = strtoull(key.substr(0, 8).c_str(), nullptr, 16);
  for (unsigned long long v = lo; v <= hi; ++v)
    if ((v & 0xFFFFFFFFull) == t) return true;
  return false;
}

TEST(CoridGenerator, TimeDigitsComeFromTheProcessClockWithTheIdsOffsets) {
  CoridGenerator generator(7);
  // Without a clock: whole seconds, no offset.
  g.timestampClock = nullptr;
  unsigned long long before = static_cast<unsigned long long>(time(nullptr));
  EXPECT_TRUE(timeWithin(generator.generateGuId(10), before, before + 1));

  // A clock whose thread is not ticking (not yet, or no more) still gives
  // milliseconds: the first request of a fresh worker makes its ids right
  // after the clock was created.
  g.timestampClock = createTimestampThread();
  ASSERT_NE(nullptr, g.timestampClock);
  g.timestampClock->stop();
  ASSERT_FALSE(g.timestampClock->isRunning());
  unsigned long long from = wallMillis();
  const std::string corid = split(taken(generator.getCorrelationHeader()))[0];
  const std::string trace = taken(generator.getTxnTraceId());
  unsigned long long to = wallMillis();
  EXPECT_TRUE(timeWithin(corid, from + 10, to + 10)) << corid << " " << from;
  EXPECT_TRUE(timeWithin(trace, from + 20, to + 20)) << trace << " " << from;

  // A worker still holding its parent's clock does not read it.
  EXPECT_EQ(0, orvo_test::runInChild([&generator] {
              const unsigned long long now = static_cast<unsigned long long>(time(nullptr));
              if (!timeWithin(generator.generateGuId(20), now, now + 1)) throw 1;
            }));
  deleteTimestampThread(g.timestampClock);
  g.timestampClock = nullptr;
}

TEST(CoridFunctions, WorkOnTheProcessWideGeneratorOnlyWhenThereIsOne) {
  g.coridGenerator = nullptr;
  setIncomingCorrelationId((kKey + ",2").c_str());
  resetCorId();
  EXPECT_EQ("<null>", taken(getCorrelationHeader()));
  EXPECT_EQ("<null>", taken(getCorrelationId()));
  EXPECT_EQ("<null>", taken(getTxnTraceId()));

  g.coridGenerator = createCoridGenerator(0x0100007F);
  ASSERT_NE(nullptr, g.coridGenerator);
  setIncomingCorrelationId(nullptr);
  setIncomingCorrelationId((kKey + ",2").c_str());
  EXPECT_EQ(kKey + ",2,0,0,PHP,1,NoOptionalParams", taken(getCorrelationHeader()));
  EXPECT_EQ(kKey, taken(getCorrelationId()));
  const std::string trace = taken(getTxnTraceId());
  EXPECT_EQ("0100007F", trace.substr(8, 8));
  resetCorId();
  EXPECT_NE(kKey, taken(getCorrelationId()));
  EXPECT_NE(trace, taken(getTxnTraceId()));
  deleteCoridGenerator(g.coridGenerator);
  g.coridGenerator = nullptr;
  deleteCoridGenerator(nullptr);
}

// Forks a child that runs `body` and leaves with _exit: 0 when it returned.
pid_t forkChild(const std::function<void()> &body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

bool childSucceeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string joined(const std::vector<std::string> &keys) {
  std::string text;
  for (const std::string &k : keys) text += k + "\n";
  return text;
}

const int kKeysPerWorker = 100000;

// Workers forked from one parent inherit its generator, with its random
// state: keys they make with the same time value must differ all the same.
TEST(GuidGenerator, ForkedWorkersMakeDistinctKeysInTheSameMillisecond) {
  orvo_test::TempDir dir;
  GuidGenerator inherited(0x0A000005);
  (void)inherited.generateKey(1);  // the parent has drawn: its state is what they inherit
  const uint64_t t = 0x5F00AA11;
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    const std::string file = dir.file("keys" + std::to_string(w));
    pids[w] = forkChild([&inherited, file, t] {
      std::vector<std::string> keys;
      keys.reserve(kKeysPerWorker);
      for (int i = 0; i < kKeysPerWorker; ++i) keys.push_back(inherited.generateKey(t));
      orvo_test::writeFile(file, joined(keys));
    });
    ASSERT_GT(pids[w], 0);
  }
  ASSERT_TRUE(childSucceeded(pids[0]));
  ASSERT_TRUE(childSucceeded(pids[1]));

  std::set<std::string> all;
  std::vector<std::string> firstRandoms[2];
  for (int w = 0; w < 2; ++w) {
    const std::vector<std::string> keys =
        orvo_test::readLines(dir.file("keys" + std::to_string(w)));
    ASSERT_EQ(static_cast<size_t>(kKeysPerWorker), keys.size());
    for (const std::string &k : keys) {
      ASSERT_TRUE(isKey(k)) << k;
      ASSERT_EQ(hex8(static_cast<unsigned long>(pids[w])), k.substr(16, 8)) << k;
      all.insert(k);
      if (firstRandoms[w].size() < 100) firstRandoms[w].push_back(k.substr(24));
    }
  }
  EXPECT_EQ(static_cast<size_t>(2 * kKeysPerWorker), all.size());
  // Each worker seeded its own random part rather than replaying the
  // parent's sequence.
  EXPECT_NE(firstRandoms[0], firstRandoms[1]);
}

// The same through the process-wide generator as the workers use it: each
// with its own clock, many requests of two ids each, started together.
TEST(CoridFunctions, NoTwoRequestsOfAnyWorkerShareAnId) {
  orvo_test::TempDir dir;
  g.coridGenerator = createCoridGenerator(0x0A000005);
  ASSERT_NE(nullptr, g.coridGenerator);
  g.timestampClock = nullptr;
  const unsigned long long start = wallMillis() + 300;
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    const std::string file = dir.file("ids" + std::to_string(w));
    pids[w] = forkChild([file, start] {
      g.timestampClock = createTimestampThread();
      if (g.timestampClock == nullptr) _exit(2);
      while (wallMillis() < start) usleep(100);
      std::vector<std::string> ids;
      ids.reserve(kKeysPerWorker);
      for (int i = 0; i < kKeysPerWorker / 2; ++i) {
        resetCorId();
        ids.push_back(split(taken(getCorrelationHeader()))[0]);
        ids.push_back(taken(getTxnTraceId()));
      }
      deleteTimestampThread(g.timestampClock);
      orvo_test::writeFile(file, joined(ids));
    });
    ASSERT_GT(pids[w], 0);
  }
  ASSERT_TRUE(childSucceeded(pids[0]));
  ASSERT_TRUE(childSucceeded(pids[1]));

  std::set<std::string> all;
  for (int w = 0; w < 2; ++w) {
    const std::vector<std::string> ids = orvo_test::readLines(dir.file("ids" + std::to_string(w)));
    ASSERT_EQ(static_cast<size_t>(kKeysPerWorker), ids.size());
    for (const std::string &id : ids) {
      ASSERT_TRUE(isKey(id)) << id;
      EXPECT_EQ(hex8(static_cast<unsigned long>(pids[w])), id.substr(16, 8));
      all.insert(id);
    }
  }
  EXPECT_EQ(static_cast<size_t>(2 * kKeysPerWorker), all.size());
  deleteCoridGenerator(g.coridGenerator);
  g.coridGenerator = nullptr;
}

}  // namespace

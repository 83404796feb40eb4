#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sstream>

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include "common/LogCapture.h"
#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "support/LogGate.h"
#include "support/LogFiles.h"
#include "common/LogFacadeReset.h"
#include "support/LogSystem.h"
#include "support/SingleProcessLogger.h"

using orvo_test::LogCapture;

namespace {

class LogFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLogFacadeForTesting();
    orvo_php_agent_globals.mainPid = getpid();
    orvo_php_agent_globals.logger = nullptr;
  }
  void TearDown() override {
    destroyLogger();
    resetLogFacadeForTesting();
  }
};

std::string pid5() {
  char buf[6];
  snprintf(buf, sizeof(buf), "%05d", static_cast<int>(getpid()));
  return buf;
}

const char *const kStamp = R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d (AM|PM))";

TEST_F(LogFacadeTest, NothingIsWrittenOrEnabledBeforeALoggerExists) {
  for (int threshold : {0, 2, 5}) {
    setLogLevel(threshold);
    EXPECT_FALSE(logTraceEnabled());
    EXPECT_FALSE(logDebugEnabled());
    EXPECT_FALSE(logInfoEnabled());
    EXPECT_FALSE(logWarningEnabled());
    EXPECT_FALSE(logErrorEnabled());
    EXPECT_FALSE(logFatalEnabled());
  }
  // Loggers may exist already, but until set-up has switched the facade on
  // nothing reaches them: neither the main process's file nor a sink of
  // the worker log system.
  orvo_test::TempDir dir;
  char path[512];
  snprintf(path, sizeof(path), "%s/main.log", dir.path().c_str());
  orvo_php_agent_globals.logger =
      new SingleProcessLogger(true, path, LOG_LEVEL_TRACE);
  auto stream = boost::make_shared<std::ostringstream>();
  typedef boost::log::sinks::synchronous_sink<
      boost::log::sinks::text_ostream_backend>
      StreamSink;
  auto sink = boost::make_shared<StreamSink>();
  sink->locked_backend()->add_stream(stream);
  boost::log::core::get()->add_sink(sink);
  addSinkOfThisProcess(sink);

  logFatal("main", "nobody listens %d", 1);
  orvo_php_agent_globals.mainPid = getpid() + 1;  // the worker path
  logFatal("main", "nobody listens %d", 2);
  orvo_php_agent_globals.mainPid = getpid();

  EXPECT_EQ(orvo_test::readFile(path), "");
  EXPECT_EQ(stream->str(), "");
  // The same loggers do take lines once the facade is on: the silence
  // above was the facade's.
  enableLogFacade();
  logFatal("main", "now heard %d", 1);
  orvo_php_agent_globals.mainPid = getpid() + 1;
  logFatal("main", "now heard %d", 2);
  orvo_php_agent_globals.mainPid = getpid();
  EXPECT_NE(orvo_test::readFile(path).find("now heard 1"), std::string::npos);
  EXPECT_NE(stream->str().find("now heard 2"), std::string::npos);
  boost::log::core::get()->remove_sink(sink);
}

TEST_F(LogFacadeTest, MainProcessLineFormatForEveryLevel) {
  LogCapture capture(LOG_LEVEL_TRACE);
  logTrace("main", "t %d", 0);
  logDebug("main", "d %s", "x");
  logInfo("data", "i");
  logWarning("cmd ", "w");
  logError("main", "e");
  logFatal("main", "f");
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 6u);
  const std::string p = pid5();
  const std::vector<std::string> expected = {
      "<trace> process:" + p + ":main t 0",
      "<debug> process:" + p + ":main d x",
      "<info.> process:" + p + ":data i",
      "<warn.> process:" + p + ":cmd  w",
      "<error> process:" + p + ":main e",
      "<fatal> process:" + p + ":main f",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::regex shape(std::string("^") + kStamp + " (.*)$");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_EQ(m[2].str(), expected[i]);
  }
}

TEST_F(LogFacadeTest, LevelOutsideTheRangeGetsABlankTag) {
  EXPECT_STREQ(SingleProcessLogger::getLevelString(static_cast<LogLevel>(7)),
               "<     >");
  EXPECT_STREQ(SingleProcessLogger::getLevelString(static_cast<LogLevel>(-1)),
               "<     >");
  LogCapture capture(LOG_LEVEL_TRACE);
  char message[] = "odd level";
  orvo_php_agent_globals.logger->log(static_cast<LogLevel>(7), "main", message);
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(std::string("^") + kStamp + " <     > process:" +
                           pid5() + ":main odd level$")))
      << lines[0];
}

TEST_F(LogFacadeTest, ThresholdGatesWritesAndChecks) {
  LogCapture capture(LOG_LEVEL_WARNING);
  EXPECT_FALSE(logInfoEnabled());
  EXPECT_TRUE(logWarningEnabled());
  EXPECT_TRUE(logFatalEnabled());
  logInfo("main", "not written");
  logWarning("main", "written");
  EXPECT_EQ(capture.count("main", "not written"), 0);
  EXPECT_EQ(capture.count("main", "written"), 1);
}

TEST_F(LogFacadeTest, LongMessagesAreCutAndEmptyOnesDropped) {
  LogCapture capture(LOG_LEVEL_TRACE);
  std::string big(2000, 'x');
  logInfo("main", "%s", big.c_str());
  logInfo("main", "%s", "");
  std::vector<std::string> entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], "main " + std::string(1023, 'x'));
}

// Application texts quoted in a message (a driver's error, a header) may
// carry control bytes: they come out as text, so that every message stays
// one line and no escape sequence reaches the reader's terminal.
TEST_F(LogFacadeTest, ControlCharactersInMessagesAreWrittenAsText) {
  const struct {
    std::string given;
    std::string written;
  } cases[] = {
      {"driver said: line 1\nline 2", "driver said: line 1\\nline 2"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\tb\rc\x7f\x01", "a\\tb\\rc\\x7f\\x01"},
      {"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},
      // The longest message, every byte escaped.
      {std::string(1023, '\x02'), [] {
         std::string s;
         for (int i = 0; i < 1023; ++i) s += "\\x02";
         return s;
       }()},
  };
  for (bool mainProcess : {true, false}) {
    SCOPED_TRACE(mainProcess ? "main process" : "worker");
    orvo_test::TempDir dir;
    const int status = orvo_test::runInChild([&] {
      if (!mainProcess) orvo_php_agent_globals.mainPid = getpid() + 1;
      initFileLogger(dir.path().c_str(), 4711);
      setLogLevel(LOG_LEVEL_DEBUG);
      for (const auto &c : cases) logDebug("main", "%s", c.given.c_str());
    });
    ASSERT_EQ(status, 0);
    std::vector<std::string> names = orvo_test::listDir(dir.path());
    ASSERT_EQ(names.size(), 1u);
    std::vector<std::string> lines = orvo_test::readLines(dir.file(names[0]));
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string &w = cases[i].written;
      ASSERT_GE(lines[i].size(), w.size());
      EXPECT_EQ(lines[i].substr(lines[i].size() - w.size()), w);
    }
  }
}

TEST_F(LogFacadeTest, WritesAfterDestroyLoggerAreDropped) {
  LogCapture capture(LOG_LEVEL_TRACE);
  logInfo("main", "before");
  destroyLogger();
  EXPECT_EQ(orvo_php_agent_globals.logger, nullptr);
  logInfo("main", "after");
  EXPECT_EQ(capture.count("main", "before"), 1);
  EXPECT_EQ(capture.count("main", "after"), 0);
}

TEST_F(LogFacadeTest, ConsoleLoggerWritesWorkerLinesOnStandardError) {
  orvo_test::TempDir dir;
  const std::string err = dir.file("stderr.txt");
  // The hour on the local 12-hour clock just before and just after the
  // line is written: the line's hour is one of them.
  auto hourNow = [] {
    time_t now = time(nullptr);
    struct tm local;
    char hour[8] = {};
    localtime_r(&now, &local);
    strftime(hour, sizeof(hour), "%I", &local);
    return std::string(hour);
  };
  const std::string hourBefore = hourNow();
  int status = orvo_test::runInChild([&] {
    if (freopen(err.c_str(), "w", stderr) == nullptr) throw 1;
    initConsoleLogger();
    logWarning("data", "to the console %d", 7);
  });
  const std::string hourAfter = hourNow();
  ASSERT_EQ(status, 0);
  std::vector<std::string> lines = orvo_test::readLines(err);
  ASSERT_EQ(lines.size(), 1u);
  // The channel is the worker's own pid; the threshold is the default.
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(std::string("^") + kStamp +
                           R"( <warning>  [^:]+:\|\d{5}\|:data  to the console 7$)")))
      << lines[0];
  ASSERT_GE(lines[0].size(), 13u);
  const std::string hour = lines[0].substr(11, 2);
  EXPECT_TRUE(hour == hourBefore || hour == hourAfter) << lines[0] << " at " << hourBefore;
}

TEST_F(LogFacadeTest, SetLogLevelClamps) {
  const struct {
    int given;
    int stored;
  } cases[] = {{7, 5}, {6, 5}, {5, 5}, {3, 3}, {0, 0}, {-1, 0}, {-100, 0}};
  for (const auto &c : cases) {
    setLogLevel(c.given);
    EXPECT_EQ(getLogLevel(), c.stored) << c.given;
  }
}

TEST(SingleProcessLoggerTest, SetLevelKeepsKnownLevelsAndMapsTheRestToWarning) {
  SingleProcessLogger logger(false, nullptr, LOG_LEVEL_ERROR);
  const struct {
    int given;
    LogLevel stored;
  } cases[] = {{0, LOG_LEVEL_TRACE},   {1, LOG_LEVEL_DEBUG},
               {2, LOG_LEVEL_INFO},    {3, LOG_LEVEL_WARNING},
               {4, LOG_LEVEL_ERROR},   {5, LOG_LEVEL_FATAL},
               {9, LOG_LEVEL_WARNING}, {-1, LOG_LEVEL_WARNING}};
  for (const auto &c : cases) {
    logger.setLevel(c.given);
    EXPECT_EQ(logger.getLevel(), c.stored) << c.given;
  }
  EXPECT_FALSE(logger.shouldLog(LOG_LEVEL_FATAL)) << "no file was requested";
}

TEST(LoggingBackoffTest, LetsThroughTheNineMultiplesOfEachPowerOfTen) {
  for (unsigned long n : {1ul, 2ul, 9ul, 10ul, 20ul, 90ul, 100ul, 500ul,
                          1000ul, 7000ul, 10000000000ul})
    EXPECT_TRUE(loggingBackoff(n)) << n;
  for (unsigned long n : {0ul, 11ul, 15ul, 99ul, 101ul, 110ul, 1001ul, 1500ul,
                          18446744073709551615ul})
    EXPECT_FALSE(loggingBackoff(n)) << n;
  int passed = 0;
  for (unsigned long n = 1; n <= 1000; ++n) passed += loggingBackoff(n);
  EXPECT_EQ(passed, 28);  // 9 + 9 + 9 + 1
}

}  // namespace

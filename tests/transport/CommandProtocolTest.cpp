// What a command line from the collector asks for, and the line the probe
// announces its process family with.
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "transport/CommandProtocol.h"

namespace {

struct CommandCase {
  const char *line;
  CollectorCommand expected;
};

TEST(CommandProtocol, ClassifiesLinesByteForByteAndConfigurationByPosition) {
  const CommandCase cases[] = {
      {"", CollectorCommand::kIgnore},
      {"{\"op\":\"pause\"}", CollectorCommand::kPause},
      {"{\"op\":\"continue\"}", CollectorCommand::kContinue},
      {"{\"op\":\"speak\"}", CollectorCommand::kSpeak},
      // No trimming: a trailing blank or a carriage return makes it unknown.
      {"{\"op\":\"pause\"} ", CollectorCommand::kUnknown},
      {"{\"op\":\"pause\"}\r", CollectorCommand::kUnknown},
      {"{ \"op\":\"pause\"}", CollectorCommand::kUnknown},
      {"pause", CollectorCommand::kUnknown},
      {"{\"op\":\"config\",\"cmd\":\"flt\",\"fn\":\"foo\"}", CollectorCommand::kFilter},
      {"{\"op\":\"config\",\"cmd\":\"rst\"}", CollectorCommand::kReset},
      {"{\"op\":\"config\",\"cmd\":\"xyz\"}", CollectorCommand::kOtherConfig},
      // Only the positions count: the key before the value is not checked.
      {"{\"op\":\"config\",\"abc\":\"rst\"}", CollectorCommand::kReset},
      {"{\"op\":\"config\",\"abc\":\"xyz\"}", CollectorCommand::kUnknownConfig},
      // A blank after the comma shifts every position.
      {"{\"op\":\"config\", \"cmd\":\"rst\"}", CollectorCommand::kUnknownConfig},
      {"{\"op\":\"config\"}", CollectorCommand::kUnknownConfig},
      {"{\"op\":\"config\"", CollectorCommand::kUnknownConfig},
      // Positions past the end of the line match nothing.
      {"{\"op\":\"config\",\"cmd\":\"rs", CollectorCommand::kOtherConfig},
      {"{\"op\":\"config\",\"cm", CollectorCommand::kUnknownConfig},
      {"{\"op\":\"confi", CollectorCommand::kUnknown},
  };
  for (const CommandCase &c : cases) {
    EXPECT_EQ(static_cast<int>(classifyCollectorCommand(c.line)), static_cast<int>(c.expected)) << c.line;
  }
}

// A line as read from the socket, with its length: a NUL byte anywhere
// refuses it, so that nothing after the NUL goes unseen.
TEST(CommandProtocol, LinesHoldingANulByteAreRefused) {
  struct Case {
    std::string line;
    CollectorCommand expected;
  };
  const Case cases[] = {
      {"{\"op\":\"pause\"}", CollectorCommand::kPause},
      {std::string("{\"op\":\"pause\"}\0garbage", 22), CollectorCommand::kRefused},
      {std::string("{\"op\":\"pause\"}\0", 15), CollectorCommand::kRefused},
      {std::string("\0{\"op\":\"pause\"}", 15), CollectorCommand::kRefused},
      {std::string("{\"op\":\"config\",\"cmd\":\"rst\"}\0", 28), CollectorCommand::kRefused},
      {"", CollectorCommand::kIgnore},
  };
  for (const Case &c : cases)
    EXPECT_EQ(static_cast<int>(classifyCollectorCommand(c.line.data(), c.line.size())),
              static_cast<int>(c.expected))
        << c.line.size();
}

TEST(CommandProtocol, OpeningMessage) {
  CommandConnOpening v;
  v.instanceId = 4242;
  v.program = "/usr/sbin/php-fpm";
  v.appName = "PHP App";
  v.hostName = "web-1";
  EXPECT_EQ(commandConnOpeningMessage(v),
            "{\"op\":\"commandConn\",\"probe\":\"php\",\"ver\":\"1\",\"instid\":\"4242\","
            "\"pgm\":\"/usr/sbin/php-fpm\",\"prms\":{\"appName\":\"PHP App\",\"hostName\":\"web-1\"}}\n");
  const std::string id(64, 'a');
  v.containerId = id.c_str();
  EXPECT_EQ(commandConnOpeningMessage(v),
            "{\"op\":\"commandConn\",\"probe\":\"php\",\"ver\":\"1\",\"instid\":\"4242\","
            "\"pgm\":\"/usr/sbin/php-fpm\",\"prms\":{\"appName\":\"PHP App\",\"hostName\":\"web-1\","
            "\"containerId\":\"" + id + "\"}}\n");
}

// The application name keeps its first 30 characters, never half of one;
// every value is escaped so that the line stays JSON.
TEST(CommandProtocol, OpeningMessageCutsAndEscapes) {
  struct Case {
    std::string appName;
    std::string sent;
  };
  const std::string forty = "0123456789012345678901234567890123456789";
  const std::string euros = std::string(29, 'x') + "\xE2\x82\xAC\xE2\x82\xAC";  // 29 + two 3-byte characters
  const Case cases[] = {
      {forty, forty.substr(0, 30)},
      {euros, std::string(29, 'x') + "\xE2\x82\xAC"},
      {"Shop \"EU\"\\", "Shop \"EU\"\\"},
      {"", ""},
  };
  for (const Case &c : cases) {
    CommandConnOpening v;
    v.instanceId = 7;
    v.program = "C:\\php\\php.exe\n";
    v.appName = c.appName.c_str();
    v.hostName = "host\t1";
    const std::string line = commandConnOpeningMessage(v);
    ASSERT_EQ(line.back(), '\n');
    rapidjson::Document d;
    d.Parse(line.c_str(), line.size() - 1);
    ASSERT_FALSE(d.HasParseError()) << line;
    EXPECT_EQ(std::string(d["prms"]["appName"].GetString()), c.sent);
    EXPECT_EQ(std::string(d["pgm"].GetString()), "C:\\php\\php.exe\n");
    EXPECT_EQ(std::string(d["prms"]["hostName"].GetString()), "host\t1");
    EXPECT_EQ(std::string(d["instid"].GetString()), "7");
  }
}

TEST(CommandProtocol, Utf8PrefixLength) {
  EXPECT_EQ(utf8PrefixLength("abc", 2), 2u);
  EXPECT_EQ(utf8PrefixLength("abc", 5), 3u);
  EXPECT_EQ(utf8PrefixLength("\xC3\xA9t\xC3\xA9", 2), 3u);
  EXPECT_EQ(utf8PrefixLength("", 30), 0u);
  // Stray continuation bytes stay with the character before them.
  EXPECT_EQ(utf8PrefixLength("a\x80\x80" "b", 1), 3u);
}

}  // namespace

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/IdentityText.h"

namespace {

const std::string kId =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(IdentityText, ReplaceAll) {
  struct Case {
    const char *text, *pattern, *replacement;
    const char *expected;  // nullptr: no occurrence, no new text
  };
  const Case cases[] = {
      {"a-b-c", "-", "+=", "a+=b+=c"},
      {"docker-abc.scope", "docker-", "", "abc.scope"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},  // left to right, no overlap
      {"ab", "a", "aa", "aab"},  // the replacement is not searched again
      {"scope", "scope", "", ""},
      {"abc", "x", "y", nullptr},
      {"abc", "", "y", nullptr},
      {"", "a", "b", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    char *result = strReplaceAll(c.text, c.pattern, c.replacement);
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_STREQ(result, c.expected);
    }
    free(result);
  }
}

TEST(IdentityText, ContainerIdFromCgroupLine) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"0::/system.slice/docker-" + kId + ".scope\n", kId},
      {"12:memory:/docker/" + kId + "\n", kId},
      {"1:name=systemd:/kubepods/pod1/" + kId, kId},  // last line, no newline
      // "docker-" goes first: taking it out here is what forms ".scope".
      {"0::/" + kId.substr(0, 32) + ".sdocker-cope" + kId.substr(32) + "\n",
       kId},
      {"0::/docker-docker-" + kId + ".scope.scope\n", kId},
      {"0::/docker-" + kId.substr(1) + ".scope\n", ""},  // 63 characters
      {"0::/" + kId + "0\n", ""},                        // 65 characters
      {"0::/" + kId + "\n/x\n", ""},                     // the last '/' decides
      {kId + "\n", ""},                                  // no '/'
      {"0::/\n", ""},
      {"0::/a", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(containerIdFromCgroupLine(c.line.c_str()), c.expected);
  }
}

TEST(IdentityText, CloudFoundryIdentityFromVcap) {
  struct Case {
    const char *vcap;
    const char *appId, *appName, *instanceIndex;
  };
  const Case cases[] = {
      {R"({"application_id":"a1b2","application_name":"shop",)"
       R"("instance_index":3,"limits":{}})",
       "a1b2", "shop", "3"},
      // An empty id is no id; the other values are still taken.
      {R"({"application_id":"","application_name":"shop","instance_index":0,})",
       "", "shop", "0"},
      // Each key needs two characters after it.
      {R"({"instance_index":7,"application_id":"x)", "", "", "7"},
      {R"({"application_id":"xy","application_name":"z)", "xy", "", ""},
      {R"({"application_name":"",)", "", "", ""},
      {R"({"instance_index":12})", "", "", ""},  // no comma after the value
      {R"({"instance_index":,"x":1})", "", "", ""},
      {R"({ "application_id" : "spaced" })", "", "",
       ""},  // searched, not parsed
      {"", "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vcap);
    const CloudFoundryIdentity identity = cloudFoundryIdentityFromVcap(c.vcap);
    EXPECT_EQ(identity.appId, c.appId);
    EXPECT_EQ(identity.appName, c.appName);
    EXPECT_EQ(identity.instanceIndex, c.instanceIndex);
  }
}

TEST(IdentityText, AddressListStopsBeforeItsLimit) {
  // The rule counts one more than the text added, also for the first
  // address: a list of length L takes an address of length A while
  // L + A + 1 <= 149.
  struct Case {
    size_t length;
    const char *address;
    bool taken;
  };
  const Case cases[] = {
      {0, "10.0.0.1", true},           {141, "1.2.3.4", true},
      {142, "1.2.3.4", false},         {133, "192.168.100.200", true},
      {134, "192.168.100.200", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " + " + c.address);
    char list[kAddressListBufferSize];
    const std::string before(c.length, 'x');
    snprintf(list, sizeof(list), "%s", before.c_str());
    EXPECT_EQ(appendToAddressList(list, c.address), c.taken);
    const std::string expected =
        c.taken ? before + (c.length ? "," : "") + c.address : before;
    EXPECT_EQ(list, expected);
    EXPECT_LE(strlen(list), kAddressListMaxChars);
  }
}

std::vector<std::pair<unsigned, std::string>> walk(const std::string &bytes) {
  std::vector<std::pair<unsigned, std::string>> seen;
  CommandLineWalker walker;
  for (char c : bytes)
    if (walker.take(c)) seen.emplace_back(walker.index(), walker.argument());
  return seen;
}

TEST(IdentityText, CommandLineWalk) {
  using Args = std::vector<std::pair<unsigned, std::string>>;
  EXPECT_EQ(walk(std::string("php-fpm\0-D\0\0--x\0", 16)),
            (Args{{0, "php-fpm"}, {1, "-D"}, {2, ""}, {3, "--x"}}));
  // Bytes after the last NUL are not an argument.
  EXPECT_EQ(walk(std::string("php\0tail", 8)), (Args{{0, "php"}}));
  // An argument keeps its first 4095 characters; the next one is whole.
  const std::string longArgument(5000, 'a');
  const Args longWalk = walk(longArgument + '\0' + "-F" + '\0');
  ASSERT_EQ(longWalk.size(), 2u);
  EXPECT_EQ(longWalk[0].second, std::string(4095, 'a'));
  EXPECT_EQ(longWalk[1], (std::pair<unsigned, std::string>{1, "-F"}));
}

TEST(IdentityText, DaemonOptions) {
  struct Case {
    std::vector<const char *> arguments;
    bool initial, expected;
  };
  const Case cases[] = {
      {{"php-fpm", "-D"}, false, true},
      {{"php-fpm", "--daemonize"}, false, true},
      {{"php-fpm", "-F"}, true, false},
      {{"php-fpm", "--nodaemonize"}, true, false},
      {{"-D", "-F"}, true, false},  // the last one wins
      {{"-F", "--daemonize"}, false, true},
      {{"-d", "-DF", "--daemonize=yes", "-f"}, true, true},  // none of them
      {{"-d", "-DF", "--daemonize=yes", "-f"}, false, false},
  };
  for (const Case &c : cases) {
    bool daemon = c.initial;
    std::string trace;
    for (const char *a : c.arguments) {
      applyDaemonOption(a, &daemon);
      trace += std::string(a) + " ";
    }
    EXPECT_EQ(daemon, c.expected) << trace << "from " << c.initial;
  }
}

}  // namespace

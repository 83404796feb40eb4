// The host identity as module start works it out, with the stand-in engine
// in this process: process files written to a temporary directory, the
// resolver and the interface list replaced by tables, the log captured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/LogCapture.h"
#include "common/TestSupport.h"
#include "engine/HostIdentity.h"
#include "engine/orvo_php_agent_globals.h"
#include "php_engine.h"
#include "standin_runtime.h"

namespace {

using orvo_test::LogCapture;
using orvo_test::TempDir;
using orvo_test::writeFile;

// Sixty-four lowercase hex characters, the length a container id needs. The cgroup cases embed it
// whole, or with its first character dropped.
const std::string kId =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The settings the identity reads, registered as module start would.
PHP_INI_BEGIN()
PHP_INI_ENTRY("orvo_php_agent.hostname", "", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.cloudFoundry", "0", PHP_INI_ALL, NULL)
PHP_INI_ENTRY("orvo_php_agent.enable.hostname.iplookup", "1", PHP_INI_ALL, NULL)
PHP_INI_END()

const int kModuleNumber = 41;

// Answers for the resolver and the interface list. Addresses are written
// "10.0.0.5" (IPv4) or "::1" (IPv6).
struct FakeNetwork {
  // When nonzero, the lookup returns this code instead of any results; the failing case uses
  // EAI_NONAME.
  int lookupError = 0;
  // Returned by the lookup in this order, each parsed by storeAddress.
  std::vector<std::string> resolved;
  struct Interface {
    std::string name, address;  // address "": the entry has none
    // Copied into ifa_flags. The cases use IFF_UP, IFF_UP | IFF_LOOPBACK, or 0 for an interface
    // that is down.
    unsigned flags;
  };
  // Makes the listing return -1 and hand back no list.
  bool listingFails = false;
  std::vector<Interface> interfaces;

  // What the code asked and released.
  std::vector<std::string> lookedUp;
  // Each successful lookup or listing must be released once. A failed lookup hands back nothing,
  // so its release count stays 0.
  int lookupReleases = 0, interfaceReleases = 0;

  // Backing store for the lists handed out. Each call reassigns it, so a list from an earlier call
  // is no longer valid after the next one.
  std::vector<addrinfo> infos;
  std::vector<ifaddrs> entries;
  std::deque<sockaddr_storage> addresses;  // stays put as it grows
};
// The hooks are plain functions handed to the code under test. They reach the current test's
// tables through this pointer, which SetUp sets and TearDown clears.
FakeNetwork *fake = nullptr;

// Tries IPv4 first, then IPv6. Text that neither accepts fails the test but is still stored,
// zeroed, with family 0. The returned pointer points into the deque and stays valid for the rest
// of the case.
sockaddr *storeAddress(const std::string &text) {
  sockaddr_storage storage;
  memset(&storage, 0, sizeof(storage));
  if (inet_pton(AF_INET, text.c_str(),
                &reinterpret_cast<sockaddr_in *>(&storage)->sin_addr) == 1) {
    storage.ss_family = AF_INET;
  } else if (inet_pton(
                 AF_INET6, text.c_str(),
                 &reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_addr) == 1) {
    storage.ss_family = AF_INET6;
  } else {
    ADD_FAILURE() << "bad address " << text;
  }
  fake->addresses.push_back(storage);
  return reinterpret_cast<sockaddr *>(&fake->addresses.back());
}

// Records the name asked for, with "(null)" for a null node. It checks that the hints ask for any
// address family and stream sockets; the service name is ignored.
int fakeLookup(const char *node, const char *, const addrinfo *hints,
               addrinfo **result) {
  fake->lookedUp.push_back(node ? node : "(null)");
  EXPECT_EQ(hints->ai_family, AF_UNSPEC);
  EXPECT_EQ(hints->ai_socktype, SOCK_STREAM);
  if (fake->lookupError != 0) return fake->lookupError;
  // Links one entry per resolved address, in order. An empty list gives a null result with
  // success, which the code must treat as no addresses.
  fake->infos.assign(fake->resolved.size(), addrinfo());
  for (size_t i = 0; i < fake->resolved.size(); ++i) {
    addrinfo &info = fake->infos[i];
    info.ai_addr = storeAddress(fake->resolved[i]);
    info.ai_family = info.ai_addr->sa_family;
    info.ai_socktype = SOCK_STREAM;
    info.ai_next =
        i + 1 < fake->resolved.size() ? &fake->infos[i + 1] : nullptr;
  }
  *result = fake->infos.empty() ? nullptr : fake->infos.data();
  return 0;
}

// Only counts the call; the entries belong to the FakeNetwork, so nothing is freed.
void fakeReleaseLookup(addrinfo *) { ++fake->lookupReleases; }

// Builds the interface list the same way as the lookup: one entry per interface, in order, linked
// through ifa_next.
int fakeListInterfaces(ifaddrs **result) {
  if (fake->listingFails) return -1;
  fake->entries.assign(fake->interfaces.size(), ifaddrs());
  for (size_t i = 0; i < fake->interfaces.size(); ++i) {
    const FakeNetwork::Interface &in = fake->interfaces[i];
    ifaddrs &entry = fake->entries[i];
    // Points into the strings of the interfaces vector, so the name stays valid only while
    // network.interfaces is unchanged.
    entry.ifa_name = const_cast<char *>(in.name.c_str());
    entry.ifa_flags = in.flags;
    // An empty address gives a null ifa_addr, as for an interface with no address, and the code
    // must skip such entries.
    entry.ifa_addr = in.address.empty() ? nullptr : storeAddress(in.address);
    entry.ifa_next =
        i + 1 < fake->interfaces.size() ? &fake->entries[i + 1] : nullptr;
  }
  *result = fake->entries.empty() ? nullptr : fake->entries.data();
  return 0;
}

void fakeReleaseInterfaces(ifaddrs *) { ++fake->interfaceReleases; }

// Returns the four bytes of an IPv4 address as an in_addr holds them, in network order. This is
// the form ipAddress is compared in.
uint64_t stored(const char *dotted) {
  in_addr address;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &address), 1);
  return address.s_addr;
}

// Sets or removes an environment variable for the life of a test.
class ScopedEnv {
 public:
  // A null value unsets the variable. Any old value is kept so the destructor can put it back.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Restores the previous value, or removes the variable if it had none. In the test loops, both
  // guards end with each iteration.
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

class HostIdentityTest : public ::testing::Test {
 protected:
  // Each test starts with zeroed globals and a debug-level capture. The process files (executable
  // link, command line, cgroup) point into the temporary directory, which starts empty.
  void SetUp() override {
    memset(&orvo_php_agent_globals, 0, sizeof(orvo_php_agent_globals));
    freshLog();
    orvoPhpAgentSetProcessFilesForTesting(dir.file("exe").c_str(),
                                          dir.file("cmdline").c_str(),
                                          dir.file("cgroup").c_str());
    fake = &network;
    // In order: lookup, lookup release, listing and listing release, all answering from network.
    const HostIdentityNetwork replacement = {fakeLookup, fakeReleaseLookup,
                                             fakeListInterfaces,
                                             fakeReleaseInterfaces};
    setHostIdentityNetworkForTesting(&replacement);
  }

  // The identity is released first, while the engine and log are still up. The file and network
  // overrides are then cleared with null, and the log goes last.
  void TearDown() override {
    orvoPhpAgentReleaseIdentity();
    orvoPhpAgentSetProcessFilesForTesting(nullptr, nullptr, nullptr);
    setHostIdentityNetworkForTesting(nullptr);
    fake = nullptr;
    if (standin::engineStarted()) standin::engineShutdown();
    log.reset();
  }

  // Restarts the engine so each case reads only its own settings. The values are set before
  // startup and the ini entries are registered after it; any setting not given takes the default
  // above.
  void startEngine(
      const char *sapi,
      const std::vector<std::pair<std::string, std::string>> &settings = {}) {
    if (standin::engineStarted()) standin::engineShutdown();
    for (const auto &s : settings) standin::configSet(s.first, s.second);
    standin::engineStartup(sapi);
    ASSERT_EQ(zend_register_ini_entries(ini_entries, kModuleNumber), SUCCESS);
  }

  // A new capture, the old one gone first: its end takes the logger down.
  void freshLog() {
    log.reset();
    log = std::make_unique<LogCapture>(LOG_LEVEL_DEBUG);
  }

  // Counts captured entries with exactly this message under the given label.
  int logged(const char *label, const std::string &message) const {
    return log->count(label, message);
  }

  TempDir dir;
  FakeNetwork network;
  std::unique_ptr<LogCapture> log;
};

TEST_F(HostIdentityTest, ExecutablePath) {
  // The exe file is a link, and its target is the path that is read.
  ASSERT_EQ(symlink("/opt/php/sbin/php-fpm", dir.file("exe").c_str()), 0);
  orvoPhpAgentReadExecutablePath();
  EXPECT_STREQ(orvo_php_agent_globals.exePath, "/opt/php/sbin/php-fpm");

  // A target as long as the buffer is cut to 1023 bytes.
  const std::string longTarget = "/" + std::string(1500, 'p');
  ASSERT_EQ(unlink(dir.file("exe").c_str()), 0);
  // The target is 1501 characters, so only its first 1023 survive.
  ASSERT_EQ(symlink(longTarget.c_str(), dir.file("exe").c_str()), 0);
  orvoPhpAgentReadExecutablePath();
  EXPECT_EQ(std::string(orvo_php_agent_globals.exePath),
            longTarget.substr(0, 1023));

  // Not a link, or nothing there: "?".
  ASSERT_EQ(unlink(dir.file("exe").c_str()), 0);
  orvoPhpAgentReadExecutablePath();
  EXPECT_STREQ(orvo_php_agent_globals.exePath, "?");
  // A regular file in the link's place also gives "?", not the file's content.
  writeFile(dir.file("exe"), "plain file");
  orvoPhpAgentReadExecutablePath();
  EXPECT_STREQ(orvo_php_agent_globals.exePath, "?");
}

TEST_F(HostIdentityTest, HostAndVersionLines) {
  char system[256] = {};
  // The expected hostname is the system's own name, whatever the hostname setting says.
  ASSERT_EQ(gethostname(system, sizeof(system) - 1), 0);
  strcpy(orvo_php_agent_globals.exePath, "/usr/sbin/apache2");

  struct Case {
    const char *setting;  // nullptr: not in the ini file
    const char *custom;   // nullptr: none
  };
  // The three cases are: setting absent, set empty, and set to a name. Only the last yields a
  // custom hostname.
  const Case cases[] = {{nullptr, nullptr}, {"", nullptr}, {"web-7", "web-7"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    if (c.setting)
      startEngine("apache2handler", {{"orvo_php_agent.hostname", c.setting}});
    else
      startEngine("apache2handler");
    // A new capture after startup, so the comparison sees only the lines of this call.
    freshLog();
    // Seeded with "stale", so the absent and empty cases show that the call sets it to null rather
    // than leaving the old value.
    orvo_php_agent_globals.customHostname = "stale";

    orvoPhpAgentLogHostAndVersions();
    EXPECT_STREQ(orvo_php_agent_globals.hostname, system);
    std::vector<std::string> expected = {
        "main minit from /usr/sbin/apache2", "main PHP version is 5.6.40",
        "main QZ PHP Probe Agent version is 10.6.0",
        std::string("main Hostname is ") + system};
    if (c.custom)
      expected.push_back(
          std::string("main Custom PHP Probe Agent hostname is ") + c.custom);
    // The whole log in order: four lines, plus a fifth only when a custom hostname is set.
    EXPECT_EQ(log->entries(), expected);
    if (c.custom)
      EXPECT_STREQ(orvo_php_agent_globals.customHostname, c.custom);
    else
      EXPECT_EQ(orvo_php_agent_globals.customHostname, nullptr);
  }
}

TEST_F(HostIdentityTest, AddressLookup) {
  // up marks an interface as up; loop also marks it as loopback.
  const unsigned up = IFF_UP, loop = IFF_UP | IFF_LOOPBACK;
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i)
    twenty.push_back("192.168.100." + std::to_string(100 + i));
  std::vector<FakeNetwork::Interface> twentyInterfaces;
  for (int i = 0; i < 20; ++i)
    twentyInterfaces.push_back({"eth" + std::to_string(i), twenty[i], up});

  struct Case {
    const char *name;
    const char *iplookup;  // setting text; nullptr: the default "1"
    int lookupError;
    std::vector<std::string> resolved;
    bool listingFails;
    std::vector<FakeNetwork::Interface> interfaces;
    bool expectLookup;
    std::string list;
    const char *numeric;  // nullptr: 0
  };
  const std::vector<Case> cases = {
      {"lookup skips loopback and IPv6",
       nullptr,
       0,
       {"127.0.0.1", "::1", "0.0.0.0", "10.0.0.5"},
       false,
       {},
       true,
       "10.0.0.5",
       "10.0.0.5"},
      {"lookup keeps every other address; the last taken is the number",
       "1",
       0,
       {"10.0.0.5", "127.0.0.2", "172.16.0.9"},
       false,
       {},
       true,
       "10.0.0.5,127.0.0.2,172.16.0.9",
       "172.16.0.9"},
      // Nine fit in 143 characters; the tenth would need 159. It still
      // became the number before the list refused it.
      {"lookup of twenty addresses",
       "1",
       0,
       twenty,
       false,
       {},
       true,
       "192.168.100.100,192.168.100.101,192.168.100.102,192.168.100.103,"
       "192.168.100.104,192.168.100.105,192.168.100.106,192.168.100.107,"
       "192.168.100.108",
       "192.168.100.109"},
      {"lookup fails", "1", EAI_NONAME, {}, false, {}, true, "", nullptr},
      {"interfaces: up, IPv4, not loopback",
       "0",
       0,
       {},
       false,
       {{"lo", "127.0.0.1", loop},
        {"eth0", "10.1.2.3", up},
        {"eth0", "fe80::1", up},
        {"eth1", "10.9.9.9", 0},
        {"tun0", "", up}},
       false,
       "10.1.2.3",
       "10.1.2.3"},
      {"interfaces: the first taken is the number",
       "0",
       0,
       {},
       false,
       {{"eth0", "10.1.2.3", up}, {"eth1", "10.4.5.6", up}},
       false,
       "10.1.2.3,10.4.5.6",
       "10.1.2.3"},
      {"twenty interfaces",
       "0",
       0,
       {},
       false,
       twentyInterfaces,
       false,
       "192.168.100.100,192.168.100.101,192.168.100.102,192.168.100.103,"
       "192.168.100.104,192.168.100.105,192.168.100.106,192.168.100.107,"
       "192.168.100.108",
       "192.168.100.100"},
      {"no interface qualifies",
       "0",
       0,
       {},
       false,
       {{"lo", "127.0.0.1", loop}},
       false,
       "",
       nullptr},
      {"a flag the conversion refuses is off",
       "true",
       0,
       {"10.0.0.5"},
       false,
       {{"eth0", "10.1.2.3", up}},
       false,
       "10.1.2.3",
       "10.1.2.3"},
      {"listing fails: lookup instead",
       "0",
       0,
       {"10.0.0.5"},
       true,
       {},
       true,
       "10.0.0.5",
       "10.0.0.5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.iplookup)
      startEngine("fpm-fcgi",
                  {{"orvo_php_agent.enable.hostname.iplookup", c.iplookup}});
    else
      startEngine("fpm-fcgi");
    // Each case starts from empty network tables and counters.
    network = FakeNetwork();
    network.lookupError = c.lookupError;
    network.resolved = c.resolved;
    network.listingFails = c.listingFails;
    network.interfaces = c.interfaces;
    // The seeds are a host name to look up, a custom name that must not be used, and stale
    // results. An empty list and a number of 0 then show that the call overwrote them.
    strcpy(orvo_php_agent_globals.hostname, "node-1");
    orvo_php_agent_globals.customHostname = "not-resolvable";
    strcpy(orvo_php_agent_globals.ipAddresses, "stale");
    orvo_php_agent_globals.ipAddress = 1;
    freshLog();

    orvoPhpAgentResolveIPAddress();

    EXPECT_EQ(orvo_php_agent_globals.ipAddresses, c.list);
    // At most 149 characters, however many addresses qualify.
    EXPECT_LE(strlen(orvo_php_agent_globals.ipAddresses), 149u);
    // Expected to be 0 when no address qualifies, not the seeded 1.
    EXPECT_EQ(orvo_php_agent_globals.ipAddress,
              c.numeric ? stored(c.numeric) : 0u);
    if (c.expectLookup) {
      // The system's name, never the custom one.
      EXPECT_EQ(network.lookedUp, std::vector<std::string>{"node-1"});
      // A failed lookup hands back no list, so there is nothing to release.
      EXPECT_EQ(network.lookupReleases, c.lookupError ? 0 : 1);
    } else {
      EXPECT_TRUE(network.lookedUp.empty());
      // The listing path never calls the lookup and releases its list once.
      EXPECT_EQ(network.interfaceReleases, 1);
    }
    // Only the default or "1" counts as on; "0" and the refused "true" both log 0.
    const bool on = c.iplookup == nullptr || strcmp(c.iplookup, "1") == 0;
    EXPECT_EQ(
        logged("Util", std::string("orvo_php_agent.enable.hostname.iplookup=") +
                           (on ? "1" : "0")),
        1);
    if (c.lookupError) {
      EXPECT_EQ(
          logged("Util",
                 std::string("Unable to resolve hostname/ip address node-1. "
                             "Reason: ") +
                     gai_strerror(c.lookupError)),
          1);
    } else if (c.expectLookup) {
      EXPECT_EQ(
          logged("Util",
                 "IP address resolved using hostname node-1 is : " + c.list),
          1);
    } else {
      // The interface path's message ends with a space after the list, even when the list is
      // empty.
      EXPECT_EQ(logged("Util", "IP address resolved: " + c.list + " "), 1);
    }
    // The stored word is logged in decimal, and only when an address was chosen.
    if (c.numeric) {
      EXPECT_EQ(logged("Util", "IP address in bytes is : " +
                                   std::to_string(stored(c.numeric))),
                1);
    }
  }
}

TEST_F(HostIdentityTest, NumericAddressIsTheStoredWord) {
  startEngine("fpm-fcgi", {{"orvo_php_agent.enable.hostname.iplookup", "0"}});
  network.interfaces = {{"eth0", "10.1.2.3", IFF_UP}};
  // The single up IPv4 interface is chosen, so the expected word is 10 + 1×256 + 2×65536 +
  // 3×16777216 = 50462986.
  orvoPhpAgentResolveIPAddress();
  // 10.1.2.3 as the bytes 0a 01 02 03 read by a little-endian machine.
  EXPECT_EQ(orvo_php_agent_globals.ipAddress, 50462986u);
}

// The server interface, the process manager's daemon mode and the Cloud
// Foundry identity, from one row of inputs each.
TEST_F(HostIdentityTest, ServerInterfaceAndCloudFoundry) {
  // Two VCAP_APPLICATION values, one full and one with an empty application id. Each carries an
  // extra field "x" the code must pass over.
  const char *vcapFull =
      R"({"application_id":"9f1c","application_name":"shop","instance_index":2,"x":1})";
  const char *vcapNoId =
      R"({"application_id":"","application_name":"shop","instance_index":0,"x":1})";
  struct Case {
    const char *name;
    const char *sapi;
    const char *user;       // nullptr: unset
    const char *cfSetting;  // nullptr: default
    const char *vcap;       // nullptr: unset
    std::string cmdline;
    bool loggingDisabled;
    const char *appName;
    // Expected.
    bool daemon, cloudFoundry;
    const char *cfAppId, *cfAppName, *cfIndex, *applicationName;
  };
  // The first argument as the command line file holds it: 23 characters and a terminating NUL.
  // Each option is appended with its own NUL. The length argument keeps the embedded NULs that a
  // plain literal would cut off.
  const std::string fpm = std::string("php-fpm: master process\0", 24);
  // -D matters only under fpm. Fpm with no options counts as daemon; -F or --nodaemonize turns
  // that off, and a later --daemonize turns it back on. With logging disabled, the arguments are
  // not read, so -F goes unseen and daemon stays on.
  const std::vector<Case> cases = {
      {"apache: no daemon flag", "apache2handler", "root", nullptr, vcapFull,
       fpm + std::string("-D\0", 3), false, "PHP App", false, false, nullptr,
       nullptr, nullptr, "PHP App"},
      {"fpm without options: daemon", "fpm-fcgi", "www", nullptr, nullptr, fpm,
       false, "PHP App", true, false, nullptr, nullptr, nullptr, "PHP App"},
      {"fpm -F", "fpm-fcgi", "www", "0", nullptr, fpm + std::string("-F\0", 3),
       false, "PHP App", false, false, nullptr, nullptr, nullptr, "PHP App"},
      {"fpm --nodaemonize", "fpm-fcgi", "www", "0", nullptr,
       fpm + std::string("--nodaemonize\0", 14), false, "PHP App", false, false,
       nullptr, nullptr, nullptr, "PHP App"},
      {"fpm -F then --daemonize", "fpm-fcgi", "www", "0", nullptr,
       fpm + std::string("-F\0--daemonize\0", 16), false, "PHP App", true,
       false, nullptr, nullptr, nullptr, "PHP App"},
      {"fpm -F with logging disabled", "fpm-fcgi", "www", "0", nullptr,
       fpm + std::string("-F\0", 3), true, "PHP App", true, false, nullptr,
       nullptr, nullptr, "PHP App"},
      {"vcap user: Cloud Foundry, name replaces the preset", "fpm-fcgi", "vcap",
       "0", vcapFull, fpm, false, "PHP App", false, true, "9f1c", "shop", "2",
       "shop"},
      {"setting on: Cloud Foundry; empty id; chosen name stays", "fpm-fcgi",
       "root", "1", vcapNoId, fpm, false, "Checkout", false, true, nullptr,
       "shop", "0", "Checkout"},
      {"Cloud Foundry, then -D on the command line", "fpm-fcgi", "vcap", "0",
       nullptr, fpm + std::string("-D\0", 3), false, "PHP App", true, true,
       nullptr, nullptr, nullptr, "PHP App"},
      {"setting the conversion refuses", "fpm-fcgi", nullptr, "true", vcapFull,
       fpm, false, "PHP App", true, false, nullptr, nullptr, nullptr,
       "PHP App"},
  };
  // Cloud Foundry follows a USER of vcap or the setting "1". The refused "true" leaves it off even
  // with the environment present. The application name from the environment replaces only the
  // preset "PHP App". An empty application id leaves cfAppId null, and -D still sets daemon under
  // Cloud Foundry.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cfSetting)
      startEngine(c.sapi, {{"orvo_php_agent.cloudFoundry", c.cfSetting}});
    else
      startEngine(c.sapi);
    ScopedEnv user("USER", c.user);
    ScopedEnv vcap("VCAP_APPLICATION", c.vcap);
    writeFile(dir.file("cmdline"), c.cmdline);
    // Frees the previous case's texts before the call, so a field expected to be null can't carry
    // the last row's value.
    orvoPhpAgentReleaseIdentity();
    orvo_php_agent_globals.disableLogging = c.loggingDisabled;
    orvo_php_agent_globals.applicationName = c.appName;
    // This flag and daemon below start as the opposite of the expected result, so a call that
    // leaves them untouched fails.
    orvo_php_agent_globals.cloudFoundry = !c.cloudFoundry;
    freshLog();

    bool daemon = !c.daemon;
    orvoPhpAgentIdentifyServerInterface(&daemon);

    EXPECT_EQ(daemon, c.daemon);
    EXPECT_EQ(orvoPhpAgentIsFpm(), strcmp(c.sapi, "fpm-fcgi") == 0);
    EXPECT_EQ(orvo_php_agent_globals.cloudFoundry, c.cloudFoundry);
    // A null expectation means the field must be null; otherwise the texts must be equal.
    auto same = [](const char *actual, const char *expected) {
      return expected ? actual != nullptr && strcmp(actual, expected) == 0
                      : actual == nullptr;
    };
    EXPECT_TRUE(same(orvo_php_agent_globals.cfAppId, c.cfAppId));
    EXPECT_TRUE(same(orvo_php_agent_globals.cfAppName, c.cfAppName));
    EXPECT_TRUE(same(orvo_php_agent_globals.cfInstanceIndex, c.cfIndex));
    EXPECT_TRUE(
        same(orvo_php_agent_globals.applicationName, c.applicationName));

    EXPECT_EQ(logged("main", std::string("SAPI name is ") + c.sapi), 1);
    EXPECT_EQ(logged("main", "PHP-FPM detected"), orvoPhpAgentIsFpm() ? 1 : 0);
    // The argument line is logged with a leading space, and only when logging is enabled.
    EXPECT_EQ(logged("main", " arg[0]: php-fpm: master process"),
              c.loggingDisabled ? 0 : 1);
    // The replacement line appears only when the preset name is replaced; the "Checkout" row keeps
    // its chosen name.
    if (c.cfAppName && strcmp(c.appName, "PHP App") == 0) {
      EXPECT_EQ(logged("main", std::string("Using Cloud foundry appname '") +
                                   c.cfAppName +
                                   "' instead of default name 'PHP App'"),
                1);
    }
    if (c.cfAppId) {
      EXPECT_EQ(logged("main", std::string("Cloud foundry appid is '") +
                                   c.cfAppId + "'"),
                1);
    }
    if (c.cfIndex) {
      EXPECT_EQ(
          logged("main", std::string("Cloud foundry instance index is '") +
                             c.cfIndex + "'"),
          1);
    }
  }
  // Shutdown's release leaves no reference to the texts it frees.
  orvoPhpAgentReleaseIdentity();
  EXPECT_EQ(orvo_php_agent_globals.cfAppName, nullptr);
  EXPECT_EQ(orvo_php_agent_globals.cfAppId, nullptr);
  EXPECT_EQ(orvo_php_agent_globals.cfInstanceIndex, nullptr);
}

TEST_F(HostIdentityTest, CommandLineLines) {
  // Twelve bytes: "php-fpm", "-D", and an empty third argument from the final pair of NULs. Each
  // argument is logged, and two spaces follow the label because each message starts with a space.
  writeFile(dir.file("cmdline"), std::string("php-fpm\0-D\0\0", 12));
  bool daemon = false;
  orvoPhpAgentLogArgs("fork", &daemon);
  EXPECT_TRUE(daemon);
  EXPECT_EQ(log->entries(),
            (std::vector<std::string>{"fork  arg[0]: php-fpm",
                                      "fork  arg[1]: -D", "fork  arg[2]: "}));

  // Without a flag location the options are only logged.
  writeFile(dir.file("cmdline"), std::string("-F\0", 3));
  orvoPhpAgentLogArgs("main", nullptr);
  // Still true from the first call: -F did not clear the flag.
  EXPECT_TRUE(daemon);

  ASSERT_EQ(unlink(dir.file("cmdline").c_str()), 0);
  // With no file, the flag is left as it was and the read error is logged with the system's
  // message.
  orvoPhpAgentLogArgs("main", &daemon);
  EXPECT_TRUE(daemon);
  EXPECT_EQ(
      logged("main", "can't get program arguments: No such file or directory"),
      1);
}

TEST_F(HostIdentityTest, ContainerId) {
  // A second valid id, which shows that only the first id found is taken.
  const std::string other(64, 'f');
  struct Case {
    const char *name;
    bool exists;
    std::string content;
    std::string expected;  // "": none
  };
  // An id may follow "docker-" and end at ".scope", or follow "/docker/" and end at the line or
  // file end. Sixty-three characters are not enough, and an id with no slash before it on its line
  // is not taken.
  const Case cases[] = {
      {"systemd scope", true,
       "12:pids:/\n11:memory:/short\n0::/system.slice/docker-" + kId +
           ".scope\n",
       kId},
      {"first id wins", true,
       "3:cpu:/docker/" + kId + "\n2:cpu:/docker/" + other + "\n", kId},
      {"last line without newline", true, "1:x:/y\n0::/docker/" + kId, kId},
      {"63 characters", true, "0::/docker-" + kId.substr(1) + ".scope\n", ""},
      {"no slash anywhere", true, kId + "\n" + kId + "\n", ""},
      {"empty file", true, "", ""},
      {"no file", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes any file left from the previous case; the failure when none exists is ignored.
    unlink(dir.file("cgroup").c_str());
    if (c.exists) writeFile(dir.file("cgroup"), c.content);
    freshLog();

    // Reads the cgroup file into the globals, then logs the result.
    findContainerId();
    orvoPhpAgentLogContainerId();

    const char *id = orvo_php_agent_globals.containerId;
    EXPECT_EQ(id ? std::string(id) : std::string(), c.expected);
    // Only a missing file logs the read failure. An empty file reads without error and finds
    // nothing.
    EXPECT_EQ(logged("Util", "Unable to read cgroup file for container id"),
              c.exists ? 0 : 1);
    // The id line is always logged, with "(none)" when nothing was found.
    EXPECT_EQ(logged("Util", "Docker Container ID is " +
                                 (c.expected.empty() ? std::string("(none)")
                                                     : c.expected)),
              1);
  }
}

}  // namespace

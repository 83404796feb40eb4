// The collector user check: the socket-table reader, and connections to
// collectors run by the named user or by another one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/TcpTestPeer.h"
#include "transport/CollectorOwner.h"
#include "transport/TransportTestFixture.h"

using orvo_test::TcpListener;
using orvo_test::waitFor;

namespace {

// Header row of the socket table in the layout of Linux's /proc/net/tcp; the cases below show
// findSocketOwner also accepts a table without it.
const char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
// The collector's end of a connection 127.0.0.1:40000 -> 127.0.0.1:5005.
const char kCollectorEnd[] = "0100007F:138D 0100007F:9C40";
// The same two ends as IPv4-mapped IPv6 addresses of 32 hex digits each, as tcp6 lists them. In
// the IPv4 form, 138D is port 5005 and 9C40 is 40000.
const char kCollectorEnd6[] =
    "0000000000000000FFFF00000100007F:138D 0000000000000000FFFF00000100007F:9C40";

// Builds one table row: slot "4:", the two ends, the state, zeroed queue and timer fields, the
// uid, then the remaining fields. Only the ends, state and uid vary between cases.
std::string socketLine(const std::string &ends, const char *state, const char *uid) {
  return std::string("   4: ") + ends + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 0 1 0000000000000000 20 4 30 10 -1\n";
}

struct TableCase {
  const char *what;
  std::string table;
  // A negative uid means findSocketOwner must report no match.
  long uid;  // -1: no match
};

// State 06 rows never match, and ::1 does not count as 127.0.0.1. A uid must fit 32 bits:
// 4294967295 is accepted and 4294967296 refused. Ends of the wrong width, without a colon or with
// non-hex digits are rejected, as are short rows and an empty table.
TEST(SocketTable, FindsTheOwnerOfTheCollectorsEnd) {
  const std::string listening = socketLine("0100007F:138D 00000000:0000", "0A", "998");
  const std::string ourEnd = socketLine("0100007F:9C40 0100007F:138D", "01", "0");
  const std::string collector = socketLine(kCollectorEnd, "01", "1001");
  const TableCase cases[] = {
      {"ipv4", kHeading + listening + ourEnd + collector, 1001},
      {"no heading, no last newline", collector.substr(0, collector.size() - 1), 1001},
      {"only our own end and the listener", kHeading + listening + ourEnd, -1},
      {"ipv4-mapped in tcp6", kHeading + socketLine(kCollectorEnd6, "01", "1002"), 1002},
      {"lower-case hex", socketLine("0100007f:138d 0100007f:9c40", "01", "7"), 7},
      {"not yet accepted (no inode)", socketLine(kCollectorEnd, "03", "1003"), 1003},
      {"time-wait has no owner", socketLine(kCollectorEnd, "06", "0"), -1},
      {"time-wait, then the live one",
       socketLine(kCollectorEnd, "06", "0") + socketLine(kCollectorEnd, "01", "1004"), 1004},
      {"::1 is not 127.0.0.1",
       socketLine("00000000000000000000000001000000:138D 00000000000000000000000001000000:9C40",
                  "01", "5"),
       -1},
      {"another port", socketLine("0100007F:138E 0100007F:9C40", "01", "5"), -1},
      {"another address", socketLine("0200007F:138D 0100007F:9C40", "01", "5"), -1},
      {"largest uid", socketLine(kCollectorEnd, "01", "4294967295"), 4294967295L},
      {"uid too large", socketLine(kCollectorEnd, "01", "4294967296"), -1},
      {"uid not a number", socketLine(kCollectorEnd, "01", "10x1"), -1},
      {"cut short", "   4: " + std::string(kCollectorEnd) + " 01 00000000:00000000\n", -1},
      {"address of 7 digits", socketLine("100007F:138D 0100007F:9C40", "01", "5"), -1},
      {"port of 5 digits", socketLine("0100007F:0138D 0100007F:9C40", "01", "5"), -1},
      {"no colon", socketLine("0100007F138D 0100007F:9C40", "01", "5"), -1},
      {"not hex", socketLine("0100007G:138D 0100007F:9C40", "01", "5"), -1},
      {"slot without its colon", "   4 " + socketLine(kCollectorEnd, "01", "5").substr(6), -1},
      {"empty", "", -1},
  };
  // The collector's row lists collectorEnd as its local address and ours as its remote one. Our
  // own row, with the ends reversed, and the listener's row, with a zero remote, do not match.
  const TcpEnd collectorEnd = {inet_addr("127.0.0.1"), 5005};
  const TcpEnd ours = {inet_addr("127.0.0.1"), 40000};
  for (const TableCase &c : cases) {
    // Preset to 12345 so a wrong match shows as a wrong value; the uid is checked only when a
    // match was both expected and found.
    unsigned long uid = 12345;
    const bool found = findSocketOwner(c.table.data(), c.table.size(), collectorEnd, ours, &uid);
    EXPECT_EQ(found, c.uid >= 0) << c.what;
    if (found && c.uid >= 0) {
      EXPECT_EQ(uid, static_cast<unsigned long>(c.uid)) << c.what;
    }
  }
}

// userIdOf takes a user name or a decimal number; unknown names, the empty string and negative
// numbers are refused.
TEST(SocketTable, UserIdsByNameOrNumber) {
  unsigned long uid = 99;
  EXPECT_TRUE(userIdOf("root", &uid));
  EXPECT_EQ(uid, 0u);
  EXPECT_TRUE(userIdOf("4321", &uid));
  EXPECT_EQ(uid, 4321u);
  EXPECT_FALSE(userIdOf("no-such-user-of-orvo", &uid));
  EXPECT_FALSE(userIdOf("", &uid));
  EXPECT_FALSE(userIdOf("-1", &uid));
}

// The effective user's name from the reentrant passwd lookup, or "" when the lookup fails; the
// caller asserts it is non-empty.
std::string ownUserName() {
  struct passwd entry;
  struct passwd *found = nullptr;
  char buffer[16384];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

// A listener of another user: a child that takes uid `uid`, listens on an
// ephemeral loopback port and holds every connection open until killed.
class ForeignListener {
 public:
  // A pipe carries the port from child to parent. The child binds loopback with port 0, so the
  // kernel picks one, and writes that port back. port_ stays 0 when the pipe, fork, privilege
  // change, socket setup or read fails.
  explicit ForeignListener(uid_t uid) {
    int ports[2];
    if (pipe(ports) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ports[0]);
      // setgid must come before setuid: once the uid is dropped, the process may no longer change
      // its group id.
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(sin);
      if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0 ||
          listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &length) != 0)
        _exit(1);
      const int port = ntohs(sin.sin_port);
      if (write(ports[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
      while (true) accept(fd, nullptr, nullptr);  // held open until the test kills it
    }
    // The parent closes its write end, so the read below returns early instead of blocking if the
    // child exits without writing.
    close(ports[1]);
    if (pid_ > 0 && read(ports[0], &port_, sizeof(port_)) != sizeof(port_)) port_ = 0;
    close(ports[0]);
  }
  // Kills and reaps the child, so no listener or zombie outlives the test.
  ~ForeignListener() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

int openingMessage(char *buffer, size_t size) { return snprintf(buffer, size, "{\"op\":\"hello\"}\n"); }

class CollectorOwnerTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_EQ(orvoPhpAgentInitConnData(&conn, 1, "data connection", openingMessage), 0);
  }
  // Clears the collector user, so later tests run with no owner check.
  void TearDown() override {
    orvoPhpAgentCloseConnection(&conn, "data");
    orvoPhpAgentSetCollectorUser(nullptr);
    TransportTest::TearDown();
  }

  // Connects in a thread until the refusal `expected` is logged, then tells
  // it to exit: the connect loop must end without a connection.
  void expectRefused(const std::string &expected) {
    // 1 marks the connect call as still running; it returns 0 or -1.
    std::atomic<int> result{1};
    std::thread connector([&] { result = orvoPhpAgentConnectToCollectorAndInitialize(&conn, "data"); });
    EXPECT_TRUE(waitFor([&] { return log->countContaining(expected) >= 1; }))
        << expected << "\n" << orvo_test::readFile(log->path());
    // Raises the exit flag under conn.lock and broadcasts on conn.cond, so the connect loop sees
    // it at once.
    pthread_mutex_lock(&conn.lock);
    conn.exitFlag = 1;
    pthread_cond_broadcast(&conn.cond);
    pthread_mutex_unlock(&conn.lock);
    connector.join();
    EXPECT_EQ(result.load(), -1);
    // A refused collector leaves no socket behind.
    EXPECT_LT(orvoPhpAgentConnFd(&conn), 0);
  }

  ConnData conn;
};

// The collector of the named user gets the opening message; one of
// another user is refused before anything is sent.
TEST_F(CollectorOwnerTest, OnlyTheNamedUsersCollectorIsSentAnything) {
  const std::string self = ownUserName();
  ASSERT_FALSE(self.empty());
  TcpListener listener;
  setCollectorPort(listener.portText());

  // Naming the test's own user makes the check pass; the hello arrives and the log names the user
  // with its uid.
  ASSERT_EQ(orvoPhpAgentSetCollectorUser(self.c_str()), 0);
  ASSERT_EQ(orvoPhpAgentConnectToCollectorAndInitialize(&conn, "data"), 0);
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(orvo_test::readLine(peer), "{\"op\":\"hello\"}\n");
  close(peer);
  EXPECT_EQ(log->countContaining("runs as " + self + " (uid " + std::to_string(geteuid()) + ")"), 1)
      << orvo_test::readFile(log->path());
  orvoPhpAgentCloseConnection(&conn, "data");

  // A user other than the test's own: root when not running as root, else nobody.
  const char *other = geteuid() == 0 ? "nobody" : "root";
  ASSERT_EQ(orvoPhpAgentSetCollectorUser(other), 0);
  unsigned long otherUid = 0;
  ASSERT_TRUE(userIdOf(other, &otherUid));
  expectRefused("refusing the collector at IP addr 127.0.0.1 port " + listener.portText() +
                ": its socket belongs to uid " + std::to_string(geteuid()) +
                ", not to orvo_php_agent.collectorUser " + other + " (uid " + std::to_string(otherUid) +
                ")");
  // The refused attempt still reached the listener: the peer sees the close within 2000 ms and no
  // bytes.
  peer = listener.accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(orvo_test::readAtLeast(peer, 1, 2000), "");  // closed with nothing sent
  close(peer);

  // A name that names no user refuses every collector.
  EXPECT_EQ(orvoPhpAgentSetCollectorUser("no-such-user-of-orvo"), -1);
  expectRefused("refusing the collector at IP addr 127.0.0.1 port " + listener.portText() +
                ": orvo_php_agent.collectorUser names no known user (no-such-user-of-orvo)");
}

// Another user's process that took the port first (the case the check is
// for), and the same collector when it is the one named.
TEST_F(CollectorOwnerTest, AnotherUsersListenerIsRefused) {
  // Running a listener as another user needs root to change its uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  // 65534 serves as both uid and gid of the child listener.
  ForeignListener foreign(65534);
  ASSERT_GT(foreign.port(), 0);
  setCollectorPort(std::to_string(foreign.port()));
  ASSERT_EQ(orvoPhpAgentSetCollectorUser("root"), 0);
  expectRefused("its socket belongs to uid 65534, not to orvo_php_agent.collectorUser root (uid 0)");

  // Naming the listener's uid as a number makes the same collector acceptable. exitFlag is cleared
  // first because expectRefused left it set.
  ASSERT_EQ(orvoPhpAgentSetCollectorUser("65534"), 0);
  conn.exitFlag = 0;
  EXPECT_EQ(orvoPhpAgentConnectToCollectorAndInitialize(&conn, "data"), 0) << orvo_test::readFile(log->path());
}

}  // namespace

/*
 * Tests the agent's connection to the collector: the opening message going out before any text,
 * very large sends, a name that cannot be resolved, reuse of resolved addresses on reconnect, an
 * exit request ending a connect loop or a stuck lookup, log suspension after repeated failed
 * passes, and the command connection's line reader. Each fixture starts with a fresh ConnData
 * whose opening message is a fixed hello line, and TearDown closes it. The resolver hook below
 * passes every host through except one test name, which it holds under the slow_resolver mutex
 * until the test sets release. The test thread and the resolving thread coordinate through that
 * shared state.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/TcpTestPeer.h"
#include "transport/SlowResolver.h"
#include "transport/TransportTestFixture.h"

using orvo_test::TcpListener;
using orvo_test::waitFor;

namespace slow_resolver {
// Guards release, entered and finished; changed is notified after each change, and both sides wait
// on it with predicates.
std::mutex lock;
std::condition_variable changed;
// Set by the test to let held lookups go on; it is never cleared here, so later lookups of the
// test host pass at once.
bool release = false;
int entered = 0;
int finished = 0;
}  // namespace slow_resolver

extern "C" int orvoPhpAgentResolve(const char *host, const char *port,
                                   const struct addrinfo *hints, struct addrinfo **result) {
  using namespace slow_resolver;
  if (strcmp(host, "slow.resolver.test") != 0) return getaddrinfo(host, port, hints, result);
  std::unique_lock<std::mutex> g(lock);
  ++entered;
  changed.notify_all();
  // wait drops the mutex while blocked, so the test thread can take it to read entered and to set
  // release.
  changed.wait(g, [] { return release; });
  int rc = getaddrinfo("127.0.0.1", port, hints, result);
  ++finished;
  changed.notify_all();
  return rc;
}

namespace {

// Returns the snprintf count, 15 bytes here, which is the prefix length LargeTextArrivesWhole adds
// to its read size.
int testInitMessage(char *buffer, size_t size) {
  return snprintf(buffer, size, "{\"op\":\"hello\"}\n");
}

class CollectorConnectionTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_EQ(orvoPhpAgentInitConnData(&conn, 1, "data connection",
                                       testInitMessage),
              0);
  }
  void TearDown() override {
    orvoPhpAgentCloseConnection(&conn, "data");
    TransportTest::TearDown();
  }

  // The flag is set under conn.lock and broadcast on conn.cond, so a connection thread waiting on
  // that condition wakes at once and sees it.
  void requestExit() {
    pthread_mutex_lock(&conn.lock);
    conn.exitFlag = 1;
    pthread_cond_broadcast(&conn.cond);
    pthread_mutex_unlock(&conn.lock);
  }

  ConnData conn;
};

TEST_F(CollectorConnectionTest, SendsTheOpeningMessageBeforeTheFirstText) {
  TcpListener listener;
  setCollectorPort(listener.portText());
  // Sends run on their own thread because they block until the listener accepts; the test thread
  // accepts and reads meanwhile.
  std::thread sender([&] {
    EXPECT_EQ(orvoPhpAgentSendToCollector(&conn, "first\n", "data"), 0);
    EXPECT_EQ(orvoPhpAgentSendToCollector(&conn, "second\n", "data"), 0);
  });
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  // Two sends yield a single hello: the opening message goes once per connection, ahead of the
  // first text.
  std::string expected = "{\"op\":\"hello\"}\nfirst\nsecond\n";
  EXPECT_EQ(orvo_test::readAtLeast(peer, expected.size()), expected);
  sender.join();
  EXPECT_EQ(log->count("data", "sent data connection initialization message "
                               "to the collector"),
            1);
  EXPECT_EQ(log->countContaining("data connection to the collector succeeded, "
                                 "host=127.0.0.1, remote port=" +
                                 listener.portText()),
            1);
  close(peer);
}

TEST_F(CollectorConnectionTest, LargeTextArrivesWhole) {
  TcpListener listener;
  setCollectorPort(listener.portText());
  std::string text;
  // Builds more than 6 MiB of numbered lines; reading 15 + text.size() bytes and comparing them
  // shows no part was lost, repeated or reordered.
  for (int i = 0; text.size() < 6 * 1024 * 1024; ++i)
    text += "{\"op\":\"fnC\",\"n\":" + std::to_string(i) + "}\n";
  std::thread sender(
      [&] { EXPECT_EQ(orvoPhpAgentSendToCollector(&conn, text.c_str(), "data"), 0); });
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  std::string got = orvo_test::readAtLeast(peer, 15 + text.size());
  sender.join();
  EXPECT_EQ(got, "{\"op\":\"hello\"}\n" + text);
  close(peer);
}

TEST_F(CollectorConnectionTest, UnresolvableHostGivesOneLineAndGivesUpAtOnce) {
  // A name with spaces cannot resolve; the send fails with -1, logs one line and leaves no socket
  // (fd -1).
  orvo_php_agent_globals.collectorHost = "bad host name";
  setCollectorPort("5005");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orvoPhpAgentSendToCollector(&conn, "x\n", "data"), -1);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // No retry: far below the pause that separates two connect passes.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("data Unable to resolve hostname/ip address bad "
                             "host name. Reason: ",
                             0),
            0u)
      << entries[0];
  EXPECT_EQ(conn.fd, -1);
}

// A reconnect does not ask the resolver again: it uses the addresses
// resolved for the same host and port, so that a slow resolver cannot hold
// the write thread (which resolves with cancellation disabled) beyond the
// bounded join. A changed address is resolved afresh.
TEST_F(CollectorConnectionTest, ReconnectUsesTheAddressResolvedBefore) {
  TcpListener first;
  TcpListener second;
  setCollectorPort(first.portText());
  ASSERT_EQ(orvoPhpAgentConnectToTcp(&conn, "localhost", collectorPort.c_str(), "data"), 0);
  int peer = first.accept();
  ASSERT_GE(peer, 0);
  close(peer);
  orvoPhpAgentCloseConnection(&conn, "data");
  // A positive count shows the first connect kept the addresses it resolved for localhost.
  ASSERT_GT(conn.resolvedCount, 0);

  // Had the name been looked up again, the connect would reach `first`.
  for (int i = 0; i < conn.resolvedCount; ++i)
    conn.resolvedAddrs[i].sin_port = htons(static_cast<uint16_t>(second.port()));
  ASSERT_EQ(orvoPhpAgentConnectToTcp(&conn, "localhost", collectorPort.c_str(), "data"), 0);
  peer = second.accept(2000);
  EXPECT_GE(peer, 0) << "the name was resolved again";
  if (peer >= 0) close(peer);
  orvoPhpAgentCloseConnection(&conn, "data");

  // Another host text is another address: resolved afresh, and reached.
  ASSERT_EQ(orvoPhpAgentConnectToTcp(&conn, "127.0.0.1", collectorPort.c_str(), "data"), 0);
  peer = first.accept(2000);
  EXPECT_GE(peer, 0);
  if (peer >= 0) close(peer);
}

// A resolver that does not answer must not hold a connection thread that
// is told to exit: it stops waiting at once, and the lookup it left behind
// still finishes on its own later.
TEST_F(CollectorConnectionTest, ExitEndsTheWaitForASlowResolver) {
  using namespace slow_resolver;
  reset();
  setCollectorPort("5005");
  // 1 is neither result the connect gives in these tests (0 or -1), so it marks the call as still
  // running.
  std::atomic<int> result{1};
  std::thread connector(
      [&] { result = orvoPhpAgentConnectToTcp(&conn, "slow.resolver.test", "5005", "data"); });
  {
    std::unique_lock<std::mutex> g(lock);
    // Waits until the hook has entered, so the exit request lands while the lookup is held.
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(30), [] { return entered == 1; }));
  }
  requestExit();
  ASSERT_TRUE(waitFor([&] { return result.load() != 1; }, std::chrono::seconds(30)))
      << "the connection thread still waits for the resolver";
  connector.join();
  EXPECT_EQ(result.load(), -1);
  // -1 after the abandoned lookup: no addresses were kept from it.
  EXPECT_EQ(conn.resolvedCount, -1);
  EXPECT_EQ(log->count("data", "data connection thread exiting"), 1);

  // Releases the abandoned lookup and waits for it to finish, so it does not stay blocked after
  // the test ends.
  std::unique_lock<std::mutex> g(lock);
  release = true;
  changed.notify_all();
  EXPECT_TRUE(changed.wait_for(g, std::chrono::seconds(30), [] { return finished == 1; }));
}

TEST_F(CollectorConnectionTest, SuspendsLoggingAfterFiveFailuresUntilReconnected) {
  // Nothing listens on this port, so every connect pass is refused.
  const int port = orvo_test::unusedPort();
  setCollectorPort(std::to_string(port));
  const std::string making = "making data connection to the collector on "
                             "host ip addr 127.0.0.1 port " +
                             std::to_string(port);
  const std::string suspended =
      "suspending logging until connection is established";
  std::atomic<int> result(1);
  std::thread connector(
      [&] { result = orvoPhpAgentConnectToTcp(&conn, "127.0.0.1",
                                              collectorPort.c_str(), "data"); });

  ASSERT_TRUE(log->waitForCount("data", suspended, 1, 30000));
  // One more pass goes by in silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // Five attempt lines and five error lines: the pass after suspension logged nothing.
  EXPECT_EQ(log->count("data", making), 5);
  EXPECT_EQ(log->countContaining("making data connection to the collector on port " +
                                 std::to_string(port) + ": "),
            5);
  EXPECT_EQ(log->count("data", suspended), 1);
  EXPECT_EQ(result.load(), 1) << "still trying";

  // Opening a listener on the same port lets a later pass succeed, within 15 seconds.
  TcpListener listener(port);
  ASSERT_TRUE(waitFor([&] { return result.load() != 1; },
                      std::chrono::milliseconds(15000)));
  connector.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(log->count("data", "re-connected to collector at IP addr 127.0.0.1 "
                               "listening on port " +
                               std::to_string(port)),
            1);
  // Unchanged at five: the successful pass is logged only as a re-connection, not as an attempt.
  EXPECT_EQ(log->count("data", making), 5) << "no attempt line while suspended";
  EXPECT_EQ(log->count("data", suspended), 1);
  EXPECT_GE(conn.fd, 0);
}

TEST_F(CollectorConnectionTest, ExitRequestEndsTheConnectLoopAndItsPauseAtOnce) {
  // A refused port keeps the send inside the connect loop until the exit request.
  setCollectorPort(std::to_string(orvo_test::unusedPort()));
  std::atomic<bool> done(false);
  std::atomic<int> result(1);
  std::thread connector([&] {
    result = orvoPhpAgentSendToCollector(&conn, "x\n", "data");
    done = true;
  });
  // The first pass has failed: the loop is now in (or about to enter) its
  // 3-second pause between passes.
  ASSERT_TRUE(log->waitForCount("data", "error(111) making data connection to "
                                        "the collector on port " +
                                        collectorPort + ": Connection refused",
                                1));
  // Timing starts only after the first refusal is logged, so it measures how fast the exit request
  // ends the pause.
  const auto start = std::chrono::steady_clock::now();
  requestExit();
  connector.join();
  // Ended by the request, not by the 3-second pause running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(done.load());
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(log->count("data", "data connection thread exiting"), 1);
}

// The line reader of the command connection, over a socket pair.
class LineReaderTest : public CollectorConnectionTest {
 protected:
  // A socket pair replaces the network: fds[0] becomes the connection's socket, the test writes to
  // fds[1], and the buffer starts empty.
  void SetUp() override {
    CollectorConnectionTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    orvoPhpAgentSetConnFd(&conn, fds[0]);
    buffer.length = 0;
  }
  void TearDown() override {
    close(fds[1]);
    CollectorConnectionTest::TearDown();
  }
  // Reads one line and consumes it, as the command thread does.
  std::string nextLine(int *result) {
    *result = orvoPhpAgentReadLine(&conn, &buffer, "cmd ");
    // Only a positive result means a line is in the buffer: 0 comes at end of stream or for a line
    // too long, and -1 after an exit request.
    if (*result <= 0) return std::string();
    std::string line(buffer.data, static_cast<size_t>(*result));
    // Shifts the unread bytes to the front, so the next call starts at the next line; after the
    // 15-byte pause line, the speak line and the partial third line remain.
    memmove(buffer.data, buffer.data + *result, buffer.length - *result);
    buffer.length -= *result;
    return line;
  }
  int fds[2];
  LineBuffer buffer;
};

TEST_F(LineReaderTest, TwoLinesInOneReceiveAndOneLineAcrossTwo) {
  // One send carries two whole lines and the start of a third; the rest arrives 50 ms later, so
  // the reader must keep the partial bytes and wait for more.
  orvo_test::sendAll(fds[1], "{\"op\":\"pause\"}\n{\"op\":\"speak\"}\n{\"op\"");
  int n = 0;
  EXPECT_EQ(nextLine(&n), "{\"op\":\"pause\"}\n");
  EXPECT_EQ(n, 15);
  EXPECT_EQ(nextLine(&n), "{\"op\":\"speak\"}\n");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    orvo_test::sendAll(fds[1], ":\"continue\"}\n");
  });
  EXPECT_EQ(nextLine(&n), "{\"op\":\"continue\"}\n");
  later.join();
}

// 1023 characters plus the newline fill 1024 bytes and come back whole; 1024 bytes with no newline
// return 0 and log "too long" once.
TEST_F(LineReaderTest, LongestLineFitsAndOneByteMoreIsTooLong) {
  const struct {
    std::string sent;
    int expected;
    bool tooLong;
  } cases[] = {
      {std::string(1023, 'a') + "\n", 1024, false},
      {std::string(1024, 'b'), 0, true},
  };
  for (const auto &c : cases) {
    buffer.length = 0;
    orvo_test::sendAll(fds[1], c.sent);
    int n = -2;
    std::string line = nextLine(&n);
    EXPECT_EQ(n, c.expected);
    if (!c.tooLong) {
      EXPECT_EQ(line, c.sent);
    }
  }
  EXPECT_EQ(log->count("cmd ", "command from collector is too long"), 1);
}

// Bytes without a newline followed by end of stream give 0; after requestExit, an empty buffer
// gives -1.
TEST_F(LineReaderTest, EndOfStreamAndExitRequest) {
  orvo_test::sendAll(fds[1], "partial");
  shutdown(fds[1], SHUT_WR);
  int n = -2;
  nextLine(&n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(log->count("cmd ", "command thread: EOF from collector"), 1);

  requestExit();
  buffer.length = 0;
  nextLine(&n);
  EXPECT_EQ(n, -1);
}

}  // namespace

// A MariaDB server started by a test program: its own data directory in a
// temporary directory, a free loopback TCP port and its own socket file,
// and a user the PHP workers (www-data when the tests run as root) connect
// with. Stopped at the end with nothing left behind: no process, no files.
//
// Creating the system tables takes seconds, so they are made once per
// build tree and MariaDB version (under a lock: test programs run in
// parallel) and each server starts from a copy of them.
#ifndef ORVO_TESTS_REAL_MARIADB_H
#define ORVO_TESTS_REAL_MARIADB_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "common/TestSupport.h"

namespace orvo_real {

class MariaDb {
 public:
  // The account the applications use; it may do anything.
  static const char kUser[];
  static const char kPassword[];

  MariaDb() = default;
  ~MariaDb();
  MariaDb(const MariaDb &) = delete;
  MariaDb &operator=(const MariaDb &) = delete;

  // Starts the server and waits (30 seconds at most) until it answers;
  // false with the reason and the tail of its log in error() when not.
  bool start();
  // Stops it and waits for it to end (killed when it does not within 15
  // seconds), then removes its directory. True when it ended by itself.
  bool stop();

  unsigned port() const { return port_; }
  const std::string &socket() const { return socket_; }
  const std::string &error() const { return error_; }
  bool running() const { return pid_ > 0; }

  // Runs SQL statements as the administrator through the `mariadb` client
  // (tab-separated rows on *output, without column names). False with the
  // client's complaint in *output when a statement fails.
  bool sql(const std::string &statements, std::string *output = nullptr) const;

 private:
  bool startOnce(unsigned port);
  std::string logTail() const;

  std::unique_ptr<orvo_test::TempDir> dir_;
  pid_t pid_ = 0;
  unsigned port_ = 0;
  std::string socket_;
  std::string error_;
};

// One server for the whole test program, started before its first test
// and stopped after its last. Register it with
// ::testing::AddGlobalTestEnvironment(new MariaDbEnvironment).
class MariaDbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // The running server, or null (the reason is then a failure of SetUp).
  static MariaDb *server();
};

}  // namespace orvo_real

#endif

// standin-php run as a program, as the end-to-end tests drive it: the host
// that loads extensions named in an ini file and runs a scenario.
#ifndef ORVO_TESTS_COMMON_STANDIN_PHP_PROCESS_H
#define ORVO_TESTS_COMMON_STANDIN_PHP_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvo_test {

// The path of the built standin-php and of the probe's module.
std::string standinPhpBinary();
std::string probeModule();

struct StandinRun {
  pid_t pid = 0;
  bool exited = false;     // ended by itself (not killed, not timed out)
  int exitCode = -1;
  std::string out;         // standard output
  std::string err;         // standard error
  long peakRssKb = 0;      // the host's peak resident size (its own and its reaped children's)
};

// Runs `standin-php -c <ini> <scenario> [--responses <responses>] <extra...>`
// with standard output and error captured in files of `workDir`. A run that
// outlives `timeout` is killed (exited stays false).
StandinRun runStandinPhp(const std::string &workDir, const std::string &ini,
                         const std::string &scenario,
                         const std::string &responses = "",
                         const std::vector<std::string> &extraArgs = {},
                         std::chrono::milliseconds timeout =
                             std::chrono::seconds(60));

// standin-php started in the background, as a server (`--serve`). It runs
// in a process group of its own, so that whatever it forked is killed with
// it when a test ends early.
class StandinServer {
 public:
  StandinServer() = default;
  ~StandinServer();
  StandinServer(const StandinServer &) = delete;
  StandinServer &operator=(const StandinServer &) = delete;

  // Starts `standin-php -c <ini> --serve 127.0.0.1:0 <scenario> <extra...>`
  // and waits until it says which port it listens on; false (with the
  // output so far in lastError()) when it ends or does not say in time.
  bool start(const std::string &workDir, const std::string &ini, const std::string &scenario,
             const std::vector<std::string> &extraArgs = {});
  unsigned port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool signal(int sig) const;
  // Waits for the loading process to end; a run that outlives `timeout` is
  // killed with its whole group (exited stays false).
  StandinRun wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string err() const;
  const std::string &lastError() const { return lastError_; }

 private:
  pid_t pid_ = 0;
  unsigned port_ = 0;
  std::string workDir_;
  std::string lastError_;
};

}  // namespace orvo_test

#endif

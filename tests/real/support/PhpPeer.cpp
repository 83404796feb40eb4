/*
 * Runs a PHP built-in web server as a child process and reads back what its router recorded.
 * start() empties the record file, forks the interpreter with PEER_RECORD added to a copy of this
 * process's environment, and waits until the port accepts or the child ends. seen() and
 * peerHeader() parse the record's tab-separated lines. stop() ends the child's whole process
 * group.
 */
#include "support/PhpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace orvo_real {

PhpPeer::PhpPeer(const Site &site, const std::string &router)
    : site_(site), router_(router), record_(site.run() + "/peer-seen.txt") {}

PhpPeer::~PhpPeer() { stop(); }

bool PhpPeer::start() {
  port_ = freePort();
  // Emptied on each start, so seen() reports only requests made since this call.
  orvo_test::writeFile(record_, "");
  std::vector<std::string> args = {phpCli(),
                                   "-n",
                                   "-d",
                                   "date.timezone=UTC",
                                   "-S",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "-t",
                                   site_.docroot(),
                                   site_.docroot() + "/" + router_};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // The router reads where to write from its environment.
  std::vector<std::string> envText;
  // execve replaces the whole environment, so every inherited variable is copied first. Without
  // this copy the server would run with PEER_RECORD alone.
  for (char **e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.push_back("PEER_RECORD=" + record_);
  std::vector<char *> envp;
  for (std::string &e : envText) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const std::string out = site_.run() + "/peer.out";
  // Flushed before fork so output still buffered here is not written a second time by the child.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The group is set in both child and parent, so it exists whichever runs first. stop() relies
    // on it to signal the server and its workers together.
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid_ < 0) {
    pid_ = 0;
    return false;
  }
  setpgid(pid_, pid_);
  return orvo_test::waitFor(
             [&] {
               int status = 0;
               // A child that has already exited is reaped here and pid_ becomes 0. Returning true
               // ends the wait early, and the trailing pid_ != 0 turns that into false.
               if (waitpid(pid_, &status, WNOHANG) == pid_) {
                 pid_ = 0;
                 return true;  // ended: the check below says so
               }
               return loopbackAccepts(port_);
             },
             std::chrono::seconds(20)) &&
         pid_ != 0;
}

void PhpPeer::stop() {
  if (pid_ <= 0) return;
  // SIGTERM goes to the whole group; a group still alive after 10 s gets SIGKILL and a blocking
  // reap.
  killpg(pid_, SIGTERM);
  if (!orvo_test::waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                          std::chrono::seconds(10))) {
    killpg(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = 0;
}

std::string PhpPeer::error() const { return orvo_test::readFile(site_.run() + "/peer.out"); }

std::vector<std::string> PhpPeer::seen(const std::string &marker) const {
  std::vector<std::string> found;
  std::istringstream lines(orvo_test::readFile(record_));
  std::string line;
  while (std::getline(lines, line)) {
    // Only the part before the first tab is searched, so a marker that appears only in a header
    // value does not match.
    const std::string head = line.substr(0, line.find('\t'));
    if (head.find(marker) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string peerHeader(const std::string &line, const std::string &name, bool *present) {
  if (present) *present = false;
  size_t at = line.find('\t');
  while (at != std::string::npos) {
    const size_t end = line.find('\t', at + 1);
    const std::string field =
        line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    const size_t colon = field.find(": ");
    // The name must fill everything before ": ". For example, "Host" matches "host: a.test" and
    // yields "a.test", but not "X-Host: b" (colon at 6, not 4).
    if (colon == name.size() && strncasecmp(field.c_str(), name.c_str(), name.size()) == 0) {
      if (present) *present = true;
      return field.substr(colon + 2);
    }
    at = end;
  }
  return "";
}

}  // namespace orvo_real

// The real PHP 5.6 servers the probe runs in, started by the tests
// themselves on free loopback ports in temporary directories, and stopped
// at the end: Apache 2.4 prefork with the PHP handler, PHP-FPM (daemonised
// or in the foreground) and php-cgi as a FastCGI server, both behind
// Apache's proxy_fcgi, and php-cgi run once per request as a CGI program.
//
// When the tests run as root (as CI does), the servers run as in
// production: Apache's master as root with its children as www-data, and
// FPM's pool as www-data. Everything a server reads or writes (the
// application, the probe's log directory) is made readable or writable for
// that user.
#ifndef ORVO_TESTS_REAL_REAL_SERVERS_H
#define ORVO_TESTS_REAL_REAL_SERVERS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/HttpTestClient.h"
#include "common/TestSupport.h"

namespace orvo_real {

using orvo_test::HttpReply;

// The PHP 5.6 the probe was built for, as CMake found it.
std::string phpPrefix();
std::string phpCli();
std::string phpCgi();
std::string phpFpm();
std::string apachePhpModule();  // libphp5.so
std::string opcacheModule();
// The applications of the suite (tests/real/apps).
std::string appsSource();

// The user server workers run as: "www-data" when the tests run as root,
// empty otherwise (the servers then run as the tests' own user).
std::string workerUser();

// A free TCP port on 127.0.0.1 (bound once and let go).
unsigned freePort();
// Whether something accepts connections on 127.0.0.1:port.
bool loopbackAccepts(unsigned port);

// One server run's directory: the application's files under docroot(),
// the probe's logs under logs() (writable by the workers), configuration,
// pid files and the servers' own logs under run().
class Site {
 public:
  // Copies tests/real/apps/<app> into the docroot.
  explicit Site(const std::string &app);
  const std::string &root() const { return dir_.path(); }
  std::string docroot() const { return root() + "/www"; }
  std::string logs() const { return root() + "/logs"; }
  std::string run() const { return root() + "/run"; }
  // All the probe's worker log files (names with a '-'), one text; and the
  // main-process log files'.
  std::string workerLogs() const;
  std::string mainLogs() const;

 private:
  orvo_test::TempDir dir_;
};

// The php.ini of a run.
struct PhpIni {
  bool probe = true;          // load the module
  int collectorPort = 0;      // where the probe reports (0: nowhere listens)
  bool opcache = false;       // load opcache as a zend_extension, on for cli too
  std::string extra;          // further lines
};
// Writes the ini into the site's run directory; returns its path.
std::string writePhpIni(const Site &site, const PhpIni &ini, const std::string &name = "php.ini");

// A server under test. The destructor stops it (and kills whatever is
// left of its processes).
class Server {
 public:
  virtual ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Starts it and waits until it answers HTTP; false with what it said
  // (startupError()) when it does not.
  virtual bool start() = 0;
  // Stops it as an administrator would and waits for every process of it
  // to end; false when something had to be killed.
  virtual bool stop() = 0;

  unsigned port() const { return port_; }
  // The process that ran the module's start: the PHP process family's main
  // process (the Apache master, the FPM loader, the php-cgi parent).
  pid_t mainPid() const { return mainPid_; }
  const std::string &startupError() const { return startupError_; }
  // The server's own error logs.
  virtual std::string serverLog() const = 0;

  // One request over a new connection.
  HttpReply get(const std::string &target, const std::vector<std::string> &headers = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  HttpReply post(const std::string &target, const std::string &body,
                 const std::vector<std::string> &headers = {}) const;
  HttpReply request(const std::string &raw,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 protected:
  explicit Server(const Site &site) : site_(site) {}
  bool waitUntilAnswering(pid_t watched, std::chrono::milliseconds timeout);

  const Site &site_;
  unsigned port_ = 0;
  pid_t mainPid_ = 0;
  std::string startupError_;
};

// Apache 2.4 prefork with the PHP 5.6 handler, its master in the
// foreground (a child of the test).
struct ApacheOptions {
  int workers = 2;               // StartServers = MaxRequestWorkers
  int maxRequestsPerChild = 0;   // MaxConnectionsPerChild (0: no limit)
  std::string iniPath;           // PHPINIDir's php.ini (from writePhpIni)
};

class ApachePrefork : public Server {
 public:
  ApachePrefork(const Site &site, ApacheOptions options);
  ~ApachePrefork() override;
  bool start() override;
  bool stop() override;
  // apachectl -k graceful: the master re-reads its configuration, runs the
  // modules' shutdown and start again, and replaces its children.
  bool graceful();
  std::string serverLog() const override;
  // The master's children now (their pids).
  std::vector<pid_t> children() const;

 private:
  ApacheOptions options_;
  std::string conf_;
};

// Apache 2.4 as a reverse proxy to a FastCGI server on the loopback.
class FastCgiFront {
 public:
  FastCgiFront(const Site &site, unsigned backendPort, bool genericBackend);
  ~FastCgiFront();
  bool start(std::string *error);
  void stop();
  unsigned port() const { return port_; }
  std::string log() const;

 private:
  const Site &site_;
  unsigned backendPort_;
  bool generic_;
  unsigned port_ = 0;
  pid_t pid_ = 0;
  std::string conf_;
};

// PHP-FPM, daemonised (-D: the loading process forks the master and ends)
// or in the foreground (-F), behind Apache's proxy_fcgi.
struct FpmOptions {
  bool daemonize = true;
  int workers = 2;          // pm = static
  int maxRequests = 0;      // pm.max_requests (0: no limit)
  int processControlTimeout = 0;  // seconds the master waits for its workers to stop
  std::string iniPath;
};

class PhpFpm : public Server {
 public:
  PhpFpm(const Site &site, FpmOptions options);
  ~PhpFpm() override;
  bool start() override;
  // SIGQUIT: the graceful stop.
  bool stop() override;
  // Stops it with `signal` to the master (SIGTERM is the quick stop).
  bool stopWith(int signal);
  std::string serverLog() const override;
  // The FPM master (the loading process itself under -F).
  pid_t masterPid() const;
  std::vector<pid_t> workers() const;

 private:
  FpmOptions options_;
  std::unique_ptr<FastCgiFront> front_;
  unsigned fcgiPort_ = 0;
  pid_t child_ = 0;  // the process the test started
  std::string conf_;
};

// php-cgi as a FastCGI server (-b) with PHP_FCGI_CHILDREN workers, behind
// Apache's proxy_fcgi.
class PhpCgiFastCgi : public Server {
 public:
  PhpCgiFastCgi(const Site &site, int children, const std::string &iniPath);
  ~PhpCgiFastCgi() override;
  bool start() override;
  bool stop() override;
  std::string serverLog() const override;

 private:
  int children_;
  std::string iniPath_;
  std::unique_ptr<FastCgiFront> front_;
  unsigned fcgiPort_ = 0;
};

// The suite's usual servers of each model, two workers each, with `ini`.
std::unique_ptr<Server> twoWorkerApache(const Site &site, const std::string &ini);
std::unique_ptr<Server> twoWorkerFpm(const Site &site, const std::string &ini);  // daemonised
std::unique_ptr<Server> twoWorkerPhpCgi(const Site &site, const std::string &ini);

// php-cgi run once as a CGI program for one GET request: the response it
// wrote (headers and body) and how it ended.
struct CgiRun {
  pid_t pid = 0;
  bool exited = false;
  int exitCode = -1;
  HttpReply reply;  // status 200 unless a Status header says otherwise
  std::string err;
};
CgiRun runPhpCgiOnce(const Site &site, const std::string &iniPath, const std::string &target,
                     const std::map<std::string, std::string> &extraEnv = {});

// The command-line interpreter on a file of the site, with the ini.
struct CliRun {
  bool exited = false;
  int exitCode = -1;
  std::string out, err;
};
CliRun runPhpCli(const Site &site, const std::string &iniPath, const std::vector<std::string> &args);

// Whether a process is alive.
bool processAlive(pid_t pid);
// The pids whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent);

// Asks for every target at once and holds each at the application's gate
// (targets with "hold=<gate>", as apps/steer has them) until all have
// arrived there (20 seconds at most), then lets them go: each is then
// served by a different worker. The replies, in the targets' order (an
// empty one for a request that failed).
std::vector<HttpReply> getTogether(const Server &server, const Site &site, const std::string &gate,
                                   const std::vector<std::string> &targets);

}  // namespace orvo_real

#endif

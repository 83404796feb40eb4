/*
 * Starts, drives and stops real PHP servers for tests: Apache prefork with the PHP module, PHP-FPM
 * and php-cgi each behind an Apache event front that proxies FastCGI, and one-shot php-cgi and CLI
 * runs. Each server writes its config into the Site's run directory, launches through spawn() in a
 * process group of its own, and counts as started once a loopback connect to its port succeeds;
 * request, get and post need a started server. Process handling rests on hasEnded never reaping,
 * so a child's pid and group id stay reserved until reap kills the group and waits. getTogether
 * holds several requests at a gate directory so that they are in flight at once.
 */
#include "support/RealServers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string.h>
#include <strings.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/StandinPhpProcess.h"

#ifndef ORVO_PHP56_PREFIX
#error "ORVO_PHP56_PREFIX must name the PHP 5.6 installation"
#endif

namespace orvo_real {

namespace fs = std::filesystem;
using orvo_test::readFile;
using orvo_test::waitFor;
using orvo_test::writeFile;

namespace {

const char kApache[] = "/usr/sbin/apache2";
// Directory every LoadModule line of apacheHead and FastCgiFront::start points into.
const char kApacheModules[] = "/usr/lib/apache2/modules";

// Starts args[0] with the environment plus `env`, standard output and
// error into the two files, in a process group of its own. What the child
// does after the fork is only what is safe in a forked copy of a
// multithreaded process.
pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::string> &env,
            const std::string &outPath, const std::string &errPath, bool clearEnv = false,
            const std::string &stdinPath = "/dev/null") {
  // All strings are built before fork, so after the fork the child only calls setpgid, open, dup2,
  // execve and _exit.
  std::vector<std::string> envText;
  if (!clearEnv)
    for (char **e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  // A key already in the inherited environment is not removed, so envp then holds both entries.
  for (const auto &kv : env) envText.push_back(kv.first + "=" + kv.second);
  // Pointers are taken only once envText is complete: a later push_back could move the strings,
  // and short strings keep their characters inside the string object.
  std::vector<char *> envp;
  for (std::string &e : envText) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // Flushes stdio so no pending buffered output is copied into the child.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // setpgid runs in both parent and child, so the group with the child's pid as its id exists
    // whichever runs first; killGroup relies on that id.
    setpgid(0, 0);
    const int in = open(stdinPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; reap then reports 127.
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}


void killGroup(pid_t group) {
  // killpg with 0 would signal the caller's own group, so a missing pid is skipped.
  if (group > 0) killpg(group, SIGKILL);
}

// Whether a child of this process has ended, without reaping it. Until it
// is reaped its number stays its own, and so does the id of the process
// group it leads: what is left of that group can be killed without ever
// reaching a process (another test's server) that got the number again.
bool hasEnded(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  // WNOWAIT leaves the child waitable; with WNOHANG a running child gives 0 with si_pid still 0,
  // hence the pid comparison.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits up to `timeout` for a child of this process to end, then kills
// what is left of its process group (all of it, when it did not end) and
// reaps it. Its exit status (128 + the signal when a signal ended it), or
// -1 when it did not end in time.
int reap(pid_t pid, std::chrono::milliseconds timeout, bool *exited = nullptr) {
  // ended stays false when the child was still running at the timeout.
  const bool ended = waitFor([&] { return hasEnded(pid); }, timeout);
  // The group is killed even when the main process ended, taking any leftover members; its id
  // cannot have been reused because the leader is not yet reaped.
  killGroup(pid);
  int status = 0;
  // Blocks, but after SIGKILL the child ends promptly.
  waitpid(pid, &status, 0);
  if (exited) *exited = ended && WIFEXITED(status);
  if (!ended) return -1;
  // Example: a child ended by SIGKILL (9) gives 137, one that called exit(0) gives 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stops a server whose main process is a child of the test: SIGTERM to it,
// then waits for it and for the children it had; whatever is left is
// killed with its process group. True when all ended by themselves.
bool stopFamily(pid_t main) {
  // Children are listed before the signal: once the main process ends they are reparented and
  // childrenOf(main) no longer finds them.
  const std::vector<pid_t> before = childrenOf(main);
  kill(main, SIGTERM);
  bool clean = waitFor([&] { return hasEnded(main); }, std::chrono::seconds(30));
  for (pid_t child : before)
    if (!waitFor([&] { return !processAlive(child); }, std::chrono::seconds(10))) clean = false;
  bool exited = false;
  // Timeout 0 because the main process has already ended or 30 s have passed; exited is false when
  // a signal ended it, so a main process that died by signal is not clean.
  reap(main, std::chrono::milliseconds(0), &exited);
  return clean && exited;
}

void makeTree(const std::string &path, mode_t mode) {
  fs::create_directories(path);
  // The mode is set afterwards because create_directories takes none and the umask trims the
  // default; only the last path component gets it.
  chmod(path.c_str(), mode);
}

// Files readable, directories enterable by everyone.
void openUp(const std::string &root) {
  chmod(root.c_str(), 0755);
  for (const auto &entry : fs::recursive_directory_iterator(root))
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
}

std::string runUserLines(const char *userKey, const char *groupKey) {
  // Non-root tests get no User/Group lines and the server keeps the test's user. Example as root
  // with www-data present: "User www-data\nGroup www-data\n".
  const std::string user = workerUser();
  if (user.empty()) return "";
  return std::string(userKey) + " " + user + "\n" + groupKey + " " + user + "\n";
}

// What every Apache of the tests is configured with: its own directory,
// port and logs, the MPM named, the modules every one needs, the user
// its children run as, no keep-alive, and the site's document root.
std::string apacheHead(const std::string &run, unsigned port, const std::string &errorLog,
                       const std::string &mpm, const std::string &docroot) {
  // Pid file, runtime dir and error log all sit under run, so servers of different sites share
  // none of them. Example: mpm "mpm_prefork" gives "LoadModule mpm_prefork_module
  // <modules>/mod_mpm_prefork.so".
  const std::string m = kApacheModules;
  return "ServerRoot " + run + "\nListen 127.0.0.1:" + std::to_string(port) +
         "\nServerName 127.0.0.1\nPidFile " + run + "/apache.pid\nDefaultRuntimeDir " + run +
         "\nErrorLog " + run + "/" + errorLog + "\nLogLevel warn\n" +
         "LoadModule " + mpm + "_module " + m + "/mod_" + mpm + ".so\n" +
         "LoadModule authz_core_module " + m + "/mod_authz_core.so\n"
         "LoadModule mime_module " + m + "/mod_mime.so\n"
         "LoadModule dir_module " + m + "/mod_dir.so\n"
         "TypesConfig /etc/mime.types\n" +
         runUserLines("User", "Group") + "KeepAlive Off\nTimeout 60\nDocumentRoot " + docroot +
         "\n<Directory " + docroot +
         ">\n  Require all granted\n  AllowOverride None\n</Directory>\nDirectoryIndex index.php\n";
}

std::string pidFileText(const std::string &path) {
  std::string text = readFile(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Install paths come from build-time macros; opcache alone uses the separate extension-directory
// macro.
std::string phpPrefix() { return ORVO_PHP56_PREFIX; }
std::string phpCli() { return phpPrefix() + "/bin/php"; }
std::string phpCgi() { return phpPrefix() + "/bin/php-cgi"; }
std::string phpFpm() { return phpPrefix() + "/sbin/php-fpm"; }
std::string apachePhpModule() { return phpPrefix() + "/libexec/libphp5.so"; }
std::string opcacheModule() { return std::string(ORVO_PHP56_EXTENSION_DIR) + "/opcache.so"; }
std::string appsSource() { return std::string(ORVO_SOURCE_DIR) + "/tests/real/apps"; }

std::string workerUser() {
  // Only root can switch the user of the workers; an empty name makes runUserLines emit nothing.
  // Falls back to nobody when no www-data account exists.
  if (geteuid() != 0) return "";
  return getpwnam("www-data") != nullptr ? "www-data" : "nobody";
}

// One connect attempt used as the readiness probe: true only when something accepts on that
// loopback port.
bool loopbackAccepts(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Binding port 0 lets the kernel pick an unused port, read back with getsockname; 0 is returned
// when bind or getsockname fails.
unsigned freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof(addr);
  unsigned port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Signal 0 only checks existence; EPERM means the process exists but belongs to another user, such
// as workers running as www-data.
bool processAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  DIR *d = opendir("/proc");
  if (!d) return found;
  while (struct dirent *e = readdir(d)) {
    // Non-numeric entries such as "self" give 0 from atoi and are skipped.
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'. Example: "1234 (apache2) S 1200 ..." gives state "S" and ppid 1200.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Zombies are left out so an ended but unreaped child does not count towards an expected
    // number of workers.
    if (ppid == parent && state != "Z") found.push_back(pid);
  }
  closedir(d);
  return found;
}

// ---------------------------------------------------------------------------

Site::Site(const std::string &app) {
  makeTree(docroot(), 0755);
  makeTree(run(), 0755);
  // The workers write their own log files here, whatever user they run as.
  makeTree(logs(), 0777);
  // An empty app name leaves the document root empty.
  if (!app.empty())
    fs::copy(appsSource() + "/" + app, docroot(), fs::copy_options::recursive);
  // Copied files keep their source modes otherwise; opening them up lets workers under another
  // user read the site.
  openUp(docroot());
  // Root must be enterable by other users to reach the document root and logs beneath it.
  chmod(root().c_str(), 0755);
  chmod(logs().c_str(), 0777);
}

namespace {

// Only names starting with "orvo_php_agent" count; a '-' marks a worker's log, per the naming in
// mainLogOf's declaration. Matching files are concatenated in listDir order.
std::string logsMatching(const std::string &dir, bool workers) {
  std::string all;
  for (const std::string &name : orvo_test::listDir(dir)) {
    if (name.rfind("orvo_php_agent", 0) != 0) continue;
    const bool worker = name.find('-') != std::string::npos;
    if (worker == workers) all += readFile(dir + "/" + name);
  }
  return all;
}

}  // namespace

std::string Site::workerLogs() const { return logsMatching(logs(), true); }
std::string Site::mainLogs() const { return logsMatching(logs(), false); }

std::string writePhpIni(const Site &site, const PhpIni &ini, const std::string &name) {
  std::string text =
      "date.timezone = UTC\n"
      "error_reporting = E_ALL\n"
      "display_errors = 1\n"
      "html_errors = 0\n"
      "log_errors = 0\n"
      "expose_php = 0\n";
  if (ini.opcache)
    // opcache caches no file younger than two seconds by default, and the
    // site's files were copied moments ago.
    text += "zend_extension = " + opcacheModule() +
            "\nopcache.enable = 1\nopcache.enable_cli = 1\nopcache.validate_timestamps = 0\n"
            "opcache.file_update_protection = 0\n";
  // A collectorPort of 0 writes a freshly picked free port instead.
  if (ini.probe)
    text += "extension = " + orvo_test::probeModule() + "\norvo_php_agent.logdir = " + site.logs() +
            "\norvo_php_agent.logLevel = 1\norvo_php_agent.collectorPort = " +
            std::to_string(ini.collectorPort != 0 ? ini.collectorPort : static_cast<int>(freePort())) +
            "\n";
  // Caller lines come after the built-in ones.
  text += ini.extra;
  const std::string path = site.run() + "/" + name;
  writeFile(path, text);
  // 0644 so workers running as another user can read the ini.
  chmod(path.c_str(), 0644);
  return path;
}

// ---------------------------------------------------------------------------

Server::~Server() = default;

bool Server::waitUntilAnswering(pid_t watched, std::chrono::milliseconds timeout) {
  bool died = false;
  const bool up = waitFor(
      [&] {
        // A watched server that exits ends the wait at once and makes the result false, rather
        // than waiting out the timeout; watched 0 skips this check.
        if (watched > 0 && hasEnded(watched)) {
          died = true;
          return true;
        }
        return loopbackAccepts(port_);
      },
      timeout);
  return up && !died;
}

HttpReply Server::request(const std::string &raw, std::chrono::milliseconds timeout) const {
  orvo_test::HttpTestClient client;
  HttpReply reply;
  // A failed connect or send leaves the reply default-constructed.
  if (client.connect(port_) && client.send(raw)) client.read(&reply, timeout);
  return reply;
}

namespace {

// The request head: the request line, a Host header naming the server
// unless the caller gives one, and the caller's headers.
std::string head(const std::string &method, const std::string &target, unsigned port,
                 const std::vector<std::string> &headers) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
  bool host = false;
  for (const std::string &h : headers) {
    raw += h + "\r\n";
    // Case-insensitive, so "host: x" also suppresses the default Host header.
    host = host || strncasecmp(h.c_str(), "Host:", 5) == 0;
  }
  if (!host) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  return raw;
}

}  // namespace

HttpReply Server::get(const std::string &target, const std::vector<std::string> &headers,
                      std::chrono::milliseconds timeout) const {
  // The extra blank line ends the head; a GET sends no body.
  return request(head("GET", target, port_, headers) + "\r\n", timeout);
}

HttpReply Server::post(const std::string &target, const std::string &body,
                       const std::vector<std::string> &headers) const {
  // The form headers come first; a caller's Content-Type is added as a second header, not a
  // replacement.
  std::vector<std::string> all = {"Content-Type: application/x-www-form-urlencoded",
                                  "Content-Length: " + std::to_string(body.size())};
  all.insert(all.end(), headers.begin(), headers.end());
  return request(head("POST", target, port_, all) + "\r\n" + body);
}

// ---------------------------------------------------------------------------

ApachePrefork::ApachePrefork(const Site &site, ApacheOptions options)
    : Server(site), options_(std::move(options)), conf_(site.run() + "/httpd.conf") {}

ApachePrefork::~ApachePrefork() {
  // Stops only a server that is running.
  if (mainPid_ > 0) stop();
}

bool ApachePrefork::start() {
  // A new port on each start, so port() is valid only after start.
  port_ = freePort();
  const std::string run = site_.run();
  std::string conf =
      apacheHead(run, port_, "apache-error.log", "mpm_prefork", site_.docroot()) +
      "LoadModule php5_module " + apachePhpModule() + "\n" +
      "StartServers " + std::to_string(options_.workers) +
      "\nMinSpareServers " + std::to_string(options_.workers) +
      "\nMaxSpareServers " + std::to_string(options_.workers) +
      "\nServerLimit " + std::to_string(options_.workers) +
      "\nMaxRequestWorkers " + std::to_string(options_.workers) +
      "\nMaxConnectionsPerChild " + std::to_string(options_.maxRequestsPerChild) +
      "\nGracefulShutdownTimeout 10\n"
      "<FilesMatch \"\\.php$\">\n  SetHandler application/x-httpd-php\n</FilesMatch>\n"
      "PHPINIDir " + fs::path(options_.iniPath).parent_path().string() + "\n";
  writeFile(conf_, conf);
  // -DFOREGROUND keeps the master a direct child of the test, so hasEnded and reap apply to it.
  mainPid_ = spawn({kApache, "-f", conf_, "-DFOREGROUND"}, {}, run + "/apache.stdout",
                   run + "/apache.stderr");
  if (mainPid_ <= 0 || !waitUntilAnswering(mainPid_, std::chrono::seconds(30))) {
    startupError_ = readFile(run + "/apache.stderr") + readFile(run + "/apache-error.log");
    // Zero timeout: reap just kills the group and collects the status.
    if (mainPid_ > 0) reap(mainPid_, std::chrono::milliseconds(0));
    mainPid_ = 0;
    return false;
  }
  // The children are forked after the master listens: wait for them all.
  waitFor([&] { return static_cast<int>(children().size()) >= options_.workers; },
          std::chrono::seconds(10));
  return true;
}

bool ApachePrefork::stop() {
  // Repeated calls return true without doing anything.
  if (mainPid_ <= 0) return true;
  const bool clean = stopFamily(mainPid_);
  mainPid_ = 0;
  return clean;
}

bool ApachePrefork::graceful() {
  const std::string run = site_.run();
  const pid_t pid =
      spawn({kApache, "-f", conf_, "-k", "graceful"}, {}, run + "/graceful.stdout", run + "/graceful.stderr");
  return pid > 0 && reap(pid, std::chrono::seconds(30)) == 0;
}

std::string ApachePrefork::serverLog() const {
  return readFile(site_.run() + "/apache.stderr") + readFile(site_.run() + "/apache-error.log");
}

std::vector<pid_t> ApachePrefork::children() const { return childrenOf(mainPid_); }

// ---------------------------------------------------------------------------

FastCgiFront::FastCgiFront(const Site &site, unsigned backendPort, bool genericBackend)
    : site_(site), backendPort_(backendPort), generic_(genericBackend),
      conf_(site.run() + "/front.conf") {}

// stop returns at once when nothing runs, so destruction after a failed or earlier stop does
// nothing more.
FastCgiFront::~FastCgiFront() { stop(); }

bool FastCgiFront::start(std::string *error) {
  port_ = freePort();
  // The front's config, pid file and logs go under run/front, apart from the backend's files.
  const std::string run = site_.run() + "/front";
  makeTree(run, 0755);
  const std::string m = kApacheModules;
  std::string conf =
      apacheHead(run, port_, "error.log", "mpm_event", site_.docroot()) +
      "LoadModule proxy_module " + m + "/mod_proxy.so\n"
      "LoadModule proxy_fcgi_module " + m + "/mod_proxy_fcgi.so\n"
      "StartServers 1\nServerLimit 1\nThreadsPerChild 25\nMaxRequestWorkers 25\n"
      "<FilesMatch \"\\.php$\">\n  SetHandler \"proxy:fcgi://127.0.0.1:" +
      std::to_string(backendPort_) + "\"\n</FilesMatch>\n" +
      (generic_ ? "ProxyFCGIBackendType GENERIC\n" : "");
  writeFile(conf_, conf);
  pid_ = spawn({kApache, "-f", conf_, "-DFOREGROUND"}, {}, run + "/stdout", run + "/stderr");
  bool died = false;
  const bool up = pid_ > 0 && waitFor(
                                  [&] {
                                    // The assignment yields true, ending the wait and recording
                                    // that the front died.
                                    if (hasEnded(pid_)) return died = true;
                                    return loopbackAccepts(port_);
                                  },
                                  std::chrono::seconds(30));
  if (!up || died) {
    if (error) *error += readFile(run + "/stderr") + readFile(run + "/error.log");
    stop();
    return false;
  }
  return true;
}

void FastCgiFront::stop() {
  if (pid_ <= 0) return;
  // SIGTERM first; reap kills the group if it has not ended within 20 s.
  kill(pid_, SIGTERM);
  reap(pid_, std::chrono::seconds(20));
  pid_ = 0;
}

std::string FastCgiFront::log() const {
  return readFile(site_.run() + "/front/stderr") + readFile(site_.run() + "/front/error.log");
}

// ---------------------------------------------------------------------------

PhpFpm::PhpFpm(const Site &site, FpmOptions options)
    : Server(site), options_(std::move(options)), conf_(site.run() + "/php-fpm.conf") {}

PhpFpm::~PhpFpm() {
  // Destruction uses SIGTERM, the fast shutdown, while stop uses SIGQUIT; it acts when a launched
  // child is held or a pid file names a master.
  if (child_ > 0 || masterPid() > 0) stopWith(SIGTERM);
}

pid_t PhpFpm::masterPid() const {
  // The master writes fpm.pid; a missing or empty file gives 0.
  const std::string text = pidFileText(site_.run() + "/fpm.pid");
  return text.empty() ? 0 : static_cast<pid_t>(atoi(text.c_str()));
}

std::vector<pid_t> PhpFpm::workers() const { return childrenOf(masterPid()); }

bool PhpFpm::start() {
  // FPM listens on fcgiPort_; port_, the port tests talk to, is the front's.
  fcgiPort_ = freePort();
  const std::string run = site_.run();
  std::string conf = "[global]\npid = " + run + "/fpm.pid\nerror_log = " + run +
                     "/fpm.log\nlog_level = notice\nprocess_control_timeout = " +
                     std::to_string(options_.processControlTimeout) +
                     "s\n[www]\nlisten = 127.0.0.1:" + std::to_string(fcgiPort_) +
                     "\npm = static\npm.max_children = " + std::to_string(options_.workers) +
                     "\npm.max_requests = " + std::to_string(options_.maxRequests) +
                     "\ncatch_workers_output = yes\n" + runUserLines("user =", "group =");
  writeFile(conf_, conf);
  // -D makes the launched process fork a master and exit; -F keeps it as the master.
  child_ = spawn({phpFpm(), "-y", conf_, "-c", options_.iniPath, options_.daemonize ? "-D" : "-F"},
                 {}, run + "/fpm.stdout", run + "/fpm.stderr");
  // In daemon mode this is the loading process, not the master.
  mainPid_ = child_;
  bool ready;
  if (options_.daemonize) {
    // The loading process ends once the master it forked is ready.
    ready = child_ > 0 && reap(child_, std::chrono::seconds(30)) == 0;
    child_ = 0;
  } else {
    bool died = false;
    ready = child_ > 0 && waitFor(
                              [&] {
                                if (hasEnded(child_)) return died = true;
                                return loopbackAccepts(fcgiPort_);
                              },
                              std::chrono::seconds(30)) &&
            !died;
    if (died) {
      reap(child_, std::chrono::milliseconds(0));
      child_ = 0;
    }
  }
  // In daemon mode nothing has probed the port yet, so it is checked here for either mode.
  ready = ready && waitFor([&] { return loopbackAccepts(fcgiPort_); }, std::chrono::seconds(10));
  if (ready) {
    front_.reset(new FastCgiFront(site_, fcgiPort_, false));
    // The front's start errors are appended to startupError_.
    ready = front_->start(&startupError_);
    port_ = front_->port();
  }
  // Nothing is stopped here; the destructor stops what remains when child_ is set or a pid file
  // names a master.
  if (!ready) {
    startupError_ += serverLog();
    return false;
  }
  waitFor([&] { return static_cast<int>(workers().size()) >= options_.workers; },
          std::chrono::seconds(10));
  return true;
}

// SIGQUIT asks FPM for a graceful stop.
bool PhpFpm::stop() { return stopWith(SIGQUIT); }

bool PhpFpm::stopWith(int signal) {
  const pid_t master = masterPid();
  // Workers are listed first: after the master ends they are no longer its children.
  const std::vector<pid_t> before = master > 0 ? workers() : std::vector<pid_t>();
  bool clean = true;
  if (master > 0 && processAlive(master)) {
    kill(master, signal);
    // A foreground master is a child of the test and is reaped; a daemonized one can only be
    // polled.
    if (child_ > 0) {
      bool exited = false;
      reap(child_, std::chrono::seconds(30), &exited);
      child_ = 0;
      clean = exited;
    } else {
      clean = waitFor([&] { return !processAlive(master); }, std::chrono::seconds(30));
    }
  }
  for (pid_t w : before)
    if (!waitFor([&] { return !processAlive(w); }, std::chrono::seconds(10))) clean = false;
  if (!clean && master > 0) {
    // After an unclean stop the remaining workers and the master are killed one by one by pid.
    for (pid_t w : childrenOf(master)) kill(w, SIGKILL);
    kill(master, SIGKILL);
  }
  if (child_ > 0) reap(child_, std::chrono::milliseconds(0));
  child_ = 0;
  // Removing the pid file makes masterPid return 0, so a second stop or the destructor leaves the
  // master alone.
  unlink((site_.run() + "/fpm.pid").c_str());
  // The front goes last: a request it still proxies must not hold up the
  // stop being looked at.
  if (front_) front_->stop();
  return clean;
}

std::string PhpFpm::serverLog() const {
  return readFile(site_.run() + "/fpm.stderr") + readFile(site_.run() + "/fpm.log") +
         (front_ ? front_->log() : std::string());
}

// ---------------------------------------------------------------------------

PhpCgiFastCgi::PhpCgiFastCgi(const Site &site, int children, const std::string &iniPath)
    : Server(site), children_(children), iniPath_(iniPath) {}

PhpCgiFastCgi::~PhpCgiFastCgi() {
  if (mainPid_ > 0) stop();
}

bool PhpCgiFastCgi::start() {
  fcgiPort_ = freePort();
  const std::string run = site_.run();
  std::vector<std::string> args = {phpCgi(), "-c", iniPath_, "-b",
                                   "127.0.0.1:" + std::to_string(fcgiPort_)};
  // PHP_FCGI_CHILDREN makes php-cgi fork that many workers under the main process.
  mainPid_ = spawn(args, {{"PHP_FCGI_CHILDREN", std::to_string(children_)}, {"PHP_FCGI_MAX_REQUESTS", "0"}},
                   run + "/php-cgi.stdout", run + "/php-cgi.stderr");
  bool died = false;
  bool ready = mainPid_ > 0 && waitFor(
                                   [&] {
                                     if (hasEnded(mainPid_)) return died = true;
                                     return loopbackAccepts(fcgiPort_);
                                   },
                                   std::chrono::seconds(30)) &&
               !died;
  if (ready) {
    // php-cgi gets the generic backend type in the front.
    front_.reset(new FastCgiFront(site_, fcgiPort_, true));
    ready = front_->start(&startupError_);
    port_ = front_->port();
  }
  if (!ready) {
    startupError_ += serverLog();
    // Also stops a front that did start.
    stop();
    return false;
  }
  // Waits until all children_ workers are forked, at most 10 s.
  waitFor([&] { return static_cast<int>(childrenOf(mainPid_).size()) >= children_; },
          std::chrono::seconds(10));
  return true;
}

bool PhpCgiFastCgi::stop() {
  // The front is stopped in both branches.
  if (mainPid_ <= 0) {
    if (front_) front_->stop();
    return true;
  }
  const bool clean = stopFamily(mainPid_);
  mainPid_ = 0;
  if (front_) front_->stop();
  return clean;
}

std::string PhpCgiFastCgi::serverLog() const {
  return readFile(site_.run() + "/php-cgi.stderr") + (front_ ? front_->log() : std::string());
}

// ---------------------------------------------------------------------------

namespace {

// A CGI response: header lines up to an empty line, then the body.
HttpReply parseCgiOutput(const std::string &out) {
  HttpReply reply;
  // 200 unless a Status header says otherwise.
  reply.status = 200;
  size_t end = out.find("\r\n\r\n");
  size_t skip = 4;
  // CRLF separation is tried first, then bare LF. With neither, all output is the body and there
  // are no headers.
  if (end == std::string::npos) {
    end = out.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) {
    reply.body = out;
    return reply;
  }
  std::istringstream head(out.substr(0, end));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // Lines without a colon are skipped.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Example: "Status: 404 Not Found" gives 404, since atoi stops at the space.
    if (strcasecmp(name.c_str(), "Status") == 0) reply.status = atoi(value.c_str());
    reply.headers.emplace_back(name, value);
  }
  // Example: "Content-type: text/html\r\n\r\nhi" gives one header and body "hi".
  reply.body = out.substr(end + skip);
  return reply;
}

}  // namespace

CgiRun runPhpCgiOnce(const Site &site, const std::string &iniPath, const std::string &target,
                     const std::map<std::string, std::string> &extraEnv) {
  // Example: "/a.php?x=1" gives SCRIPT_NAME "/a.php", QUERY_STRING "x=1" and SCRIPT_FILENAME
  // docroot + "/a.php"; without '?', the whole target is the path.
  const size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_SOFTWARE", "orvo-tests"},
      {"REQUEST_METHOD", "GET"},
      {"REQUEST_URI", target},
      {"SCRIPT_NAME", path},
      {"SCRIPT_FILENAME", site.docroot() + path},
      {"DOCUMENT_ROOT", site.docroot()},
      {"QUERY_STRING", question == std::string::npos ? "" : target.substr(question + 1)},
      {"SERVER_NAME", "127.0.0.1"},
      {"SERVER_PORT", "80"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"HTTP_HOST", "127.0.0.1"},
      {"REDIRECT_STATUS", "200"},
      {"PHPRC", iniPath},
  };
  // Caller values override the defaults above.
  for (const auto &kv : extraEnv) env[kv.first] = kv.second;
  const std::string out = site.run() + "/cgi.stdout";
  const std::string err = site.run() + "/cgi.stderr";
  CgiRun run;
  // clearEnv: the child sees only env, nothing inherited from the test.
  run.pid = spawn({phpCgi(), "-c", iniPath}, env, out, err, true);
  bool exited = false;
  // -1 when php-cgi had not ended within 30 s; its output is parsed anyway.
  run.exitCode = reap(run.pid, std::chrono::seconds(30), &exited);
  run.exited = exited;
  run.reply = parseCgiOutput(readFile(out));
  run.err = readFile(err);
  return run;
}

CliRun runPhpCli(const Site &site, const std::string &iniPath, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {phpCli(), "-c", iniPath};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = site.run() + "/cli.stdout";
  const std::string err = site.run() + "/cli.stderr";
  // Unlike the CGI run, the CLI inherits the test's whole environment.
  const pid_t pid = spawn(argv, {}, out, err);
  CliRun run;
  bool exited = false;
  run.exitCode = reap(pid, std::chrono::seconds(60), &exited);
  run.exited = exited;
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

// ---------------------------------------------------------------------------

std::vector<HttpReply> getTogether(const Server &server, const Site &site, const std::string &gate,
                                   const std::vector<std::string> &targets) {
  // The gate is the site's "gate" directory, writable by the workers.
  const std::string dir = site.root() + "/gate";
  // 0777 so workers running as another user can create files there.
  makeTree(dir, 0777);
  std::vector<std::unique_ptr<orvo_test::HttpTestClient>> clients;
  for (const std::string &target : targets) {
    clients.emplace_back(new orvo_test::HttpTestClient());
    // A client whose connect fails sends nothing but still counts in targets, so the wait below
    // then runs its full 20 s.
    if (clients.back()->connect(server.port())) clients.back()->get(target, {"Connection: close"});
  }
  // Each held request leaves "<gate>.<pid>".
  const auto arrived = [&] {
    size_t n = 0;
    for (const std::string &name : orvo_test::listDir(dir))
      if (name.rfind(gate + ".", 0) == 0 && name != gate + ".open") ++n;
    return n;
  };
  // After 20 s the gate is opened even if not all requests arrived.
  waitFor([&] { return arrived() >= targets.size(); }, std::chrono::seconds(20));
  // Creates "<gate>.open", the name left out of the count above.
  writeFile(dir + "/" + gate + ".open", "");
  std::vector<HttpReply> replies(targets.size());
  // Replies are read in target order, so replies[i] belongs to targets[i].
  for (size_t i = 0; i < targets.size(); ++i) clients[i]->read(&replies[i], std::chrono::seconds(30));
  return replies;
}

std::unique_ptr<Server> twoWorkerApache(const Site &site, const std::string &ini) {
  return std::unique_ptr<Server>(new ApachePrefork(site, {2, 0, ini}));
}

std::unique_ptr<Server> twoWorkerFpm(const Site &site, const std::string &ini) {
  // Daemonized FPM with two static workers; other options keep their defaults.
  FpmOptions options;
  options.daemonize = true;
  options.workers = 2;
  options.iniPath = ini;
  return std::unique_ptr<Server>(new PhpFpm(site, options));
}

std::unique_ptr<Server> twoWorkerPhpCgi(const Site &site, const std::string &ini) {
  // php-cgi with two FastCGI children behind a generic front.
  return std::unique_ptr<Server>(new PhpCgiFastCgi(site, 2, ini));
}

}  // namespace orvo_real

// standin-php: plays the interpreter and the web server around an extension
// module. It reads an ini file and a scenario, loads the extensions the ini
// file names, and either runs the scenario's requests in the scenario's
// process model, as the command-line interpreter, a prefork web server or a
// PHP-FPM master would (batch mode), or serves the scenario's routes over
// HTTP in the prefork or PHP-FPM model (serve mode).
//
//   standin-php -c PHP.INI SCENARIO.json [--responses FILE] [-D|-F]
//   standin-php -c PHP.INI --serve HOST:PORT SCENARIO.json [-D|-F]
//
// Exit codes: 0 done; 1 an extension could not be loaded; 2 bad command
// line, ini file or scenario; 3 a worker or the master process did not end
// cleanly; 4 a request's wait_for file did not appear in time; 5 the serve
// address cannot be listened on.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "http_server.h"
#include "serve.h"
#include "standin_runtime.h"
#include "supervisor.h"

using namespace standin_host;

namespace {

struct Options {
  std::string ini;
  std::string scenario;
  std::string responses;
  std::string daemonFlag;  // "-D", "-F" or empty
  std::string serve;       // HOST:PORT in serve mode
};

[[noreturn]] void die(int code, const std::string &message) {
  fprintf(stderr, "standin-php: %s\n", message.c_str());
  fflush(stderr);
  exit(code);
}

void usage(const std::string &problem) {
  die(kExitUsage, problem +
                      "\nusage: standin-php -c PHP.INI SCENARIO.json [--responses FILE] [-D|-F]"
                      "\n       standin-php -c PHP.INI --serve HOST:PORT SCENARIO.json [-D|-F]");
}

Options parseOptions(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-c") {
      if (++i >= argc) usage("-c needs an ini file");
      o.ini = argv[i];
    } else if (a == "--serve") {
      if (++i >= argc) usage("--serve needs HOST:PORT");
      o.serve = argv[i];
    } else if (a == "--responses") {
      if (++i >= argc) usage("--responses needs a file");
      o.responses = argv[i];
    } else if (a == "-D" || a == "--daemonize" || a == "-F" || a == "--nodaemonize") {
      std::string flag = (a == "-D" || a == "--daemonize") ? "-D" : "-F";
      if (!o.daemonFlag.empty() && o.daemonFlag != flag) usage("-D and -F exclude each other");
      o.daemonFlag = flag;
    } else if (!a.empty() && a[0] == '-') {
      usage("unknown option " + a);
    } else if (o.scenario.empty()) {
      o.scenario = a;
    } else {
      usage("more than one scenario given");
    }
  }
  if (o.ini.empty()) usage("no ini file given (-c)");
  if (o.scenario.empty()) usage("no scenario given");
  if (!o.serve.empty() && !o.responses.empty()) usage("--responses applies to batch mode, not to --serve");
  return o;
}

// PHP-FPM's own command line says whether it daemonizes, and modules read
// that from the process's command line: run again with the scenario's flag.
void reexecWithFlag(int argc, char **argv, const char *flag) {
  std::vector<char *> args(argv, argv + argc);
  args.push_back(const_cast<char *>(flag));
  args.push_back(nullptr);
  fflush(nullptr);
  execv("/proc/self/exe", args.data());
  die(kExitUsage, std::string("cannot run again with ") + flag + ": " + strerror(errno));
}

std::string resolveExtension(const std::string &path, const standin::IniFile &ini) {
  if (!path.empty() && path[0] == '/') return path;
  for (const auto &s : ini.settings) {
    if (s.first == "extension_dir" && !s.second.empty()) return s.second + "/" + path;
  }
  return path;
}

void loadExtensions(const standin::IniFile &ini) {
  for (const std::string &name : ini.extensions) {
    std::string path = resolveExtension(name, ini);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      die(kExitExtension, "cannot load extension '" + path + "': " + strerror(errno));
    }
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) die(kExitExtension, "cannot load extension '" + path + "': " + dlerror());
    using GetModule = zend_module_entry *(*)();
    GetModule getModule = reinterpret_cast<GetModule>(dlsym(handle, "get_module"));
    if (!getModule) die(kExitExtension, "extension '" + path + "' has no get_module()");
    zend_module_entry *entry = getModule();
    if (!entry) die(kExitExtension, "extension '" + path + "': get_module() returned no module");
    std::string error;
    if (!standin::registerModule(entry, handle, &error)) {
      dlclose(handle);
      die(kExitExtension, "extension '" + path + "': " + error);
    }
  }
}

void writeAll(int fd, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Waits until the file exists; false once timeoutMs passed without it.
bool waitForFile(const std::string &path, long timeoutMs) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeoutMs) return false;
    poll(nullptr, 0, static_cast<int>(std::min(5L, timeoutMs - elapsed)));
  }
}

class Host {
 public:
  Host(const standin::Scenario &scenario, int responsesFd) : scenario_(scenario), responsesFd_(responsesFd) {}

  // The requests of one worker: request i goes to worker i % workers.
  // 0, or 4 when a request's wait_for file did not appear in time (the
  // worker's later requests are not run).
  int runWorker(int worker) {
    for (size_t i = static_cast<size_t>(worker); i < standin::requestCount(scenario_);
         i += static_cast<size_t>(scenario_.workers)) {
      const standin::Request &request = standin::requestAt(scenario_, i);
      if (request.hasWaitFor && !waitForFile(request.waitForFile, request.waitForTimeoutMs)) {
        fprintf(stderr, "standin-php: requests[%zu]: wait_for: '%s' did not appear within %ld ms\n",
                static_cast<size_t>(&request - scenario_.requests.data()),
                request.waitForFile.c_str(), request.waitForTimeoutMs);
        return kExitWaitTimeout;
      }
      standin::Response response;
      standin::runRequest(scenario_, i, &response);
      response.worker = worker;
      // One write per line: workers share the file, opened for appending.
      if (responsesFd_ >= 0) writeAll(responsesFd_, standin::responseToJson(response) + "\n");
    }
    return kExitOk;
  }

 private:
  const standin::Scenario &scenario_;
  int responsesFd_;
};

// Puts the responses in request order once every process has written its
// lines, so that a run's file does not depend on which worker was faster.
void sortResponses(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::pair<long, std::string>> lines;
  std::string line;
  while (std::getline(in, line)) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    long index = (!doc.HasParseError() && doc.IsObject() && doc.HasMember("request") && doc["request"].IsInt())
                     ? doc["request"].GetInt()
                     : -1;
    lines.emplace_back(index, line);
  }
  in.close();
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::pair<long, std::string> &a, const std::pair<long, std::string> &b) {
                     return a.first < b.first;
                   });
  std::string text;
  for (const auto &l : lines) text += l.second + "\n";
  std::string tmp = path + ".sorting";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  rename(tmp.c_str(), path.c_str());
}

// fpm -D: forks the master, which runs the pool and says when its first
// workers are forked; then shuts this process's module down (after the
// scenario's delay) and waits for the master.
int runDaemonized(const PoolOptions &poolOptions, const std::function<int(int)> &workerMain, int *readyFd,
                  long shutdownDelayMs, int listenFd) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) die(kExitChild, std::string("cannot make a pipe: ") + strerror(errno));
  sigset_t old;
  StopSignals::block(&old);
  fflush(nullptr);
  pid_t master = fork();
  if (master < 0) die(kExitChild, std::string("cannot fork the master: ") + strerror(errno));
  if (master == 0) {
    StopSignals::install(true);
    StopSignals::restore(old);
    close(ready[0]);
    *readyFd = ready[1];
    PoolOptions pool = poolOptions;
    pool.onStarted = [readyFd] {
      char c = 'r';
      ssize_t n = write(*readyFd, &c, 1);
      (void)n;
      close(*readyFd);
      *readyFd = -1;
    };
    int code = runWorkerPool(pool, workerMain);
    standin::modulesShutdown();
    fflush(nullptr);
    exit(code);
  }
  StopSignals::restore(old);
  close(ready[1]);
  // The master and its workers serve; this process only waits.
  if (listenFd >= 0) close(listenFd);
  // The master's word, or the end of the pipe when it died first.
  for (;;) {
    char c;
    ssize_t n = read(ready[0], &c, 1);
    if (n >= 0 || errno != EINTR) break;
    if (StopSignals::stopRequested()) kill(master, SIGTERM);
  }
  close(ready[0]);
  if (shutdownDelayMs > 0) pauseUnlessStopped(shutdownDelayMs);
  standin::modulesShutdown();
  return waitForChild(master, "master");
}

}  // namespace

int main(int argc, char **argv) {
  Options options = parseOptions(argc, argv);

  standin::IniFile ini;
  std::string error;
  if (!standin::loadIni(options.ini, &ini, &error)) die(kExitUsage, error);
  std::unique_ptr<standin::Scenario> scenario = standin::loadScenario(options.scenario, &error);
  if (!scenario) die(kExitUsage, error);

  if (scenario->model == "fpm") {
    const char *wanted = scenario->daemonize ? "-D" : "-F";
    if (options.daemonFlag.empty()) reexecWithFlag(argc, argv, wanted);
    if (options.daemonFlag != wanted) {
      die(kExitUsage, "the command line says " + options.daemonFlag + " but the scenario says " + wanted);
    }
  } else if (!options.daemonFlag.empty()) {
    die(kExitUsage, options.daemonFlag + " applies to the fpm process model only");
  }

  const bool serving = !options.serve.empty();
  Listener listener;
  if (serving) {
    if (scenario->model == "cli") die(kExitUsage, "--serve needs the prefork or fpm process model");
    if (scenario->routes.empty()) die(kExitUsage, scenario->source + ": serve mode needs 'routes'");
    // Opened before any module starts and before any worker is forked: every
    // worker accepts on this one socket.
    if (!openListener(options.serve, &listener, &error)) die(kExitListen, error);
    bool v6 = listener.address.find(':') != std::string::npos;
    fprintf(stderr, "standin-php: listening on %s%s%s:%u\n", v6 ? "[" : "", listener.address.c_str(), v6 ? "]" : "",
            listener.port);
    fflush(stderr);
  } else if (scenario->requests.empty()) {
    die(kExitUsage, scenario->source + ": no requests to run (a scenario of routes is served with --serve)");
  }

  // A server process stops gracefully from here on: a stop asked during
  // module start still gets its module shut down.
  if (scenario->model != "cli") StopSignals::install(true);

  for (const auto &e : scenario->env) setenv(e.first.c_str(), e.second.c_str(), 1);
  for (const auto &s : ini.settings) standin::configSet(s.first, s.second);
  for (const auto &s : scenario->settings) standin::configSet(s.first, s.second);

  int responsesFd = -1;
  if (!options.responses.empty()) {
    responsesFd = open(options.responses.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (responsesFd < 0) die(kExitUsage, "cannot write '" + options.responses + "': " + strerror(errno));
  }

  const char *sapiName = scenario->model == "cli"       ? "cli"
                         : scenario->model == "prefork" ? "apache2handler"
                                                        : "fpm-fcgi";
  standin::engineStartup(sapiName);
  if (serving) ServeApp::installServerHooks();
  standin::declareScenario(*scenario);
  loadExtensions(ini);
  standin::modulesStartup();

  Host host(*scenario, responsesFd);
  std::unique_ptr<ServeApp> app;
  if (serving) app.reset(new ServeApp(*scenario, listener));
  int readyFd = -1;  // fpm -D: the master's end of the ready pipe

  // A worker that ends gracefully (its requests done, its request limit
  // reached, a graceful stop) shuts its copy of the module down, in both
  // server models, unless the scenario says it leaves by plain exit(); a
  // killed worker always skips it.
  auto workerMain = [&](int slot) -> int {
    if (readyFd >= 0) close(readyFd);
    int code = kExitOk;
    if (serving) {
      app->serve(ServeLimits());
    } else {
      code = host.runWorker(slot);
    }
    if (scenario->workerModuleShutdown) standin::modulesShutdown();
    return code;
  };
  PoolOptions pool;
  pool.workers = scenario->workers;
  pool.respawn = serving;
  pool.forkDelayMs = scenario->forkDelayMs;
  pool.workersHandleStop = serving;

  int result = kExitOk;
  if (scenario->model == "cli") {
    standin::setOutputEcho(STDOUT_FILENO);
    result = host.runWorker(0);
    standin::modulesShutdown();
  } else if (scenario->model == "prefork" || !scenario->daemonize) {
    // The web server's parent, or PHP-FPM in the foreground (-F), where the
    // loading process is the master: it forks the workers, replaces those
    // that end while serving, and shuts its module down last.
    result = runWorkerPool(pool, workerMain);
    standin::modulesShutdown();
  } else {
    // PHP-FPM as a daemon (-D): the loading process forks the long-lived
    // master and waits until the master has forked its workers; only then
    // does it shut its own copy of the module down. It stays as a waiter
    // that passes a graceful stop on to the master, so that one pid stands
    // for the whole server.
    result = runDaemonized(pool, workerMain, &readyFd, scenario->loaderShutdownDelayMs, listener.fd);
    listener.fd = -1;
  }
  if (listener.fd >= 0) close(listener.fd);
  standin::engineShutdown();

  if (responsesFd >= 0) {
    close(responsesFd);
    sortResponses(options.responses);
  }
  fflush(nullptr);
  return result;
}

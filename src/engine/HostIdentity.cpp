/*
 * Fills the global record at module start with who and where this process is. That covers the
 * executable path, the system and custom host name, and the IPv4 addresses (a numeric one for the
 * correlation seed and a text list). It also covers FPM and Cloud Foundry mode with the instance
 * identity, the logged command line and the container id. orvoPhpAgentReleaseIdentity frees the
 * texts copied here. The address lookup resolves g.hostname, so orvoPhpAgentLogHostAndVersions
 * must run before orvoPhpAgentResolveIPAddress. The network calls and /proc paths can be replaced
 * through the testing setters.
 */
#include "engine/HostIdentity.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "engine/IdentityText.h"
#include "engine/SettingConversions.h"
#include "engine/orvo_php_agent_globals.h"
#include "php_engine.h"
#include "support/CaughtException.h"
#include "support/Log.h"

namespace {

const char kUtilLabel[] = "Util";
const char kMainLabel[] = "main";

// Test overrides of the process files; null means the real one.
char *exeFileOverride = nullptr;
char *cmdlineFileOverride = nullptr;
char *cgroupFileOverride = nullptr;

const char *exeFile() {
  return exeFileOverride ? exeFileOverride : "/proc/self/exe";
}
const char *cmdlineFile() {
  return cmdlineFileOverride ? cmdlineFileOverride : "/proc/self/cmdline";
}
const char *cgroupFile() {
  return cgroupFileOverride ? cgroupFileOverride : "/proc/self/cgroup";
}

// Frees the previous override before copying the new path; a null path clears the slot, which
// sends the getter back to the /proc file.
void replaceOverride(char **slot, const char *path) {
  free(*slot);
  *slot = path ? strdup(path) : nullptr;
}

const HostIdentityNetwork kSystemNetwork = {getaddrinfo, freeaddrinfo,
                                            getifaddrs, freeifaddrs};
// The table in use; setHostIdentityNetworkForTesting replaces it, and a null replacement restores
// kSystemNetwork.
HostIdentityNetwork network = kSystemNetwork;

const char *orNull(const char *text) { return text ? text : "(null)"; }

// A malloc'd copy for the record's owned texts; none for an empty value.
char *ownedCopy(const std::string &value) {
  // An empty value stores null, so a null record field means none; a failed strdup also yields
  // null.
  return value.empty() ? nullptr : strdup(value.c_str());
}

// The numeric address is the in_addr exactly as stored (network byte order)
// read as a number: the correlation seed depends on that, not on the
// dotted value.
uint64_t numericAddress(const struct sockaddr_in *address) {
  return static_cast<uint64_t>(address->sin_addr.s_addr);
}

void logNumericAddress(uint64_t value) {
  logDebug(kUtilLabel, "IP address in bytes is : %lu",
           static_cast<unsigned long>(value));
}

bool dotted(const struct sockaddr_in *address, char *out, socklen_t size) {
  return inet_ntop(AF_INET, &address->sin_addr, out, size) != nullptr;
}

void resolveFromHostName() {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  // Always the system's name: the custom name is only a label for the
  // collector and need not resolve at all.
  const char *host = g.hostname;
  // Any family is requested but only IPv4 results are taken below; the stream socket type keeps an
  // address from repeating once per socket type.
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *results = nullptr;
  const int rc = network.lookup(host, nullptr, &hints, &results);
  if (rc != 0) {
    logDebug(kUtilLabel, "Unable to resolve hostname/ip address %s. Reason: %s",
             host, gai_strerror(rc));
    return;
  }
  for (const struct addrinfo *r = results; r != nullptr; r = r->ai_next) {
    if (r->ai_family != AF_INET || r->ai_addr == nullptr) continue;
    const struct sockaddr_in *address =
        reinterpret_cast<const struct sockaddr_in *>(r->ai_addr);
    char text[INET_ADDRSTRLEN];
    if (!dotted(address, text, sizeof(text))) continue;
    if (strcmp(text, "0.0.0.0") == 0 || strcmp(text, "127.0.0.1") == 0)
      continue;
    // Each accepted address overwrites g.ipAddress, so the seed is the last address accepted,
    // while the list holds them all in order. The loop ends early once appendToAddressList returns
    // false.
    g.ipAddress = numericAddress(address);
    logNumericAddress(g.ipAddress);
    if (!appendToAddressList(g.ipAddresses, text)) break;
  }
  // Logged even when nothing was accepted; the list is then still the empty text set by the
  // caller.
  logInfo(kUtilLabel, "IP address resolved using hostname %s is : %s", host,
          g.ipAddresses);
  network.releaseLookup(results);
}

void resolveFromInterfaces(struct ifaddrs *interfaces) {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  bool first = true;
  for (const struct ifaddrs *i = interfaces; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // Interfaces that are down, and loopback interfaces, are skipped.
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const struct sockaddr_in *address =
        reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
    char text[INET_ADDRSTRLEN];
    if (!dotted(address, text, sizeof(text))) continue;
    // Unlike the host-name path, the interface path seeds from the first usable address; later
    // addresses only join the list.
    if (first) {
      g.ipAddress = numericAddress(address);
      logNumericAddress(g.ipAddress);
      first = false;
    }
    if (!appendToAddressList(g.ipAddresses, text)) break;
  }
  logInfo(kUtilLabel, "IP address resolved: %s ", g.ipAddresses);
}

// Cloud Foundry mode: the application variable names this instance.
void readCloudFoundryIdentity(const char *user) {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  const char *vcap = getenv("VCAP_APPLICATION");
  logDebug(kMainLabel, "user:  %s, application : %s", orNull(user),
           orNull(vcap));
  if (vcap == nullptr) return;
  const CloudFoundryIdentity identity = cloudFoundryIdentityFromVcap(vcap);
  if (!identity.appId.empty()) {
    free(g.cfAppId);
    g.cfAppId = ownedCopy(identity.appId);
    logDebug(kMainLabel, "Cloud foundry appid is '%s'", g.cfAppId);
  }
  if (!identity.appName.empty()) {
    // The old copy is freed only after g.applicationName, if it pointed at that copy, has been
    // moved to the new one, so the name never points at freed text.
    char *previous = g.cfAppName;
    g.cfAppName = ownedCopy(identity.appName);
    if (previous != nullptr && g.applicationName == previous)
      g.applicationName = g.cfAppName;
    free(previous);
    // Only the preset name gives way: a name the operator chose stays.
    if (g.applicationName != nullptr &&
        strcmp(g.applicationName, "PHP App") == 0) {
      g.applicationName = g.cfAppName;
      // clang-format off
      logInfo(kMainLabel, "Using Cloud foundry appname '%s' instead of default name 'PHP App'",
              g.cfAppName);
      // clang-format on
    }
  }
  if (!identity.instanceIndex.empty()) {
    free(g.cfInstanceIndex);
    g.cfInstanceIndex = ownedCopy(identity.instanceIndex);
    logDebug(kMainLabel, "Cloud foundry instance index is '%s'",
             g.cfInstanceIndex);
  }
}

}  // namespace

extern "C" {

void orvoPhpAgentReadExecutablePath(void) {
  char *path = orvo_php_agent_globals.exePath;
  const size_t size = sizeof(orvo_php_agent_globals.exePath);
  // readlink writes no NUL, so one byte is held back for it. A longer path is cut to size-1 bytes,
  // and a failed or empty read leaves "?".
  const ssize_t n = readlink(exeFile(), path, size - 1);
  if (n <= 0) {
    strcpy(path, "?");
    return;
  }
  path[n] = '\0';
}

void orvoPhpAgentLogHostAndVersions(void) {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  // The last byte is forced to NUL afterwards, since gethostname need not terminate a name it cuts
  // short.
  if (gethostname(g.hostname, sizeof(g.hostname)) != 0) g.hostname[0] = '\0';
  g.hostname[sizeof(g.hostname) - 1] = '\0';
  logInfo(kMainLabel, "minit from %s", g.exePath);
  logInfo(kMainLabel, "PHP version is %s", PHP_VERSION);
  logInfo(kMainLabel, "QZ PHP Probe Agent version is %s", "10.6.0");
  logInfo(kMainLabel, "Hostname is %s", g.hostname);

  // The record keeps the returned pointer itself, not a copy, and orvoPhpAgentReleaseIdentity does
  // not free it; an empty setting counts as unset.
  const char *custom = zend_ini_string_ex(
      "orvo_php_agent.hostname", sizeof("orvo_php_agent.hostname"), 0, nullptr);
  if (custom != nullptr && *custom != '\0') {
    g.customHostname = custom;
    logInfo(kMainLabel, "Custom PHP Probe Agent hostname is %s", custom);
  } else {
    g.customHostname = nullptr;
  }
}

void orvoPhpAgentResolveIPAddress(void) {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  // Cleared first, so when neither path finds an address the record holds an empty list and a seed
  // of 0.
  g.ipAddresses[0] = '\0';
  g.ipAddress = 0;

  // Stays false unless string2Bool sets it from the setting's text.
  bool hostLookup = false;  // preset off, whatever the default text says
  string2Bool(
      zend_ini_string_ex("orvo_php_agent.enable.hostname.iplookup",
                         sizeof("orvo_php_agent.enable.hostname.iplookup"), 0,
                         nullptr),
      &hostLookup);
  logDebug(kUtilLabel, "orvo_php_agent.enable.hostname.iplookup=%d",
           hostLookup ? 1 : 0);

  struct ifaddrs *interfaces = nullptr;
  // Interfaces are listed only when the host-name lookup is off, and a failed listing falls back
  // to the host name. The interface list is released only on the path that obtained it.
  if (hostLookup || network.listInterfaces(&interfaces) != 0) {
    resolveFromHostName();
    return;
  }
  resolveFromInterfaces(interfaces);
  network.releaseInterfaces(interfaces);
}

bool orvoPhpAgentIsFpm(void) {
  return sapi_module.name != nullptr &&
         strcmp(sapi_module.name, "fpm-fcgi") == 0;
}

void orvoPhpAgentIdentifyServerInterface(bool *fpmDaemon) {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  bool localDaemon = false;
  // A null fpmDaemon is served by a local flag; both that flag and g.cloudFoundry start false on
  // every call.
  bool *daemon = fpmDaemon ? fpmDaemon : &localDaemon;
  *daemon = false;
  g.cloudFoundry = false;

  logDebug(kMainLabel, "SAPI name is %s", orNull(sapi_module.name));
  const bool fpm = orvoPhpAgentIsFpm();
  if (fpm) {
    try {
      logInfo(kMainLabel, "PHP-FPM detected");
      const char *user = getenv("USER");
      const char *setting =
          zend_ini_string_ex("orvo_php_agent.cloudFoundry",
                             sizeof("orvo_php_agent.cloudFoundry"), 0, nullptr);
      logDebug(kMainLabel, "cloudFoundry : %s ", setting ? setting : "");
      bool cloudFoundrySetting = false;
      string2Bool(setting, &cloudFoundrySetting);
      // The record keeps the mode, not just the setting: a "vcap" user is
      // Cloud Foundry too, and the process-manager decision needs the mode.
      g.cloudFoundry =
          cloudFoundrySetting || (user != nullptr && strcmp(user, "vcap") == 0);
      if (g.cloudFoundry) {
        *daemon = false;
        readCloudFoundryIdentity(user);
      } else {
        *daemon = true;
      }
    } catch (const std::exception &e) {
      // A throw is reported and the arguments are still logged; the daemon flag keeps whatever
      // value it held when the throw came.
      reportCaughtException(kMainLabel,
                            "could not read the Cloud Foundry identity", e);
    } catch (...) {
      reportCaughtUnknown(kMainLabel,
                          "could not read the Cloud Foundry identity");
    }
  }
  // Only under FPM is the daemon flag passed on, so only there can applyDaemonOption change it
  // from the program arguments.
  orvoPhpAgentLogArgs(kMainLabel, fpm ? daemon : nullptr);
}

void orvoPhpAgentLogArgs(const char *label, bool *daemonFlag) {
  if (orvo_php_agent_globals.disableLogging) return;
  FILE *file = fopen(cmdlineFile(), "re");
  if (file == nullptr) {
    logInfo(label, "can't get program arguments: %s", strerror(errno));
    return;
  }
  CommandLineWalker walker;
  for (int c = getc(file); c != EOF; c = getc(file)) {
    // Characters are fed one at a time; take reports true once it holds an argument, which is then
    // logged under its index.
    if (!walker.take(static_cast<char>(c))) continue;
    logInfo(label, " arg[%u]: %s", walker.index(), walker.argument());
    if (daemonFlag != nullptr) applyDaemonOption(walker.argument(), daemonFlag);
  }
  fclose(file);
}

// The previous id is freed first. The first cgroup line that yields a non-empty id sets it, and a
// file without one leaves null.
void findContainerId(void) {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  free(g.containerId);
  g.containerId = nullptr;
  FILE *file = fopen(cgroupFile(), "re");
  if (file == nullptr) {
    logDebug(kUtilLabel, "Unable to read cgroup file for container id");
    return;
  }
  char *line = nullptr;
  size_t capacity = 0;
  try {
    while (getline(&line, &capacity, file) != -1) {
      const std::string id = containerIdFromCgroupLine(line);
      if (!id.empty()) {
        g.containerId = ownedCopy(id);
        break;
      }
    }
  } catch (const std::exception &e) {
    reportCaughtException(kUtilLabel, "could not read the container id", e);
  } catch (...) {
    reportCaughtUnknown(kUtilLabel, "could not read the container id");
  }
  // Reached after a caught exception as well, so the getline buffer and the file are released on
  // both paths.
  free(line);
  fclose(file);
}

void orvoPhpAgentLogContainerId(void) {
  const char *id = orvo_php_agent_globals.containerId;
  logDebug(kUtilLabel, "Docker Container ID is %s", id ? id : "(none)");
}

void orvoPhpAgentReleaseIdentity(void) {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  // The application name may be the Cloud Foundry name itself.
  if (g.applicationName != nullptr && g.applicationName == g.cfAppName)
    g.applicationName = nullptr;
  free(g.cfAppId);
  g.cfAppId = nullptr;
  free(g.cfInstanceIndex);
  g.cfInstanceIndex = nullptr;
  free(g.cfAppName);
  g.cfAppName = nullptr;
  free(g.containerId);
  g.containerId = nullptr;
}

void orvoPhpAgentSetProcessFilesForTesting(const char *exe, const char *cmdline,
                                           const char *cgroup) {
  replaceOverride(&exeFileOverride, exe);
  replaceOverride(&cmdlineFileOverride, cmdline);
  replaceOverride(&cgroupFileOverride, cgroup);
}

}  // extern "C"

void setHostIdentityNetworkForTesting(const HostIdentityNetwork *replacement) {
  // Null puts the system functions back.
  network = replacement ? *replacement : kSystemNetwork;
}

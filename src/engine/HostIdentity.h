// Who and where the loading process is: its executable, host names, IPv4
// addresses, server interface and process-manager mode, Cloud Foundry
// identity and container id. Module start calls these once, in the process
// that loads the module, before any worker exists; the results live in
// orvo_php_agent_globals and every worker inherits them through the fork.
// Nothing here fails module start: each value degrades to empty, "?" or
// none.
#ifndef ORVO_ENGINE_HOST_IDENTITY_H
#define ORVO_ENGINE_HOST_IDENTITY_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// exePath := target of /proc/self/exe, "?" when it cannot be read.
void orvoPhpAgentReadExecutablePath(void);

// hostname := the system host name; logs where the module was started from,
// the engine and probe versions and the host name; customHostname := the
// "orvo_php_agent.hostname" setting when it is not empty.
void orvoPhpAgentLogHostAndVersions(void);

// ipAddresses and ipAddress from a lookup of the system host name (when
// "orvo_php_agent.enable.hostname.iplookup" is on, or the interfaces cannot
// be listed) or else from the interfaces that are up and not loopback.
void orvoPhpAgentResolveIPAddress(void);

// Logs the server interface; under the process manager (PHP-FPM) decides
// the Cloud Foundry mode, reads the Cloud Foundry identity in that mode, and
// sets *fpmDaemon from the mode and the command line. Outside the process
// manager *fpmDaemon is false. Logs the command line either way.
void orvoPhpAgentIdentifyServerInterface(bool *fpmDaemon);

// True when the server interface is the process manager's ("fpm-fcgi").
bool orvoPhpAgentIsFpm(void);

// Logs the process's arguments under `label`; when `daemonFlag` is given,
// the daemon options among them update it (the last one wins). Does nothing
// at all while logging is disabled.
void orvoPhpAgentLogArgs(const char *label, bool *daemonFlag);

// containerId := the 64-character id found in /proc/self/cgroup, or none.
void findContainerId(void);
void orvoPhpAgentLogContainerId(void);

// Releases cfAppId, cfInstanceIndex, cfAppName and containerId.
void orvoPhpAgentReleaseIdentity(void);

// Tests only: read these files instead of /proc/self/exe, /proc/self/cmdline
// and /proc/self/cgroup. NULL puts the real path back.
void orvoPhpAgentSetProcessFilesForTesting(const char *exe, const char *cmdline,
                                           const char *cgroup);

#ifdef __cplusplus
}

struct addrinfo;
struct ifaddrs;

// Where the address lookup gets its answers. Tests replace the resolver and
// the interface listing to run without the machine's network.
struct HostIdentityNetwork {
  int (*lookup)(const char *node, const char *service,
                const struct addrinfo *hints, struct addrinfo **result);
  void (*releaseLookup)(struct addrinfo *result);
  int (*listInterfaces)(struct ifaddrs **result);
  void (*releaseInterfaces)(struct ifaddrs *result);
};

// Tests only: nullptr puts the system's functions back.
void setHostIdentityNetworkForTesting(const HostIdentityNetwork *network);
#endif

#endif

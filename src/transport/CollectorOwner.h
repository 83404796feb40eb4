// Who the collector is. Whoever binds the collector's port first receives
// every URL and SQL text the probe sends, and steers it; with a collector
// user configured, the probe hands nothing to a collector run by anyone
// else. After connecting and before its first byte, it looks its
// connection up in the kernel's socket tables (/proc/net/tcp, and tcp6 for
// a collector listening on an IPv6 socket that takes IPv4 connections):
// the collector's end of it, the socket the collector's listener accepted,
// carries the listener's owner. Looking up the connection itself, not
// whatever listens on the port, leaves no gap between the check and the
// connection that is checked, and finds the right listener even when
// several would take the address (a wildcard one and a specific one).
//
// The collector must be on this host (the loopback): another host's
// sockets are in no table here, so the check then always refuses.
#ifndef ORVO_TRANSPORT_COLLECTOR_OWNER_H
#define ORVO_TRANSPORT_COLLECTOR_OWNER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// One end of an IPv4 TCP connection: the address as it is held in
// sin_addr.s_addr (network order), the port in host order.
struct TcpEnd {
  uint32_t address;
  uint16_t port;
};

// The owner (uid) of the socket whose local end is `local` and whose remote
// end is `remote`, from the text of a kernel TCP socket table: IPv4 lines,
// or IPv6 lines where an IPv4-mapped address (::ffff:a.b.c.d) stands for an
// IPv4 one. Lines that do not parse, and sockets in TIME_WAIT (they have
// no owner any more), are passed over. False when no socket matches.
bool findSocketOwner(const char *table, size_t length, const TcpEnd &local, const TcpEnd &remote,
                     unsigned long *uid);

// The user id of `name`, or of a number when no user has that name. False
// when neither.
bool userIdOf(const char *name, unsigned long *uid);

enum class CollectorOwnerCheck {
  kOwned,       // the collector's end belongs to the expected user
  kOtherOwner,  // it belongs to someone else (*foundUid)
  kNotFound,    // not in the socket tables (not on this host, or gone)
};

// For the connected IPv4 socket `fd`: whether the collector's end of it is
// owned by `expectedUid`.
CollectorOwnerCheck checkCollectorOwner(int fd, unsigned long expectedUid, unsigned long *foundUid);

#ifdef __cplusplus
extern "C" {
#endif

// Resolves the collector user setting (a user name; NULL or empty: no
// check) into the global record. Returns 0 when no check is asked for or
// the user is known, -1 when the name names no user: every connection to
// the collector is then refused.
int orvoPhpAgentSetCollectorUser(const char *name);

#ifdef __cplusplus
}
#endif

#endif

// Name resolution of the collector's address that a connection thread can
// walk away from.
//
// The resolver may take many seconds for a host name, and it cannot be
// cancelled safely (it holds its own locks and memory). So the lookup runs
// on a short-lived detached thread of its own while the connection thread
// waits for the answer and watches its exit flag: told to exit, it stops
// waiting at once and the bounded join holds; the abandoned lookup finishes
// later and frees what it used.
//
// Thread rules: called by a connection's own thread (the one that
// connects), never by the interpreter's thread.
#ifndef ORVO_TRANSPORT_COLLECTOR_ADDRESS_LOOKUP_H
#define ORVO_TRANSPORT_COLLECTOR_ADDRESS_LOOKUP_H

#include <netdb.h>
#include <netinet/in.h>

#include "transport/ConnData.h"

enum {
  kLookupAbandoned = -2,  // told to exit while the lookup was running
  kLookupFailed = -1,     // the resolver's error is in *resolverError
};

// Up to `capacity` IPv4 addresses of host:port (0.0.0.0 left out) into
// `out`. Returns their count (0 when the host has none), kLookupFailed or
// kLookupAbandoned.
int lookupCollectorAddress(ConnData *c, const char *host, const char *port,
                           const char *label, struct sockaddr_in *out, int capacity,
                           int *resolverError);

// The resolver call itself. Tests link their own definition to stand for a
// slow resolver; the probe's is getaddrinfo.
extern "C" int orvoPhpAgentResolve(const char *host, const char *port,
                                   const struct addrinfo *hints,
                                   struct addrinfo **result);

#endif

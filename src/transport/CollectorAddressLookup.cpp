#include "transport/CollectorAddressLookup.h"

#include <netdb.h>
#include <pthread.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "support/CaughtException.h"
#include "support/ModulePin.h"
#include "transport/ThreadControl.h"

namespace {

// How often a waiting connection thread looks at its exit flag.
const long kExitCheckMs = 20;

// Shared by the waiting thread and the lookup thread; whichever lets go
// last frees it.
struct Lookup {
  std::mutex lock;
  std::condition_variable done;
  int owners = 2;
  bool finished = false;
  std::string host;
  std::string port;
  int rc = 0;
  std::vector<struct sockaddr_in> addrs;
};

void letGo(Lookup *l) {
  bool last;
  {
    std::lock_guard<std::mutex> g(l->lock);
    last = --l->owners == 0;
  }
  if (last) delete l;
}

void resolveInto(const std::string &host, const std::string &port, int *rc,
                 std::vector<struct sockaddr_in> *addrs) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *result = nullptr;
  *rc = orvoPhpAgentResolve(host.c_str(), port.c_str(), &hints, &result);
  if (*rc != 0) return;
  for (struct addrinfo *ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen != sizeof(struct sockaddr_in))
      continue;
    const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
    if (sin->sin_addr.s_addr != 0) addrs->push_back(*sin);
  }
  freeaddrinfo(result);
}

void *lookupThread(void *arg) {
  Lookup *l = static_cast<Lookup *>(arg);
  int rc = 0;
  std::vector<struct sockaddr_in> addrs;
  try {
    resolveInto(l->host, l->port, &rc, &addrs);
  } catch (const std::exception &) {
    rc = EAI_MEMORY;  // the waiting thread reports it
  }
  {
    std::lock_guard<std::mutex> g(l->lock);
    l->rc = rc;
    l->addrs.swap(addrs);
    l->finished = true;
  }
  l->done.notify_all();
  letGo(l);
  return nullptr;
}

int copyOut(int rc, const std::vector<struct sockaddr_in> &addrs, struct sockaddr_in *out,
            int capacity, int *resolverError) {
  if (rc != 0) {
    *resolverError = rc;
    return kLookupFailed;
  }
  int count = 0;
  for (const struct sockaddr_in &a : addrs) {
    if (count == capacity) break;
    out[count++] = a;
  }
  return count;
}

}  // namespace

extern "C" __attribute__((weak)) int orvoPhpAgentResolve(const char *host, const char *port,
                                                         const struct addrinfo *hints,
                                                         struct addrinfo **result) {
  return getaddrinfo(host, port, hints, result);
}

int lookupCollectorAddress(ConnData *c, const char *host, const char *port, const char *label,
                           struct sockaddr_in *out, int capacity, int *resolverError) {
  Lookup *l = new (std::nothrow) Lookup;
  if (l != nullptr) {
    try {
      l->host = host;
      l->port = port;
    } catch (const std::exception &) {
      delete l;
      l = nullptr;
    }
  }
  pthread_attr_t attr;
  bool started = false;
  if (l != nullptr && pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A lookup that outlives the connection thread may also outlive the
    // module's unload; its code must still be there when it returns.
    orvoPhpAgentPinModuleCode();
    pthread_t thread;
    started = pthread_create(&thread, &attr, lookupThread, l) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    // No thread to be had: resolve here, as the only way left.
    delete l;
    int rc = 0;
    std::vector<struct sockaddr_in> addrs;
    try {
      resolveInto(host, port, &rc, &addrs);
    } catch (const std::exception &e) {
      reportCaughtException(label, "collector address lookup failed", e);
      rc = EAI_MEMORY;
    }
    return copyOut(rc, addrs, out, capacity, resolverError);
  }

  std::unique_lock<std::mutex> g(l->lock);
  while (!l->finished) {
    l->done.wait_for(g, std::chrono::milliseconds(kExitCheckMs));
    if (l->finished) break;
    g.unlock();
    const bool exiting = exitEndsConnectAttempt(c);
    g.lock();
    if (exiting && !l->finished) {
      g.unlock();
      letGo(l);
      return kLookupAbandoned;
    }
  }
  const int count = copyOut(l->rc, l->addrs, out, capacity, resolverError);
  g.unlock();
  letGo(l);
  return count;
}

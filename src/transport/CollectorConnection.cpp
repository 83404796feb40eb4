#include "transport/CollectorConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/orvo_php_agent_globals.h"
#include "ipc/SharedData.h"
#include "support/Log.h"
#include "transport/CollectorAddressLookup.h"
#include "transport/CollectorOwner.h"
#include "transport/ThreadControl.h"

namespace {

const int kFailuresBeforeSuspending = 5;
const long kConnectInProgressWaitMs = 10;
// A pass over the collector's addresses that ends without a connection is
// followed by this pause, so that a missing collector never costs a core.
const long kConnectRetryPauseMs = 3000;
const long kSendRetryWaitMs = 100;
const int kReadPollTimeoutMs = 10000;
const size_t kInitMessageBufferSize = 4096;

void openWakePipe(ConnData *c) {
  // Non-blocking: the byte written to wake the reader must never block the
  // thread that stops the connection.
  if (pipe2(c->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    logInfo("main", "pipe: %s", strerror(errno));
    c->wakePipe[0] = -1;
    c->wakePipe[1] = -1;
  }
}

void forgetResolvedAddress(ConnData *c) {
  c->resolvedCount = -1;
  c->resolvedHost[0] = '\0';
  c->resolvedPort[0] = '\0';
}

// The IPv4 addresses of host:port into the record, asking the resolver
// only when the address differs from the one resolved last, so a reconnect
// never waits on the resolver again; the first lookup is one the thread
// walks away from when told to exit, so the bounded join holds for host
// names too. Returns false (logged unless told to exit) when the host
// cannot be resolved or has no IPv4 address.
bool resolveCollector(ConnData *c, const char *host, const char *port,
                      const char *label) {
  if (c->resolvedCount > 0 && strcmp(c->resolvedHost, host) == 0 &&
      strcmp(c->resolvedPort, port) == 0)
    return true;
  forgetResolvedAddress(c);
  const int capacity =
      static_cast<int>(sizeof(c->resolvedAddrs) / sizeof(c->resolvedAddrs[0]));
  int resolverError = 0;
  const int count = lookupCollectorAddress(c, host, port, label, c->resolvedAddrs,
                                           capacity, &resolverError);
  if (count == kLookupAbandoned) {
    logInfo(label, "%s thread exiting", c->name);
    return false;
  }
  if (count == kLookupFailed) {
    logError(label, "Unable to resolve hostname/ip address %s. Reason: %s",
             host, gai_strerror(resolverError));
    return false;
  }
  // Only IPv4 addresses are tried. A host with none would make every pass
  // empty: report it like a host that cannot be resolved.
  if (count == 0) {
    logError(label, "Unable to resolve hostname/ip address %s. Reason: %s",
             host, "no IPv4 address");
    return false;
  }
  // A host or port text too long for the record is resolved every time.
  if (strlen(host) < sizeof(c->resolvedHost) &&
      strlen(port) < sizeof(c->resolvedPort)) {
    strcpy(c->resolvedHost, host);
    strcpy(c->resolvedPort, port);
  }
  c->resolvedCount = count;
  return true;
}

// connect() on a non-blocking socket, as a cancellation point.
int connectOnce(int fd, const struct sockaddr *addr, socklen_t len) {
  CancellationPoint cancellable;
  return connect(fd, addr, len);
}

// Waits up to `ms` for a connect in progress to finish (the socket turns
// writable, or reports its error), as a cancellation point. On the
// loopback this is a matter of microseconds: a fixed sleep would cost a
// process that lives for a few requests its whole chance to connect.
void waitForConnectProgress(int fd, long ms) {
  CancellationPoint cancellable;
  struct pollfd p = {fd, POLLOUT, 0};
  while (poll(&p, 1, static_cast<int>(ms)) < 0 && errno == EINTR) {
  }
}

// Counts a failed pass and logs it while logging is not suspended.
void noteFailure(int *failures, const char *label) {
  if (*failures >= kFailuresBeforeSuspending) return;
  ++*failures;
  if (*failures == kFailuresBeforeSuspending)
    logError(label, "suspending logging until connection is established");
}

// With a collector user set: whether the collector's end of the connected
// socket `fd` is owned by that user. A refusal is logged like a failed
// connect (only the first few of a row).
bool collectorTrusted(int fd, const char *addrText, const char *port, const char *label,
                      int *failures) {
  const OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  if (g.collectorUser == nullptr) return true;
  const bool logging = *failures < kFailuresBeforeSuspending;
  if (!g.collectorUserKnown) {
    if (logging)
      logError(label,
               "refusing the collector at IP addr %s port %s: orvo_php_agent.collectorUser "
               "names no known user (%s)",
               addrText, port, g.collectorUser);
    noteFailure(failures, label);
    return false;
  }
  unsigned long found = 0;
  CollectorOwnerCheck seen = CollectorOwnerCheck::kNotFound;
  try {
    seen = checkCollectorOwner(fd, g.collectorUserId, &found);
  } catch (const std::exception &) {
    // No memory to read the socket tables: not checked, so not trusted.
  }
  if (seen == CollectorOwnerCheck::kOwned) {
    logInfo(label, "the collector at IP addr %s port %s runs as %s (uid %lu)", addrText, port,
            g.collectorUser, g.collectorUserId);
    return true;
  }
  if (logging && seen == CollectorOwnerCheck::kOtherOwner)
    logError(label,
             "refusing the collector at IP addr %s port %s: its socket belongs to uid %lu, not to "
             "orvo_php_agent.collectorUser %s (uid %lu)",
             addrText, port, found, g.collectorUser, g.collectorUserId);
  else if (logging)
    logError(label,
             "refusing the collector at IP addr %s port %s: its socket is not in this host's "
             "socket tables, so its user (orvo_php_agent.collectorUser %s) cannot be checked",
             addrText, port, g.collectorUser);
  noteFailure(failures, label);
  return false;
}

}  // namespace

extern "C" int orvoPhpAgentInitConnData(
    ConnData *c, int withPipe, const char *name,
    OrvoPhpAgentInitMessageBuilder initMessage) {
  c->name = name;
  c->initMessage = initMessage;
  c->fd = -1;
  c->exitFlag = 0;
  c->exitRequestedAt = 0;
  c->lastAttemptUntil = 0;
  c->readThread = 0;
  c->writeThread = 0;
  c->forkThread = 0;
  c->wakePipe[0] = -1;
  c->wakePipe[1] = -1;
  c->ownerPid = getpid();
  c->fdGeneration = 0;
  forgetResolvedAddress(c);
  if (withPipe) openWakePipe(c);
  return orvoPhpAgentInitLock(c);
}

extern "C" int orvoPhpAgentIsConnDataInherited(const ConnData *c) {
  return c->ownerPid != 0 && c->ownerPid != getpid();
}

extern "C" int orvoPhpAgentResetInheritedConnData(ConnData *c) {
  if (!orvoPhpAgentIsConnDataInherited(c)) return 0;
  // The threads named here exist only in the parent; the lock and the
  // condition may have been held or waited on by them at the fork. Neither
  // is used: both are set up afresh. The descriptors are this process's own
  // copies: closing them leaves the parent's socket and pipe as they are
  // (no shutdown, which would end the parent's connection).
  const bool hadPipe = c->wakePipe[0] >= 0 || c->wakePipe[1] >= 0;
  if (c->fd >= 0) close(c->fd);
  if (c->wakePipe[0] >= 0) close(c->wakePipe[0]);
  if (c->wakePipe[1] >= 0) close(c->wakePipe[1]);
  c->fd = -1;
  c->wakePipe[0] = -1;
  c->wakePipe[1] = -1;
  c->exitFlag = 0;
  c->exitRequestedAt = 0;
  c->lastAttemptUntil = 0;
  c->readThread = 0;
  c->writeThread = 0;
  c->forkThread = 0;
  c->ownerPid = getpid();
  c->fdGeneration += 1;
  if (hadPipe) openWakePipe(c);
  return orvoPhpAgentInitLock(c);
}

extern "C" int orvoPhpAgentTakeSocketCopy(ConnData *c, unsigned *generation) {
  pthread_mutex_lock(&c->lock);
  const int fd = c->fd;
  const int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (generation != nullptr) *generation = c->fdGeneration;
  pthread_mutex_unlock(&c->lock);
  return copy;
}

extern "C" void orvoPhpAgentSetBlocking(int fd, int blocking,
                                        const char *label) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    logInfo(label, "fcntl(F_GETFL): %s", strerror(errno));
    return;
  }
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0)
    logInfo(label, "fcntl(F_SETFL, 0x%x): %s", flags, strerror(errno));
}

extern "C" int orvoPhpAgentConnectToTcp(ConnData *c, const char *host,
                                        const char *port, const char *label) {
  if (!resolveCollector(c, host, port, label)) return -1;
  const int addrCount = c->resolvedCount;

  // Told to exit: every wait of the loop below ends here.
  auto giveUp = [&](int fd) {
    logInfo(label, "%s thread exiting", c->name);
    if (fd >= 0) close(fd);
    return -1;
  };

  int failures = 0;
  int lastError = 0;
  int connected = -1;
  char addrText[INET_ADDRSTRLEN] = "";
  while (connected < 0) {
    for (int i = 0; i < addrCount; ++i) {
      const struct sockaddr_in *sin = &c->resolvedAddrs[i];
      inet_ntop(AF_INET, &sin->sin_addr, addrText, sizeof(addrText));

      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        logError(label, "Failed to open a socket: %s", strerror(errno));
        continue;
      }
      orvoPhpAgentSetBlocking(fd, 0, label);
      while (true) {
        if (lastError != EINPROGRESS && lastError != EALREADY &&
            failures < kFailuresBeforeSuspending)
          logInfo(label, "making %s to the collector on host ip addr %s port %s",
                  c->name, addrText, port);
        if (connectOnce(fd, reinterpret_cast<const struct sockaddr *>(sin),
                        sizeof(*sin)) == 0 ||
            errno == EISCONN) {
          // Nothing is sent to a collector run by another user than the
          // one named: the pass counts as failed and is tried again later.
          if (!collectorTrusted(fd, addrText, port, label, &failures)) {
            lastError = EACCES;
            break;
          }
          if (failures >= kFailuresBeforeSuspending)
            logInfo(label,
                    "re-connected to collector at IP addr %s listening on port %s",
                    addrText, port);
          failures = 0;
          lastError = 0;
          connected = fd;
          break;
        }
        int err = errno;
        if (err == EINPROGRESS || err == EALREADY) {
          // Still pending after a wait: an exit request ends it here. The
          // next connect() tells whether it finished.
          const bool waited = lastError == EINPROGRESS || lastError == EALREADY;
          if (waited && exitEndsConnectAttempt(c)) return giveUp(fd);
          lastError = err;
          waitForConnectProgress(fd, kConnectInProgressWaitMs);
          continue;
        }
        lastError = err;
        if (failures < kFailuresBeforeSuspending) {
          logError(label, "error(%d) making %s to the collector on port %s: %s",
                   err, c->name, port, strerror(err));
          ++failures;
          if (failures == kFailuresBeforeSuspending)
            logError(label, "suspending logging until connection is established");
        }
        break;
      }
      if (connected >= 0) break;
      close(fd);
      if (exitEndsConnectAttempt(c)) return giveUp(-1);
    }
    if (connected < 0 && waitForExitOrTimeout(c, kConnectRetryPauseMs))
      return giveUp(-1);
  }

  orvoPhpAgentSetBlocking(connected, 1, label);
  struct sockaddr_in local;
  socklen_t localLen = sizeof(local);
  if (getsockname(connected, reinterpret_cast<struct sockaddr *>(&local),
                  &localLen) != 0) {
    logError(label, "getsockname error: %s", strerror(errno));
  } else {
    logInfo(label,
            "%s to the collector succeeded, host=%s, remote port=%s, local "
            "port=%d, fd=%d",
            c->name, host, port, ntohs(local.sin_port), connected);
  }
  // Under the lock: a thread taking its copy of the socket sees either no
  // socket or this one.
  pthread_mutex_lock(&c->lock);
  orvoPhpAgentSetConnFd(c, connected);
  pthread_mutex_unlock(&c->lock);
  return 0;
}

extern "C" int orvoPhpAgentConnectToCollectorAndInitialize(ConnData *c,
                                                           const char *label) {
  if (orvoPhpAgentConnFd(c) >= 0) return 0;
  char message[kInitMessageBufferSize];
  message[0] = '\0';
  if (c->initMessage != nullptr) c->initMessage(message, sizeof(message));
  const char *host = orvo_php_agent_globals.collectorHost;
  const char *port = orvo_php_agent_globals.collectorPort;
  while (true) {
    if (orvoPhpAgentConnectToTcp(c, host, port, label) < 0) return -1;
    if (orvoPhpAgentSendToCollectorOnce(c, message, label) == 0) {
      logInfo(label, "sent %s initialization message to the collector", c->name);
      return 0;
    }
    if (orvoPhpAgentGetExitFlag(c)) return -1;
  }
}

extern "C" int orvoPhpAgentSendToCollector(ConnData *c, const char *text,
                                           const char *label) {
  while (true) {
    if (orvoPhpAgentConnectToCollectorAndInitialize(c, label) < 0) return -1;
    if (text == nullptr) return 0;
    if (orvoPhpAgentSendToCollectorOnce(c, text, label) == 0) return 0;
    if (waitForExitOrTimeout(c, kSendRetryWaitMs)) return -1;
  }
}

extern "C" int orvoPhpAgentSendToCollectorOnce(ConnData *c, const char *text,
                                               const char *label) {
  const int fd = orvoPhpAgentConnFd(c);
  size_t remaining = strlen(text);
  const char *next = text;
  // A short count is continued, so a batch is never cut mid-line by
  // anything but a closed connection.
  while (remaining > 0) {
    ssize_t n;
    {
      CancellationPoint cancellable;
      n = send(fd, next, remaining, MSG_NOSIGNAL);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logError(label, "error writing to collector: %s", strerror(errno));
      orvoPhpAgentCloseConnection(c, label);
      return -1;
    }
    next += n;
    remaining -= static_cast<size_t>(n);
  }
  return 0;
}

extern "C" void orvoPhpAgentCloseConnection(ConnData *c, const char *label) {
  // An inherited record's socket is the parent's connection: this process
  // only drops its own copy.
  if (orvoPhpAgentIsConnDataInherited(c)) {
    orvoPhpAgentResetInheritedConnData(c);
    return;
  }
  const int fd = orvoPhpAgentConnFd(c);
  if (fd < 0) return;
  logInfo(label, "closing %s fd %d", c->name, fd);
  pthread_mutex_lock(&c->lock);
  orvoPhpAgentSetConnFd(c, -1);
  pthread_mutex_unlock(&c->lock);
  // Shut down before closing: a reader waiting on its copy of this socket
  // sees the end at once, and the socket really ends although that copy
  // is still open.
  shutdown(fd, SHUT_RDWR);
  close(fd);
  // Every process of the family follows the main process's command
  // connection through the shared segment: once it is closed, none traces.
  if (c->name != nullptr && strcmp(c->name, "command connection") == 0 &&
      getpid() == orvo_php_agent_globals.mainPid)
    setCommandConnFd(label, -1);
}

SocketWait waitForSocketOrWake(ConnData *c, int fd, int timeoutMs) {
  struct pollfd fds[2];
  fds[0].fd = fd;
  fds[0].events = POLLIN | POLLRDNORM;
  fds[0].revents = 0;
  fds[1].fd = c->wakePipe[0];
  fds[1].events = POLLIN | POLLRDNORM;
  fds[1].revents = 0;
  int rc;
  {
    CancellationPoint cancellable;
    rc = poll(fds, 2, timeoutMs);
  }
  if (rc < 0) return errno == EINTR ? SocketWait::kInterrupted : SocketWait::kFailed;
  // Closing the write end (hang-up) or a byte in the pipe: either wakes.
  if (fds[1].revents != 0) return SocketWait::kWoken;
  return fds[0].revents != 0 ? SocketWait::kReadable : SocketWait::kTimedOut;
}

ssize_t receiveCancellable(int fd, char *buffer, size_t size) {
  CancellationPoint cancellable;
  return recv(fd, buffer, size, 0);
}

extern "C" char *orvoPhpAgentFindLineEnd(LineBuffer *b) {
  if (b->length <= 0) return nullptr;
  char *newline = static_cast<char *>(memchr(b->data, '\n', b->length));
  return newline == nullptr ? nullptr : newline + 1;
}

extern "C" int orvoPhpAgentReadLine(ConnData *c, LineBuffer *b,
                                    const char *label) {
  while (true) {
    char *end = orvoPhpAgentFindLineEnd(b);
    if (end != nullptr) return static_cast<int>(end - b->data);
    if (orvoPhpAgentGetExitFlag(c)) return -1;
    if (b->length > kLineBufferSize - 1) {
      logError(label, "command from collector is too long");
      return 0;
    }
    const int fd = orvoPhpAgentConnFd(c);
    const SocketWait seen = waitForSocketOrWake(c, fd, kReadPollTimeoutMs);
    if (seen == SocketWait::kFailed) {
      int err = errno;
      logError(label, "command thread: poll error(%d): %s", err, strerror(err));
      return 0;
    }
    if (seen == SocketWait::kWoken) return -1;
    if (seen != SocketWait::kReadable) continue;
    ssize_t n = receiveCancellable(fd, b->data + b->length,
                                   kLineBufferSize - b->length);
    if (n <= 0) {
      logInfo(label, "command thread: EOF from collector");
      return 0;
    }
    b->length += static_cast<int>(n);
  }
}

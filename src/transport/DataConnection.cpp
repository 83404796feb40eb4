#include "transport/DataConnection.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueItem.h"
#include "pipeline/DataQueueWrapper.h"
#include "pipeline/EventEncoding.h"
#include "support/Log.h"
#include "transport/CollectorConnection.h"
#include "transport/ThreadControl.h"

namespace {

const long dataThreadSleepTime = 10000;  // microseconds
// The pause after a pass that emptied the queue.
const long kGatherMs = 2;
const long kReadThreadIdleWaitMs = 10;
const int kReadPollTimeoutMs = 10000;
const int kQuietAfter = 5;
const size_t kDiscardBufferSize = 256;

ConnData *dataConnection() { return &orvo_php_agent_globals.dataConnection; }

int commandConnStatus() {
  return __atomic_load_n(&orvo_php_agent_globals.commandConnStatus,
                         __ATOMIC_RELAXED);
}

void enterDataThread() {
  // A cancel after the bounded join's time-out ends the thread in connect,
  // send or poll, never in an allocation, a destructor or a log write.
  int rc = enterConnectionThread();
  if (rc != 0)
    logInfo(dataQueueThreadName,
            "pthread_setcanceltype in data connection thread: %s", strerror(rc));
}

// The write thread owns the socket. The read thread watches its own copy
// and, on end of stream, shuts the socket down through that copy: the copy
// can only ever refer to the socket it was taken from, never to a number
// the write thread has closed and the system has handed out again. The
// write thread sees the shut-down socket here (or in its next send) and
// closes it.
void closeIfShutDown(ConnData *c) {
  const int fd = orvoPhpAgentConnFd(c);
  if (fd < 0) return;
  struct pollfd p = {fd, 0, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLNVAL)))
    orvoPhpAgentCloseConnection(c, dataQueueThreadName);
}

using Clock = std::chrono::steady_clock;

const long kSendRetryWaitMs = 100;
// While a send waits for room in the socket buffer it looks at the exit
// flag this often, so that an exit request switches it to its deadline.
const int kSendWaitSliceMs = 10;

// The time the write thread gives itself, once told to exit, to send what is
// queued: half the bounded join's wait, counted from the exit request (the
// thread may see it only after building a batch), so that what it is doing
// when the deadline passes still fits before the join gives up on it.
Clock::time_point lastPassDeadline(ConnData *c) {
  double seconds = orvo_php_agent_globals.threadExitWaitTime;
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, 86400.0) * 0.5;
  Clock::time_point from = Clock::now();
  pthread_mutex_lock(&c->lock);
  const long long requestedAt = c->exitRequestedAt;
  pthread_mutex_unlock(&c->lock);
  if (requestedAt > 0) {
    // steady_clock is CLOCK_MONOTONIC on this platform.
    const Clock::time_point requested{std::chrono::nanoseconds(requestedAt)};
    if (requested < from) from = requested;
  }
  return from + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// The write thread's sending of batches. Until the connection is told to
// exit it sends as the collector takes the bytes and, when a send fails,
// reconnects and sends the whole batch again. Once told to exit it has
// until its deadline: it no longer reconnects, and what it cannot hand over
// by then is dropped and counted, so that every event made is delivered,
// dropped or cleared and the thread ends before the bounded join gives up.
class BatchSender {
 public:
  explicit BatchSender(ConnData *c) : c(c) {}

  // The process's queue, looked up again on every pass of the thread.
  void use(DataQueue *q) { queue = q; }

  // Sends one batch of `lines` lines: 0 when all was sent, -1 when the
  // sender gave up (told to exit, or the collector cannot be reached at
  // all). Lines count as sent once handed to the socket in the attempt
  // that stands (a failed attempt is sent again whole); the lines not
  // handed over are counted as dropped.
  int send(const std::string &batch, unsigned lines) {
    while (true) {
      // Not connected, or the connect loop ended on an exit request: that
      // is no failure of the collector.
      if (!ensureConnected()) return giveUp(lines, 0);
      size_t sent = 0;
      const Outcome outcome = sendAll(batch, &sent);
      if (outcome == Outcome::kSent) {
        queue->countSent(lines);
        return 0;
      }
      const unsigned delivered = wholeLines(batch, sent);
      if (outcome == Outcome::kOutOfTime) return giveUp(lines, delivered);
      // The send failed and the connection is closed.
      noteExit();
      if (exiting || waitForExitOrTimeout(c, kSendRetryWaitMs)) {
        noteExit();
        return giveUp(lines, delivered);
      }
    }
  }

  // Told to exit: what was queued before a status that is not live is
  // cleared, as on every pass while not steered; the rest came from
  // requests traced while live and is sent until the deadline. A process
  // that ends soon after its first traced request (a worker replaced after
  // a few requests) may not have connected yet: it makes its one last
  // attempt now, as the collector steers. What is left (also everything
  // when no connection could be made) stays queued: shutdown settles it,
  // counted as dropped, once this thread is gone, so that freeing a large
  // backlog on a slow machine never keeps the thread past the bounded join.
  void finish() {
    noteExit();
    clearUnlessSteered(queue);
    if (!queue->empty()) (void)ensureConnected();
    if (orvoPhpAgentConnFd(c) >= 0) {
      std::string batch;
      while (!queue->empty() && Clock::now() < deadline) {
        batch.clear();
        const unsigned lines = buildBeforeDeadline(batch);
        if (lines == 0 || send(batch, lines) < 0) break;
      }
    }
    const unsigned long unsent =
        dropped + static_cast<unsigned long>(queue->waiting());
    if (unsent > 0)
      logError(dataQueueThreadName,
               "data connection: %lu events could not be sent before exit",
               unsent);
  }

  bool toldToExit() {
    noteExit();
    return exiting;
  }

  // While the collector does not steer, the queue is emptied on every pass
  // - but only of the records pushed before the status was read. The
  // interpreter turns the status live at request start and pushes after
  // that, so a record pushed after the mark may belong to a request that
  // started live just after the status was read here: it stays. Returns
  // whether the status was live.
  static bool clearUnlessSteered(DataQueue *q) {
    const uint64_t mark = q->queuedMark();
    if (commandConnStatus() == 0) return true;
    q->clearQueuedBefore(mark);
    return false;
  }

 private:
  enum class Outcome { kSent, kFailed, kOutOfTime };

  void noteExit() {
    if (!exiting && orvoPhpAgentGetExitFlag(c)) {
      exiting = true;
      deadline = lastPassDeadline(c);
      // The read thread may be waiting on its copy of the socket: ending
      // the receiving side wakes it at once (it then sees the exit flag),
      // while sending goes on.
      const int fd = orvoPhpAgentConnFd(c);
      if (fd >= 0) shutdown(fd, SHUT_RD);
    }
  }

  // Connected, or connects: before the exit request as long as it takes.
  // After it, a connection that was up and broke is not made again, but
  // one that never came up gets one attempt, until the deadline: a worker
  // told to exit right after its first request is often still connecting
  // (its first name lookup alone may take longer than the request did),
  // and that attempt, or a new one, must not end at the exit request if a
  // short-lived process is to deliver what it traced.
  bool ensureConnected() {
    noteExit();
    if (orvoPhpAgentConnFd(c) >= 0) {
      wasConnected = true;
      return true;
    }
    if (!exiting) {
      if (connectAndInitialize() == 0) {
        wasConnected = true;
        return true;
      }
      noteExit();
      if (!exiting) return false;  // the collector cannot be reached at all
    }
    if (wasConnected || lastAttemptMade || Clock::now() >= deadline) return false;
    lastAttemptMade = true;
    c->lastAttemptUntil = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              deadline.time_since_epoch())
                              .count();
    const int rc = connectAndInitialize();
    c->lastAttemptUntil = 0;
    return rc == 0;
  }

  int connectAndInitialize() {
    return orvoPhpAgentConnectToCollectorAndInitialize(c, dataQueueThreadName);
  }

  int giveUp(unsigned lines, unsigned delivered) {
    queue->countSent(delivered);
    drop(lines - delivered);
    return -1;
  }

  void drop(unsigned long n) {
    queue->countTakenAndDropped(n);
    dropped += n;
  }

  // Like a normal batch, but looking at the clock while it builds: with a
  // slow machine and a full queue, building alone could outlast the join.
  unsigned buildBeforeDeadline(std::string &out) {
    return batchFunctionCalls(
        queue, out,
        [](void *self) { return Clock::now() < static_cast<BatchSender *>(self)->deadline; },
        this);
  }

  static unsigned wholeLines(const std::string &text, size_t sent) {
    return static_cast<unsigned>(
        std::count(text.begin(), text.begin() + sent, '\n'));
  }

  // Hands `text` to the socket, waiting for room in slices so that an exit
  // request is seen; a short count is continued, so a batch is cut mid-line
  // only by a closed connection or the exit deadline.
  Outcome sendAll(const std::string &text, size_t *sent) {
    const int fd = orvoPhpAgentConnFd(c);
    // Sent at once while the socket takes it: a wait for room only when it
    // is full.
    bool full = false;
    while (*sent < text.size()) {
      noteExit();
      int waitMs = kSendWaitSliceMs;
      if (exiting) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                  Clock::now())
                .count();
        if (left <= 0) return Outcome::kOutOfTime;
        waitMs = static_cast<int>(std::min<long long>(left, kSendWaitSliceMs));
      }
      if (full) {
        struct pollfd p = {fd, POLLOUT, 0};
        int ready;
        {
          CancellationPoint cancellable;
          ready = poll(&p, 1, waitMs);
        }
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) {
          logError(dataQueueThreadName, "error writing to collector: %s", strerror(errno));
          orvoPhpAgentCloseConnection(c, dataQueueThreadName);
          return Outcome::kFailed;
        }
      }
      const ssize_t n = ::send(fd, text.data() + *sent, text.size() - *sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n < 0 && (full || errno == EINTR)) continue;
      if (n < 0) {
        logError(dataQueueThreadName, "error writing to collector: %s",
                 strerror(errno));
        orvoPhpAgentCloseConnection(c, dataQueueThreadName);
        return Outcome::kFailed;
      }
      *sent += static_cast<size_t>(n);
    }
    return Outcome::kSent;
  }

  ConnData *const c;
  DataQueue *queue = nullptr;
  // Set once: the deadline counts from the first sight of the exit request.
  bool exiting = false;
  bool lastAttemptMade = false;
  bool wasConnected = false;  // by this thread, at any time
  Clock::time_point deadline;
  unsigned long dropped = 0;
};

int socketReadNothing(ConnData *c, int fd, const char *label) {
  const SocketWait seen = waitForSocketOrWake(c, fd, kReadPollTimeoutMs);
  if (seen == SocketWait::kFailed) {
    int err = errno;
    logError(label, "data connection read thread: poll error(%d): %s", err,
             strerror(err));
    return 0;
  }
  if (seen == SocketWait::kWoken) return -1;
  if (seen == SocketWait::kReadable) {
    char discard[kDiscardBufferSize];
    ssize_t n = receiveCancellable(fd, discard, sizeof(discard));
    if (n <= 0) {
      // The write thread shuts the socket down on its way out: that end is
      // no news.
      if (orvoPhpAgentGetExitFlag(c)) return -1;
      logInfo(label, "data connection read thread: EOF from collector");
      return 0;
    }
  }
  return 1;
}

}  // namespace

extern "C" int orvoPhpAgentDataConnInitMsg(char *buffer, size_t size) {
  // Built on the write thread when it (re)connects, so the calling thread is
  // the connection's write thread.
  return snprintf(buffer, size,
                  "{\"op\":\"dataConn\",\"probe\":\"%s\",\"ver\":\"%s\","
                  "\"pid\":\"%u\",\"tid\":\"%lu\",\"instid\":\"%u\"}\n",
                  "php", "1", static_cast<unsigned>(getpid()),
                  static_cast<unsigned long>(pthread_self()),
                  static_cast<unsigned>(orvo_php_agent_globals.mainPid));
}

extern "C" int orvoPhpAgentSocketReadNothing(ConnData *c, const char *label) {
  const int copy = orvoPhpAgentTakeSocketCopy(c, nullptr);
  const int result = socketReadNothing(c, copy, label);
  if (copy >= 0) close(copy);
  return result;
}

extern "C" void *orvoPhpAgentDataConnWriteThreadMain(void *) {
  ConnData *c = dataConnection();
  pthread_setname_np(pthread_self(), "orvo-data-write");
  logInfo(dataQueueThreadName, "data connection write thread starting");
  enterDataThread();
  int quietCount = 0;
  BatchSender sender(c);
  // One buffer for every batch: a fresh one of a batch's size would be
  // mapped, faulted in page by page and given back for each batch.
  std::string batch;
  while (true) {
    DataQueue *queue = orvo_php_agent_globals.dataQueue;
    if (queue == nullptr) break;
    sender.use(queue);
    if (orvoPhpAgentGetExitFlag(c)) {
      sender.finish();
      break;
    }
    closeIfShutDown(c);
    if (!BatchSender::clearUnlessSteered(queue)) {
      if (quietCount < kQuietAfter) {
        logWarning(dataQueueThreadName,
                   "Clearing data queue: connection not live.");
        if (++quietCount == kQuietAfter)
          logWarning(dataQueueThreadName,
                     "suspending logging until connection is established");
      }
      // What was pushed after the mark is sent, or cleared, only after
      // the status has been read again.
      waitForExitOrTimeout(c, dataThreadSleepTime / 1000);
      continue;
    }
    {
      if (quietCount == kQuietAfter)
        logInfo(dataQueueThreadName, "resuming data send to collector");
      quietCount = 0;
    }
    if (isDataQueueEmpty(queue)) {
      waitForExitOrTimeout(c, dataThreadSleepTime / 1000);
      continue;
    }
    batch.clear();
    const unsigned lines = batchFunctionCalls(queue, batch);
    const int sent = sender.send(batch, lines);
    // The queue was emptied: events are let gather for a moment before the
    // next pass, so that batches are larger (fewer sends) and this thread
    // does not read the interpreter's count of events as each one comes
    // (every such read takes the count's line from the interpreter's core,
    // which then waits for it at its next event).
    if (sent == 0 && lines < kFunctionCallJSONBatchSize) {
      waitForExitOrTimeout(c, kGatherMs);
      continue;
    }
    if (sent < 0) {
      if (sender.toldToExit()) {
        // The exit came during this batch: the rest of the queue gets
        // what is left of the same deadline.
        sender.finish();
        break;
      }
      logError(dataQueueThreadName, "data connection:  error during send.");
      break;
    }
  }
  orvoPhpAgentCloseConnection(c, dataQueueThreadName);
  logInfo(dataQueueThreadName, "data connection write thread is exiting");
  return nullptr;
}

extern "C" void *orvoPhpAgentDataConnReadThreadMain(void *) {
  ConnData *c = dataConnection();
  pthread_setname_np(pthread_self(), "orvo-data-read");
  logInfo(dataQueueThreadName, "data connection read thread starting");
  enterDataThread();
  // This thread's own copy of the socket; closed however the thread ends
  // (a cancel in poll or receive unwinds through here).
  struct OwnCopy {
    int fd = -1;
    ~OwnCopy() {
      if (fd >= 0) close(fd);
    }
  } copy;
  int &watched = copy.fd;
  unsigned generation = 0;
  while (true) {
    if (watched < 0) {
      if (orvoPhpAgentGetExitFlag(c)) break;
      watched = orvoPhpAgentTakeSocketCopy(c, &generation);
      // Not connected: look again every 10 ms rather than sleeping in a
      // long poll on nothing, so that a connection the write thread makes
      // meanwhile is watched at once and no batch goes into a dead socket.
      if (watched < 0) {
        if (waitForExitOrTimeout(c, kReadThreadIdleWaitMs)) break;
        continue;
      }
    }
    if (orvoPhpAgentGetExitFlag(c)) break;
    int result = socketReadNothing(c, watched, dataQueueThreadName);
    if (result < 0) break;
    if (result == 0) {
      logInfo(dataQueueThreadName,
              "data connection:  EOF or error during socket read.");
      shutdown(watched, SHUT_RDWR);
      close(watched);
      watched = -1;
      // Until the write thread has given that socket up, a new copy would
      // only report the same end of stream.
      while (orvoPhpAgentConnFdGeneration(c) == generation &&
             !waitForExitOrTimeout(c, kReadThreadIdleWaitMs)) {
      }
    }
  }
  logInfo(dataQueueThreadName, "data connection read thread is exiting");
  return nullptr;
}

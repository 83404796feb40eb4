#include "transport/DataConnection.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// The time the write thread gives itself, once told to exit, to send what is
// queued: a share of the bounded join's wait, so that it ends before the
// join gives up on it.
std::chrono::steady_clock::time_point lastPassDeadline() {
  double seconds = orvo_php_agent_globals.threadExitWaitTime;
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, 86400.0) * 0.8;
  return std::chrono::steady_clock::now() +
         std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Sends `text` on `fd` until it is all sent, the deadline passes or the
// connection fails; returns the number of whole lines handed over.
size_t sendBefore(int fd, const std::string &text,
                  std::chrono::steady_clock::time_point deadline) {
  size_t sent = 0;
  while (sent < text.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLOUT, 0};
    int ready;
    {
      CancellationPoint cancellable;
      ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = send(fd, text.data() + sent, text.size() - sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      logError(dataQueueThreadName, "error writing to collector: %s",
               strerror(errno));
      break;
    }
    sent += static_cast<size_t>(n);
  }
  return static_cast<size_t>(std::count(text.begin(), text.begin() + sent, '\n'));
}

// Told to exit while connected and steered: what the last requests queued
// is sent in one last pass within the bounded wait. What cannot be sent in
// that time is dropped and counted, so that every event made is either
// delivered, dropped or cleared.
void sendWhatIsQueued(ConnData *c, DataQueue *queue) {
  const int fd = orvoPhpAgentConnFd(c);
  const auto deadline = lastPassDeadline();
  unsigned long dropped = 0;
  while (!queue->empty() && std::chrono::steady_clock::now() < deadline) {
    std::string batch;
    const unsigned lines = batchFunctionCalls(queue, batch);
    if (lines == 0) break;
    const size_t delivered = sendBefore(fd, batch, deadline);
    if (delivered < lines) {
      dropped += lines - delivered;
      break;
    }
  }
  while (DataQueueItem *item = queue->dequeue()) {
    delete item;
    ++dropped;
  }
  for (unsigned long i = 0; i < dropped; ++i) queue->incrementDroppedCount();
  if (dropped > 0)
    logError(dataQueueThreadName,
             "data connection: %lu events could not be sent before exit",
             dropped);
}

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
  while (true) {
    DataQueue *queue = orvo_php_agent_globals.dataQueue;
    if (orvoPhpAgentGetExitFlag(c) || queue == nullptr) {
      if (queue != nullptr && orvoPhpAgentConnFd(c) >= 0 &&
          commandConnStatus() == 0)
        sendWhatIsQueued(c, queue);
      clearDataQueue(queue);
      break;
    }
    closeIfShutDown(c);
    if (commandConnStatus() != 0) {
      if (quietCount < kQuietAfter) {
        logWarning(dataQueueThreadName,
                   "Clearing data queue: connection not live.");
        if (++quietCount == kQuietAfter)
          logWarning(dataQueueThreadName,
                     "suspending logging until connection is established");
      }
      clearDataQueue(queue);
    } else {
      if (quietCount == kQuietAfter)
        logInfo(dataQueueThreadName, "resuming data send to collector");
      quietCount = 0;
    }
    if (isDataQueueEmpty(queue)) {
      waitForExitOrTimeout(c, dataThreadSleepTime / 1000);
      continue;
    }
    if (batchAndSendToCollector(queue) < 0) {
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
      // The write thread shuts the socket down on its way out: that end is
      // no news.
      if (orvoPhpAgentGetExitFlag(c)) break;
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

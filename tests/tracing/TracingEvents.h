// The events the tracing code queued, taken out of the process's queue as
// plain values a test can compare.
#ifndef ORVO_TESTS_TRACING_TRACING_EVENTS_H
#define ORVO_TESTS_TRACING_TRACING_EVENTS_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueue.h"

namespace tracing_test {

// A flat copy of one queued item: the exception fields are copied for every item, while the URL,
// host, port, method and headers stay empty unless frontend is set.
struct Event {
  // -1 means not set; brief() prints "err " for any op other than 0 or 1.
  int op = -1;  // 0 call, 1 return
  std::string name;
  unsigned long long seq = 0;
  std::string excClass, excMsg, excFn, excFile;
  int excLine = 0;
  bool frontend = false;
  std::string url, host, port, method;
  std::vector<std::pair<std::string, std::string>> headers;

  // "fnC name" / "fnR name" for order checks.
  std::string brief() const { return (op == 0 ? "fnC " : op == 1 ? "fnR " : "err ") + name; }
};

// Maps a null pointer to "" before building a std::string, since building one from a null pointer
// is undefined.
inline std::string orEmpty(const char *s) { return s ? s : ""; }

// Empties the process's queue.
inline std::vector<Event> drainEvents() {
  std::vector<Event> out;
  DataQueue *q = orvo_php_agent_globals.dataQueue;
  if (!q) return out;
  // Dequeues until the queue returns null. Each item is owned by a unique_ptr, so it is deleted
  // once copied, and events keep queue order. With no queue, an empty vector is returned.
  while (DataQueueItem *raw = q->dequeue()) {
    std::unique_ptr<DataQueueItem> item(raw);
    Event e;
    e.op = item->getOp();
    e.name = std::string(item->getFuncNameStr());
    e.seq = item->getSeq();
    e.excClass = std::string(item->getExceptionClass());
    e.excMsg = std::string(item->getExceptionMsg());
    e.excFn = std::string(item->getExceptionFn());
    e.excFile = std::string(item->getExceptionFile());
    e.excLine = item->getExceptionLine();
    e.frontend = item->isFrontend();
    if (e.frontend) {
      e.url = orEmpty(item->getUrl());
      e.host = orEmpty(item->getHost());
      e.port = orEmpty(item->getPort());
      e.method = orEmpty(item->getHttpMethod());
      for (int i = 0; i < item->getHeaderBufferSize(); ++i)
        e.headers.emplace_back(orEmpty(item->getHttpHeaderName(i)),
                               orEmpty(item->getHttpHeaderValue(i)));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Turns events into "fnC name" and "fnR name" strings in queue order, so a test compares call and
// return order with a single vector.
inline std::vector<std::string> briefs(const std::vector<Event> &events) {
  std::vector<std::string> out;
  for (const Event &e : events) out.push_back(e.brief());
  return out;
}

}  // namespace tracing_test

#endif

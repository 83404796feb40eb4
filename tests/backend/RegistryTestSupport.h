// What the registry and engine access tests take out of the process's event
// queue: the event and the backend record it carries, as plain values.
#ifndef ORVO_TESTS_BACKEND_REGISTRY_TEST_SUPPORT_H
#define ORVO_TESTS_BACKEND_REGISTRY_TEST_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueue.h"

namespace registry_test {

inline std::string orNone(const char *s) { return s ? s : "<none>"; }

struct BackendEvent {
  int op = -1;
  std::string name;
  unsigned long long seq = 0;
  std::string excClass, excMsg, excFn, excFile;
  int excLine = 0;
  int kind = 0;  // of the attached record, 0 for none
  // SQL: url, sql, statement id; HTTP: url, method, code, message.
  std::string url, second, third, fourth;
  unsigned long long statementId = 0;

  std::string brief() const { return (op == 0 ? "fnC " : "fnR ") + name; }
};

inline std::vector<BackendEvent> drainBackendEvents() {
  std::vector<BackendEvent> out;
  DataQueue *q = orvo_php_agent_globals.dataQueue;
  if (!q) return out;
  while (DataQueueItem *raw = q->dequeue()) {
    std::unique_ptr<DataQueueItem> item(raw);
    BackendEvent e;
    e.op = item->getOp();
    e.name = std::string(item->getFuncNameStr());
    e.seq = item->getSeq();
    e.excClass = std::string(item->getExceptionClass());
    e.excMsg = std::string(item->getExceptionMsg());
    e.excFn = std::string(item->getExceptionFn());
    e.excFile = std::string(item->getExceptionFile());
    e.excLine = item->getExceptionLine();
    if (item->isBackend()) {
      e.kind = ORVO_PARAMS_SQL_BACKEND;
      e.url = orNone(item->getJDBCUrl());
      e.second = orNone(item->getSqlQuery());
      e.statementId = item->getStatementId();
    } else if (item->isHttpBackend()) {
      e.kind = ORVO_PARAMS_HTTP_BACKEND;
      e.url = orNone(item->getHttpBackendUrl());
      e.second = orNone(item->getHttpBackendMethod());
      e.third = orNone(item->getHttpBackendRespCode());
      e.fourth = orNone(item->getHttpBackendRespMsg());
    } else if (item->getParams()) {
      e.kind = item->getParams()->kind;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace registry_test

#endif

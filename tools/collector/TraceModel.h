// A recording read back as call trees: the probe's call and return events,
// paired by sequence number per process, cut into requests (one tree per
// top-level call). The view, the HTML report and the exports all read this
// model; nothing here prints.
#ifndef ORVO_COLLECTOR_TRACE_MODEL_H
#define ORVO_COLLECTOR_TRACE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvo_collector {

// How a call ended, read from its return event.
enum class Outcome {
  Open,       // no return event: the worker died, the recording ended, or
              // the event was lost (an ancestor returned without it)
  Returned,   // returned with nothing pending
  Exception,  // an exception was pending ("exc" with a class)
  Fatal,      // the engine's fatal error unwound it ("exc" without class,
              // with the error's file or function)
  Error,      // a database driver's error text ("exc" with the message only)
  Exit,       // still on the stack at request end (exit, or a fatal error
              // the probe did not see): closed by the request end's unwinding
};

enum class CallKind { Plain, Frontend, Sql, Http };

// The kind as the exports and the HTML report name it: "frontend", "sql",
// "http" or "php".
const char *callKindName(CallKind kind);

struct ExceptionDetails {
  std::string cls, msg, fn, file, line;
  bool operator==(const ExceptionDetails &o) const {
    return cls == o.cls && msg == o.msg && fn == o.fn && file == o.file && line == o.line;
  }
};

struct CallNode {
  std::string name;
  uint64_t seq = 0;
  // Milliseconds since the epoch, as the probe's clock gave them, made to
  // nest: a call starts no earlier than its parent and ends no later than
  // it; an open call ends where the last thing known about it ends.
  uint64_t start = 0;
  uint64_t end = 0;
  int parent = -1;  // index in Request::nodes
  unsigned depth = 0;
  std::vector<int> children;

  CallKind kind = CallKind::Plain;
  // Frontend: the request URI; SQL: the database URL; HTTP: the request URL.
  std::string url;
  std::string method;  // frontend: request method; HTTP: the client's method
  std::string hostName, hostPort, traceId, corId;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string sql;          // SQL text (for an execute: the prepared text)
  std::string statementId;  // executes and prepares
  bool sqlFromPrepare = false;
  std::string resCode, resMsg;  // HTTP response

  Outcome outcome = Outcome::Open;
  ExceptionDetails exc;
  // The same outcome came up from a child: the error started below.
  bool passedOn = false;
  // Open because an ancestor returned first (its return event is missing).
  bool lostReturn = false;

  bool isError() const {
    return !passedOn && (outcome == Outcome::Exception || outcome == Outcome::Fatal ||
                         outcome == Outcome::Error);
  }
  bool httpFailed() const;
  uint64_t duration() const { return end - start; }
};

enum class RequestStatus { Ok, Open, Fatal, UncaughtException, Exit, BackendError };
const char *statusText(RequestStatus status);

struct Request {
  int number = 0;  // 1, 2, ... in the order the requests started
  std::string pid;
  unsigned instance = 0;  // > 0 when the process id was used again
  // Calls in the order they started. nodes[0] is the request's top-level
  // call; code that ran at request shutdown after it returned (shutdown
  // functions, destructors) follows as further top-level calls.
  std::vector<CallNode> nodes;
  uint64_t lastTs = 0;  // latest time of any event of the request
  uint64_t startTs = 0, endTs = 0;
  bool open = false;  // a top-level call never returned
  RequestStatus status = RequestStatus::Ok;
  int errors = 0;  // calls where an exception or error started

  const CallNode &root() const { return nodes[0]; }
  uint64_t start() const { return startTs; }
  uint64_t end() const { return endTs; }
  uint64_t duration() const { return endTs - startTs; }
  // What to call the request: "GET /cart" for a web request, else the
  // top-level call's name.
  std::string title() const;
};

struct ProcessStats {
  std::string pid;
  unsigned instances = 1;
  uint64_t calls = 0, returns = 0;
  uint64_t unmatchedReturns = 0;  // returns whose call was not open
  uint64_t openCalls = 0;         // calls never closed
  uint64_t repeated = 0;          // lines seen twice (a batch sent again)
  int requests = 0;
};

struct RecordingStats {
  uint64_t lines = 0;
  uint64_t blank = 0;
  uint64_t invalid = 0;   // not JSON
  uint64_t unusable = 0;  // fnC/fnR lines without pid or sequence number
  uint64_t calls = 0, returns = 0;
  uint64_t other = 0;  // opening lines, replies, "err" and other ops
  uint64_t unmatchedReturns = 0, openCalls = 0, repeated = 0;
};

struct Recording {
  std::vector<Request> requests;
  std::vector<ProcessStats> processes;  // in the order of their first event
  RecordingStats stats;
  // The application name from the command connection's opening line.
  std::string appName;
};

// Reads lines one at a time; finish() builds the model. Any bytes are
// accepted: what is not an event is counted and skipped.
class RecordingBuilder {
 public:
  RecordingBuilder();
  ~RecordingBuilder();
  RecordingBuilder(const RecordingBuilder &) = delete;
  RecordingBuilder &operator=(const RecordingBuilder &) = delete;

  // One line, without its newline (a trailing carriage return is allowed).
  void addLine(const char *data, size_t size);
  Recording finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Recording readRecording(std::istream &in);
Recording readRecordingText(const std::string &text);

}  // namespace orvo_collector

#endif

/*
 * Turns a line-per-event log into a Recording of requests, each a tree of timed calls. Each line
 * passes through addLine to State::line, which classifies it, parses call and return lines into an
 * Event, drops repeats per process, and hands the rest to call or ret. Those two keep a stack of
 * open calls per process id, which decides the request and parent each call joins. finish must
 * follow the last line: it settles times and request status, sums the counters, and empties the
 * builder.
 */
#include "TraceModel.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "LineInfo.h"

namespace orvo_collector {

namespace {

using rapidjson::Value;

// A scalar member as text, as the probe would have meant it: strings as
// they are, numbers in decimal. Anything else is absent.
bool scalarText(const Value &v, std::string &out) {
  // Unsigned is tested before signed, so non-negative integers take the unsigned path. Doubles use
  // %.17g, enough digits to read back the same value, so 0.1 becomes 0.10000000000000001. Null,
  // arrays and objects return false and leave out untouched.
  if (v.IsString()) {
    out.assign(v.GetString(), v.GetStringLength());
  } else if (v.IsUint64()) {
    out = std::to_string(v.GetUint64());
  } else if (v.IsInt64()) {
    out = std::to_string(v.GetInt64());
  } else if (v.IsDouble()) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", v.GetDouble());
    out = buffer;
  } else if (v.IsBool()) {
    out = v.GetBool() ? "true" : "false";
  } else {
    return false;
  }
  return true;
}

// False when the member is missing or not a scalar. out then stays as it was, so callers that
// ignore the result keep the field empty.
bool member(const Value &object, const char *name, std::string &out) {
  auto it = object.FindMember(name);
  return it != object.MemberEnd() && scalarText(it->value, out);
}

bool unsignedMember(const Value &object, const char *name, uint64_t &out) {
  auto it = object.FindMember(name);
  if (it == object.MemberEnd()) return false;
  if (it->value.IsUint64()) {
    out = it->value.GetUint64();
    return true;
  }
  // A decimal in a string is taken too: a hand-made or older recording.
  if (it->value.IsString()) {
    const char *s = it->value.GetString();
    const size_t n = it->value.GetStringLength();
    // Twenty digits is the length of the largest uint64_t. Leading zeros are accepted; signs and
    // empty strings are not.
    if (n == 0 || n > 20) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      const uint64_t next = v * 10 + static_cast<uint64_t>(s[i] - '0');
      // A wrapped result divided by ten no longer gives back v. For 18446744073709551616 the last
      // step wraps to 0, which differs from v, so the string is refused.
      if (next / 10 != v) return false;
      v = next;
    }
    out = v;
    return true;
  }
  return false;
}

// What one event line says, flattened.
struct Event {
  // The has flags tell an absent member from one that is present but empty. call and ret use them
  // to choose a call's kind and whether to look up a statement.
  bool call = false;
  std::string fn, pid;
  uint64_t seq = 0;
  bool hasTs = false;
  uint64_t ts = 0;
  bool hasExc = false;
  ExceptionDetails exc;
  bool hasPrms = false, frontend = false;
  std::string url, hostName, hostPort, httpMethod, traceId, corId;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hasQuery = false, hasStmtid = false, hasMethod = false, hasResCode = false,
       hasResMsg = false;
  std::string query, stmtid, method, resCode, resMsg;
};

// Only pid and the sequence number are required: seq on a call, cseq on a return. A numeric pid
// becomes decimal text. frontend is set by the key alone, whatever its value. Headers keep their
// order and skip values that are not scalars.
bool readEvent(const Value &doc, bool call, Event &e) {
  e.call = call;
  if (!member(doc, "pid", e.pid)) return false;
  if (!unsignedMember(doc, call ? "seq" : "cseq", e.seq)) return false;
  member(doc, "fn", e.fn);
  e.hasTs = unsignedMember(doc, "ts", e.ts);
  auto exc = doc.FindMember("exc");
  if (exc != doc.MemberEnd() && exc->value.IsObject()) {
    e.hasExc = true;
    member(exc->value, "class", e.exc.cls);
    member(exc->value, "msg", e.exc.msg);
    member(exc->value, "fn", e.exc.fn);
    member(exc->value, "file", e.exc.file);
    member(exc->value, "line", e.exc.line);
  }
  auto prms = doc.FindMember("prms");
  if (prms != doc.MemberEnd() && prms->value.IsObject()) {
    const Value &p = prms->value;
    e.hasPrms = true;
    e.frontend = p.HasMember("frontend");
    member(p, "url", e.url);
    member(p, "hostName", e.hostName);
    member(p, "hostPort", e.hostPort);
    member(p, "httpMethod", e.httpMethod);
    member(p, "traceId", e.traceId);
    member(p, "corId", e.corId);
    e.hasQuery = member(p, "query", e.query);
    e.hasStmtid = member(p, "stmtid", e.stmtid);
    e.hasMethod = member(p, "method", e.method);
    e.hasResCode = member(p, "resCode", e.resCode);
    e.hasResMsg = member(p, "resMsg", e.resMsg);
    auto hdrs = p.FindMember("hdrs");
    if (hdrs != p.MemberEnd() && hdrs->value.IsObject()) {
      for (auto h = hdrs->value.MemberBegin(); h != hdrs->value.MemberEnd(); ++h) {
        std::string value;
        if (!scalarText(h->value, value)) continue;
        e.headers.emplace_back(std::string(h->name.GetString(), h->name.GetStringLength()),
                               std::move(value));
      }
    }
  }
  return true;
}

// The order decides. The one class name tested first means Exit and any other class an exception.
// No class but a file or function means a fatal error, and an exc object with none of these is a
// bare Error.
Outcome outcomeOf(const Event &e) {
  if (!e.hasExc) return Outcome::Returned;
  const ExceptionDetails &x = e.exc;
  if (x.cls == "_orvo_php_abort") return Outcome::Exit;
  if (!x.cls.empty()) return Outcome::Exception;
  if (!x.file.empty() || !x.fn.empty()) return Outcome::Fatal;
  return Outcome::Error;
}

// What a prepare's return left behind, looked up by statement id when a later execute carries only
// the id.
struct Prepared {
  std::string sql, url;
};

// request and lastRequest are indexes into recording.requests, one less than the request's number;
// -1 means none. seen spans every instance of the pid.
struct ProcessState {
  size_t statsIndex = 0;
  unsigned instance = 0;
  uint64_t maxSeq = 0;
  bool anyCall = false;
  int request = -1;        // the request its open calls belong to
  int lastRequest = -1;    // the request it ran last
  std::vector<int> stack;  // open calls of that request, innermost last
  std::unordered_set<size_t> seen;
  std::unordered_map<std::string, Prepared> prepared;  // by statement id
};

}  // namespace

// Any three-digit code from 400 to 999 counts as failed. 404 and 503 fail; 200, 302, 4040 and 4xx
// do not.
bool CallNode::httpFailed() const {
  if (kind != CallKind::Http || resCode.empty()) return false;
  // A status of 400 and above is the remote end saying no.
  return resCode.size() == 3 && resCode[0] >= '4' && resCode[0] <= '9' &&
         std::isdigit(static_cast<unsigned char>(resCode[1])) &&
         std::isdigit(static_cast<unsigned char>(resCode[2]));
}

// These words are also the keys of statusClass in the report's script, which maps them to CSS
// classes.
const char *statusText(RequestStatus status) {
  switch (status) {
    case RequestStatus::Ok:
      return "ok";
    case RequestStatus::Open:
      return "open";
    case RequestStatus::Fatal:
      return "fatal error";
    case RequestStatus::UncaughtException:
      return "exception";
    case RequestStatus::Exit:
      return "exit";
    case RequestStatus::BackendError:
      return "backend error";
  }
  return "?";
}

// A web request reads as method and URL, such as GET /index.php, or as the URL alone when there is
// no method. Any other root uses its function name.
std::string Request::title() const {
  const CallNode &r = root();
  if (r.kind == CallKind::Frontend) {
    std::string t = r.method;
    if (!t.empty()) t += ' ';
    return t + r.url;
  }
  return r.name;
}

struct RecordingBuilder::State {
  Recording recording;
  LineClassifier classifier;
  LineInfo info;
  std::unordered_map<std::string, ProcessState> processes;
  std::string scratch;

  // The first sight of a pid adds its ProcessStats, so recording.processes follows order of first
  // appearance. References returned here stay valid as the map grows.
  ProcessState &process(const std::string &pid) {
    auto it = processes.find(pid);
    if (it != processes.end()) return it->second;
    ProcessState &p = processes[pid];
    p.statsIndex = recording.processes.size();
    recording.processes.emplace_back();
    recording.processes.back().pid = pid;
    return p;
  }

  // The calls left on the stack will not get their return any more.
  void abandon(ProcessState &p) {
    p.stack.clear();
    p.request = -1;
    p.lastRequest = -1;
  }

  void call(Event &e, ProcessState &p, ProcessStats &ps) {
    ++recording.stats.calls;
    ++ps.calls;
    // After calls up to seq 500, a call with seq 3 starts instance 1 and ps.instances becomes 2.
    // Statements prepared by the old instance are forgotten.
    if (p.anyCall && e.seq <= p.maxSeq) {
      // Numbers only rise within a process: this is another process with
      // the same id. Whatever the old one left open stays open.
      abandon(p);
      p.prepared.clear();
      ++p.instance;
      ps.instances = p.instance + 1;
    }
    p.anyCall = true;
    p.maxSeq = e.seq;
    // A web request always starts at the top: calls still open below a
    // frontend lost their returns (events dropped on a full queue).
    if (e.frontend && !p.stack.empty()) abandon(p);

    Request *request;
    int parent = -1;
    // Such a call joins the earlier request as one more top-level node with parent -1, not as a
    // child. settle handles every parentless node.
    const bool shutdownCode =
        (p.stack.empty() || p.request < 0) && !e.frontend && p.lastRequest >= 0 &&
        recording.requests[static_cast<size_t>(p.lastRequest)].root().kind == CallKind::Frontend;
    if (shutdownCode) {
      // Between two web requests a worker runs only the first one's
      // shutdown functions and destructors: they belong to it.
      p.request = p.lastRequest;
      p.stack.clear();
      request = &recording.requests[static_cast<size_t>(p.request)];
    } else if (p.stack.empty() || p.request < 0) {
      recording.requests.emplace_back();
      request = &recording.requests.back();
      request->number = static_cast<int>(recording.requests.size());
      request->pid = e.pid;
      request->instance = p.instance;
      p.request = request->number - 1;
      p.lastRequest = p.request;
      p.stack.clear();
      ++ps.requests;
    } else {
      request = &recording.requests[static_cast<size_t>(p.request)];
      parent = p.stack.back();
    }
    // A call without a timestamp is placed at the latest time seen in its request.
    const uint64_t ts = e.hasTs ? e.ts : request->lastTs;
    request->nodes.emplace_back();
    CallNode &n = request->nodes.back();
    const int index = static_cast<int>(request->nodes.size() - 1);
    n.name = std::move(e.fn);
    n.seq = e.seq;
    n.start = ts;
    n.end = ts;
    n.parent = parent;
    if (parent >= 0) {
      CallNode &up = request->nodes[static_cast<size_t>(parent)];
      up.children.push_back(index);
      n.depth = up.depth + 1;
    }
    if (e.frontend) {
      n.kind = CallKind::Frontend;
      n.url = std::move(e.url);
      n.method = std::move(e.httpMethod);
      n.hostName = std::move(e.hostName);
      n.hostPort = std::move(e.hostPort);
      n.traceId = std::move(e.traceId);
      n.corId = std::move(e.corId);
      n.headers = std::move(e.headers);
    } else if (e.hasMethod || e.hasResCode) {
      n.kind = CallKind::Http;
      n.url = std::move(e.url);
      n.method = std::move(e.method);
    } else if (e.hasPrms) {
      // Queries carry their text, executes a statement id, commits and
      // rollbacks only the database URL.
      n.kind = CallKind::Sql;
      n.url = std::move(e.url);
      n.sql = std::move(e.query);
      n.statementId = std::move(e.stmtid);
      // The URL is copied from the prepare only if the execute carried none. An unknown id leaves
      // the SQL empty.
      if (e.hasStmtid && !e.hasQuery) {
        auto it = p.prepared.find(n.statementId);
        if (it != p.prepared.end()) {
          n.sql = it->second.sql;
          if (n.url.empty()) n.url = it->second.url;
          n.sqlFromPrepare = true;
        }
      }
    }
    if (ts > request->lastTs) request->lastTs = ts;
    p.stack.push_back(index);
  }

  void ret(Event &e, ProcessState &p, ProcessStats &ps) {
    ++recording.stats.returns;
    ++ps.returns;
    if (p.request < 0) {
      ++ps.unmatchedReturns;
      return;
    }
    Request &request = recording.requests[static_cast<size_t>(p.request)];
    // Sequence numbers rise along the stack (a lower one starts another
    // process), so the call is found by halving: a search from the top
    // would make returns that match nothing cost the stack's depth each.
    auto at = std::lower_bound(p.stack.begin(), p.stack.end(), e.seq, [&](int i, uint64_t seq) {
      return request.nodes[static_cast<size_t>(i)].seq < seq;
    });
    if (at == p.stack.end() || request.nodes[static_cast<size_t>(*at)].seq != e.seq) {
      ++ps.unmatchedReturns;
      return;
    }
    const uint64_t ts = e.hasTs ? e.ts : request.lastTs;
    // Calls opened after this one and still open lost their returns: they
    // end, as far as anyone knows, when this one does.
    const size_t keep = static_cast<size_t>(at - p.stack.begin());
    // In that example, 15 and 18 are marked lostReturn and end at the return's time, or at their
    // own start if that is later. The stack keeps only 10.
    for (size_t k = keep + 1; k < p.stack.size(); ++k) {
      CallNode &lost = request.nodes[static_cast<size_t>(p.stack[k])];
      lost.lostReturn = true;
      lost.end = std::max(lost.start, ts);
    }
    CallNode &n = request.nodes[static_cast<size_t>(p.stack[keep])];
    p.stack.resize(keep);
    n.end = ts;
    n.outcome = outcomeOf(e);
    if (e.hasExc) n.exc = std::move(e.exc);
    // A response code or message on the return makes the call HTTP even when its call event did
    // not.
    if (e.hasResCode || e.hasResMsg) {
      n.kind = CallKind::Http;
      n.resCode = std::move(e.resCode);
      n.resMsg = std::move(e.resMsg);
    }
    if (e.hasStmtid) {
      // A prepare's return names the statement that later executes run.
      if (n.kind == CallKind::Plain) n.kind = CallKind::Sql;
      n.statementId = e.stmtid;
      // Remembered only when the prepare's call carried SQL text. A repeated id replaces the
      // earlier entry.
      if (!n.sql.empty()) p.prepared[e.stmtid] = Prepared{n.sql, n.url};
    }
    if (ts > request.lastTs) request.lastTs = ts;
    // With the stack empty, the next call starts a new request or joins this one as shutdown code.
    if (p.stack.empty()) p.request = -1;
  }

  void line(const char *data, size_t size) {
    RecordingStats &stats = recording.stats;
    ++stats.lines;
    // Dropping the carriage return lets a CRLF line hash and parse like its LF form.
    if (size > 0 && data[size - 1] == '\r') --size;
    size_t first = 0;
    while (first < size && (data[first] == ' ' || data[first] == '\t')) ++first;
    if (first == size) {
      ++stats.blank;
      return;
    }
    classifier.classify(data, size, info);
    if (!info.valid) {
      ++stats.invalid;
      return;
    }
    if (info.op != LineOp::FnC && info.op != LineOp::FnR) {
      ++stats.other;
      if (info.op == LineOp::CommandConn && recording.appName.empty()) {
        rapidjson::Document doc;
        doc.Parse(data, size);
        if (!doc.HasParseError() && doc.IsObject()) {
          auto prms = doc.FindMember("prms");
          if (prms != doc.MemberEnd() && prms->value.IsObject())
            member(prms->value, "appName", recording.appName);
        }
      }
      return;
    }
    rapidjson::Document doc;
    // Depth is bounded by the classifier; a number too big for a double is
    // refused here, and such a line is no event the probe writes.
    doc.Parse(data, size);
    Event e;
    if (doc.HasParseError() || !doc.IsObject() || !readEvent(doc, info.op == LineOp::FnC, e)) {
      ++stats.unusable;
      return;
    }
    ProcessState &p = process(e.pid);
    ProcessStats &ps = recording.processes[p.statsIndex];
    // A line whose hash this pid has already taken goes neither to call nor to ret, so a resent
    // batch adds no calls or returns.
    const size_t hash = std::hash<std::string_view>()(std::string_view(data, size));
    if (!p.seen.insert(hash).second) {
      // A batch whose send failed halfway is sent again whole.
      ++ps.repeated;
      return;
    }
    if (e.call)
      call(e, p, ps);
    else
      ret(e, p, ps);
  }

  // Times made to nest and to run forward on each process's track; the
  // outcome of each call compared with its children's.
  void settle() {
    std::unordered_map<std::string, uint64_t> cursor;
    for (Request &r : recording.requests) {
      uint64_t &now = cursor[r.pid];
      r.open = false;
      for (size_t i = 0; i < r.nodes.size(); ++i) {
        if (r.nodes[i].parent >= 0) continue;
        settleNode(r, static_cast<int>(i), now);
        r.open = r.open || r.nodes[i].outcome == Outcome::Open;
      }
      r.startTs = r.nodes[0].start;
      r.endTs = now;
      r.errors = 0;
      bool fatal = false, exited = false, backend = false;
      for (CallNode &n : r.nodes) {
        // A failed call with a child that failed the same way, with the same outcome and
        // exception, only passed the failure on. Passed-on exits do not mark the request as
        // exited.
        if (n.outcome != Outcome::Open && n.outcome != Outcome::Returned) {
          for (int c : n.children) {
            const CallNode &child = r.nodes[static_cast<size_t>(c)];
            if (child.outcome == n.outcome && child.exc == n.exc) n.passedOn = true;
          }
        }
        if (n.isError()) ++r.errors;
        if (n.isError() && n.outcome == Outcome::Fatal) fatal = true;
        if (!n.passedOn && n.outcome == Outcome::Exit) exited = true;
        if (n.outcome == Outcome::Error || n.httpFailed()) backend = true;
      }
      const CallNode &root = r.root();
      // Priority: open, any fatal error, an exception reaching the root, an exit, a backend
      // failure. An exception caught below the root does not set the status.
      if (r.open)
        r.status = RequestStatus::Open;
      else if (fatal)
        r.status = RequestStatus::Fatal;
      else if (root.outcome == Outcome::Exception)
        r.status = RequestStatus::UncaughtException;
      else if (exited)
        r.status = RequestStatus::Exit;
      else if (backend)
        r.status = RequestStatus::BackendError;
      else
        r.status = RequestStatus::Ok;
    }
  }

  // Depth first, without recursion: a recording can nest as deep as the
  // application did.
  void settleNode(Request &r, int rootIndex, uint64_t &now) {
    struct Frame {
      int node;
      size_t next;
    };
    std::vector<Frame> frames;
    auto enter = [&](int i) {
      CallNode &n = r.nodes[static_cast<size_t>(i)];
      if (n.outcome == Outcome::Open && !n.lostReturn) n.end = r.lastTs;
      n.start = std::max(n.start, now);
      now = n.start;
      frames.push_back({i, 0});
    };
    enter(rootIndex);
    while (!frames.empty()) {
      Frame &f = frames.back();
      CallNode &n = r.nodes[static_cast<size_t>(f.node)];
      if (f.next < n.children.size()) {
        enter(n.children[f.next++]);
        continue;
      }
      n.end = std::max(n.end, now);
      now = n.end;
      frames.pop_back();
    }
  }
};

RecordingBuilder::RecordingBuilder() : state_(new State) {}
RecordingBuilder::~RecordingBuilder() = default;

void RecordingBuilder::addLine(const char *data, size_t size) { state_->line(data, size); }

// Open calls are counted only after settle has run. Each is charged to its process through the
// pid, which always has an entry because requests are created only for known processes.
Recording RecordingBuilder::finish() {
  State &s = *state_;
  s.settle();
  RecordingStats &stats = s.recording.stats;
  for (ProcessStats &ps : s.recording.processes) {
    stats.unmatchedReturns += ps.unmatchedReturns;
    stats.repeated += ps.repeated;
  }
  for (const Request &r : s.recording.requests) {
    for (const CallNode &n : r.nodes) {
      if (n.outcome != Outcome::Open) continue;
      ++stats.openCalls;
      ++s.recording.processes[s.processes[r.pid].statsIndex].openCalls;
    }
  }
  Recording out = std::move(s.recording);
  // A fresh State empties the builder, so it can read another log.
  state_.reset(new State);
  return out;
}

Recording readRecording(std::istream &in) {
  RecordingBuilder builder;
  std::string line;
  while (std::getline(in, line)) builder.addLine(line.data(), line.size());
  return builder.finish();
}

Recording readRecordingText(const std::string &text) {
  RecordingBuilder builder;
  size_t at = 0;
  // A final newline adds no empty line. Text with lines x, y and a trailing newline gives two
  // lines, while x, an empty line and y give three, the middle one counted as blank.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    builder.addLine(text.data() + at, end - at);
    at = end + 1;
  }
  return builder.finish();
}

// The word becomes the k field in the report's JSON, where the script turns it into the bar-* and
// kind-* CSS classes.
const char *callKindName(CallKind kind) {
  switch (kind) {
    case CallKind::Frontend:
      return "frontend";
    case CallKind::Sql:
      return "sql";
    case CallKind::Http:
      return "http";
    case CallKind::Plain:
      break;
  }
  return "php";
}

}  // namespace orvo_collector

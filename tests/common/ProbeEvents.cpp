#include "common/ProbeEvents.h"

#include <rapidjson/document.h>

#include <algorithm>

namespace orvo_test {

namespace {

std::string scalarText(const rapidjson::Value &v) {
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsUint64()) return std::to_string(v.GetUint64());
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  if (v.IsNull()) return "null";
  return "?";
}

void flatten(const rapidjson::Value &object, std::map<std::string, std::string> *out,
             const std::string &prefix = "") {
  for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) {
    if (m->value.IsObject()) continue;
    (*out)[prefix + m->name.GetString()] = scalarText(m->value);
  }
}

bool parseObject(const std::string &line, rapidjson::Document *doc) {
  doc->Parse(line.c_str(), line.size());
  return !doc->HasParseError() && doc->IsObject();
}

}  // namespace

std::vector<ProbeEvent> parseEvents(const std::vector<std::string> &lines, std::vector<std::string> *errors) {
  std::vector<ProbeEvent> events;
  for (const std::string &line : lines) {
    rapidjson::Document doc;
    if (!parseObject(line, &doc)) {
      if (errors) errors->push_back("not a JSON object: " + line);
      continue;
    }
    if (!doc.HasMember("op") || !doc["op"].IsString()) {
      if (errors) errors->push_back("no \"op\": " + line);
      continue;
    }
    ProbeEvent e;
    e.op = doc["op"].GetString();
    if (e.op != "fnC" && e.op != "fnR") continue;
    e.line = line;
    const char *seqKey = e.isCall() ? "seq" : "cseq";
    if (!doc.HasMember("fn") || !doc["fn"].IsString() || !doc.HasMember("pid") || !doc["pid"].IsString() ||
        !doc.HasMember(seqKey) || !doc[seqKey].IsUint64()) {
      if (errors) errors->push_back("incomplete event: " + line);
      continue;
    }
    e.fn = doc["fn"].GetString();
    e.pid = doc["pid"].GetString();
    e.seq = doc[seqKey].GetUint64();
    if (doc.HasMember("exc") && doc["exc"].IsObject()) {
      e.hasExc = true;
      flatten(doc["exc"], &e.exc);
    }
    if (doc.HasMember("prms") && doc["prms"].IsObject()) {
      e.hasPrms = true;
      const rapidjson::Value &prms = doc["prms"];
      flatten(prms, &e.prms);
      if (prms.HasMember("hdrs") && prms["hdrs"].IsObject()) {
        e.hasHdrs = true;
        flatten(prms["hdrs"], &e.hdrs);
      }
    }
    events.push_back(std::move(e));
  }
  return events;
}

std::map<std::string, std::string> firstMessage(const std::vector<std::string> &lines,
                                                const std::string &op) {
  std::map<std::string, std::string> message;
  for (const std::string &line : lines) {
    rapidjson::Document doc;
    if (!parseObject(line, &doc) || !doc.HasMember("op") || !doc["op"].IsString() ||
        op != doc["op"].GetString())
      continue;
    flatten(doc, &message);
    if (doc.HasMember("prms") && doc["prms"].IsObject()) flatten(doc["prms"], &message, "prms.");
    break;
  }
  return message;
}

int countMessages(const std::vector<std::string> &lines, const std::string &op) {
  int n = 0;
  for (const std::string &line : lines) {
    rapidjson::Document doc;
    if (parseObject(line, &doc) && doc.HasMember("op") && doc["op"].IsString() && op == doc["op"].GetString())
      ++n;
  }
  return n;
}

std::vector<ProbeEvent> eventsOfProcess(const std::vector<ProbeEvent> &events, const std::string &pid) {
  std::vector<ProbeEvent> mine;
  for (const ProbeEvent &e : events)
    if (e.pid == pid) mine.push_back(e);
  return mine;
}

std::vector<std::string> processesOf(const std::vector<ProbeEvent> &events) {
  std::vector<std::string> pids;
  for (const ProbeEvent &e : events)
    if (std::find(pids.begin(), pids.end(), e.pid) == pids.end()) pids.push_back(e.pid);
  return pids;
}

std::vector<std::vector<ProbeEvent>> requestsOf(const std::vector<ProbeEvent> &processEvents) {
  std::vector<std::vector<ProbeEvent>> requests;
  for (const ProbeEvent &e : processEvents) {
    if (e.isFrontend()) requests.emplace_back();
    if (!requests.empty()) requests.back().push_back(e);
  }
  return requests;
}

std::vector<std::string> shapeOf(const std::vector<ProbeEvent> &events) {
  std::vector<std::string> shape;
  for (const ProbeEvent &e : events) shape.push_back((e.isCall() ? "C " : "R ") + e.fn);
  return shape;
}

std::string checkCallPairs(const std::vector<ProbeEvent> &processEvents) {
  std::vector<const ProbeEvent *> open;
  uint64_t lastSeq = 0;
  for (const ProbeEvent &e : processEvents) {
    if (e.isCall()) {
      if (e.seq != lastSeq + 1)
        return "call numbered " + std::to_string(e.seq) + " after " + std::to_string(lastSeq) + ": " + e.line;
      lastSeq = e.seq;
      open.push_back(&e);
      continue;
    }
    if (open.empty()) return "return without an open call: " + e.line;
    const ProbeEvent &call = *open.back();
    if (call.seq != e.seq || call.fn != e.fn)
      return "return does not close the innermost call " + call.line + ": " + e.line;
    open.pop_back();
  }
  if (!open.empty()) return "call never returned: " + open.back()->line;
  return "";
}

bool requestRecorded(const std::vector<ProbeEvent> &events, const std::string &url) {
  for (const ProbeEvent &call : events) {
    if (!call.isFrontend() || call.prms.at("url") != url) continue;
    for (const ProbeEvent &ret : events)
      if (!ret.isCall() && ret.pid == call.pid && ret.seq == call.seq) return true;
  }
  return false;
}

}  // namespace orvo_test

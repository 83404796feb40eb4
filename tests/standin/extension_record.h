// The test extension's record: one line per lifecycle event,
// "event pid=N ppid=N sapi=... flag=... execute=N ub_write=N".
#ifndef ORVO_TESTS_STANDIN_EXTENSION_RECORD_H
#define ORVO_TESTS_STANDIN_EXTENSION_RECORD_H

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace orvo_test {

struct RecordLine {
  std::string event;
  std::map<std::string, std::string> fields;
};

inline std::vector<RecordLine> readRecord(const std::string &path) {
  std::vector<RecordLine> out;
  std::istringstream text(readFile(path));
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream in(line);
    RecordLine r;
    in >> r.event;
    std::string field;
    while (in >> field) {
      size_t eq = field.find('=');
      r.fields[field.substr(0, eq)] = field.substr(eq + 1);
    }
    out.push_back(r);
  }
  return out;
}

// The pids of the record's lines of one event, in order (repeats kept).
inline std::vector<std::string> pidsOf(const std::vector<RecordLine> &record, const std::string &event) {
  std::vector<std::string> out;
  for (const RecordLine &r : record) {
    if (r.event == event) out.push_back(r.fields.at("pid"));
  }
  return out;
}

}  // namespace orvo_test

#endif

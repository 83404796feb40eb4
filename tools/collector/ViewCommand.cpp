// `orvo-collector view`: reads a recording and shows it (see README.md).
#include "ViewCommand.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "TraceView.h"

namespace orvo_collector {

namespace {

const char kViewUsage[] =
    "usage: orvo-collector view RECORDING [--request N|TEXT|all|none] [--top N]\n"
    "                           [--html FILE] [--chrome-trace FILE] [--otlp FILE] [--quiet]\n"
    "  RECORDING            lines recorded by orvo-collector (--out), '-' for standard input\n"
    "  --request N          show the call tree of request N (numbers as in the summary)\n"
    "  --request TEXT       ... of the first request whose URL or name contains TEXT\n"
    "  --request all|none   every tree, or none; default: the slowest request's tree\n"
    "  --top N              entries in each list of the summary (default 10, 0 for all)\n"
    "  --html FILE          write the HTML report, opened at the chosen request\n"
    "  --chrome-trace FILE  write the Chrome trace event format (Perfetto, speedscope)\n"
    "  --otlp FILE          write OpenTelemetry spans as OTLP JSON\n"
    "  --quiet              print nothing on standard output (files only)\n";

// An empty file name means that output is not written.
struct ViewOptions {
  std::string recording;
  std::string request;  // "" default, "all", "none", a number, a text
  size_t top = 10;
  std::string html, chrome, otlp;
  bool quiet = false;
};

// Exit status 2 marks a command-line mistake.
int usage(std::ostream &err, const std::string &message) {
  err << "orvo-collector view: " << message << "\n" << kViewUsage;
  return 2;
}

// Fewer than ten digits, so the value is at most 999999999 and fits an unsigned long. "0" is
// accepted.
bool isNumber(const std::string &s) {
  return !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Returns -1 when the options are usable, else the exit status.
int parse(int argc, char **argv, ViewOptions &o, std::ostream &out, std::ostream &err) {
  bool haveRecording = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    const size_t eq = arg.find('=');
    // Only arguments starting with "--" are split at their first '=', so "--top=5" gives "--top"
    // and "5". A value given this way is never taken from the next argument.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    auto take = [&]() {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      out << kViewUsage;
      return 0;
    } else if (arg == "--quiet" && !hasValue) {
      o.quiet = true;
    } else if (arg == "--request" || arg == "--top" || arg == "--html" || arg == "--chrome-trace" ||
               arg == "--otlp") {
      if (!take()) return usage(err, arg + " needs a value");
      if (arg == "--request") {
        // Catches "--request=" with nothing after the '='.
        if (value.empty()) return usage(err, "--request needs a value");
        o.request = value;
      } else if (arg == "--top") {
        if (!isNumber(value)) return usage(err, "bad --top: " + value);
        o.top = std::strtoul(value.c_str(), nullptr, 10);
      } else if (value.empty()) {
        return usage(err, arg + " needs a file name");
      } else if (arg == "--html") {
        o.html = value;
      } else if (arg == "--chrome-trace") {
        o.chrome = value;
      } else {
        o.otlp = value;
      }
    } else if ((arg.rfind("--", 0) != 0 || arg == "-") && !haveRecording && !hasValue) {
      o.recording = arg;
      haveRecording = true;
    } else {
      return usage(err, "unknown argument: " + std::string(argv[i]));
    }
  }
  if (!haveRecording) return usage(err, "which recording?");
  return -1;
}

const Request *findRequest(const Recording &rec, const std::string &what) {
  // A value of digits only is always a request number; it is never searched for in URLs or names.
  // Request N is taken from index N - 1.
  if (isNumber(what)) {
    const unsigned long n = std::strtoul(what.c_str(), nullptr, 10);
    if (n >= 1 && n <= rec.requests.size()) return &rec.requests[n - 1];
    return nullptr;
  }
  // Otherwise the first request, in rec.requests order, whose root URL or title contains the text.
  for (const Request &r : rec.requests)
    if (r.root().url.find(what) != std::string::npos || r.title().find(what) != std::string::npos)
      return &r;
  return nullptr;
}

bool writeFile(const std::string &path, const std::string &text, std::ostream &err) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The stream is checked after close so that errors from flushing the buffer count as a failed
  // write.
  file.close();
  if (!file) {
    err << "orvo-collector view: cannot write " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
}

}  // namespace

int runView(int argc, char **argv, std::ostream &out, std::ostream &err) {
  ViewOptions o;
  const int status = parse(argc, argv, o, out, err);
  // parse returns -1 to go on, 0 after --help and 2 on a usage error.
  if (status >= 0) return status;

  Recording rec;
  if (o.recording == "-") {
    rec = readRecording(std::cin);
  } else {
    std::ifstream in(o.recording, std::ios::binary);
    if (!in) {
      err << "orvo-collector view: cannot read " << o.recording << ": " << std::strerror(errno)
          << "\n";
      return 1;
    }
    rec = readRecording(in);
    // Only bad() counts as an error; reading up to end of file sets eof and fail as a matter of
    // course.
    if (in.bad()) {
      err << "orvo-collector view: error reading " << o.recording << "\n";
      return 1;
    }
  }

  std::vector<const Request *> trees;
  if (o.request == "all") {
    for (const Request &r : rec.requests) trees.push_back(&r);
  } else if (o.request.empty()) {
    const Request *slowest = nullptr;
    for (const Request &r : rec.requests)
      if (!slowest || r.duration() > slowest->duration()) slowest = &r;
    if (slowest) trees.push_back(slowest);
  } else if (o.request != "none") {
    const Request *r = findRequest(rec, o.request);
    if (!r) {
      err << "orvo-collector view: no request " << o.request << " in " << o.recording << " ("
          << rec.requests.size() << " requests)\n";
      return 2;
    }
    trees.push_back(r);
  }

  bool ok = true;
  if (!o.html.empty()) {
    // The report opens at a request only when exactly one tree was chosen. With "all", "none" or
    // no requests it gets 0 and picks the slowest itself.
    const int selected = trees.size() == 1 ? trees.front()->number : 0;
    const std::string name = o.recording == "-" ? "standard input" : o.recording;
    // The call comes before "&& ok", so each file is still written after an earlier one failed.
    ok = writeFile(o.html, htmlReport(rec, "Trace report: " + name, selected), err) && ok;
  }
  if (!o.chrome.empty()) ok = writeFile(o.chrome, chromeTrace(rec), err) && ok;
  if (!o.otlp.empty()) ok = writeFile(o.otlp, otlpJson(rec), err) && ok;

  if (!o.quiet) {
    out << summaryText(rec, o.top);
    for (const Request *r : trees) out << "\n" << treeText(*r);
    if (!o.html.empty()) out << "\nHTML report: " << o.html << "\n";
    if (!o.chrome.empty()) out << "Chrome trace: " << o.chrome << "\n";
    if (!o.otlp.empty()) out << "OTLP spans: " << o.otlp << "\n";
  }
  out.flush();
  // The summary and trees are printed even when a file failed; the failure shows only in the exit
  // status 1.
  return ok ? 0 : 1;
}

}  // namespace orvo_collector

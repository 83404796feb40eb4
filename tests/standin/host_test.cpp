// standin-php as a program: the application scenario in every process
// model, with and without an extension in the way, and bad inputs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/StandinPhpProcess.h"
#include "common/TestSupport.h"
#include "extension_record.h"

namespace {

using orvo_test::readFile;
using orvo_test::readRecord;
using orvo_test::RecordLine;
using orvo_test::StandinRun;
using orvo_test::TempDir;
using orvo_test::writeFile;

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

StandinRun runHost(const TempDir &dir, const std::string &ini, const std::string &scenario,
                   const std::string &responses) {
  return orvo_test::runStandinPhp(dir.path(), ini, scenario, responses);
}

struct Model {
  const char *name;
  const char *processModel;
  int workers;
  int daemonize;  // -1: not an fpm model
  const char *sapi;
  const char *flag;
};

// The application scenario with the process model of the test.
std::string scenarioFor(const Model &m) {
  rapidjson::Document doc;
  std::string text = readFile(std::string(STANDIN_TEST_DATA) + "/app.json");
  doc.Parse(text.c_str());
  auto &a = doc.GetAllocator();
  doc.AddMember("process_model", rapidjson::Value(m.processModel, a), a);
  doc.AddMember("workers", m.workers, a);
  if (m.daemonize >= 0) doc.AddMember("daemonize", m.daemonize == 1, a);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return buffer.GetString();
}

std::vector<std::string> strings(const rapidjson::Value &array) {
  std::vector<std::string> out;
  for (const auto &v : array.GetArray()) out.push_back(v.GetString());
  return out;
}

void expectApplicationResponses(const std::string &text, const Model &m) {
  const bool cli = std::string(m.processModel) == "cli";
  const std::vector<std::string> contentType = {"Content-type: text/html; charset=UTF-8"};
  struct Expected {
    const char *body;
    int status;
    std::vector<std::string> headers;
  };
  const std::vector<Expected> expected = {
      {"[config][view][cart]3[caught]\nWarning: stock is low in /var/www/html/index.php on line 12\n[eval]DONE", 200,
       contentType},
      {"[before]\nFatal error: Allowed memory size of 134217728 bytes exhausted in /var/www/html/report.php on line "
       "40\n",
       200, contentType},
      {"[bye][exit]", 200, contentType},
      {"[headers]", 201,
       {"X-Shop: open", "Set-Cookie: basket=3+items; path=/", "Content-type: text/html; charset=UTF-8"}}};

  std::vector<std::string> got = lines(text);
  ASSERT_EQ(expected.size(), got.size()) << text;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    rapidjson::Document doc;
    doc.Parse(got[i].c_str());
    ASSERT_FALSE(doc.HasParseError()) << got[i];
    EXPECT_EQ(static_cast<int>(i), doc["request"].GetInt());
    EXPECT_EQ(static_cast<int>(i) % m.workers, doc["worker"].GetInt());
    EXPECT_EQ(expected[i].body, std::string(doc["body"].GetString()));
    EXPECT_EQ(expected[i].status, doc["status"].GetInt());
    // The command-line interpreter sends no headers at all.
    EXPECT_EQ(cli ? std::vector<std::string>{} : expected[i].headers, strings(doc["headers"]));
    if (i == 3 && !cli) {
      ASSERT_EQ(1u, doc["cookies"].Size());
      EXPECT_STREQ("basket", doc["cookies"][0]["name"].GetString());
      EXPECT_STREQ("3+items", doc["cookies"][0]["value"].GetString());
    }
  }
}

void PrintTo(const Model &m, std::ostream *os) { *os << m.name; }

class StandinPhp : public ::testing::TestWithParam<Model> {};

TEST_P(StandinPhp, RunsTheApplicationAlikeWithAndWithoutAnExtension) {
  const Model &m = GetParam();
  TempDir dir;
  writeFile(dir.file("app.json"), scenarioFor(m));
  writeFile(dir.file("plain.ini"), "; no extension\n[PHP]\n");
  writeFile(dir.file("hooked.ini"), std::string("extension = \"") + STANDIN_TEST_EXTENSION +
                                        "\"\nstandin_test.record = " + dir.file("record.txt") + " ; record\n");

  StandinRun plain = runHost(dir, dir.file("plain.ini"), dir.file("app.json"), dir.file("plain.jsonl"));
  ASSERT_TRUE(plain.exited);
  ASSERT_EQ(0, plain.exitCode) << plain.err;
  const std::string plainResponses = readFile(dir.file("plain.jsonl"));
  expectApplicationResponses(plainResponses, m);

  StandinRun hooked = runHost(dir, dir.file("hooked.ini"), dir.file("app.json"), dir.file("hooked.jsonl"));
  ASSERT_TRUE(hooked.exited);
  ASSERT_EQ(0, hooked.exitCode) << hooked.err;
  EXPECT_EQ(plainResponses, readFile(dir.file("hooked.jsonl")))
      << "an extension that chains to the pointers it replaced changes nothing";

  std::vector<RecordLine> record = readRecord(dir.file("record.txt"));
  int minit = 0, requests = 0, shutdowns = 0;
  for (const RecordLine &r : record) {
    SCOPED_TRACE(r.event + " pid " + r.fields.at("pid"));
    EXPECT_EQ(m.sapi, r.fields.at("sapi"));
    EXPECT_EQ(m.flag, r.fields.at("flag"));
    if (r.event == "minit") {
      ++minit;
      EXPECT_EQ(std::to_string(hooked.pid), r.fields.at("pid")) << "module start runs in the loading process";
    } else if (r.event == "request") {
      ++requests;
      EXPECT_GT(std::stol(r.fields.at("execute")), 0) << "the hook saw the executions";
      EXPECT_GT(std::stol(r.fields.at("ub_write")), 0) << "the hook saw the output";
      EXPECT_EQ(m.workers == 1 && std::string(m.processModel) == "cli", r.fields.at("pid") == std::to_string(hooked.pid));
    } else if (r.event == "mshutdown") {
      ++shutdowns;
    }
  }
  EXPECT_EQ(1, minit);
  EXPECT_EQ(4, requests);
  // Module shutdown where the real servers run one: the command-line
  // process; the prefork parent and every worker that ended gracefully;
  // PHP-FPM's master and every worker, and the loading process when it is
  // not itself the master (-D).
  const std::string model = m.processModel;
  const int expectedShutdowns = model == "cli" ? 1 : 1 + m.workers + (m.daemonize == 1 ? 1 : 0);
  EXPECT_EQ(expectedShutdowns, shutdowns);
}

INSTANTIATE_TEST_SUITE_P(, StandinPhp,
                         ::testing::Values(Model{"cli", "cli", 1, -1, "cli", "none"},
                                           Model{"prefork", "prefork", 2, -1, "apache2handler", "none"},
                                           Model{"fpm_daemonized", "fpm", 2, 1, "fpm-fcgi", "-D"},
                                           Model{"fpm_foreground", "fpm", 3, 0, "fpm-fcgi", "-F"}),
                         [](const ::testing::TestParamInfo<Model> &info) { return std::string(info.param.name); });

TEST(StandinPhpProcesses, WorkersAreChildrenOfTheParentOrOfTheMaster) {
  TempDir dir;
  const Model models[] = {{"prefork", "prefork", 2, -1, "apache2handler", "none"},
                          {"fpm_daemonized", "fpm", 2, 1, "fpm-fcgi", "-D"},
                          {"fpm_foreground", "fpm", 2, 0, "fpm-fcgi", "-F"}};
  for (const Model &m : models) {
    SCOPED_TRACE(m.name);
    writeFile(dir.file("app.json"), scenarioFor(m));
    std::filesystem::remove(dir.file("record.txt"));
    writeFile(dir.file("hooked.ini"),
              std::string("extension=") + STANDIN_TEST_EXTENSION + "\nstandin_test.record=" + dir.file("record.txt") + "\n");
    StandinRun run = runHost(dir, dir.file("hooked.ini"), dir.file("app.json"), "");
    ASSERT_EQ(0, run.exitCode) << run.err;
    const std::string host = std::to_string(run.pid);
    const std::vector<RecordLine> record = readRecord(dir.file("record.txt"));
    // -D: the master is the loading process's only child; otherwise the
    // loading process forks the workers itself (no extra process).
    std::string parent = host;
    if (m.daemonize == 1) {
      parent.clear();
      for (const RecordLine &r : record) {
        if (r.event == "mshutdown" && r.fields.at("ppid") == host) parent = r.fields.at("pid");
      }
      ASSERT_FALSE(parent.empty());
    }
    std::set<std::string> processes;
    for (const RecordLine &r : record) {
      processes.insert(r.fields.at("pid"));
      if (r.event == "request") {
        EXPECT_EQ(parent, r.fields.at("ppid"));
      }
    }
    EXPECT_EQ(static_cast<size_t>(m.workers + (m.daemonize == 1 ? 2 : 1)), processes.size());
  }
}

TEST(StandinPhpExtension, ScriptFunctionResultIsEchoed) {
  TempDir dir;
  writeFile(dir.file("php.ini"), std::string("extension=") + STANDIN_TEST_EXTENSION + "\n");
  writeFile(dir.file("s.json"), R"({"requests": [{"file": "/index.php", "body": [
      {"internal": "standin_test_hello", "args": ["world"], "echo_result": true}]}]})");
  StandinRun run = runHost(dir, dir.file("php.ini"), dir.file("s.json"), dir.file("r.jsonl"));
  ASSERT_EQ(0, run.exitCode) << run.err;
  rapidjson::Document doc;
  doc.Parse(readFile(dir.file("r.jsonl")).c_str());
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_STREQ("hello world", doc["body"].GetString());
  EXPECT_EQ("hello world", run.out) << "the cli host writes its output like php-cli";
}

TEST(StandinPhpProcesses, AWorkerThatDiesIsReportedWithExitCodeThree) {
  TempDir dir;
  writeFile(dir.file("php.ini"), std::string("extension=") + STANDIN_TEST_EXTENSION + "\n");
  writeFile(dir.file("s.json"), R"({"process_model": "prefork", "workers": 2, "requests": [
      {"file": "/ok.php", "body": [{"echo": "fine"}]},
      {"file": "/crash.php", "body": [{"internal": "standin_test_die"}]}]})");
  StandinRun run = runHost(dir, dir.file("php.ini"), dir.file("s.json"), dir.file("r.jsonl"));
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(3, run.exitCode);
  EXPECT_NE(std::string::npos, run.err.find("worker 1 (pid ")) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("ended by signal 9")) << run.err;
  EXPECT_EQ(1u, lines(readFile(dir.file("r.jsonl"))).size()) << "the other worker's response is kept";
}

struct BadInput {
  const char *name;
  std::string ini;
  std::string scenario;
  int exitCode;
  std::string message;
};

void PrintTo(const BadInput &b, std::ostream *os) { *os << b.name; }

class StandinPhpBadInput : public ::testing::TestWithParam<BadInput> {};

// In place of a file's text: the test's directory itself, or a device.
const char kDirectory[] = "<the directory>";
const char kDevZero[] = "<dev zero>";

std::string pathFor(const TempDir &dir, const std::string &name, const std::string &content) {
  if (content == kDirectory) return dir.path();
  if (content == kDevZero) return "/dev/zero";
  writeFile(dir.file(name), content);
  return dir.file(name);
}

TEST_P(StandinPhpBadInput, IsAClearMessageAndTheDocumentedExitCode) {
  TempDir dir;
  StandinRun run = runHost(dir, pathFor(dir, "php.ini", GetParam().ini), pathFor(dir, "s.json", GetParam().scenario),
                           dir.file("r.jsonl"));
  ASSERT_TRUE(run.exited) << "never a crash";
  EXPECT_EQ(GetParam().exitCode, run.exitCode) << run.err;
  EXPECT_NE(std::string::npos, run.err.find(GetParam().message)) << run.err;
  // Refused input costs memory in proportion to the file, never gigabytes
  // (the sanitizer builds' own overhead included).
  EXPECT_LT(run.peakRssKb, 400L * 1024) << "peak " << run.peakRssKb << " kB";
}

const char kGoodScenario[] = R"({"requests": [{"file": "/index.php", "body": [{"echo": "x"}]}]})";

std::string repeated(const std::string &text, int times) {
  std::string out;
  out.reserve(text.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A scenario whose request body holds one step nested `levels` deep.
std::string nestedSteps(const std::string &open, const std::string &close, int levels) {
  return R"({"requests": [{"file": "/a.php", "body": )" + repeated(open, levels) + R"([{"echo": "x"}])" +
         repeated(close, levels) + "}]}";
}

INSTANTIATE_TEST_SUITE_P(
    , StandinPhpBadInput,
    ::testing::Values(
        BadInput{"unknown_step", "", R"({"requests": [{"file": "/a.php", "body": [{"echo": "x"}, {"cal": "f"}]}]})", 2,
                 "s.json: requests[0].body[1]: unknown step 'cal' (expected one of: call,"},
        BadInput{"wrong_type", "", R"({"requests": [{"file": "/a.php", "body": [{"call": "f", "args": "x"}]}]})", 2,
                 "s.json: requests[0].body[0].args: expected an array, got a string"},
        BadInput{"unknown_key", "", R"({"requests": [{"file": "/a.php", "body": [{"call": "f", "retrun": 1}]}]})", 2,
                 "s.json: requests[0].body[0]: unknown key 'retrun' in a call step"},
        BadInput{"json_syntax", "", "{\"requests\": [\n  {\"file\": }]}", 2, "s.json: line 2, column 12:"},
        BadInput{"ini_broken_line", "display_errors = 1\nthis line has no value\n", kGoodScenario, 2,
                 "php.ini:2: expected 'name = value', got 'this line has no value'"},
        BadInput{"ini_unterminated_quote", "x = \"open\n", kGoodScenario, 2, "php.ini:1: unterminated quoted value"},
        BadInput{"route_with_server", "",
                 R"({"process_model": "prefork", "routes": {"/a": {"file": "/a.php", "server": {}}}})", 2,
                 "s.json: routes./a: unknown key 'server' in a route"},
        BadInput{"route_not_a_path", "", R"({"process_model": "prefork", "routes": {"a*": {"file": "/a.php"}}})", 2,
                 "s.json: routes.a*: a route is a path starting with '/' (a prefix when it ends in '*')"},
        BadInput{"routes_in_batch_mode", "", R"({"process_model": "prefork", "routes": {"/a": {"file": "/a.php"}}})",
                 2, "s.json: no requests to run (a scenario of routes is served with --serve)"},
        BadInput{"wait_for_without_file", "", R"({"requests": [{"file": "/a.php", "wait_for": {"timeout_ms": 5}}]})",
                 2, "s.json: requests[0].wait_for: wait_for needs the 'file' to wait for"},
        BadInput{"missing_extension", "extension=/nonexistent/missing.so\n", kGoodScenario, 1,
                 "cannot load extension '/nonexistent/missing.so': No such file or directory"},
        BadInput{"foreign_build_id", std::string("extension=") + STANDIN_TEST_EXTENSION_TS + "\n", kGoodScenario, 1,
                 "module standin_test was built as API20131226,TS, this engine is API20131226,NTS"},
        BadInput{"deep_value", "",
                 R"({"requests": [{"file": "/a.php", "body": [{"set": "v", "value": )" + repeated("[", 35000) +
                     repeated("]", 35000) + "}]}]}",
                 2, "s.json: line 1, column 572: nested deeper than 512 levels"},
        BadInput{"deep_calls", "", nestedSteps(R"([{"call": "f", "body": )", "}]", 20000), 2,
                 "nested deeper than 512 levels"},
        BadInput{"deep_try", "", nestedSteps(R"([{"try": )", R"(, "finally": []}])", 20000), 2,
                 "nested deeper than 512 levels"},
        BadInput{"scenario_from_dev_zero", "", kDevZero, 2, "scenario '/dev/zero' is larger than 4194304 bytes"},
        BadInput{"scenario_too_large", "", kGoodScenario + std::string(5u << 20, ' '), 2,
                 "s.json' is larger than 4194304 bytes"},
        BadInput{"too_many_steps", "",
                 R"({"requests": [{"file": "/a.php", "body": [)" + repeated(R"({"echo": "x"},)", 100000) +
                     R"({"echo": "x"}]}]})",
                 2, "s.json: requests[0].body[100000]: more than 100000 steps in all"},
        BadInput{"ini_is_a_directory", kDirectory, kGoodScenario, 2, "cannot read ini file '"},
        BadInput{"scenario_is_a_directory", "", kDirectory, 2, "': it is a directory"},
        BadInput{"ini_from_dev_zero", kDevZero, kGoodScenario, 2, "ini file '/dev/zero' is larger than 1048576 bytes"},
        BadInput{"text_after_a_nul_byte", "", kGoodScenario + std::string(1, '\0') + "{\"ignored\": true}", 2,
                 "s.json: line 1, column 64: a NUL byte in the scenario"},
        BadInput{"trailing_text", "", kGoodScenario + std::string("\n{}"), 2,
                 "s.json: line 2, column 1: The document root must not be followed by other values."}),
    [](const ::testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

TEST(StandinPhpLimits, NestingJustWithinTheLimitParsesAndRuns) {
  TempDir dir;
  writeFile(dir.file("php.ini"), "");
  // 250 calls and 250 try blocks, each two JSON levels: near the 512 levels.
  std::string calls = nestedSteps(R"([{"call": "f", "body": )", "}]", 250);
  std::string tries = nestedSteps(R"([{"try": )", R"(, "finally": []}])", 250);
  for (const std::string &scenario : {calls, tries}) {
    writeFile(dir.file("s.json"), scenario);
    StandinRun run = runHost(dir, dir.file("php.ini"), dir.file("s.json"), "");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("x", run.out);
  }
}

// A long batch run is a small file, and its memory does not grow with the
// number of requests: request end releases everything a request made.
std::string batch(long runs) {
  return R"({"classes": {"Cart": {"methods": {"__destruct": {"user": true, "body": [{"echo": "."}]}}}},
      "functions": {"on_end": {"user": true}},
      "requests": [{"file": "/index.php", "repeat": )" +
         std::to_string(runs) + R"(, "body": [
        {"register_shutdown_function": "on_end"},
        {"header": "X-Run: 1"},
        {"new": "Cart", "as": "cart", "properties": {"owner": "abc"}},
        {"call": "render", "args": [{"var": "cart"}, [1, 2, 3]], "body": [
           {"internal": "strlen", "args": ["abc"], "return": 3},
           {"echo": "<p>hi</p>"}]},
        {"try": [{"throw": "RuntimeException", "message": "x"}], "catch": [{"class": "Exception", "as": "e"}]}]}]})";
}

// The address sanitizer keeps freed blocks in quarantine (256 MB by
// default) to catch late uses: in that build the peak of a long run would
// be the quarantine's, not the program's.
class NoFreeQuarantine {
 public:
  NoFreeQuarantine() {
    const char *old = getenv("ASAN_OPTIONS");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("ASAN_OPTIONS", (old_ + (old_.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  }
  ~NoFreeQuarantine() {
    if (had_) {
      setenv("ASAN_OPTIONS", old_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(StandinPhpBatch, AHundredThousandRequestsRunInTheMemoryOfTen) {
  NoFreeQuarantine noQuarantine;
  TempDir dir;
  writeFile(dir.file("php.ini"), "");
  writeFile(dir.file("ten.json"), batch(10));
  writeFile(dir.file("many.json"), batch(100000));
  StandinRun ten = runHost(dir, dir.file("php.ini"), dir.file("ten.json"), "");
  ASSERT_EQ(0, ten.exitCode) << ten.err;
  EXPECT_EQ(repeated("<p>hi</p>.", 10), ten.out);
  StandinRun many = orvo_test::runStandinPhp(dir.path(), dir.file("php.ini"), dir.file("many.json"), "", {},
                                             std::chrono::minutes(10));
  ASSERT_TRUE(many.exited);
  ASSERT_EQ(0, many.exitCode) << many.err;
  EXPECT_EQ(100000u * 10u, many.out.size());
  std::cout << "peak resident size: 10 requests " << ten.peakRssKb << " kB, 100000 requests " << many.peakRssKb
            << " kB\n";
  ::testing::Test::RecordProperty("peak_rss_kb_10", std::to_string(ten.peakRssKb));
  ::testing::Test::RecordProperty("peak_rss_kb_100000", std::to_string(many.peakRssKb));
  EXPECT_LE(many.peakRssKb, 2 * ten.peakRssKb);
}

}  // namespace

namespace {

TEST(StandinPhpWaitFor, ARequestStartsOnceItsFileExists) {
  TempDir dir;
  writeFile(dir.file("php.ini"),
            std::string("extension=") + STANDIN_TEST_EXTENSION + "\nstandin_test.record=" + dir.file("record.txt") + "\n");
  writeFile(dir.file("s.json"), R"({"requests": [{"file": "/a.php", "body": [{"echo": "ran"}],
      "wait_for": {"file": ")" + dir.file("go") + R"(", "timeout_ms": 60000}}]})");
  bool ranBeforeTheFile = true;
  // Releases the request once the module has started, noting whether the
  // request had run before.
  std::thread releaser([&] {
    orvo_test::waitFor([&] { return !orvo_test::pidsOf(readRecord(dir.file("record.txt")), "minit").empty(); },
                       std::chrono::seconds(30));
    ranBeforeTheFile = !orvo_test::pidsOf(readRecord(dir.file("record.txt")), "request").empty();
    writeFile(dir.file("go"), "");
  });
  StandinRun run = runHost(dir, dir.file("php.ini"), dir.file("s.json"), dir.file("r.jsonl"));
  releaser.join();
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_FALSE(ranBeforeTheFile);
  EXPECT_EQ("ran", run.out);
}

TEST(StandinPhpWaitFor, AFileThatNeverComesEndsTheRunWithExitCodeFour) {
  TempDir dir;
  writeFile(dir.file("php.ini"),
            std::string("extension=") + STANDIN_TEST_EXTENSION + "\nstandin_test.record=" + dir.file("record.txt") + "\n");
  for (const char *model : {"cli", "prefork"}) {
    SCOPED_TRACE(model);
    std::filesystem::remove(dir.file("record.txt"));
    writeFile(dir.file("s.json"), std::string(R"({"process_model": ")") + model + R"(", "workers": 1, "requests": [
        {"file": "/first.php", "body": [{"echo": "first"}]},
        {"file": "/held.php", "wait_for": {"file": ")" + dir.file("never") + R"(", "timeout_ms": 50}},
        {"file": "/after.php", "body": [{"echo": "after"}]}]})");
    StandinRun run = runHost(dir, dir.file("php.ini"), dir.file("s.json"), dir.file("r.jsonl"));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(4, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos,
              run.err.find("requests[1]: wait_for: '" + dir.file("never") + "' did not appear within 50 ms"))
        << run.err;
    EXPECT_EQ(1u, lines(readFile(dir.file("r.jsonl"))).size()) << "the requests after it do not run";
    // The process that gave up still ends gracefully.
    const auto record = readRecord(dir.file("record.txt"));
    EXPECT_EQ(std::string(model) == "cli" ? 1u : 2u, orvo_test::pidsOf(record, "mshutdown").size());
  }
}

}  // namespace

// The recording read back: call trees with nested calls, a stack unwound by
// a fatal error and by exit, returns that never came; the summary; and the
// Chrome trace and OTLP files checked against their formats' rules.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TraceView.h"
#include "ViewCommand.h"
#include "common/TestSupport.h"

namespace {

using orvo_collector::Recording;

const std::string kFixture =
    std::string(ORVO_SOURCE_DIR) + "/tests/collector/data/view_recording.jsonl";

// Parses the fixture again on each call, so each test gets its own Recording.
Recording fixture() { return orvo_collector::readRecordingText(orvo_test::readFile(kFixture)); }

// Requests come out in number order. Request 4 stays ok although Search::query never returned,
// while request 5, whose script never returned, is open.
TEST(TraceViewTest, PrintsEachRequestsTreeWithDetailsAndOpenCalls) {
  const Recording rec = fixture();
  std::string trees;
  for (const auto &r : rec.requests) trees += orvo_collector::treeText(r) + "\n";
  EXPECT_EQ(trees,
            R"(request 1  POST /checkout?cart=7  pid 4101  42 ms  backend error
  host shop.example:8080  trace 6BD66FF60000000000003B736FBD9F8A  correlation 6BD66FEC0000000000003B736B3E4872,1,0,0,PHP,1,NoOptionalParams
  header X-Forwarded-For: 10.0.0.5
  header X-Forwarded-Host: web1
/index.php  42 ms
  CheckoutController::run  40 ms
    PDO::prepare  2 ms
        sql: SELECT id, price FROM cart WHERE id = ?  [statement 12]
        db: mysql://db1:3306/shop
    PDOStatement::execute  6 ms
        sql: SELECT id, price FROM cart WHERE id = ?  [statement 12]
        db: mysql://db1:3306/shop
    mysqli_query  1 ms
        sql: UPDATE stock SET n = n - 1
        db: mysql://db2:3307/stock
        error: MySQL server has gone away
    Guzzle\Http\Message\Request::send  20 ms
        http: POST http://pay.example/charge -> 402 Payment Required
    pay  2 ms
        exception: PaymentError passed on
      charge  1 ms
          exception: PaymentError: card declined at /var/www/html/lib/pay.php:12
    SoapClient::__doRequest  6 ms
        http: POST http://tax.example/soap -> 200 OK

request 2  GET /logout  pid 4102  2 ms  exit
  host shop.example:8080
/logout.php  2 ms
    exit: unwound
  finish  2 ms
      exit: no return, closed at request end

request 3  GET /report  pid 4101  10 ms  fatal error
  host shop.example:8080  trace 6BD66FF60000000000003B735A542B82  correlation 6BD66FEC0000000000003B7325930175,1,0,0,PHP,1,NoOptionalParams
/report.php  10 ms
    fatal error: unwound
  ReportController::load  9 ms
      fatal error: unwound
    include::lib/report.php  8 ms
        fatal error: unwound
      build_rows  7 ms
          fatal error: Allowed memory size exhausted at /var/www/html/lib/report.php:40 in build_rows

request 4  GET /search?q=tea  pid 4101  11 ms  ok
  host shop.example:8080
/search.php  11 ms
  Search::run  9 ms
    Search::query  open (8+ ms)
        open: its return event is missing

request 5  GET /slow  pid 4102  open (30+ ms)  open
  host shop.example:8080
/slow.php  open (30+ ms)
  Slow::work  open (29+ ms)
    sleep_a_lot  28 ms
    sleep_a_lot  open (0+ ms)

)");
}

TEST(TraceViewTest, SummaryCountsWhatTheRecordingHeld) {
  // Each expected line is looked up as a substring, so the order of sections and the lines between
  // them are not checked.
  const std::string text = orvo_collector::summaryText(fixture(), 3);
  // The worker's cut-off last line is not JSON; the batch sent twice
  // repeats one line; one return closes nothing that was open.
  for (const char *line :
       {"lines      46 (22 calls, 19 returns, 3 other, 1 not JSON, 0 unusable events, 0 blank)\n",
        "processes  2 (pid 4101: 3 requests, pid 4102: 2 requests)\n",
        "requests   5 (1 ok, 1 fatal error, 1 exit, 1 backend error, 1 open)\n",
        "pairing    4 calls without return, 1 returns without their call, 1 lines repeated\n",
        "        1          42 ms  backend error  4101      POST /checkout?cart=7\n",
        "        5  open (30+ ms)  open           4102      GET /slow\n",
        "        40 ms        1  CheckoutController::run\n", "errors (3)\n",
        "  request 3  build_rows  fatal error: Allowed memory size exhausted at "
        "/var/www/html/lib/report.php:40 in build_rows\n",
        "         1         40          3      40 ms       3 ms         40       0  "
        "CheckoutController::run\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
}

TEST(TraceViewTest, DurationsBelowAMillisecond) {
  // One call: its two stamps only; many: the mean of their differences, or
  // when no call crossed a tick, the bound that leaves 5 % to chance.
  struct Case {
    // Whole milliseconds summed over the calls, and the number of calls.
    uint64_t sumMs, calls;
    const char *text;
  } cases[] = {
      {0, 1, "< 1 ms"},         {3, 1, "3 ms"},          {0, 3, "< 1 ms"},
      {0, 4, "< 750 \u00b5s"},   {0, 3000, "< 1 \u00b5s"}, {0, 7, "< 429 \u00b5s"},
      {37, 1000, "37 \u00b5s"},  {3, 1000, "3.0 \u00b5s"}, {1, 3, "333 \u00b5s"},
      {999, 1000, "999 \u00b5s"}, {9997, 10000, "1.0 ms"},  {12345, 1000, "12.3 ms"},
      {1500, 10, "150 ms"},     {0, 0, ""},
  };
  // With a zero sum, the expected bound is 3 ms divided by the calls: 4 calls give 750 µs, 7 give
  // 429 µs and 3000 give 1 µs, while 3 calls reach 1 ms and show "< 1 ms". Otherwise the mean is
  // sum over calls: 37 ms over 1000 is 37 µs, 1 over 3 is 333 µs, 12345 over 1000 is 12.3 ms, and
  // 9997 over 10000 shows 1.0 ms. No calls give an empty string.
  for (const Case &c : cases)
    EXPECT_EQ(orvo_collector::meanDuration(c.sumMs, c.calls), c.text)
        << c.sumMs << " ms over " << c.calls;
  // callDuration formats one call's difference of stamps, and 0 becomes "< 1 ms".
  EXPECT_EQ(orvo_collector::callDuration(0), "< 1 ms");
  EXPECT_EQ(orvo_collector::callDuration(12), "12 ms");
}

TEST(TraceViewTest, ManyShortCallsShowTheirMeanInMicroseconds) {
  // 1000 calls of f in one request, of which 37 crossed a millisecond
  // tick: each shows only that it took under a millisecond (or 1 ms),
  // together they took 37 µs on average.
  std::string text = "{\"op\":\"fnC\",\"ts\":0,\"fn\":\"/a.php\",\"pid\":\"9\",\"seq\":1}\n";
  // seq 1 belongs to /a.php; the calls of f take 2 to 1001, and each return names its own call.
  int seq = 1;
  for (int i = 0; i < 1000; ++i) {
    // The first 963 calls start and return at ts 1 and cross no tick. The last 37 start at ts 1 to
    // 37 and return one later, so the differences add up to 37 ms, a mean of 37 µs over 1000
    // calls.
    const int start = i < 963 ? 1 : i - 962, end = i < 963 ? 1 : start + 1;
    text += "{\"op\":\"fnC\",\"ts\":" + std::to_string(start) +
            ",\"fn\":\"f\",\"pid\":\"9\",\"seq\":" + std::to_string(++seq) + "}\n";
    text += "{\"op\":\"fnR\",\"ts\":" + std::to_string(end) +
            ",\"fn\":\"f\",\"pid\":\"9\",\"cseq\":" + std::to_string(seq) + "}\n";
  }
  // /a.php runs from ts 0 to 40, which is 40 ms.
  text += "{\"op\":\"fnR\",\"ts\":40,\"fn\":\"/a.php\",\"pid\":\"9\",\"cseq\":1}\n";
  const Recording rec = orvo_collector::readRecordingText(text);
  ASSERT_EQ(rec.requests.size(), 1u);
  const std::string tree = orvo_collector::treeText(rec.requests[0]);
  // The first f runs from ts 1 to 1 and shows "< 1 ms" directly below its request's header.
  EXPECT_EQ(tree.find("request 1  /a.php  pid 9  40 ms  ok\n/a.php  40 ms\n  f  < 1 ms\n"), 0u)
      << tree;
  EXPECT_NE(tree.find("\n  f  1 ms\n"), std::string::npos);
  const std::string summary = orvo_collector::summaryText(rec, 0);
  // f's row carries the 37 µs mean, and /a.php's row the 40 ms of its single call.
  for (const char *line :
       {"      1000         37         37      37 \u00b5s      37 \u00b5s          1       0  f\n",
        "         1         40          3      40 ms       3 ms         40       0  /a.php\n",
        "         1 ms        1  f\n"})
    EXPECT_NE(summary.find(line), std::string::npos) << line << "in:\n" << summary;
}

TEST(TraceViewTest, ReadsAnyBytesWithoutLosingTheEventsAroundThem) {
  // A process id used again (numbers start over), garbage, deep nesting
  // and a return that names an older call: the events around them stay.
  const std::string text =
      "{\"op\":\"fnC\",\"ts\":5,\"fn\":\"/a.php\",\"pid\":\"7\",\"seq\":1}\n"
      "\x01\xff{not json\n" +
      std::string(2000, '[') +
      "\n"
      "{\"op\":\"fnC\",\"ts\":6,\"fn\":\"inner\",\"pid\":\"7\",\"seq\":2}\n"
      "{\"op\":\"fnR\",\"ts\":9,\"fn\":\"/a.php\",\"pid\":\"7\",\"cseq\":1}\n"
      "{\"op\":\"fnC\",\"ts\":20,\"fn\":\"/b.php\",\"pid\":\"7\",\"seq\":1}\n"
      "{\"op\":\"fnC\",\"fn\":\"no-ts\",\"pid\":7,\"seq\":\"2\"}\n"
      "{\"op\":\"fnR\",\"ts\":25,\"fn\":\"/b.php\",\"pid\":\"7\",\"cseq\":1}\n"
      "{\"op\":\"fnC\",\"ts\":1,\"fn\":\"x\",\"pid\":\"7\"}\n";
  // Two lines fail to parse: the stray bytes and the 2000 opening brackets. One event is counted
  // unusable. The return of /a.php at ts 9 ends request 1 with inner still open. /b.php starts seq
  // 1 again on pid 7, so it counts as a second instance of that process, shown as pid 7/2. no-ts,
  // with a numeric pid and a string seq, still appears as a call.
  const Recording rec = orvo_collector::readRecordingText(text);
  ASSERT_EQ(rec.requests.size(), 2u);
  EXPECT_EQ(orvo_collector::treeText(rec.requests[0]),
            "request 1  /a.php  pid 7  4 ms  ok\n/a.php  4 ms\n  inner  open (3+ ms)\n"
            "      open: its return event is missing\n");
  EXPECT_EQ(orvo_collector::treeText(rec.requests[1]),
            "request 2  /b.php  pid 7/2  5 ms  ok\n/b.php  5 ms\n  no-ts  open (5+ ms)\n"
            "      open: its return event is missing\n");
  EXPECT_EQ(rec.stats.invalid, 2u);
  EXPECT_EQ(rec.stats.unusable, 1u);
  EXPECT_EQ(rec.processes.at(0).instances, 2u);
}

// ---------------------------------------------------------------------------
// Chrome trace event format

rapidjson::Document parseJson(const std::string &text) {
  // A parse error fails the test through EXPECT but the document is still returned, so the
  // caller's later checks run against it and fail too.
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  EXPECT_FALSE(doc.HasParseError()) << "offset " << doc.GetErrorOffset();
  return doc;
}

// Walks the events in order and keeps, per track, a stack of open B events and the last timestamp.
// M events name processes, B pushes, and E pops. Each E needs an open B and must not come before
// it, and every stack must be empty at the end.
TEST(TraceExportTest, ChromeTraceKeepsTheFormatsRules) {
  const Recording rec = fixture();
  const rapidjson::Document doc = parseJson(orvo_collector::chromeTrace(rec));
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("traceEvents") && doc["traceEvents"].IsArray());

  struct Open {
    std::string name;
    double ts;
  };
  std::map<std::pair<int64_t, int64_t>, std::vector<Open>> stacks;
  // operator[] starts each track's last time at 0, so the first event only needs ts >= 0.
  std::map<std::pair<int64_t, int64_t>, double> lastTs;
  std::set<int64_t> named;
  std::vector<std::string> begun;
  size_t begins = 0, ends = 0;
  for (const auto &e : doc["traceEvents"].GetArray()) {
    ASSERT_TRUE(e.IsObject());
    ASSERT_TRUE(e.HasMember("ph") && e["ph"].IsString());
    ASSERT_TRUE(e.HasMember("pid") && e["pid"].IsInt64() && e.HasMember("tid") &&
                e["tid"].IsInt64());
    const std::string ph = e["ph"].GetString();
    const int64_t pid = e["pid"].GetInt64();
    // One interpreter thread per process: one track, tid = pid.
    EXPECT_EQ(e["tid"].GetInt64(), pid);
    if (ph == "M") {
      if (std::string(e["name"].GetString()) == "process_name") named.insert(pid);
      continue;
    }
    // Besides metadata, only begin and end phases may appear.
    ASSERT_TRUE(ph == "B" || ph == "E") << ph;
    ASSERT_TRUE(e.HasMember("ts") && e["ts"].IsNumber());
    EXPECT_TRUE(named.count(pid)) << "track " << pid << " used before it was named";
    const auto track = std::make_pair(pid, e["tid"].GetInt64());
    const double ts = e["ts"].GetDouble();
    // Times run forward on a track, so a viewer nests exactly what the
    // order of begin and end says.
    EXPECT_GE(ts, lastTs[track]);
    lastTs[track] = ts;
    if (ph == "B") {
      ++begins;
      ASSERT_TRUE(e.HasMember("name") && e["name"].IsString());
      stacks[track].push_back({e["name"].GetString(), ts});
      begun.push_back(std::to_string(pid) + " " + e["name"].GetString());
    } else {
      ++ends;
      ASSERT_FALSE(stacks[track].empty()) << "E without B at " << ts;
      EXPECT_GE(ts, stacks[track].back().ts);
      stacks[track].pop_back();
    }
  }
  for (const auto &s : stacks) EXPECT_TRUE(s.second.empty()) << "B without E on " << s.first.first;
  size_t calls = 0;
  for (const auto &r : rec.requests) calls += r.nodes.size();
  // One B and one E for every call node of every request, open calls included, so calls that never
  // returned still get an end.
  EXPECT_EQ(begins, calls);
  EXPECT_EQ(ends, calls);
  EXPECT_EQ(named, (std::set<int64_t>{4101, 4102}));
  // One track per process: the requests of pid 4101 follow each other.
  ASSERT_GE(begun.size(), 3u);
  // Request 1 of pid 4101 comes first: its root, then its first child.
  EXPECT_EQ(begun[0], "4101 /index.php");
  EXPECT_EQ(begun[1], "4101 CheckoutController::run");
}

// ---------------------------------------------------------------------------
// OTLP JSON

std::string attributeOf(const rapidjson::Value &span, const std::string &key) {
  for (const auto &a : span["attributes"].GetArray()) {
    if (key != a["key"].GetString()) continue;
    const auto &v = a["value"];
    if (v.HasMember("stringValue")) return v["stringValue"].GetString();
    if (v.HasMember("intValue")) return v["intValue"].GetString();
    return "?";
  }
  return "";
}

// Exactly `length` lowercase hex digits, not all of them zero, since an all-zero trace or span id
// is invalid in OTLP.
bool isHex(const std::string &s, size_t length) {
  return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos &&
         s.find_first_not_of('0') != std::string::npos;
}

TEST(TraceExportTest, OtlpSpansHaveIdsParentsAndTimes) {
  const Recording rec = fixture();
  const rapidjson::Document doc = parseJson(orvo_collector::otlpJson(rec));
  ASSERT_TRUE(doc.HasMember("resourceSpans") && doc["resourceSpans"].IsArray());
  // One resource per process, for pids 4101 and 4102.
  ASSERT_EQ(doc["resourceSpans"].Size(), 2u);

  struct Span {
    std::string trace, parent, name;
    uint64_t start, end;
    const rapidjson::Value *json;
  };
  // Keyed by span id, so a failed emplace below means an id was used twice.
  std::map<std::string, Span> spans;  // by span id
  std::set<std::string> pids;
  for (const auto &rs : doc["resourceSpans"].GetArray()) {
    pids.insert(attributeOf(rs["resource"], "process.pid"));
    EXPECT_EQ(attributeOf(rs["resource"], "service.name"), "Shop");
    for (const auto &ss : rs["scopeSpans"].GetArray()) {
      for (const auto &s : ss["spans"].GetArray()) {
        const std::string id = s["spanId"].GetString();
        const std::string trace = s["traceId"].GetString();
        EXPECT_TRUE(isHex(id, 16)) << id;
        EXPECT_TRUE(isHex(trace, 32)) << trace;
        // The start and end times are decimal strings of nanoseconds. A missing parentSpanId marks
        // a root.
        Span span{trace,
                  s.HasMember("parentSpanId") ? s["parentSpanId"].GetString() : "",
                  s["name"].GetString(),
                  std::stoull(s["startTimeUnixNano"].GetString()),
                  std::stoull(s["endTimeUnixNano"].GetString()),
                  &s};
        EXPECT_LE(span.start, span.end) << span.name;
        EXPECT_TRUE(spans.emplace(id, span).second) << "span id used twice: " << id;
      }
    }
  }
  EXPECT_EQ(pids, (std::set<std::string>{"4101", "4102"}));
  size_t calls = 0;
  for (const auto &r : rec.requests) calls += r.nodes.size();
  EXPECT_EQ(spans.size(), calls);

  std::map<std::string, int> rootsPerTrace;
  for (const auto &entry : spans) {
    const Span &s = entry.second;
    if (s.parent.empty()) {
      ++rootsPerTrace[s.trace];
      continue;
    }
    // A child must point at a known span in its own trace and lie within that span's start and
    // end.
    auto parent = spans.find(s.parent);
    ASSERT_NE(parent, spans.end()) << s.name << " has an unknown parent";
    EXPECT_EQ(parent->second.trace, s.trace) << s.name;
    EXPECT_GE(s.start, parent->second.start) << s.name;
    EXPECT_LE(s.end, parent->second.end) << s.name;
  }
  // One trace per request, each with one root.
  EXPECT_EQ(rootsPerTrace.size(), rec.requests.size());
  for (const auto &t : rootsPerTrace) EXPECT_EQ(t.second, 1) << t.first;

  std::map<std::string, const Span *> byName;
  // A later span with the same name replaces an earlier one, so only names that occur once can be
  // looked up reliably, as the ones below do.
  for (const auto &entry : spans) byName[entry.second.name] = &entry.second;
  // The frontend's trace id names the trace.
  EXPECT_EQ(byName.at("/index.php")->trace, "6bd66ff60000000000003b736fbd9f8a");
  EXPECT_EQ(byName.at("PDO::prepare")->trace, byName.at("/index.php")->trace);
  const rapidjson::Value &server = *byName.at("/index.php")->json;
  // OTLP span kind 2 is SERVER and 3 is CLIENT; status code 2, checked below, is ERROR.
  EXPECT_EQ(server["kind"].GetInt(), 2);
  EXPECT_EQ(attributeOf(server, "http.request.method"), "POST");
  // The request URL is split at '?' into url.path and url.query.
  EXPECT_EQ(attributeOf(server, "url.path"), "/checkout");
  EXPECT_EQ(attributeOf(server, "url.query"), "cart=7");
  const rapidjson::Value &execute = *byName.at("PDOStatement::execute")->json;
  EXPECT_EQ(execute["kind"].GetInt(), 3);
  EXPECT_EQ(attributeOf(execute, "db.system"), "mysql");
  EXPECT_EQ(attributeOf(execute, "db.statement"), "SELECT id, price\nFROM cart WHERE id = ?");
  const rapidjson::Value &send = *byName.at("Guzzle\\Http\\Message\\Request::send")->json;
  EXPECT_EQ(attributeOf(send, "url.full"), "http://pay.example/charge");
  EXPECT_EQ(attributeOf(send, "http.response.status_code"), "402");
  EXPECT_EQ(send["status"]["code"].GetInt(), 2);
  const rapidjson::Value &fatal = *byName.at("build_rows")->json;
  EXPECT_EQ(fatal["status"]["code"].GetInt(), 2);
  EXPECT_EQ(attributeOf(fatal["events"][0], "exception.message"), "Allowed memory size exhausted");
  // Slow::work never returned, and its span says so in orvo.open.
  EXPECT_EQ(attributeOf(*byName.at("Slow::work")->json, "orvo.open"), "no return event");
}

// appendJsonString appends a quoted JSON string. With the third argument true, it also escapes <,
// > and &, so a string cannot close the script element of the HTML report.
TEST(TraceExportTest, JsonStringsStayValidForAnyBytes) {
  struct Case {
    std::string in, json, html;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\u000a\"", "\"a\\\"b\\\\c\\u000a\""},
      {"</script>&", "\"</script>&\"", "\"\\u003c/script\\u003e\\u0026\""},
      {"caf\xc3\xa9 \xff\xe2\x82", "\"caf\xc3\xa9 \\ufffd\\ufffd\\ufffd\"",
       "\"caf\xc3\xa9 \\ufffd\\ufffd\\ufffd\""},
      {std::string("nul\0", 4), "\"nul\\u0000\"", "\"nul\\u0000\""},
  };
  for (const Case &c : cases) {
    std::string json, html;
    orvo_collector::appendJsonString(json, c.in);
    orvo_collector::appendJsonString(html, c.in, true);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(html, c.html);
  }
}

// ---------------------------------------------------------------------------
// The command

struct ViewRun {
  int status;
  std::string out, err;
};

// Puts "view" in front as argv[0]. argv points into the strings of the by-value args, which
// outlive the runView call. Output and errors are captured from the two streams.
ViewRun view(std::vector<std::string> args) {
  args.insert(args.begin(), "view");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  std::ostringstream out, err;
  const int status = orvo_collector::runView(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// Status 2 answers a request that does not exist, a bad or missing option value, an unknown option
// and no input file. Status 1 answers a file that cannot be read or written. Every nonzero status
// comes with text on err.
TEST(ViewCommandTest, ChoosesTreesAndWritesFiles) {
  orvo_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shown, notShown;
  };
  const Case cases[] = {
      // By default: the summary and the slowest request's tree.
      {{kFixture}, 0, {"slowest requests", "request 1  POST /checkout"}, {"request 3  GET"}},
      {{kFixture, "--request", "3"}, 0, {"request 3  GET /report"}, {"request 1  POST"}},
      {{kFixture, "--request=/search"}, 0, {"request 4  GET /search"}, {"request 1  POST"}},
      {{kFixture, "--request", "all"}, 0, {"request 1  POST", "request 5  GET /slow"}, {}},
      {{kFixture, "--request", "none", "--top", "1"}, 0, {"per function"}, {"request 1  POST"}},
      {{kFixture, "--request", "9"}, 2, {}, {"slowest"}},
      {{kFixture, "--request", "/nowhere"}, 2, {}, {}},
      {{kFixture, "--top", "x"}, 2, {}, {}},
      {{kFixture, "--html"}, 2, {}, {}},
      {{kFixture, "--frobnicate"}, 2, {}, {}},
      {{}, 2, {}, {}},
      {{dir.file("missing.jsonl")}, 1, {}, {}},
      {{kFixture, "--otlp", dir.file("no/such/dir/o.json")}, 1, {}, {}},
      {{kFixture, "--quiet", "--html", dir.file("r.html"), "--chrome-trace", dir.file("c.json"),
        "--otlp", dir.file("o.json")},
       0,
       {},
       {"slowest"}},
  };
  // SCOPED_TRACE tags each failure with its case's arguments.
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const ViewRun run = view(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_FALSE(run.err.empty());
    }
    for (const std::string &s : c.shown) EXPECT_NE(run.out.find(s), std::string::npos) << s;
    for (const std::string &s : c.notShown) EXPECT_EQ(run.out.find(s), std::string::npos) << s;
  }
  // The quiet run wrote all three files.
  EXPECT_NE(orvo_test::readFile(dir.file("r.html")).find("<!DOCTYPE html>"), std::string::npos);
  // parseJson fails the test if either export is not valid JSON.
  parseJson(orvo_test::readFile(dir.file("c.json")));
  parseJson(orvo_test::readFile(dir.file("o.json")));
}

}  // namespace

// A recursion thousands of levels deep: every output grows linearly with the
// calls (indentation stops growing, the depth is written out), and returns
// that match no open call cost no walk down the stack.
TEST(ViewCommandTest, DeepNestingStaysLinear) {
  struct Case {
    size_t depth;
    bool files;  // the HTML report and both exports too (slow at the largest depth)
  };
  // The smaller depth also writes the three files; the larger checks the text output only.
  for (const Case &c : {Case{20000, true}, Case{300000, false}}) {
    SCOPED_TRACE(c.depth);
    orvo_test::TempDir dir;
    std::string text;
    auto event = [&](const char *op, const char *seqName, size_t ts, size_t seq) {
      text += std::string("{\"op\":\"") + op + "\",\"ts\":" + std::to_string(ts) +
              ",\"fn\":\"f\",\"pid\":\"1\",\"" + seqName + "\":" + std::to_string(seq) + "}\n";
    };
    const size_t n = c.depth;
    // First come n nested calls of f, call i at ts i with seq i. Then come n returns at ts n with
    // cseq n + 1 to 2n, which name no call. Last come the real returns, innermost first, with call
    // i closing at ts 2n - i + 1. The innermost call n therefore runs from n to n + 1, the 1 ms at
    // depth n - 1 checked below.
    for (size_t i = 1; i <= n; ++i) event("fnC", "seq", i, i);
    for (size_t i = 1; i <= n; ++i) event("fnR", "cseq", n, n + i);  // match nothing
    for (size_t i = n; i >= 1; --i) event("fnR", "cseq", 2 * n - i + 1, i);
    const std::string recording = dir.file("deep.jsonl");
    {
      // The temporary stream is flushed and closed at the end of the statement, before runView
      // reads the file.
      std::ofstream(recording, std::ios::binary) << text;
    }
    std::vector<std::string> args{recording, "--request", "all"};
    const char *files[] = {"r.html", "c.json", "o.json"};
    if (c.files)
      args.insert(args.end(), {"--html", dir.file(files[0]), "--chrome-trace", dir.file(files[1]),
                               "--otlp", dir.file(files[2])});
    const ViewRun run = view(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("returns without their call"), std::string::npos);
    // With n = 20000, the innermost line has the capped indent followed by "[depth 19999] f  1
    // ms".
    EXPECT_NE(run.out.find("\n" + std::string(2 * orvo_collector::kMaxIndentDepth, ' ') +
                           "[depth " + std::to_string(n - 1) + "] f  1 ms\n"),
              std::string::npos);
    // Size bounds per call: 256 bytes for the text, 1024 bytes for each file.
    EXPECT_LT(run.out.size(), 256 * n);
    if (!c.files) continue;
    for (const char *file : files)
      EXPECT_LT(orvo_test::readFile(dir.file(file)).size(), 1024 * n) << file;
    // The HTML report carries the innermost depth, n - 1, under the key "d".
    EXPECT_NE(orvo_test::readFile(dir.file(files[0])).find("\"d\":" + std::to_string(n - 1)),
              std::string::npos);
  }
}

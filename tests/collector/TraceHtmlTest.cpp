// The HTML report in a real browser: headless Chromium loads the file,
// runs its script and hands back the page it built and a screenshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "PngImage.h"
#include "TraceView.h"
#include "common/TestSupport.h"

namespace {

using orvo_test::readFile;
using orvo_test::TempDir;

// The same recording TraceViewTest reads; SetUp appends two more processes to it.
const std::string kFixture =
    std::string(ORVO_SOURCE_DIR) + "/tests/collector/data/view_recording.jsonl";

// Asks the shell for each name in turn and returns the first path printed, with line ends
// stripped. It returns "" when neither name is found.
std::string findChromium() {
  for (const char *name : {"chromium", "chromium-browser"}) {
    const std::string command = std::string("command -v ") + name + " 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) continue;
    char buffer[512];
    std::string path;
    while (fgets(buffer, sizeof buffer, pipe)) path += buffer;
    pclose(pipe);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (!path.empty()) return path;
  }
  return "";
}

// Runs headless Chromium on `url` with `mode` (--dump-dom, --screenshot=F);
// returns its standard output. Its own chatter goes to a log in `dir`.
std::string chromium(const std::string &binary, const TempDir &dir, const std::string &mode,
                     const std::string &url, int *status) {
  // timeout caps each run at 120 s. A profile directory in the temp dir keeps runs apart, and the
  // fixed 1366x768 window sets the screenshot size. stderr is appended to chromium.log, which
  // failing assertions print.
  const std::string command = "timeout 120 '" + binary +
                              "' --headless --no-sandbox --disable-gpu --hide-scrollbars"
                              " --user-data-dir='" +
                              dir.file("profile") + "' --window-size=1366,768 " + mode + " '" +
                              url + "' 2>>'" + dir.file("chromium.log") + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return "";
  }
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

class TraceHtmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = findChromium();
    if (binary_.empty()) {
      // FAIL() returns from SetUp, so the skip only happens outside CI. In both cases no report is
      // written.
      const char *ci = std::getenv("CI");
      if (ci && std::string(ci) == "true")
        FAIL() << "chromium is not installed (scripts/setup.sh installs it)";
      GTEST_SKIP() << "chromium is not installed: run scripts/setup.sh to test the HTML report";
    }
    // The fixture and one more process whose call names are markup: the
    // page must show them as text.
    const std::string recording =
        readFile(kFixture) +
        "\n{\"op\":\"fnC\",\"ts\":1700000000200,\"fn\":\"/x.php\",\"pid\":\"4103\",\"seq\":1}\n"
        "{\"op\":\"fnC\",\"ts\":1700000000201,\"fn\":\"<b "
        "id=injected>bold</b>\",\"pid\":\"4103\",\"seq\":2}\n"
        "{\"op\":\"fnR\",\"ts\":1700000000202,\"fn\":\"<b "
        "id=injected>bold</b>\",\"pid\":\"4103\",\"cseq\":2}\n"
        "{\"op\":\"fnR\",\"ts\":1700000000203,\"fn\":\"/x.php\",\"pid\":\"4103\",\"cseq\":1}\n"
        // Four calls under a millisecond, one of them across a tick.
        "{\"op\":\"fnC\",\"ts\":1700000000300,\"fn\":\"/y.php\",\"pid\":\"4104\",\"seq\":1}\n"
        "{\"op\":\"fnC\",\"ts\":1700000000300,\"fn\":\"tick\",\"pid\":\"4104\",\"seq\":2}\n"
        "{\"op\":\"fnR\",\"ts\":1700000000300,\"fn\":\"tick\",\"pid\":\"4104\",\"cseq\":2}\n"
        "{\"op\":\"fnC\",\"ts\":1700000000300,\"fn\":\"tick\",\"pid\":\"4104\",\"seq\":3}\n"
        "{\"op\":\"fnR\",\"ts\":1700000000301,\"fn\":\"tick\",\"pid\":\"4104\",\"cseq\":3}\n"
        "{\"op\":\"fnC\",\"ts\":1700000000301,\"fn\":\"tick\",\"pid\":\"4104\",\"seq\":4}\n"
        "{\"op\":\"fnR\",\"ts\":1700000000301,\"fn\":\"tick\",\"pid\":\"4104\",\"cseq\":4}\n"
        "{\"op\":\"fnC\",\"ts\":1700000000301,\"fn\":\"tick\",\"pid\":\"4104\",\"seq\":5}\n"
        "{\"op\":\"fnR\",\"ts\":1700000000301,\"fn\":\"tick\",\"pid\":\"4104\",\"cseq\":5}\n"
        "{\"op\":\"fnR\",\"ts\":1700000000301,\"fn\":\"/y.php\",\"pid\":\"4104\",\"cseq\":1}\n";
    // The appended pids 4103 and 4104 become requests 6 and 7, which the test opens as #request-6
    // and #request-7.
    const auto rec = orvo_collector::readRecordingText(recording);
    orvo_test::writeFile(dir_.file("report.html"), orvo_collector::htmlReport(rec, "Fixture", 1));
  }

  std::string url(const std::string &fragment) {
    return "file://" + dir_.file("report.html") + fragment;
  }

  std::string binary_;
  TempDir dir_;
};

struct Row {
  std::string kind, state, name;
};

// The waterfall rows of the page Chromium built: kind, state, call name.
std::vector<Row> spansOf(const std::string &dom) {
  std::vector<Row> rows;
  // Group 1 is the kind class and group 2 an optional second class, read as the state and empty
  // when absent. Group 3 is the name text. The data-seq value and other attributes are matched but
  // not kept.
  static const std::regex span(
      R"re(<div class="span kind-(\w+)(?: (\w+))?" data-seq="\d+"[^>]*><div class="label"[^>]*><span class="name">([^<]*)</span>)re");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), span); it != std::sregex_iterator();
       ++it)
    rows.push_back({(*it)[1], (*it)[2], (*it)[3]});
  return rows;
}

TEST_F(TraceHtmlTest, BrowserShowsRequestsAndTheChosenRequestsSpans) {
  int status = 0;
  // --dump-dom prints the page as the script left it; #request-1 selects request 1's spans.
  std::string dom = chromium(binary_, dir_, "--dump-dom", url("#request-1"), &status);
  ASSERT_EQ(status, 0) << readFile(dir_.file("chromium.log"));
  // Only what the script built counts, not the data it was built from.
  dom = dom.substr(0, dom.find("id=\"report-data\""));

  std::vector<std::string> titles;
  // One match per request row, keyed by data-request. Replacing every tag in the row with '|'
  // makes each cell border show as '||', as the expected titles spell out.
  static const std::regex row(R"re(<tr class="request[^"]*" data-request="(\d+)">(.*?)</tr>)re");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
       ++it)
    titles.push_back((*it)[1].str() + " " +
                     std::regex_replace((*it)[2].str(), std::regex("<[^>]*>"), "|"));
  // Five requests from the fixture plus the two added in SetUp.
  ASSERT_EQ(titles.size(), 7u) << dom;
  EXPECT_EQ(titles[0], "1 |1||4101||POST /checkout?cart=7|||backend error|||42 ms||9||2|");
  EXPECT_EQ(titles[2], "3 |3||4101||GET /report|||fatal error|||10 ms||4||1|");
  EXPECT_EQ(titles[4], "5 |5||4102||GET /slow|||open|||30+ ms||4||0|");

  EXPECT_NE(
      dom.find(
          "<h2 id=\"trace-title\">Request 1: POST /checkout?cart=7 (42 ms, backend error)</h2>"),
      std::string::npos);
  const std::vector<Row> spans = spansOf(dom);
  const std::vector<std::vector<std::string>> expected = {
      {"frontend", "", "/index.php"},
      {"php", "", "CheckoutController::run"},
      {"sql", "", "PDO::prepare"},
      {"sql", "", "PDOStatement::execute"},
      {"sql", "error", "mysqli_query"},
      {"http", "error", "Guzzle\\Http\\Message\\Request::send"},
      {"php", "error", "pay"},
      {"php", "error", "charge"},
      {"http", "", "SoapClient::__doRequest"},
  };
  ASSERT_EQ(spans.size(), expected.size()) << dom;
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].kind, expected[i][0]) << i;
    EXPECT_EQ(spans[i].state, expected[i][1]) << i;
    EXPECT_EQ(spans[i].name, expected[i][2]) << i;
  }
  EXPECT_NE(dom.find("sql: SELECT id, price FROM cart WHERE id = ?  [statement 12]"),
            std::string::npos);
  EXPECT_NE(dom.find("http: POST http://pay.example/charge -&gt; 402 Payment Required"),
            std::string::npos);

  // Another request by its address; names that look like markup stay text.
  dom = chromium(binary_, dir_, "--dump-dom", url("#request-6"), &status);
  ASSERT_EQ(status, 0) << readFile(dir_.file("chromium.log"));
  dom = dom.substr(0, dom.find("id=\"report-data\""));
  const std::vector<Row> six = spansOf(dom);
  ASSERT_EQ(six.size(), 2u) << dom;
  // The second span of request 6 is the call whose name is markup. It comes back entity-escaped,
  // and no element with that id exists.
  EXPECT_EQ(six[1].name, "&lt;b id=injected&gt;bold&lt;/b&gt;");
  EXPECT_EQ(dom.find("<b id=\"injected\">"), std::string::npos);

  // Calls under a millisecond: each one "< 1 ms" or "1 ms" as its stamps
  // say, their mean per call in the function table.
  dom = chromium(binary_, dir_, "--dump-dom", url("#request-7"), &status);
  ASSERT_EQ(status, 0) << readFile(dir_.file("chromium.log"));
  dom = dom.substr(0, dom.find("id=\"report-data\""));
  std::vector<std::string> durations;
  static const std::regex dur(R"re(<span class="dur">([^<]*)</span>)re");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), dur); it != std::sregex_iterator();
       ++it)
    durations.push_back((*it)[1]);
  // In page order: /y.php from 300 to 301, then tick 300 to 300, 300 to 301, 301 to 301 and 301 to
  // 301. A call shows 1 ms only when its two stamps differ.
  EXPECT_EQ(durations, (std::vector<std::string>{"1 ms", "&lt; 1 ms", "1 ms", "&lt; 1 ms",
                                                  "&lt; 1 ms"}));
  std::map<std::string, std::string> functions;
  static const std::regex function(R"re(<tr class="function"><td[^>]*>([^<]*)</td>(.*?)</tr>)re");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), function);
       it != std::sregex_iterator(); ++it)
    functions[(*it)[1]] = std::regex_replace((*it)[2].str(), std::regex("<[^>]*>"), "|");
  // tick's four calls have stamp differences 0, 1, 0 and 0, which is 1 ms in all and so 250 µs
  // each.
  EXPECT_EQ(functions["tick"], "|4||1 ms||1 ms||250 \u00b5s||250 \u00b5s||1 ms||0|");
  EXPECT_EQ(functions["CheckoutController::run"], "|1||40 ms||3 ms||40 ms||3 ms||40 ms||0|");
  EXPECT_EQ(functions["Search::query"], "|1||8 ms||8 ms||8 ms||8 ms||8 ms||0|");
}

TEST_F(TraceHtmlTest, ScreenshotShowsTheWaterfall) {
  int status = 0;
  const std::string png = dir_.file("shot.png");
  // --screenshot writes the PNG to the named file; standard output is not used.
  chromium(binary_, dir_, "--screenshot='" + png + "'", url("#request-1"), &status);
  ASSERT_EQ(status, 0) << readFile(dir_.file("chromium.log"));
  orvo_test::PngImage image;
  const std::string error = orvo_test::decodePng(readFile(png), image);
  ASSERT_EQ(error, "");
  // Equal to the --window-size that chromium() passes.
  EXPECT_EQ(image.width, 1366u);
  EXPECT_EQ(image.height, 768u);
  std::map<uint32_t, size_t> colors;
  for (uint32_t p : image.pixels) ++colors[p];
  size_t most = 0;
  // most is the pixel count of the commonest colour, taken as the background.
  for (const auto &c : colors) most = std::max(most, c.second);
  // Not blank: many colours, and much of the page differs from its
  // background...
  EXPECT_GT(colors.size(), 16u);
  EXPECT_GT(image.pixels.size() - most, image.pixels.size() / 10);
  // ... and the bars of the SQL and HTTP calls and of the errors are drawn
  // in their colours.
  for (uint32_t color : {0x2e9a6au, 0xd98a1cu, 0xd0392bu, 0x4a6fa5u})
    EXPECT_GT(colors[color], 100u) << std::hex << color;
}

}  // namespace

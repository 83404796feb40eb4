// The unbuffered-write hook without the engine: a response written chunk by
// chunk through orvoPhpAgentUBWrite reaches a recording writer, and the
// tests compare every byte it received.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "browser/SnippetInjection.h"
#include "browser/SnippetScanner.h"
#include "engine/orvo_php_agent_globals.h"

namespace {

// This refers to the agent's global state, which the hook and these tests both read and write.
OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const std::string kSnippet =
    "<script type=\"text/javascript\">window.orvoMarked = (window.orvoMarked || 0) + 1;</script>";

// Holds every byte the writer accepted across calls; reset clears it for each case.
std::string gReceived;
size_t gTakeAtMost = 0;  // 0: everything offered
size_t gFailAfter = 0;   // 0: never; else the writer takes nothing past this many bytes
// Counts the writer's calls, so a test can prove that short writes were retried.
int gCalls = 0;

// Takes the place of the saved engine writer. It accepts at most gTakeAtMost bytes per call and no
// more than gFailAfter bytes in total, returning -1 once that total is held. Otherwise it returns
// the count taken. For example, with gFailAfter 5 and 3 bytes held, an 8-byte call takes 2 and
// returns 2.
int recordingWriter(const char *bytes, unsigned int length) {
  ++gCalls;
  size_t take = length;
  if (gTakeAtMost != 0 && take > gTakeAtMost) take = gTakeAtMost;
  if (gFailAfter != 0) {
    if (gReceived.size() >= gFailAfter) return -1;
    if (gReceived.size() + take > gFailAfter) take = gFailAfter - gReceived.size();
  }
  gReceived.append(bytes, take);
  return static_cast<int>(take);
}

class SnippetInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals are saved whole, so TearDown can restore them after each test.
    saved_ = g;
    g.injectedOutput = nullptr;
    reset();
  }
  void TearDown() override {
    // Any output buffer the hook left is freed before the saved globals overwrite the pointer.
    free(g.injectedOutput);
    g = saved_;
  }

  // A fresh qualifying response, and a fresh writer.
  void reset() {
    // Releases the previous case's injected output before the pointer is cleared further down.
    free(g.injectedOutput);
    gReceived.clear();
    gTakeAtMost = 0;
    gFailAfter = 0;
    gCalls = 0;
    // Status 0 lets injection run; ResponsesThatDoNotQualifyPassUnchanged shows that 1 and 2 pass
    // bytes through unchanged.
    g.commandConnStatus = 0;
    g.snippetAutoInjection = true;
    g.snippet = kSnippet.c_str();
    g.snippetLength = kSnippet.size();
    g.injectSnippet = true;
    g.snippetInjected = false;
    g.injectedOutput = nullptr;
    g.scannedLength = 0;
    g.maxSearchingLength = 3000;
    // The hook forwards to this writer, so every byte it sends ends up in gReceived.
    g.originalUbWrite = recordingWriter;
  }

  // Writes the chunks as the engine would; every call must report the
  // whole chunk as written.
  void writeChunks(const std::vector<std::string> &chunks) {
    // The hook must report the application's chunk length, never the chunk plus the snippet.
    for (const std::string &chunk : chunks)
      EXPECT_EQ(static_cast<int>(chunk.size()),
                orvoPhpAgentUBWrite(chunk.data(), static_cast<unsigned>(chunk.size())));
  }

  OrvoPhpAgentGlobals saved_;
};

// Splits the page into chunks of `size` bytes, with the last one shorter: 250 bytes in chunks of
// 50 gives five. size must be above zero or the loop never advances.
std::vector<std::string> cut(const std::string &page, size_t size) {
  std::vector<std::string> chunks;
  for (size_t at = 0; at < page.size(); at += size) chunks.push_back(page.substr(at, size));
  return chunks;
}

// Builds the expected output: the snippet placed before the byte at `at`.
std::string insertAt(const std::string &page, size_t at) {
  return page.substr(0, at) + kSnippet + page.substr(at);
}

struct PageCase {
  const char *name;
  std::vector<std::string> chunks;
  // The per-case limit on how many bytes are scanned.
  unsigned maxSearchingLength;
  std::string expected;  // every byte the writer must receive
};

// By the rows, the snippet goes right after an exact lowercase "<head>" or right before an exact
// "<body>", whichever comes first. Attributes or capitals disqualify a tag, and a tag split over
// two chunks is not found. A tag starting before the limit still counts. A 5-byte chunk is skipped
// while a 6-byte one is scanned, and only one insertion is made.
TEST_F(SnippetInjection, PagesReceiveTheSnippetOnceAtTheRightPlace) {
  const std::string plain = "<html><head><title>t</title></head><body>x</body></html>";
  const std::string attributes =
      "<html><head lang=\"en\"><title>t</title></head><body>x</body></html>";
  const std::string capitals = "<HTML><HEAD><TITLE>t</TITLE></HEAD><body>x</body></HTML>";
  const std::string allCapitals = "<HTML><HEAD></HEAD><BODY>x</BODY></HTML>";
  const std::string bodyOnly = "<p>intro</p><body class=\"a\"><body>text</body>";
  const std::string neither = "<html><Head></Head><body class=\"a\">text</html>";
  const std::string bodyFirst = "<body><head>odd</head></body>";
  const std::string headAt200 = std::string(200, ' ') + "<head></head><body></body>";
  // Here "<head>" runs from byte 97 to 103, across the 100-byte limit, and the expected snippet
  // sits at 103, right after it.
  const std::string headAt97 = std::string(97, ' ') + "<head>" + std::string(97, ' ');

  const std::vector<PageCase> cases = {
      {"head", {plain}, 3000, insertAt(plain, 12)},
      {"head with attributes, then body",
       {attributes},
       3000,
       insertAt(attributes, attributes.find("<body>"))},
      {"capital head, plain body", {capitals}, 3000, insertAt(capitals, capitals.find("<body>"))},
      {"capitals only", {allCapitals}, 3000, allCapitals},
      {"body only, with and without attributes",
       {bodyOnly},
       3000,
       insertAt(bodyOnly, bodyOnly.find("<body>"))},
      {"neither exact tag", {neither}, 3000, neither},
      {"the first tag wins", {bodyFirst}, 3000, insertAt(bodyFirst, 0)},
      {"head split over two chunks, body later",
       {"<html><he", "ad><title>t</title></head><body>x</body></html>"},
       3000,
       insertAt(plain, plain.find("<body>"))},
      {"head split over two chunks, no body",
       {"<html><hea", "d><title>t</title></head>"},
       3000,
       "<html><head><title>t</title></head>"},
      {"head in the second chunk",
       {"<!DOCTYPE html>\n", "<html><head></head>"},
       3000,
       "<!DOCTYPE html>\n<html><head>" + kSnippet + "</head>"},
      {"limit 100, head at byte 200", {headAt200}, 100, headAt200},
      {"limit 100, head at byte 200 in chunks of 50", cut(headAt200, 50), 100, headAt200},
      {"limit 100, head starting at byte 97", {headAt97}, 100, insertAt(headAt97, 103)},
      {"a chunk of 6 bytes", {"<head>", "</head>"}, 3000, "<head>" + kSnippet + "</head>"},
      {"a chunk of 5 bytes is not scanned", {"<body", "<html>"}, 3000, "<body<html>"},
      {"only one insertion",
       {"<head></head>", "<body></body>"},
       3000,
       "<head>" + kSnippet + "</head><body></body>"},
  };
  for (const PageCase &c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The field holds 16 bits, and every limit used here fits.
    g.maxSearchingLength = static_cast<uint16_t>(c.maxSearchingLength);
    writeChunks(c.chunks);
    EXPECT_EQ(c.expected, gReceived);
  }
}

// 200 spaces and then the tag, written in 50-byte chunks under a 100-byte limit. scannedLength
// goes to 50, then 100, then stays at 100, so the tag at byte 200 is never reached.
TEST_F(SnippetInjection, ScanStopsAtTheSearchLimit) {
  const std::string page = std::string(200, ' ') + "<head></head>";
  g.maxSearchingLength = 100;
  const std::vector<std::string> chunks = cut(page, 50);
  writeChunks({chunks[0]});
  EXPECT_EQ(50u, g.scannedLength);
  writeChunks({chunks[1]});
  EXPECT_EQ(100u, g.scannedLength);
  writeChunks({chunks.begin() + 2, chunks.end()});
  EXPECT_EQ(100u, g.scannedLength) << "no chunk is examined past the limit";
  EXPECT_EQ(page, gReceived);
  EXPECT_FALSE(g.snippetInjected);
}

// A 5-byte chunk and a 500 000-byte chunk both leave scannedLength at 0. A 499 999-byte chunk is
// scanned and takes the snippet after its leading "<head>".
TEST_F(SnippetInjection, ChunksOfFiveOrHalfAMillionBytesAreNeverScanned) {
  writeChunks({"<body"});
  EXPECT_EQ(0u, g.scannedLength);

  const std::string large = "<head>" + std::string(500000 - 6, 'x');
  writeChunks({large});
  EXPECT_EQ(0u, g.scannedLength);
  EXPECT_FALSE(g.snippetInjected);
  // Compared as a flag: a failure would print half a megabyte.
  EXPECT_TRUE("<body" + large == gReceived);

  const std::string scanned = large.substr(0, 499999);  // 499 999 bytes are scanned
  writeChunks({scanned});
  EXPECT_TRUE(g.snippetInjected);
  // Position 6 is right after the "<head>" that opens the scanned chunk.
  EXPECT_TRUE("<body" + large + insertAt(scanned, 6) == gReceived);
}

// Each case closes one gate: status 2 or 1, injectSnippet false, or snippetInjected already true.
// The page must pass byte for byte with scannedLength still 0, showing the scan never ran.
TEST_F(SnippetInjection, ResponsesThatDoNotQualifyPassUnchanged) {
  const std::string page = "<html><head></head><body></body></html>";
  struct Case {
    const char *name;
    int status;
    bool inject;
    bool injected;
  };
  for (const Case &c :
       {Case{"paused", 2, true, false}, Case{"no command connection", 1, true, false},
        Case{"not qualifying", 0, false, false}, Case{"already injected", 0, true, true}}) {
    SCOPED_TRACE(c.name);
    reset();
    g.commandConnStatus = c.status;
    g.injectSnippet = c.inject;
    g.snippetInjected = c.injected;
    writeChunks(cut(page, 8));
    EXPECT_EQ(page, gReceived);
    EXPECT_EQ(0u, g.scannedLength);
  }
}

// The writer takes at most 7 bytes per call, so the hook must call again with the rest until every
// chunk and the snippet are delivered. The call count must therefore exceed the three page chunks
// plus the snippet length divided by 7.
TEST_F(SnippetInjection, ShortWritesAreContinuedWithoutLosingOrRepeatingBytes) {
  const std::string page = "<html><head><title>t</title></head><body>x</body></html>";
  gTakeAtMost = 7;
  writeChunks(cut(page, 20));
  EXPECT_EQ(insertAt(page, 12), gReceived);
  EXPECT_GT(gCalls, 3 + static_cast<int>(kSnippet.size() / 7));
}

// The writer stops after failAfter bytes of the injected output, and the hook returns how many of
// the page's own bytes got through. With the snippet at 12: taking 5 gives 5. Taking 22 stops
// inside the snippet and gives the 12 page bytes before it. Taking the snippet plus 16 gives 12 +
// 4 = 16.
TEST_F(SnippetInjection, AFailingWriterIsToldOnlyTheApplicationsBytes) {
  const std::string page = "<html><head></head><body>x</body></html>";
  struct Case {
    size_t failAfter;  // bytes of the injected chunk the writer takes
    int expected;      // application bytes reported
  };
  // Before the snippet, inside it, and after it.
  for (const Case &c : {Case{5, 5}, Case{12 + 10, 12}, Case{12 + kSnippet.size() + 4, 16}}) {
    SCOPED_TRACE(c.failAfter);
    reset();
    gFailAfter = c.failAfter;
    EXPECT_EQ(c.expected, orvoPhpAgentUBWrite(page.data(), static_cast<unsigned>(page.size())));
    EXPECT_EQ(insertAt(page, 12).substr(0, c.failAfter), gReceived);
  }
  // A writer that takes nothing at all: its own result comes back.
  gFailAfter = 0;
  // A writer that takes nothing passes its -1 straight back to the caller.
  g.originalUbWrite = [](const char *, unsigned int) { return -1; };
  EXPECT_EQ(-1, orvoPhpAgentUBWrite(page.data(), static_cast<unsigned>(page.size())));
}

// With no saved writer, the hook still injects, setting snippetInjected, and reports the full
// length.
TEST_F(SnippetInjection, WithoutASavedWriterTheLengthIsReturned) {
  g.originalUbWrite = nullptr;
  const std::string page = "<head></head>";
  EXPECT_EQ(static_cast<int>(page.size()),
            orvoPhpAgentUBWrite(page.data(), static_cast<unsigned>(page.size())));
  EXPECT_TRUE(g.snippetInjected);
}

// strInsert returns a new heap buffer: both texts joined, plus a terminating NUL. Positions 0, 3
// and 6 (the end) are valid, and 7, past the end, gives null.
TEST(StrInsert, PutsTheSnippetAtThePositionAndEndsWithNul) {
  const char output[] = "abcdef";
  for (size_t at : {0u, 3u, 6u}) {
    char *joined = strInsert(output, 6, "XY", 2, at);
    ASSERT_NE(nullptr, joined);
    EXPECT_EQ(std::string(output).insert(at, "XY"), std::string(joined, 8));
    EXPECT_EQ('\0', joined[8]);
    free(joined);
  }
  EXPECT_EQ(nullptr, strInsert(output, 6, "XY", 2, 7));
}

}  // namespace

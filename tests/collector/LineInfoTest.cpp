// How the collector reads one line: validity and the members it counts by.
#include <gtest/gtest.h>

#include <string>

#include "LineInfo.h"

namespace {

using orvo_collector::LineClassifier;
using orvo_collector::LineInfo;
using orvo_collector::LineOp;

// A literal's bytes, NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the terminating NUL the compiler adds to every string literal, so N - 1 keeps each
  // byte before it, embedded NULs included; bytes("a\0b") has N = 4 and yields three bytes, where
  // the const char * constructor would stop at one.
  return std::string(literal, N - 1);
}

// One row of the table: a line and what classifying it must report. An expected pid or instid is
// compared as text, and rows that expect an invalid line expect every other member false, None or
// absent.
struct Case {
  const char *name;
  std::string line;
  bool valid;
  LineOp op;
  const char *pid;     // nullptr: none
  const char *instid;  // nullptr: none
  // Rows give these five flags positionally, in this order, and they are compared with
  // hasException, hasParams, frontend, sql and http. Reordering the fields silently reassigns
  // every row's expectations.
  bool exception, params, frontend, sql, http;
};

// Both tests below walk this table, so a row added here is checked against its expected values and
// also for agreement between classify and classifyByParser.
const Case kCases[] = {
    {"plain call", R"({"op":"fnC","ts":1,"fn":"foo","pid":"42","seq":7})", true, LineOp::FnC, "42",
     nullptr, false, false, false, false, false},
    {"return with exception",
     R"({"op":"fnR","ts":1,"fn":"A\u005cB::c","pid":"42","cseq":7,"exc":{"class":"A\u005cB","msg":"x"}})",
     true, LineOp::FnR, "42", nullptr, true, false, false, false, false},
    {"frontend",
     R"({"op":"fnC","ts":1,"fn":"/i.php","pid":"42","seq":1,"prms":{"url":"/","frontend":"true","hostName":"","httpMethod":""}})",
     true, LineOp::FnC, "42", nullptr, false, true, true, false, false},
    {"sql with statement id only",
     R"({"op":"fnC","ts":1,"fn":"q","pid":"42","seq":1,"prms":{"stmtid":"12"}})", true, LineOp::FnC,
     "42", nullptr, false, true, false, true, false},
    {"http finish with unquoted code",
     R"({"op":"fnR","ts":1,"fn":"send","pid":"42","cseq":1,"prms":{"resCode":200,"resMsg":"OK"}})",
     true, LineOp::FnR, "42", nullptr, false, true, false, false, true},
    {"backend with url only",
     R"({"op":"fnC","ts":1,"fn":"connect","pid":"42","seq":1,"prms":{"url":"mysql://h"}})", true,
     LineOp::FnC, "42", nullptr, false, true, false, false, false},
    {"fatal error", R"({"op":"err","ts":1,"fn":"f","pid":"42","err":3})", true, LineOp::Err, "42",
     nullptr, false, false, false, false, false},
    {"data connection opening",
     R"({"op":"dataConn","probe":"php","ver":"1","pid":"42","tid":"9","instid":"40"})", true,
     LineOp::DataConn, "42", "40", false, false, false, false, false},
    {"command connection opening",
     R"({"op":"commandConn","probe":"php","ver":"1","instid":"40","pgm":"/usr/sbin/x","prms":{"appName":"a","hostName":"h"}})",
     true, LineOp::CommandConn, nullptr, "40", false, true, false, false, false},
    {"numeric pid is read as text", R"({"op":"fnC","pid":4711})", true, LineOp::FnC, "4711", nullptr,
     false, false, false, false, false},
    {"unknown op", R"({"op":"arf"})", true, LineOp::Other, nullptr, nullptr, false, false, false,
     false, false},
    {"op that is not a string", R"({"op":1,"pid":"5"})", true, LineOp::None, "5", nullptr, false,
     false, false, false, false},
    // Only top-level members and the keys of a top-level "prms" count.
    {"nested look-alikes",
     R"({"op":"fnC","x":{"exc":1,"pid":"9","prms":{"frontend":"true"}},"prms":{"u":{"query":"q"}},"frontend":"true"})",
     true, LineOp::FnC, nullptr, nullptr, false, true, false, false, false},
    {"not an object", "42", true, LineOp::None, nullptr, nullptr, false, false, false, false, false},
    {"trailing whitespace and carriage return", "{\"op\":\"fnC\"} \t\r", true, LineOp::FnC,
     nullptr, nullptr, false, false, false, false, false},
    {"bytes that are not UTF-8 pass", "{\"op\":\"fnC\",\"fn\":\"\xff\xfe\x80\"}", true, LineOp::FnC,
     nullptr, nullptr, false, false, false, false, false},
    // Numbers are read as text: one that does not fit a double is still JSON.
    {"huge numbers",
     R"({"op":"fnR","pid":"42","prms":{"resCode":1e309,"resMsg":"x"},"n":-1e-400,"big":)" +
         std::string(310, '9') + "}",
     true, LineOp::FnR, "42", nullptr, false, true, false, false, true},
    {"huge numeric pid", R"({"op":"fnC","pid":)" + std::string(40, '9') + "}", true, LineOp::FnC,
     "9999999999999999999999999999999999999999", nullptr, false, false, false, false, false},
    {"number grammar still holds", R"({"op":"fnC","n":1e})", false, LineOp::None, nullptr,
     nullptr, false, false, false, false, false},
    {"nesting within the limit", std::string(100, '[') + std::string(100, ']'), true, LineOp::None,
     nullptr, nullptr, false, false, false, false, false},
    // Invalid lines report nothing else, even what was read before the fault.
    {"unterminated", R"({"op":"fnC","pid":"1",)", false, LineOp::None, nullptr, nullptr, false,
     false, false, false, false},
    {"trailing garbage", R"({"op":"fnC"} x)", false, LineOp::None, nullptr, nullptr, false, false,
     false, false, false},
    {"NUL after the value", bytes("{\"op\":\"fnC\"}\0{}"), false, LineOp::None, nullptr,
     nullptr, false, false, false, false, false},
    {"NUL inside a string", bytes("{\"op\":\"f\0C\"}"), false, LineOp::None, nullptr,
     nullptr, false, false, false, false, false},
    {"raw control byte in a string", "{\"fn\":\"a\tb\"}", false, LineOp::None, nullptr, nullptr,
     false, false, false, false, false},
    {"empty", "", false, LineOp::None, nullptr, nullptr, false, false, false, false, false},
    {"blank", "   ", false, LineOp::None, nullptr, nullptr, false, false, false, false, false},
    {"two values", "{}{}", false, LineOp::None, nullptr, nullptr, false, false, false, false, false},
    {"nesting beyond the limit", std::string(600, '[') + std::string(600, ']'), false,
     LineOp::None, nullptr, nullptr, false, false, false, false, false},
    // The probe's common lines, and near misses of their shape.
    {"plain return", R"({"op":"fnR","ts":1765432100123,"fn":"A\u005cB::c","pid":"42","cseq":0})",
     true, LineOp::FnR, "42", nullptr, false, false, false, false, false},
    {"escapes in the name", R"({"op":"fnC","ts":1,"fn":"\"\\\/\b\f\n\r\t\u00e9","pid":"42","seq":7})",
     true, LineOp::FnC, "42", nullptr, false, false, false, false, false},
    {"escape in the pid", R"({"op":"fnC","ts":1,"fn":"f","pid":"4\u0032","seq":7})", true,
     LineOp::FnC, "42", nullptr, false, false, false, false, false},
    {"negative and fractional numbers", R"({"op":"fnC","ts":-1,"fn":"f","pid":"42","seq":7.5})",
     true, LineOp::FnC, "42", nullptr, false, false, false, false, false},
    {"twenty-digit sequence", R"({"op":"fnC","ts":1,"fn":"f","pid":"42","seq":18446744073709551615})",
     true, LineOp::FnC, "42", nullptr, false, false, false, false, false},
    {"return keyed as a call", R"({"op":"fnR","ts":1,"fn":"f","pid":"42","seq":7})", true,
     LineOp::FnR, "42", nullptr, false, false, false, false, false},
    {"leading zero", R"({"op":"fnC","ts":01,"fn":"f","pid":"42","seq":7})", false, LineOp::None,
     nullptr, nullptr, false, false, false, false, false},
    {"unknown escape in the name", R"({"op":"fnC","ts":1,"fn":"\x","pid":"42","seq":7})", false,
     LineOp::None, nullptr, nullptr, false, false, false, false, false},
    {"short unicode escape", R"({"op":"fnC","ts":1,"fn":"\u12","pid":"42","seq":7})", false,
     LineOp::None, nullptr, nullptr, false, false, false, false, false},
    {"control byte in the name", "{\"op\":\"fnC\",\"ts\":1,\"fn\":\"a\x01\",\"pid\":\"42\",\"seq\":7}",
     false, LineOp::None, nullptr, nullptr, false, false, false, false, false},
    {"cut after the sequence", R"({"op":"fnC","ts":1,"fn":"f","pid":"42","seq":7)", false,
     LineOp::None, nullptr, nullptr, false, false, false, false, false},
    {"missing sequence digits", R"({"op":"fnC","ts":1,"fn":"f","pid":"42","seq":})", false,
     LineOp::None, nullptr, nullptr, false, false, false, false, false},
};

// For each row, classify is given the line's exact length, and every member the row fixes is
// compared.
TEST(LineClassifierTest, ReadsValidityAndCountedMembers) {
  LineClassifier classifier;
  // One LineInfo is reused for all rows, so this also checks that classify overwrites each member
  // it reports. A pid or flag left over from the previous row would fail the next row that expects
  // none, for example "unknown op" right after "numeric pid is read as text".
  LineInfo info;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    classifier.classify(c.line.data(), c.line.size(), info);
    EXPECT_EQ(info.valid, c.valid);
    // LineOp is compared through its underlying integer value, on both sides.
    EXPECT_EQ(static_cast<int>(info.op), static_cast<int>(c.op));
    EXPECT_EQ(info.hasPid, c.pid != nullptr);
    // When no pid is expected, only hasPid is checked; the content of info.pid is then not looked
    // at.
    if (c.pid != nullptr) {
      EXPECT_EQ(info.pid, c.pid);
    }
    EXPECT_EQ(info.hasInstid, c.instid != nullptr);
    if (c.instid != nullptr) {
      EXPECT_EQ(info.instid, c.instid);
    }
    EXPECT_EQ(info.hasException, c.exception);
    EXPECT_EQ(info.hasParams, c.params);
    EXPECT_EQ(info.frontend, c.frontend);
    EXPECT_EQ(info.sql, c.sql);
    EXPECT_EQ(info.http, c.http);
  }
}

// The matcher for the probe's common lines answers exactly as the parser
// does, for every case above.
TEST(LineClassifierTest, TheMatcherAgreesWithTheParser) {
  // The classifier itself is reused across rows, but each row gets fresh LineInfo objects below.
  // Any difference therefore comes from the two paths and not from earlier rows.
  LineClassifier classifier;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LineInfo fast, parsed;
    classifier.classify(c.line.data(), c.line.size(), fast);
    // classify is the path the first test checked; classifyByParser is compared against it. Rows
    // such as "leading zero", "short unicode escape" and "missing sequence digits" sit one byte
    // away from the common shape, so they pin down that the matcher rejects exactly where the
    // parser does.
    classifier.classifyByParser(c.line.data(), c.line.size(), parsed);
    // Only validity, op and pid are compared here; instid and the five flags are covered by the
    // first test alone.
    EXPECT_EQ(fast.valid, parsed.valid);
    EXPECT_EQ(static_cast<int>(fast.op), static_cast<int>(parsed.op));
    EXPECT_EQ(fast.hasPid, parsed.hasPid);
    // pid is compared even when hasPid is false, so both paths must leave it in the same state
    // when a line has no pid or is invalid.
    EXPECT_EQ(fast.pid, parsed.pid);
  }
}

// The line ends where the length given says, even if the bytes after it would complete or extend
// it.
TEST(LineClassifierTest, DoesNotReadPastTheGivenLength) {
  // The collector hands over lines inside its read buffer: the bytes after a
  // line belong to the next one.
  const std::string buffer = "{\"op\":\"fnC\",\"pid\":\"1\"}\n{\"op\":";
  LineClassifier classifier;
  LineInfo info;
  // find('\n') is 22 here, the length of the first line without its newline, so the classifier
  // sees a complete object and must accept it.
  classifier.classify(buffer.data(), buffer.find('\n'), info);
  EXPECT_TRUE(info.valid);
  // Length 21 stops just before the closing brace. The byte after it in memory is that brace, so a
  // classifier reading one byte too far would wrongly call this valid.
  classifier.classify(buffer.data(), buffer.find('\n') - 1, info);
  EXPECT_FALSE(info.valid);
}

}  // namespace

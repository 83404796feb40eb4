// standin-php's request reader without a socket: a connection's bytes read
// in one piece and one byte at a time give the same requests, pipelined
// requests come out one after another, and what is beyond the limits, does
// not parse, has a body of doubtful length or a head that stops coming ends
// in the server's answer.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "http_server.h"

namespace {

using standin_host::ByteSource;
using standin_host::HttpRequest;
using standin_host::RequestRead;
using standin_host::RequestReader;
using standin_host::ServeLimits;

// What the connection does once its text is all read.
enum class End {
  close,  // the client closes it
  stall,  // the client sends no more: the head's deadline passes, or a read times out
};

// A connection's bytes from memory. A stalled one ends as the server's
// socket does: in the head's time-out while a head has begun and is not
// yet read, in a failed read otherwise.
class TextSource : public ByteSource {
 public:
  TextSource(std::string text, size_t readSize, End end) : text_(std::move(text)), readSize_(readSize), end_(end) {}

  // The reader is about to read a request; buffered: its first bytes are
  // in hand already.
  void nextRequest(bool buffered) {
    headBegun_ = buffered;
    headDone_ = false;
    headReads = 0;
  }

  long readSome(char *data, size_t size) override {
    size_t n = std::min({size, readSize_, text_.size() - at_});
    if (n == 0 && end_ == End::stall) return headBegun_ ? ByteSource::headTimedOut : -1;
    memcpy(data, text_.data() + at_, n);
    at_ += n;
    if (n > 0 && !headDone_) headBegun_ = true;
    return static_cast<long>(n);
  }

  void headRead() override {
    headBegun_ = false;
    headDone_ = true;
    ++headReads;
  }

  void continueAsked() override { ++continues; }

  int continues = 0;
  int headReads = 0;  // of the request being read

 private:
  std::string text_;
  size_t readSize_;
  End end_;
  size_t at_ = 0;
  bool headBegun_ = false;
  bool headDone_ = false;
};

// Each request as "METHOD target body [close]" and the end as "end" or the
// status, one per line; "100" when the reader asked for a go-ahead.
std::string readAll(const std::string &stream, size_t readSize, const ServeLimits &limits, End end) {
  TextSource source(stream, readSize, end);
  RequestReader reader(limits);
  std::string out;
  for (;;) {
    HttpRequest r;
    const int continuesBefore = source.continues;
    source.nextRequest(reader.buffered());
    RequestRead read = reader.next(source, &r);
    if (source.continues != continuesBefore) out += "100\n";
    if (read.outcome == RequestRead::ended) return out + "end\n";
    if (read.outcome == RequestRead::rejected) return out + std::to_string(read.status) + "\n";
    // The socket's head deadline ends here, so that it does not cover the
    // body.
    EXPECT_EQ(1, source.headReads) << r.method << " " << r.target;
    out += r.method + " " + r.target + " " + r.body + (read.keepAlive ? "" : " close") + "\n";
  }
}

struct Case {
  const char *name;
  std::string stream;
  std::string expected;
  ServeLimits limits;
  End end = End::close;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

ServeLimits small(size_t header, size_t target, size_t body) {
  ServeLimits limits;
  limits.headerLimit = header;
  limits.targetLimit = target;
  limits.bodyLimit = body;
  return limits;
}

const std::string kChunked =
    "POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";

// Found by the fuzz target: Beast adds a trailer's fields to the head's,
// past the header limit, where the script would take them for headers.
TEST(RequestReader, KeepsOnlyTheHeadsFields) {
  TextSource source(kChunked, kChunked.size(), End::close);
  RequestReader reader{ServeLimits()};
  HttpRequest r;
  ASSERT_EQ(RequestRead::complete, reader.next(source, &r).outcome);
  const std::vector<std::pair<std::string, std::string>> head = {{"Host", "x"}, {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(head, r.headers);
}

class RequestReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(RequestReaderCases, GivesTheSameRequestsWhateverTheReads) {
  const Case &c = GetParam();
  EXPECT_EQ(c.expected, readAll(c.stream, c.stream.size() + 1, c.limits, c.end));
  EXPECT_EQ(c.expected, readAll(c.stream, 1, c.limits, c.end));
}

INSTANTIATE_TEST_SUITE_P(
    , RequestReaderCases,
    ::testing::Values(
        Case{"pipelined",
             "GET /a?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" +
                 kChunked + "GET /c HTTP/1.0\r\n\r\n",
             "GET /a?x=1 \nPOST /b abc\nPOST /api hello world\nGET /c  close\nend\n", ServeLimits()},
        Case{"cut_mid_body", "POST /b HTTP/1.1\r\nContent-Length: 30\r\n\r\nabc", "end\n", ServeLimits()},
        Case{"continue_asked", "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
             "100\nPUT /u ok\nend\n", ServeLimits()},
        Case{"bad_chunk_size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "400\n",
             ServeLimits()},
        // Found by the fuzz target: a bad field in a head the stream ends
        // inside was rejected when read in one piece, not when cut.
        Case{"bad_field_in_unended_head", "GET / HTTP/1.1\r\nHost: a\x01b\r\nAccept: x", "400\n", ServeLimits()},
        Case{"header_limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(200, 'v') + "\r\n\r\n", "431\n",
             small(100, 100, 100)},
        // Also found by the fuzz target: Beast holds the line and the
        // fields to the limit each on its own.
        Case{"line_and_fields_over_the_limit_together",
             "GET /" + std::string(30, 'a') + " HTTP/1.1\r\nHost: " + std::string(30, 'h') + "\r\n\r\n", "431\n",
             small(60, 100, 100)},
        Case{"unended_head_over_the_limit", "GET / HTTP/1.1\r\nHost: xyz", "431\n", small(20, 100, 100)},
        Case{"unended_head_filling_the_limit", "GET / HTTP/1.1\r\nHost: xyz", "431\n", small(25, 100, 100)},
        Case{"unended_head_within_the_limit", "GET / HTTP/1.1\r\nHost: xyz", "end\n", small(26, 100, 100)},
        Case{"head_at_the_limit", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / \nend\n", small(27, 100, 100)},
        Case{"target_limit", "GET /" + std::string(20, 'a') + " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", "414\n",
             small(100, 20, 100)},
        Case{"chunked_body_limit", kChunked, "413\n", small(1000, 100, 10)},
        Case{"endless_chunk_line",
             "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + std::string(70000, 'e') + "\r\nhello\r\n",
             "413\n", small(1000, 100, 100)},
        Case{"endless_trailer",
             "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(70000, 't') + "\r\n\r\n",
             "413\n", small(1000, 100, 100)},
        Case{"declared_body_limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", "413\n",
             small(1000, 100, 10)},
        // A head that stops coming is answered once its time is up, also
        // after earlier requests; a body that stops coming just ends the
        // connection, and a head already bad keeps its answer.
        Case{"head_stalls", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: aaa", "408\n", ServeLimits(), End::stall},
        Case{"head_stalls_after_a_request", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nX: y", "GET /a \n408\n",
             ServeLimits(), End::stall},
        Case{"body_stalls", "POST /b HTTP/1.1\r\nContent-Length: 30\r\n\r\nabc", "end\n", ServeLimits(), End::stall},
        Case{"idle_after_a_request", "GET /a HTTP/1.1\r\n\r\n", "GET /a \nend\n", ServeLimits(), End::stall},
        Case{"bad_head_stalls", "GET / HTTP/1.1\r\nHost: a\x01b\r\nAccept: x", "400\n", ServeLimits(), End::stall},
        // Transfer codings: only "chunked", alone, in any case, is read;
        // anything else would leave the body to be taken as the next
        // request, so it is refused before the body is looked at.
        Case{"chunked_in_any_case",
             "POST /c HTTP/1.1\r\nTransfer-Encoding: \t ChUnKeD , \r\n\r\n2\r\nok\r\n0\r\n\r\n",
             "POST /c ok\nend\n", ServeLimits()},
        Case{"unknown_coding_smuggling_a_request",
             "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", "400\n",
             ServeLimits()},
        Case{"chunked_not_last", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", "400\n",
             ServeLimits()},
        Case{"another_coding_before_chunked",
             "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "400\n", ServeLimits()},
        Case{"codings_over_two_fields",
             "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400\n",
             ServeLimits()},
        Case{"chunked_twice", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "400\n",
             ServeLimits()},
        Case{"chunked_with_a_parameter",
             "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n", "400\n", ServeLimits()},
        Case{"no_coding", "POST /a HTTP/1.1\r\nTransfer-Encoding: ,\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", "400\n",
             ServeLimits()},
        Case{"unknown_coding_and_length",
             "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", "400\n", ServeLimits()},
        Case{"chunked_and_length",
             "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", "400\n",
             ServeLimits()},
        Case{"length_and_chunked",
             "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400\n",
             ServeLimits()},
        Case{"chunked_in_http10", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400\n",
             ServeLimits()}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace

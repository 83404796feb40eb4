// standin-php's request reader without a socket: a connection's bytes read
// in one piece and one byte at a time give the same requests, pipelined
// requests come out one after another, and what is beyond the limits or
// does not parse ends in the server's answer.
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

class TextSource : public ByteSource {
 public:
  TextSource(std::string text, size_t readSize) : text_(std::move(text)), readSize_(readSize) {}

  long readSome(char *data, size_t size) override {
    size_t n = std::min({size, readSize_, text_.size() - at_});
    memcpy(data, text_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }

  void continueAsked() override { ++continues; }

  int continues = 0;

 private:
  std::string text_;
  size_t readSize_;
  size_t at_ = 0;
};

// Each request as "METHOD target body [close]" and the end as "end" or the
// status, one per line; "100" when the reader asked for a go-ahead.
std::string readAll(const std::string &stream, size_t readSize, const ServeLimits &limits) {
  TextSource source(stream, readSize);
  RequestReader reader(limits);
  std::string out;
  for (;;) {
    HttpRequest r;
    const int continuesBefore = source.continues;
    RequestRead read = reader.next(source, &r);
    if (source.continues != continuesBefore) out += "100\n";
    if (read.outcome == RequestRead::ended) return out + "end\n";
    if (read.outcome == RequestRead::rejected) return out + std::to_string(read.status) + "\n";
    out += r.method + " " + r.target + " " + r.body + (read.keepAlive ? "" : " close") + "\n";
  }
}

struct Case {
  const char *name;
  std::string stream;
  std::string expected;
  ServeLimits limits;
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

class RequestReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(RequestReaderCases, GivesTheSameRequestsWhateverTheReads) {
  const Case &c = GetParam();
  EXPECT_EQ(c.expected, readAll(c.stream, c.stream.size() + 1, c.limits));
  EXPECT_EQ(c.expected, readAll(c.stream, 1, c.limits));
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
             small(1000, 100, 10)}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace

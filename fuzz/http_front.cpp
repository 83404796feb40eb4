// standin-php's HTTP front: the request reader on any bytes, handed out in
// reads cut at chosen points, under limits small enough for short inputs to
// reach them. Every call ends in a complete request, the end of the stream
// (only once every byte was read) or a rejection with 400, 413, 414 or 431,
// or 408 when the stream stalls inside a head; a request in hand is within
// the limits and its body's length is beyond doubt (no transfer coding but
// a lone "chunked", none beside a Content-Length or in HTTP/1.0); and the
// cuts change nothing: the same bytes read in one piece give the same
// requests and the same end (only a head refused as malformed may be
// refused as too long instead).
//
// Input: 2 bytes each the header, target and body limits (little endian),
// 1 byte the number of cuts n (mod 16; bit 7: the stream fails at its end
// instead of closing, and with bit 6 too it stalls: the head's deadline
// passes inside a head, a read times out elsewhere), 2n bytes the reads'
// lengths, then the stream.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http_server.h"

namespace {

using standin_host::ByteSource;
using standin_host::HttpRequest;
using standin_host::RequestRead;
using standin_host::RequestReader;
using standin_host::ServeLimits;

enum class End { close, fail, stall };

// The stream's chunks, then its end. A stalled stream ends as the server's
// socket does: in the head's time-out once a head has begun (a byte of it
// read, or bytes of it already in the reader) and until the reader says it
// is read; in a failed read otherwise.
class ChunkSource : public ByteSource {
 public:
  ChunkSource(const std::vector<std::string> &chunks, End end) : chunks_(chunks), end_(end) {}

  void nextRequest(bool buffered) {
    headBegun_ = buffered;
    headDone_ = false;
    headReads = 0;
    continuesAtStart_ = continues;
  }

  long readSome(char *data, size_t size) override {
    while (chunk_ < chunks_.size() && at_ == chunks_[chunk_].size()) {
      ++chunk_;
      at_ = 0;
    }
    if (chunk_ == chunks_.size()) {
      if (end_ == End::close) return 0;
      return end_ == End::stall && headBegun_ ? ByteSource::headTimedOut : -1;
    }
    const size_t n = std::min(size, chunks_[chunk_].size() - at_);
    memcpy(data, chunks_[chunk_].data() + at_, n);
    at_ += n;
    if (!headDone_) headBegun_ = true;
    return static_cast<long>(n);
  }

  void headRead() override {
    // The head is read once, and before a go-ahead for its body.
    if (continues != continuesAtStart_) abort();
    ++headReads;
    headBegun_ = false;
    headDone_ = true;
  }

  void continueAsked() override { ++continues; }

  bool exhausted() const {
    for (size_t i = chunk_; i < chunks_.size(); ++i)
      if (chunks_[i].size() > (i == chunk_ ? at_ : 0)) return false;
    return true;
  }

  int continues = 0;
  int headReads = 0;
  End end() const { return end_; }

 private:
  const std::vector<std::string> &chunks_;
  End end_;
  size_t chunk_ = 0, at_ = 0;
  bool headBegun_ = false, headDone_ = false;
  int continuesAtStart_ = 0;
};

struct Step {
  RequestRead read;
  HttpRequest request;
  int continues = 0;
};

// A head both too long and malformed may be refused for either: which of
// the two the parser meets first depends on how much of the head it has in
// hand, so 431 and 400 may trade places between cuts.
bool sameStatus(unsigned a, unsigned b) { return a == b || (a == 400 && b == 431) || (a == 431 && b == 400); }

bool sameStep(const Step &a, const Step &b) {
  if (a.read.outcome != b.read.outcome || !sameStatus(a.read.status, b.read.status) || a.continues != b.continues)
    return false;
  if (a.read.outcome != RequestRead::complete) return true;
  const HttpRequest &x = a.request, &y = b.request;
  return a.read.keepAlive == b.read.keepAlive && x.method == y.method && x.target == y.target && x.path == y.path &&
         x.query == y.query && x.version == y.version && x.headers == y.headers && x.body == y.body;
}

void checkStep(const Step &step, const ServeLimits &limits, const ChunkSource &source) {
  const RequestRead &read = step.read;
  switch (read.outcome) {
    case RequestRead::ended:
      // Only a stream with nothing more to give ends without an answer.
      if (!source.exhausted() || read.status != 0) abort();
      return;
    case RequestRead::rejected:
      // Only a head that stalls runs out of time.
      if (read.status == 408) {
        if (source.end() != End::stall || !source.exhausted() || source.headReads != 0) abort();
        return;
      }
      if (read.status != 400 && read.status != 413 && read.status != 414 && read.status != 431) abort();
      if (source.headReads > 1) abort();
      return;
    case RequestRead::complete:
      break;
    default:
      abort();
  }
  if (source.headReads != 1) abort();
  const HttpRequest &r = step.request;
  if (r.method.empty() || r.target.empty()) abort();
  if (r.version != "HTTP/1.0" && r.version != "HTTP/1.1") abort();
  if (r.target.size() > limits.targetLimit || r.body.size() > limits.bodyLimit) abort();
  const size_t q = r.target.find('?');
  if (r.path != r.target.substr(0, q) || r.query != (q == std::string::npos ? "" : r.target.substr(q + 1))) abort();
  // The request line and the fields, without their separators, are within
  // the header limit.
  size_t headerBytes = r.method.size() + r.target.size() + r.version.size();
  for (const auto &field : r.headers) {
    if (field.first.empty()) abort();
    headerBytes += field.first.size() + field.second.size();
  }
  if (headerBytes > limits.headerLimit) abort();
  // A body's length is never in doubt: a transfer coding is a lone
  // "chunked", over all the fields together, in HTTP/1.1 without a length.
  std::vector<std::string> codings;
  bool coded = false, length = false;
  for (const auto &field : r.headers) {
    if (strcasecmp(field.first.c_str(), "Content-Length") == 0) length = true;
    if (strcasecmp(field.first.c_str(), "Transfer-Encoding") != 0) continue;
    coded = true;
    std::string element;
    for (char c : field.second + ",") {
      if (c != ',') {
        if (c != ' ' && c != '\t') element += c;
        continue;
      }
      if (!element.empty()) codings.push_back(element);
      element.clear();
    }
  }
  if (!coded) return;
  if (length || r.version != "HTTP/1.1" || codings.size() != 1 || strcasecmp(codings[0].c_str(), "chunked") != 0)
    abort();
}

std::vector<Step> readAll(const std::vector<std::string> &chunks, End end, const ServeLimits &limits,
                          size_t streamSize) {
  ChunkSource source(chunks, end);
  RequestReader reader(limits);
  std::vector<Step> steps;
  for (;;) {
    // Every complete request takes bytes of the stream.
    if (steps.size() > streamSize) abort();
    Step step;
    step.request.remoteAddress = "192.0.2.1";
    const int continuesBefore = source.continues;
    source.nextRequest(reader.buffered());
    step.read = reader.next(source, &step.request);
    step.continues = source.continues - continuesBefore;
    checkStep(step, limits, source);
    steps.push_back(std::move(step));
    if (steps.back().read.outcome != RequestRead::complete) break;
    // The reader leaves the addresses alone.
    if (steps.back().request.remoteAddress != "192.0.2.1") abort();
  }
  return steps;
}

// What a run came to, for the report of a finding.
void printSteps(const char *title, const std::vector<Step> &steps) {
  fprintf(stderr, "%s:\n", title);
  for (const Step &s : steps) {
    fprintf(stderr, "  outcome %d status %u keepAlive %d continues %d", static_cast<int>(s.read.outcome), s.read.status,
            s.read.keepAlive, s.continues);
    if (s.read.outcome == RequestRead::complete)
      fprintf(stderr, " %s %s %s headers %zu body %zu", s.request.method.c_str(), s.request.target.c_str(),
              s.request.version.c_str(), s.request.headers.size(), s.request.body.size());
    fprintf(stderr, "\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 7) return 0;
  ServeLimits limits;
  limits.headerLimit = 1 + static_cast<size_t>(data[0] | (data[1] << 8));
  limits.targetLimit = static_cast<size_t>(data[2] | (data[3] << 8));
  limits.bodyLimit = static_cast<size_t>(data[4] | (data[5] << 8));
  const End end = (data[6] & 0x80) == 0 ? End::close : (data[6] & 0x40) != 0 ? End::stall : End::fail;
  const size_t cuts = data[6] % 16;
  size_t at = 7;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < cuts && at + 2 <= size; ++i, at += 2)
    lengths.push_back(static_cast<size_t>(data[at] | (data[at + 1] << 8)));
  const std::string stream(reinterpret_cast<const char *>(data) + at, size - at);

  std::vector<std::string> chunks;
  size_t offset = 0;
  for (size_t length : lengths) {
    length = std::min(length, stream.size() - offset);
    chunks.push_back(stream.substr(offset, length));
    offset += length;
  }
  chunks.push_back(stream.substr(offset));

  const std::vector<Step> cut = readAll(chunks, end, limits, stream.size());
  const std::vector<Step> whole = readAll({stream}, end, limits, stream.size());
  bool same = cut.size() == whole.size();
  for (size_t i = 0; same && i < cut.size(); ++i) same = sameStep(cut[i], whole[i]);
  if (!same) {
    printSteps("read as cut", cut);
    printSteps("read whole", whole);
    abort();
  }
  return 0;
}

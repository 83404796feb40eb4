#include "http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <iterator>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace standin_host {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

long long monotonicMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A connected socket as Beast's synchronous stream, with the time-outs and
// the graceful stop that plain blocking calls cannot give: every wait is a
// poll(). While the connection is idle (no byte of the next request read
// yet) a stop ends the wait at once.
//
// A request's head has a deadline from its first byte on, besides the
// time-out of each read: a client that trickles its head a byte at a time
// would otherwise hold the worker for as long as it likes. The body is not
// covered: its reads have their own time-out.
class FdStream {
 public:
  FdStream(int fd, const ServeLimits &limits, int stopFd, bool (*stopRequested)())
      : fd_(fd), limits_(limits), stopFd_(stopFd), stopRequested_(stopRequested) {}

  // idle: no byte of the next request is in hand yet. Otherwise its head
  // began with bytes already read, and its time starts now.
  void setIdle(bool idle) {
    idle_ = idle;
    headTimed_ = !idle;
    if (!idle) headDeadline_ = monotonicMs() + limits_.headTimeoutMs;
  }
  void headRead() { headTimed_ = false; }
  bool stopRequested() const { return stopRequested_(); }

  // The connection's bytes for the request reader: -1 for an error, a
  // time-out or a stop while idle, which all end the connection;
  // ByteSource::headTimedOut once the head's deadline has passed.
  long readSome(char *data, size_t size) {
    if (size == 0) return 0;
    for (;;) {
      int waitMs = idle_ ? limits_.idleTimeoutMs : limits_.readTimeoutMs;
      if (headTimed_) {
        const long long left = headDeadline_ - monotonicMs();
        if (left <= 0) return ByteSource::headTimedOut;
        if (left < waitMs) waitMs = static_cast<int>(left);
      }
      ssize_t n = recv(fd_, data, size, 0);
      if (n > 0) {
        if (idle_) setIdle(false);
        return static_cast<long>(n);
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (idle_ && stopRequested_()) return -1;
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int r = poll(p, idle_ && stopFd_ >= 0 ? 2 : 1, waitMs);
      if (r == 0) return headTimed_ && monotonicMs() >= headDeadline_ ? ByteSource::headTimedOut : -1;
    }
  }

  // Gathers the buffers into one sendmsg(): a head and its body leave in
  // one segment.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers &buffers, error_code &ec) {
    ec = {};
    struct iovec iov[32];
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < 32;
         ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void *>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      struct pollfd p = {fd_, POLLOUT, 0};
      int r = poll(&p, 1, limits_.writeTimeoutMs);
      if (r == 0) {
        ec = net::error::timed_out;
        return 0;
      }
    }
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers &buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  const ServeLimits &limits_;
  int stopFd_;
  bool (*stopRequested_)();
  bool idle_ = true;
  bool headTimed_ = false;
  long long headDeadline_ = 0;
};

// A ByteSource as Beast's synchronous read stream: the end of the source is
// the end of the stream, a failure a connection aborted, the head's time
// running out a time-out. What is read can be kept aside too.
class SourceStream {
 public:
  explicit SourceStream(ByteSource &source) : source_(source) {}

  void keepIn(std::string *kept) { kept_ = kept; }
  size_t bytesRead() const { return bytesRead_; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers &buffers, error_code &ec) {
    ec = {};
    net::mutable_buffer b;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      if (net::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    }
    if (b.size() == 0) return 0;
    long n = source_.readSome(static_cast<char *>(b.data()), b.size());
    if (n > 0) {
      bytesRead_ += static_cast<size_t>(n);
      if (kept_) kept_->append(static_cast<const char *>(b.data()), static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = net::error::eof;
    } else {
      ec = n == ByteSource::headTimedOut ? net::error::timed_out : net::error::connection_aborted;
    }
    return 0;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers &buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  ByteSource &source_;
  std::string *kept_ = nullptr;
  size_t bytesRead_ = 0;
};

std::string addressText(const struct sockaddr_storage &a, unsigned *port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(&a);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    *port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    *port = ntohs(in6->sin6_port);
  }
  return text;
}

// Statuses whose responses never have a body, whatever the script wrote.
bool withoutBody(int status) { return status / 100 == 1 || status == 204 || status == 304; }

bool headerIs(const std::string &line, size_t nameLength, const char *name) {
  return nameLength == strlen(name) && strncasecmp(line.data(), name, nameLength) == 0;
}

}  // namespace

class Connection : public ByteSource {
 public:
  Connection(int fd, const ServeLimits &limits, int stopFd, bool (*stopRequested)())
      : stream(fd, limits, stopFd, stopRequested) {}

  long readSome(char *data, size_t size) override { return stream.readSome(data, size); }
  void headRead() override { stream.headRead(); }

  void continueAsked() override {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    sendRaw(net::const_buffer(kContinue, sizeof(kContinue) - 1));
  }

  template <class Message>
  void send(Message &message) {
    if (broken) return;
    error_code ec;
    http::write(stream, message, ec);
    if (ec) broken = true;
  }

  template <class Buffers>
  void sendRaw(const Buffers &buffers) {
    if (broken) return;
    error_code ec;
    net::write(stream, buffers, ec);
    if (ec) broken = true;
  }

  FdStream stream;
  unsigned version = 11;
  bool keepAlive = true;
  bool headOnly = false;
  bool broken = false;
};

HttpResponder::HttpResponder(Connection *connection) : connection_(connection) {}

void HttpResponder::head(int status, const std::vector<std::string> &headerLines, bool stream) {
  if (headGiven_) return;
  headGiven_ = true;
  status_ = status;
  headerLines_ = headerLines;
  // HTTP/1.0 knows no chunks: its response waits for the end.
  if (stream && connection_->version >= 11 && !withoutBody(status)) writeHead(true, 0);
}

void HttpResponder::body(const char *data, size_t len) {
  if (len == 0 || finished_) return;
  if (!headWritten_) {
    pending_.append(data, len);
    return;
  }
  if (connection_->headOnly) return;
  connection_->sendRaw(http::make_chunk(net::const_buffer(data, len)));
}

void HttpResponder::finish() {
  if (finished_) return;
  if (!headWritten_) {
    writeHead(false, pending_.size());
  } else if (chunked_ && !connection_->headOnly) {
    connection_->sendRaw(http::make_chunk_last());
  }
  finished_ = true;
}

void HttpResponder::writeHead(bool chunked, size_t contentLength) {
  headWritten_ = true;
  chunked_ = chunked;
  // A stop asked while the script ran: this is the connection's last answer.
  if (connection_->stream.stopRequested()) connection_->keepAlive = false;
  auto fill = [&](http::response_header<> &h) {
    h.version(connection_->version);
    h.result(static_cast<unsigned>(status_ >= 100 && status_ <= 999 ? status_ : 500));
    for (const std::string &line : headerLines_) {
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      // The framing is the server's own business.
      if (headerIs(line, colon, "Content-Length") || headerIs(line, colon, "Transfer-Encoding") ||
          headerIs(line, colon, "Connection")) {
        continue;
      }
      size_t value = line.find_first_not_of(" \t", colon + 1);
      h.insert(boost::beast::string_view(line.data(), colon),
               value == std::string::npos ? boost::beast::string_view() : boost::beast::string_view(line).substr(value));
    }
  };
  const bool noBody = withoutBody(status_);
  if (noBody) pending_.clear();
  if (chunked || connection_->headOnly || noBody) {
    http::response<http::empty_body> res;
    fill(res.base());
    res.keep_alive(connection_->keepAlive);
    if (chunked) {
      res.chunked(true);
    } else if (!noBody) {
      res.content_length(contentLength);
    }
    http::response_serializer<http::empty_body> sr{res};
    if (!connection_->broken) {
      error_code ec;
      http::write_header(connection_->stream, sr, ec);
      if (ec) connection_->broken = true;
    }
    return;
  }
  http::response<http::string_body> res;
  fill(res.base());
  res.keep_alive(connection_->keepAlive);
  res.body() = std::move(pending_);
  res.prepare_payload();
  connection_->send(res);
  pending_.clear();
}

bool openListener(const std::string &hostPort, Listener *out, std::string *error) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) {
    *error = "--serve needs HOST:PORT, got '" + hostPort + "'";
    return false;
  }
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stol(port) > 65535) {
    *error = "--serve: bad port '" + port + "'";
    return false;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo *found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "--serve: cannot resolve '" + host + "': " + gai_strerror(rc);
    return false;
  }
  std::string lastError = "no address";
  for (struct addrinfo *a = found; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 511) != 0) {
      lastError = strerror(errno);
      close(fd);
      continue;
    }
    struct sockaddr_storage bound;
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &len);
    out->fd = fd;
    out->address = addressText(bound, &out->port);
    freeaddrinfo(found);
    return true;
  }
  freeaddrinfo(found);
  *error = "cannot listen on " + hostPort + ": " + lastError;
  return false;
}

namespace {

// What the reader holds of a connection's bytes at most: a head (the line
// and the fields, as Beast measures them, each up to the limit) and one
// read past it. Beast bounds neither a chunk's size line nor the trailer
// fields, so without a cap a client could make the worker keep either
// until it runs out of memory.
size_t readerBufferLimit(const ServeLimits &limits) { return 2 * limits.headerLimit + 65536; }

}  // namespace

struct RequestReader::State {
  explicit State(const ServeLimits &l) : limits(l), buffer(readerBufferLimit(l)) {}
  ServeLimits limits;
  boost::beast::flat_buffer buffer;
};

RequestReader::RequestReader(const ServeLimits &limits) : state_(new State(limits)) {}

RequestReader::~RequestReader() = default;

bool RequestReader::buffered() const { return state_->buffer.size() != 0; }

namespace {

bool isParseError(const error_code &ec) { return ec.category() == http::make_error_code(http::error::bad_target).category(); }

RequestRead rejectedWith(unsigned status) {
  RequestRead read;
  read.outcome = RequestRead::rejected;
  read.status = status;
  return read;
}

RequestRead rejectedForHead(const error_code &ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return rejectedWith(431);
  return rejectedWith(ec == http::error::body_limit ? 413 : 400);
}

bool isOws(char c) { return c == ' ' || c == '\t'; }

// Whether the body's length is beyond doubt. Beast reads a body as chunked
// when "chunked" ends the last Transfer-Encoding field and otherwise takes
// a Content-Length or no body at all: with any other coding (one this
// server cannot undo, or "chunked" not last) a body would be read as the
// next request on the connection, while a proxy in front may have framed
// it otherwise. So a Transfer-Encoding must be exactly "chunked", over all
// its fields together; it never comes with a Content-Length; and an
// HTTP/1.0 request, whose sender may not know chunks, has none.
bool framingIsClear(const http::request_parser<http::string_body> &parser) {
  const auto &header = parser.get();
  int codings = 0;
  bool onlyChunked = true;
  for (const auto &field : header) {
    if (field.name() != http::field::transfer_encoding) continue;
    const boost::beast::string_view value = field.value();
    const int before = codings;
    size_t at = 0;
    while (at <= value.size()) {
      size_t comma = value.find(',', at);
      if (comma == boost::beast::string_view::npos) comma = value.size();
      size_t begin = at, end = comma;
      while (begin < end && isOws(value[begin])) ++begin;
      while (end > begin && isOws(value[end - 1])) --end;
      // Empty list elements are allowed and mean nothing.
      if (end > begin) {
        ++codings;
        onlyChunked = onlyChunked && boost::beast::iequals(value.substr(begin, end - begin), "chunked");
      }
      at = comma + 1;
    }
    if (codings == before) return false;  // a Transfer-Encoding without a coding
  }
  if (codings == 0) return true;
  return codings == 1 && onlyChunked && parser.chunked() && header.version() >= 11 &&
         header.find(http::field::content_length) == header.end();
}

}  // namespace

RequestRead RequestReader::next(ByteSource &source, HttpRequest *request) {
  const ServeLimits &limits = state_->limits;
  boost::beast::flat_buffer &buffer = state_->buffer;
  SourceStream stream(source);
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
  // The body limit is kept here, not by Beast: Beast counts a chunk against
  // it each time it looks at a chunk line whose extensions are not all
  // there yet, so a line cut across reads could be refused as too large.
  // (Without any limit, Beast 1.74 refuses every Content-Length.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t chunked = 0;
  auto onChunk = [&](std::uint64_t size, boost::beast::string_view, error_code &chunkError) {
    chunked += size;
    if (chunked > limits.bodyLimit) chunkError = http::error::body_limit;
  };
  parser.on_chunk_header(onChunk);
  error_code ec;
  // The head's bytes, kept for a second look should the stream end inside
  // it; not needed when the end of the head is already buffered (a
  // pipelining client's requests are not copied again and again).
  const size_t bufferedBefore = buffer.size();
  const boost::beast::string_view buffered(static_cast<const char *>(buffer.data().data()), bufferedBefore);
  std::string head;
  if (buffered.find("\r\n\r\n") == boost::beast::string_view::npos) {
    head.assign(buffered.data(), buffered.size());
    stream.keepIn(&head);
  }
  http::read_header(stream, buffer, parser, ec);
  stream.keepIn(nullptr);
  if (ec) {
    if (isParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return rejectedForHead(ec);
    }
    // The stream ended inside a head, or the head's time ran out (408,
    // unless the head is already bad). Once a read leaves a field line
    // unfinished, Beast looks at the fields only when the head's end has
    // come, so whether a bad field was already found would depend on how
    // the bytes were cut into reads: the head so far is parsed again in one
    // piece, and one that can never be a request gets its answer all the
    // same: 400, or 431 when it already fills the limit without its end.
    // When the head was not kept, an end of head was in the buffer and
    // Beast still could not parse the request line: it took nothing, and
    // the buffer holds the whole head.
    const bool timedOut = ec == net::error::timed_out;
    if (head.empty()) head.assign(static_cast<const char *>(buffer.data().data()), buffer.size());
    if (!head.empty()) {
      http::request_parser<http::string_body> again;
      again.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
      again.body_limit(limits.bodyLimit);
      again.put(net::buffer(head), ec);
      if (ec && ec != http::error::need_more && isParseError(ec)) return rejectedForHead(ec);
      if (head.size() >= limits.headerLimit) return rejectedWith(431);
    }
    return timedOut ? rejectedWith(408) : RequestRead();
  }
  source.headRead();
  // Beast holds the request line and the fields to the limit each on its
  // own; the limit is for the two together. Reading the head took exactly
  // its bytes from the buffer.
  if (bufferedBefore + stream.bytesRead() - buffer.size() > limits.headerLimit) return rejectedWith(431);
  if (!framingIsClear(parser)) return rejectedWith(400);
  if (parser.content_length() && *parser.content_length() > limits.bodyLimit) return rejectedWith(413);
  const auto &header = parser.get();
  // Beast adds the fields of a chunked body's trailer to the head's. They
  // are not the request's headers (a trailer could otherwise give the
  // script a Cookie or a Host the head did not have, outside the header
  // limit): only the head's own are kept.
  const size_t headFields = static_cast<size_t>(std::distance(header.begin(), header.end()));
  if (header.target().size() > limits.targetLimit) return rejectedWith(414);
  if (!parser.is_done()) {
    auto expect = header.find(http::field::expect);
    if (expect != header.end() && strcasecmp(std::string(expect->value()).c_str(), "100-continue") == 0 &&
        header.version() >= 11) {
      source.continueAsked();
    }
    http::read(stream, buffer, parser, ec);
    if (ec) {
      // A chunk line or trailer the reader cannot hold counts as a body
      // too large.
      if (ec == http::error::body_limit || ec == http::error::buffer_overflow) return rejectedWith(413);
      if (isParseError(ec) && ec != http::error::partial_message) return rejectedWith(400);
      return RequestRead();
    }
  }
  http::request<http::string_body> req = parser.release();
  HttpRequest &r = *request;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.headers.clear();
  for (const auto &f : req) {
    if (r.headers.size() == headFields) break;
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  r.body = std::move(req.body());
  RequestRead read;
  read.outcome = RequestRead::complete;
  read.keepAlive = req.keep_alive();
  return read;
}

namespace {

const char *errorText(unsigned status) {
  switch (status) {
    case 400: return "Bad Request\n";
    case 408: return "Request Timeout\n";
    case 413: return "Payload Too Large\n";
    case 414: return "URI Too Long\n";
    case 431: return "Request Header Fields Too Large\n";
    default: return "Error\n";
  }
}

// An answer of the server itself to a request it could not take; the
// connection closes after it, since the stream cannot be trusted to be in
// step any more.
void answerBadRequest(Connection &c, unsigned status) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(status);
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = errorText(status);
  res.prepare_payload();
  c.send(res);
}

// Answers the requests of one connection; the number of answers given.
long serveConnection(int fd, const struct sockaddr_storage &peer, const HttpHandler &handler,
                     const ServeLimits &limits, long maxRequests, int stopFd, bool (*stopRequested)()) {
  Connection c(fd, limits, stopFd, stopRequested);
  HttpRequest base;
  base.remoteAddress = addressText(peer, &base.remotePort);
  struct sockaddr_storage local;
  socklen_t len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) == 0) {
    base.localAddress = addressText(local, &base.localPort);
  }
  RequestReader reader(limits);
  long answered = 0;
  for (;;) {
    c.stream.setIdle(!reader.buffered());
    HttpRequest r = base;
    const RequestRead read = reader.next(c, &r);
    if (read.outcome == RequestRead::rejected) {
      answerBadRequest(c, read.status);
      return answered + 1;
    }
    if (read.outcome != RequestRead::complete) return answered;

    c.version = r.version == "HTTP/1.0" ? 10 : 11;
    c.headOnly = r.method == "HEAD";
    c.keepAlive = read.keepAlive && !stopRequested() && (maxRequests == 0 || answered + 1 < maxRequests);
    HttpResponder responder(&c);
    try {
      handler(r, responder);
      responder.finish();
    } catch (const std::exception &e) {
      // Nothing the server cannot write may end the worker: this
      // connection is given up, the worker goes on.
      fprintf(stderr, "standin-php: cannot answer %s %s: %s\n", r.method.c_str(), r.target.c_str(), e.what());
      c.broken = true;
    }
    ++answered;
    if (!c.keepAlive || c.broken || stopRequested()) return answered;
  }
}

}  // namespace

long serveConnections(int listenFd, const HttpHandler &handler, const ServeLimits &limits, long maxRequests,
                      int stopFd, bool (*stopRequested)()) {
  long answered = 0;
  while (!stopRequested() && (maxRequests == 0 || answered < maxRequests)) {
    struct pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(p, stopFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (stopRequested()) break;
    if (!(p[0].revents & POLLIN)) continue;
    struct sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    // Every worker waits on the same socket; the one that loses the race
    // gets EAGAIN and waits again.
    int fd = accept4(listenFd, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        // Out of descriptors or memory: give the system a moment rather
        // than spin on a socket that stays readable.
        poll(nullptr, 0, 50);
      }
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    answered += serveConnection(fd, peer, handler, limits, maxRequests == 0 ? 0 : maxRequests - answered, stopFd,
                                stopRequested);
    close(fd);
  }
  return answered;
}

}  // namespace standin_host

// The HTTP/1.1 front of standin-php's serve mode: a listening socket opened
// before the workers are forked, and a worker's loop that accepts a
// connection and answers its requests one at a time. Messages are parsed and
// written with Boost.Beast; this file adds the socket handling, limits,
// time-outs and graceful stop around it. The request reader needs no socket:
// it takes its bytes from a ByteSource.
#ifndef STANDIN_HOST_HTTP_SERVER_H
#define STANDIN_HOST_HTTP_SERVER_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace standin_host {

struct Listener {
  int fd = -1;
  std::string address;  // numeric address the socket is bound to
  unsigned port = 0;    // the real port (also when 0 was asked for)
};

// Opens a listening TCP socket on "HOST:PORT" ("[::1]:PORT" for IPv6;
// port 0 picks a free one). false with a message when it cannot.
bool openListener(const std::string &hostPort, Listener *out, std::string *error);

struct HttpRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string path;     // before '?'
  std::string query;    // after '?' (empty when none)
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string remoteAddress, localAddress;
  unsigned remotePort = 0, localPort = 0;
};

struct ServeLimits {
  size_t headerLimit = 16384;     // request line and header fields together (431 beyond)
  size_t targetLimit = 8192;      // the request target (414 beyond)
  size_t bodyLimit = 1 << 20;     // request body (413 beyond)
  int idleTimeoutMs = 5000;       // keep-alive: waiting for the next request
  int headTimeoutMs = 10000;      // the whole head, from its first byte (408 beyond)
  int readTimeoutMs = 30000;      // each read of a request that has begun
  int writeTimeoutMs = 30000;     // a client that does not read
};

// Where the request reader gets a connection's bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // What readSome gives when the time for the request's head ran out.
  static constexpr long headTimedOut = -2;
  // Up to size bytes into data: their count, 0 at the end of the stream,
  // -1 when nothing more can be read (an error, a time-out, a stop), or
  // headTimedOut.
  virtual long readSome(char *data, size_t size) = 0;
  // The request's head is in hand: what follows is its body, which the
  // head's deadline does not cover.
  virtual void headRead() {}
  // The request's head asks for "100 Continue" before its body is sent.
  virtual void continueAsked() {}
};

// What reading a connection's next request came to.
struct RequestRead {
  enum Outcome {
    complete,  // the request is in hand
    ended,     // no request: the stream ended or failed, cleanly or mid-request
    rejected,  // the server must answer status and close the connection
  };
  Outcome outcome = ended;
  unsigned status = 0;     // rejected: 400, 408, 413, 414 or 431
  bool keepAlive = false;  // complete: the client means to send another request
};

// Reads the requests of one connection, one after another, within the
// limits. The bytes read past the end of a request (a pipelining client's
// next requests) wait in the reader for the next call.
class RequestReader {
 public:
  explicit RequestReader(const ServeLimits &limits);
  ~RequestReader();
  RequestReader(const RequestReader &) = delete;
  RequestReader &operator=(const RequestReader &) = delete;

  // Bytes of the next request already read.
  bool buffered() const;
  // Reads the next request into request (method, target, path, query,
  // version, headers, body; the addresses are left as they are).
  RequestRead next(ByteSource &source, HttpRequest *request);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Connection;

// How the answer to one request leaves the server, as the script makes it:
// head() with stream=true writes the head at once and the body follows in
// chunks as body() receives it; otherwise the head waits and the response
// goes out at finish() with a Content-Length.
class HttpResponder {
 public:
  explicit HttpResponder(Connection *connection);
  void head(int status, const std::vector<std::string> &headerLines, bool stream);
  void body(const char *data, size_t len);
  void finish();
  bool headGiven() const { return headGiven_; }

 private:
  void writeHead(bool chunked, size_t contentLength);
  Connection *connection_;
  bool headGiven_ = false;
  bool headWritten_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  int status_ = 200;
  std::vector<std::string> headerLines_;
  std::string pending_;
};

using HttpHandler = std::function<void(const HttpRequest &, HttpResponder &)>;

// A worker's serving loop: accepts connections on listenFd and answers their
// requests one at a time until a graceful stop is asked (stopRequested()
// true, stopFd readable to wake the wait) or maxRequests answers were given
// (0: no limit). A request in hand is always finished; an idle keep-alive
// connection is closed. Returns the number of answers given.
long serveConnections(int listenFd, const HttpHandler &handler, const ServeLimits &limits, long maxRequests,
                      int stopFd, bool (*stopRequested)());

}  // namespace standin_host

#endif

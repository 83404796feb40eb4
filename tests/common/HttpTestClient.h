// A plain HTTP/1.1 client over one TCP connection, for tests that talk to
// standin-php's serve mode: it sends raw request bytes (well-formed or not)
// and reads responses one by one, keeping whatever follows for the next.
#ifndef ORVO_TESTS_COMMON_HTTP_TEST_CLIENT_H
#define ORVO_TESTS_COMMON_HTTP_TEST_CLIENT_H

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace orvo_test {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  bool chunked = false;
  bool keepAlive = false;
  // The first header of that name (any case), or "" when there is none.
  std::string header(const std::string &name) const;
  std::vector<std::string> all(const std::string &name) const;
};

class HttpTestClient {
 public:
  HttpTestClient() = default;
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient &) = delete;
  HttpTestClient &operator=(const HttpTestClient &) = delete;

  bool connect(unsigned port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool send(const std::string &raw);
  // Sends "GET target HTTP/1.1" with Host and the extra header lines.
  bool get(const std::string &target, const std::vector<std::string> &headers = {});
  // Reads one response; false on a closed connection, a time-out or a
  // message that does not parse.
  // headOnly: the answer to a HEAD request (a head without body).
  bool read(HttpReply *reply, std::chrono::milliseconds timeout = std::chrono::seconds(20), bool headOnly = false);
  // Reads raw bytes until they contain `text`; what was read (kept for
  // read() too), or "" when it did not come in time.
  std::string readUntil(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True once the server closed the connection (all bytes read).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close();

 private:
  int fd_ = -1;
  unsigned port_ = 0;
  std::string pending_;
};

}  // namespace orvo_test

#endif

#include "common/HttpTestClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>

#include "common/TestSupport.h"

namespace orvo_test {

namespace http = boost::beast::http;

std::string HttpReply::header(const std::string &name) const {
  for (const auto &h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

std::vector<std::string> HttpReply::all(const std::string &name) const {
  std::vector<std::string> out;
  for (const auto &h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) out.push_back(h.second);
  }
  return out;
}

namespace {

// Reads what is there within the deadline; 0 on end of stream, -1 on an
// error (errno says which), -2 on time-out.
ssize_t readSome(int fd, char *buf, size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -2;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return -2;
    if (r < 0) return -1;
    ssize_t n = recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

HttpTestClient::~HttpTestClient() { close(); }

void HttpTestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool HttpTestClient::connect(unsigned port, std::chrono::milliseconds timeout) {
  close();
  port_ = port;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listening socket exists before the server says where it listens,
  // so one attempt normally does; retried for a server still starting.
  return waitFor(
      [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
          ::close(fd);
          return false;
        }
        fd_ = fd;
        return true;
      },
      timeout);
}

bool HttpTestClient::send(const std::string &raw) {
  size_t done = 0;
  while (done < raw.size()) {
    ssize_t n = ::send(fd_, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool HttpTestClient::get(const std::string &target, const std::vector<std::string> &headers) {
  std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const std::string &h : headers) raw += h + "\r\n";
  return send(raw + "\r\n");
}


std::string HttpTestClient::readUntil(const std::string &text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && pending_.find(text) == std::string::npos) {
    char buf[4096];
    ssize_t n = readSome(fd_, buf, sizeof(buf), deadline);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
  return pending_;
}

bool HttpTestClient::read(HttpReply *reply, std::chrono::milliseconds timeout, bool headOnly) {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  http::response_parser<http::string_body> parser;
  parser.skip(headOnly);
  parser.eager(true);
  parser.body_limit(64 << 20);
  boost::system::error_code ec;
  bool eof = false;
  while (!parser.is_done()) {
    if (!pending_.empty()) {
      size_t used = parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec && ec != http::error::need_more) return false;
      if (parser.is_done()) break;
      if (used > 0 && !ec) continue;
    }
    if (eof) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return false;
      break;
    }
    char buf[16384];
    ssize_t n = readSome(fd_, buf, sizeof(buf), deadline);
    if (n < 0) return false;
    if (n == 0) {
      eof = true;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  const auto &res = parser.get();
  *reply = HttpReply();
  reply->status = static_cast<int>(res.result_int());
  for (const auto &f : res) reply->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply->body = res.body();
  reply->chunked = res.chunked();
  reply->keepAlive = res.keep_alive();
  return true;
}

bool HttpTestClient::closedByPeer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    ssize_t n = readSome(fd_, buf, sizeof(buf), deadline);
    if (n == 0) return true;
    if (n == -2) return false;
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace orvo_test

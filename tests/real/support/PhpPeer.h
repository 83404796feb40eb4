// A remote HTTP peer for the probe's outgoing calls: the engine's own
// command-line interpreter running its built-in web server (php -S) on a
// free loopback port, without the probe, serving a router script of the
// site. The router writes what each request brought (method, URI and
// headers, one tab-separated line per request) to a file this class reads
// back.
#ifndef ORVO_TESTS_REAL_PHP_PEER_H
#define ORVO_TESTS_REAL_PHP_PEER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/RealServers.h"

namespace orvo_real {

class PhpPeer {
 public:
  // `router`: a file of the site's docroot.
  PhpPeer(const Site &site, const std::string &router);
  ~PhpPeer();
  PhpPeer(const PhpPeer &) = delete;
  PhpPeer &operator=(const PhpPeer &) = delete;

  // Starts it and waits until it accepts connections; false with what it
  // said (error()) when it does not.
  bool start();
  void stop();
  unsigned port() const { return port_; }
  std::string error() const;

  // The lines of the requests received so far whose URI contains `marker`.
  std::vector<std::string> seen(const std::string &marker) const;

 private:
  const Site &site_;
  std::string router_;
  std::string record_;
  unsigned port_ = 0;
  pid_t pid_ = 0;
};

// The value of header `name` (any case) in a line of PhpPeer::seen, or ""
// when the request had none; `present` tells the two apart.
std::string peerHeader(const std::string &line, const std::string &name, bool *present = nullptr);

}  // namespace orvo_real

#endif

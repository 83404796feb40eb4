// Serve mode's application side: a request that arrived over HTTP is routed
// to one of the scenario's scripts and run through the engine with the
// server variables and cookies of the real request; the output goes back to
// the client as it leaves the engine.
#ifndef STANDIN_HOST_SERVE_H
#define STANDIN_HOST_SERVE_H

#include <string>
#include <utility>
#include <vector>

#include "http_server.h"
#include "standin_runtime.h"

namespace standin_host {

class ServeApp {
 public:
  // Takes over the scenario's route scripts (the scenario's batch requests
  // are not used in serve mode).
  ServeApp(standin::Scenario &scenario, const Listener &listener);

  // Puts the server's own ub_write and send_headers behind the engine's, so
  // that every byte and the head reach the client as they reach the server.
  // Call after the engine started and before any module is loaded: modules
  // that replace the pointers then chain to these.
  static void installServerHooks();

  // A worker's life: serves until a graceful stop or the request limit.
  void serve(const ServeLimits &limits);

  void handle(const HttpRequest &request, HttpResponder &responder);

  // The route for a path: the longest matching entry (an exact entry before
  // a prefix of the same length); -1 when none matches.
  static int matchRoute(const std::vector<standin::Route> &routes, const std::string &path);

  // $_SERVER of a request and $_COOKIE from its Cookie header.
  static std::vector<std::pair<std::string, std::string>> serverVariables(const HttpRequest &request,
                                                                          const standin::Request &script);
  static std::vector<std::pair<std::string, std::string>> cookies(const HttpRequest &request);

 private:
  standin::Scenario &scenario_;
  const Listener &listener_;
};

}  // namespace standin_host

#endif

#include "serve.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "php_engine.h"
#include "supervisor.h"

namespace standin_host {
namespace {

const char kDocumentRoot[] = "/var/www/html";

HttpResponder *gResponder = nullptr;
int (*gEngineUbWrite)(const char *, unsigned int) = nullptr;
int (*gEngineSendHeaders)(sapi_headers_struct *) = nullptr;

// Neither is left half-way by the request's time-out.
int serverUbWrite(const char *str, unsigned int len) {
  standin::holdInterruptions();
  int written = gEngineUbWrite ? gEngineUbWrite(str, len) : static_cast<int>(len);
  if (gResponder) gResponder->body(str, len);
  standin::releaseInterruptions();
  return written;
}

int serverSendHeaders(sapi_headers_struct *headers) {
  standin::holdInterruptions();
  int result = gEngineSendHeaders ? gEngineSendHeaders(headers) : SAPI_HEADER_SENT_SUCCESSFULLY;
  if (gResponder) {
    std::vector<std::string> lines;
    for (zend_llist_element *e = headers->headers.head; e; e = e->next) {
      const sapi_header_struct *h = reinterpret_cast<const sapi_header_struct *>(e->data);
      lines.emplace_back(h->header, h->header_len);
    }
    // Headers sent while the script runs (its first output, a flush) open a
    // streamed response; sent after the script ended, the response is
    // complete before the client sees it and goes out with its length.
    gResponder->head(headers->http_response_code, lines, zend_is_executing() != 0);
  }
  standin::releaseInterruptions();
  return result;
}

std::string urlDecode(const std::string &in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && isxdigit(static_cast<unsigned char>(in[i + 1])) &&
               isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

const std::string *findHeader(const HttpRequest &r, const char *name) {
  for (const auto &h : r.headers) {
    if (strcasecmp(h.first.c_str(), name) == 0) return &h.second;
  }
  return nullptr;
}

// "HTTP_" and the header's name upper-cased with '-' as '_', as CGI names it.
std::string cgiName(const std::string &header) {
  std::string name = "HTTP_";
  for (char c : header) name += c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return name;
}

void put(std::vector<std::pair<std::string, std::string>> *vars, const std::string &key, const std::string &value) {
  for (auto &v : *vars) {
    if (v.first == key) {
      v.second = value;
      return;
    }
  }
  vars->emplace_back(key, value);
}

}  // namespace

ServeApp::ServeApp(standin::Scenario &scenario, const Listener &listener) : scenario_(scenario), listener_(listener) {
  // The engine runs a request by its index among the scenario's requests:
  // in serve mode those are the route scripts. Swapping the vectors keeps
  // every script where it is in memory (compiled instructions point into it).
  scenario_.requests.swap(scenario_.routeScripts);
  // Each route script is one run of itself.
  scenario_.requestStarts.resize(scenario_.requests.size());
  for (size_t i = 0; i < scenario_.requestStarts.size(); ++i) scenario_.requestStarts[i] = i;
}

void ServeApp::installServerHooks() {
  gEngineUbWrite = sapi_module.ub_write;
  gEngineSendHeaders = sapi_module.send_headers;
  sapi_module.ub_write = serverUbWrite;
  sapi_module.send_headers = serverSendHeaders;
}

void ServeApp::serve(const ServeLimits &limits) {
  serveConnections(
      listener_.fd, [this](const HttpRequest &r, HttpResponder &out) { handle(r, out); }, limits,
      scenario_.maxRequests, StopSignals::fd(), &StopSignals::stopRequested);
}

int ServeApp::matchRoute(const std::vector<standin::Route> &routes, const std::string &path) {
  int best = -1;
  size_t bestLength = 0;
  bool bestExact = false;
  for (size_t i = 0; i < routes.size(); ++i) {
    const standin::Route &r = routes[i];
    bool matches = r.prefix ? path.compare(0, r.path.size(), r.path) == 0 : path == r.path;
    if (!matches) continue;
    bool better = best < 0 || r.path.size() > bestLength || (r.path.size() == bestLength && !r.prefix && !bestExact);
    if (better) {
      best = static_cast<int>(i);
      bestLength = r.path.size();
      bestExact = !r.prefix;
    }
  }
  return best;
}

std::vector<std::pair<std::string, std::string>> ServeApp::serverVariables(const HttpRequest &r,
                                                                           const standin::Request &script) {
  std::vector<std::pair<std::string, std::string>> vars;
  // Request headers first, as the web server hands them over; the body's
  // type and length under their CGI names.
  for (const auto &h : r.headers) {
    if (strcasecmp(h.first.c_str(), "Content-Type") == 0) {
      put(&vars, "CONTENT_TYPE", h.second);
    } else if (strcasecmp(h.first.c_str(), "Content-Length") == 0) {
      put(&vars, "CONTENT_LENGTH", h.second);
    } else {
      std::string name = cgiName(h.first);
      bool seen = false;
      for (auto &v : vars) {
        if (v.first == name) {
          // A repeated header is one value, as a proxy would join it.
          v.second += (name == "HTTP_COOKIE" ? "; " : ", ") + h.second;
          seen = true;
        }
      }
      if (!seen) vars.emplace_back(name, h.second);
    }
  }
  std::string serverName = r.localAddress;
  std::string serverPort = std::to_string(r.localPort);
  if (const std::string *host = findHeader(r, "Host")) {
    std::string h = trim(*host);
    size_t colon = std::string::npos;
    if (!h.empty() && h[0] == '[') {
      size_t close = h.find(']');
      colon = close == std::string::npos ? std::string::npos : h.find(':', close);
      serverName = h.substr(0, close == std::string::npos ? h.size() : close + 1);
    } else {
      colon = h.rfind(':');
      serverName = h.substr(0, colon);
    }
    if (colon != std::string::npos && colon + 1 < h.size()) serverPort = h.substr(colon + 1);
  }
  std::string scriptName = script.scriptName;
  if (scriptName.empty()) {
    const std::string &file = script.file;
    const size_t rootLength = sizeof(kDocumentRoot) - 1;
    if (file.compare(0, rootLength, kDocumentRoot) == 0 && file.size() > rootLength && file[rootLength] == '/') {
      scriptName = file.substr(rootLength);
    } else {
      scriptName = "/" + file.substr(file.rfind('/') + 1);
    }
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  char timeFloat[64];
  snprintf(timeFloat, sizeof(timeFloat), "%ld.%04ld", static_cast<long>(now.tv_sec),
           static_cast<long>(now.tv_usec / 100));
  put(&vars, "SERVER_SOFTWARE", "standin-php");
  put(&vars, "SERVER_NAME", serverName);
  put(&vars, "SERVER_ADDR", r.localAddress);
  put(&vars, "SERVER_PORT", serverPort);
  put(&vars, "REMOTE_ADDR", r.remoteAddress);
  put(&vars, "REMOTE_PORT", std::to_string(r.remotePort));
  put(&vars, "DOCUMENT_ROOT", kDocumentRoot);
  put(&vars, "REQUEST_SCHEME", "http");
  put(&vars, "GATEWAY_INTERFACE", "CGI/1.1");
  put(&vars, "SERVER_PROTOCOL", r.version);
  put(&vars, "REQUEST_METHOD", r.method);
  put(&vars, "QUERY_STRING", r.query);
  put(&vars, "REQUEST_URI", r.target);
  put(&vars, "SCRIPT_NAME", scriptName);
  put(&vars, "SCRIPT_FILENAME", script.file);
  put(&vars, "PHP_SELF", scriptName);
  put(&vars, "REQUEST_TIME_FLOAT", timeFloat);
  put(&vars, "REQUEST_TIME", std::to_string(now.tv_sec));
  return vars;
}

std::vector<std::pair<std::string, std::string>> ServeApp::cookies(const HttpRequest &r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &h : r.headers) {
    if (strcasecmp(h.first.c_str(), "Cookie") != 0) continue;
    size_t start = 0;
    while (start <= h.second.size()) {
      size_t end = h.second.find(';', start);
      if (end == std::string::npos) end = h.second.size();
      std::string pair = h.second.substr(start, end - start);
      start = end + 1;
      size_t eq = pair.find('=');
      std::string name = trim(pair.substr(0, eq));
      if (name.empty()) continue;
      // The engine's variable names have no dots or spaces.
      for (char &c : name) {
        if (c == '.' || c == ' ') c = '_';
      }
      std::string value = eq == std::string::npos ? "" : urlDecode(trim(pair.substr(eq + 1)));
      bool seen = false;
      for (const auto &c : out) seen = seen || c.first == name;
      if (!seen) out.emplace_back(name, value);  // the first of a repeated name counts
    }
  }
  return out;
}

void ServeApp::handle(const HttpRequest &request, HttpResponder &responder) {
  int route = matchRoute(scenario_.routes, request.path);
  if (route < 0) {
    responder.head(404, {"Content-Type: text/plain"}, false);
    static const char kNotFound[] = "Not Found\n";
    responder.body(kNotFound, sizeof(kNotFound) - 1);
    return;
  }
  size_t index = scenario_.routes[static_cast<size_t>(route)].script;
  standin::Request &script = scenario_.requests[index];
  script.server = serverVariables(request, script);
  script.cookies = cookies(request);
  standin::Response response;
  gResponder = &responder;
  standin::runRequest(scenario_, index, &response);
  gResponder = nullptr;
  // A module may have kept the head from the server: answer with what the
  // request ended with.
  if (!responder.headGiven()) responder.head(response.status, response.headers, false);
  script.server.clear();
  script.cookies.clear();
}

}  // namespace standin_host

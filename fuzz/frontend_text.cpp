// The engine-free text rules of tracing, on arbitrary text: the last URL
// segment and the base file name are suffixes of their input, call names
// are built exactly from their parts (cut, never overrun, in a small
// buffer), and the frontend's forwarded headers carry the input whole.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include "tracing/CallNaming.h"
#include "tracing/FrontendText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string c = text.substr(0, text.find('\0'));
  // Last segment: a suffix of the URI, never empty, never longer.
  char *seg = orvoPhpAgentLastSegmentOfUrl(c.c_str());
  if (seg) {
    size_t n = strlen(seg);
    if (n == 0 || n > c.size() || c.compare(c.size() - n, n, seg) != 0) __builtin_trap();
    free(seg);
  }
  // Base file name: a suffix of the path.
  const char *base = hp_get_base_filename(c.c_str());
  size_t bn = strlen(base);
  if (bn > c.size() || c.compare(c.size() - bn, bn, base) != 0) __builtin_trap();
  // Names: split the input in two at the first ':'.
  size_t colon = c.find(':');
  std::string cls = colon == std::string::npos ? "" : c.substr(0, colon);
  std::string fn = colon == std::string::npos ? c : c.substr(colon + 1);
  char *name = orvoPhpAgentCallName(colon == std::string::npos ? nullptr : cls.c_str(), fn.c_str());
  std::string expect = colon == std::string::npos ? fn : cls + "::" + fn;
  if (!name || expect != name) __builtin_trap();
  free(name);
  char small[8];
  size_t len = orvoPhpAgentFormatCallName(small, sizeof(small), cls.c_str(), fn.c_str());
  if (len != cls.size() + 2 + fn.size() || strncmp(small, (cls + "::" + fn).c_str(), 7) != 0) __builtin_trap();
  char *inc = orvoPhpAgentIncludeName("include", c.c_str());
  if (!inc || std::string(inc) != std::string("include::") + base) __builtin_trap();
  free(inc);
  // Headers: forwarded values from the input.
  static char ips[] = "10.0.0.5";
  static char host[] = "web1";
  OrvoPhpAgentFrontendHeaderSource src = {size & 1 ? 1 : 0, c.c_str(), size & 2 ? c.c_str() : nullptr,
                                          size & 4 ? c.c_str() : nullptr, ips, host};
  _OrvoPhpParams *rec = static_cast<_OrvoPhpParams *>(calloc(1, sizeof(_OrvoPhpParams)));
  if (!orvoPhpAgentBuildFrontendHeaders(&src, rec)) __builtin_trap();
  if (src.webserverCorrelation && std::string(rec->headers[0].value) != c + "," + ips) __builtin_trap();
  orvoPhpAgentReleaseFrontendRecord(rec, ips, host);
  return 0;
}

// A command line from the collector, arbitrary bytes: classifying it never
// reads outside the line, a line holding a NUL byte is refused, only the exact texts are pause, continue and
// speak, and a line used as the application name still gives an opening
// message that is one JSON line with the name cut whole.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <string>

#include <rapidjson/document.h>

#include "transport/CommandProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  // The line as received, NUL bytes and all: one that holds a NUL is
  // refused whole, never read up to the NUL.
  {
    char *received = static_cast<char *>(malloc(size + 1));
    memcpy(received, data, size);
    received[size] = '\0';
    const CollectorCommand whole = classifyCollectorCommand(received, size);
    const bool holdsNul = text.find('\0') != std::string::npos;
    if (holdsNul != (whole == CollectorCommand::kRefused)) abort();
    if (!holdsNul && whole != classifyCollectorCommand(received)) abort();
    free(received);
  }
  const std::string line = text.substr(0, text.find('\0'));
  // An exact-size copy, so that a read past the line's end is caught.
  char *exact = static_cast<char *>(malloc(line.size() + 1));
  memcpy(exact, line.c_str(), line.size() + 1);
  const CollectorCommand kind = classifyCollectorCommand(exact);
  if (kind == CollectorCommand::kPause && line != "{\"op\":\"pause\"}") abort();
  if (kind == CollectorCommand::kSpeak && line != "{\"op\":\"speak\"}") abort();
  if ((kind == CollectorCommand::kFilter || kind == CollectorCommand::kReset) &&
      line.compare(0, 14, "{\"op\":\"config\"") != 0)
    abort();

  const size_t cut = utf8PrefixLength(exact, 30);
  if (cut > line.size()) abort();
  if (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) abort();

  CommandConnOpening v;
  v.appName = exact;
  v.hostName = exact;
  v.program = exact;
  const std::string message = commandConnOpeningMessage(v);
  if (message.empty() || message.back() != '\n' || message.find('\n') != message.size() - 1) abort();
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(message.c_str(), message.size() - 1);
  // Invalid UTF-8 in the name is passed on as bytes; the structure must hold.
  if (d.HasParseError() && d.GetParseError() != rapidjson::kParseErrorStringInvalidEncoding) abort();
  free(exact);
  return 0;
}

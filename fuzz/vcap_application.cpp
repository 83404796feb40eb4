// The Cloud Foundry application variable, on arbitrary text: each value that
// is found stands right after the first occurrence of its key, ends at its
// terminator, is not empty, and the key's match left the room the rule asks.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "engine/IdentityText.h"

namespace {

void checkValue(const std::string &text, const std::string &key,
                size_t minRemaining, char terminator,
                const std::string &value) {
  const size_t at = text.find(key);
  if (value.empty()) {
    // Nothing found must mean a missing key, too little room, no terminator,
    // or an empty value.
    if (at == std::string::npos || text.size() - at < minRemaining) return;
    const size_t end = text.find(terminator, at + key.size());
    if (end == std::string::npos || end == at + key.size()) return;
    __builtin_trap();
  }
  if (at == std::string::npos || text.size() - at < minRemaining)
    __builtin_trap();
  if (value.find(terminator) != std::string::npos) __builtin_trap();
  if (text.compare(at + key.size(), value.size(), value) != 0) __builtin_trap();
  if (text[at + key.size() + value.size()] != terminator) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string text = bytes.substr(0, bytes.find('\0'));  // a C text
  const CloudFoundryIdentity identity =
      cloudFoundryIdentityFromVcap(text.c_str());
  checkValue(text, "application_id\":\"", 19, '"', identity.appId);
  checkValue(text, "application_name\":\"", 21, '"', identity.appName);
  checkValue(text, "instance_index\":", 18, ',', identity.instanceIndex);
  return 0;
}

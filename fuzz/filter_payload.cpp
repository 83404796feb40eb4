// The filter command's payload, on arbitrary text: never a crash or an
// exception; an accepted payload names a non-empty function that the set
// then holds and lists; and when the text is a JSON object whose "fn" is a
// string, the name read is that string, byte for byte.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "ipc/Blacklist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string name;
  if (!parseFilterCommand(text, name))
    return 0;
  if (name.empty())
    __builtin_trap();

  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (!doc.HasParseError() && doc.IsObject()) {
    const auto fn = doc.FindMember("fn");
    if (fn != doc.MemberEnd() && fn->value.IsString() &&
        name != std::string(fn->value.GetString(), fn->value.GetStringLength()))
      __builtin_trap();
  }

  Blacklist bl;
  if (bl.addFunction(name))
    __builtin_trap();
  if (!bl.addFunction(name) || !bl.isBlacklisted(name) || bl.size() != 1)
    __builtin_trap();
  std::vector<std::string> listed;
  bl.getBlacklist(listed);
  if (listed.size() != 1 || listed[0] != name)
    __builtin_trap();
  return 0;
}

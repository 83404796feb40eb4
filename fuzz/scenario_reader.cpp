// standin-php's readers of its own input: the scenario (JSON) and the ini
// file. Whatever the bytes, a reader either accepts them or says why, with
// memory and stack bounded (a scenario nested or sized beyond the limits is
// refused, not followed). The first byte picks the reader.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "standin_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string error;
  if (data[0] & 1) {
    standin::IniFile ini;
    if (!standin::parseIni(text, "fuzz.ini", &ini, &error) && error.empty()) __builtin_trap();
  } else {
    std::unique_ptr<standin::Scenario> scenario = standin::parseScenario(text, "fuzz.json", &error);
    if (!scenario && error.empty()) __builtin_trap();
  }
  return 0;
}

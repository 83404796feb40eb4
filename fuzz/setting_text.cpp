// The setting-text conversions, on arbitrary text: an accepted number reads
// back as the digits that were given (sign, leading zeros and surrounding
// white space aside), the 16-bit conversion accepts exactly what the 64-bit
// one accepts within 16 bits, and an accepted flag is a run of zeros ending
// in its digit.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "engine/SettingConversions.h"

namespace {

std::string trimmed(const std::string &s) {
  const char *space = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string cstr = text.substr(0, text.find('\0'));  // what a C text holds

  unsigned long asLong = 0;
  const bool longOk = string2ULong(cstr.c_str(), &asLong);
  unsigned short asShort = 0;
  const bool shortOk = string2UShort(cstr.c_str(), &asShort);
  if (shortOk != (longOk && asLong <= USHRT_MAX)) __builtin_trap();
  if (shortOk && asShort != asLong) __builtin_trap();
  if (longOk) {
    std::string digits = trimmed(cstr);
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    const size_t firstNonZero = digits.find_first_not_of('0');
    digits = firstNonZero == std::string::npos ? "0" : digits.substr(firstNonZero);
    if (digits != std::to_string(asLong)) __builtin_trap();
  }

  bool flag = false;
  if (string2Bool(cstr.c_str(), &flag)) {
    std::string t = trimmed(cstr);
    if (t.empty() || t.back() != (flag ? '1' : '0')) __builtin_trap();
    if (t[0] == '+' || t[0] == '-') t.erase(0, 1);
    if (t.empty() || t.find_first_not_of('0') < t.size() - 1) __builtin_trap();
  }
  return 0;
}

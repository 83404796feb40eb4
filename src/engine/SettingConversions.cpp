#include "engine/SettingConversions.h"

#include <limits.h>
#include <string.h>

namespace {

bool isSettingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text between its surrounding white space: [*begin, *end).
void trimmed(const char *text, const char **begin, const char **end) {
  const char *b = text;
  const char *e = text + strlen(text);
  while (b < e && isSettingSpace(*b)) ++b;
  while (e > b && isSettingSpace(e[-1])) --e;
  *begin = b;
  *end = e;
}

bool unsignedValue(const char *text, unsigned long max, unsigned long *out) {
  if (text == nullptr) return false;
  const char *p;
  const char *end;
  trimmed(text, &p, &end);
  if (p < end && *p == '+') ++p;
  if (p == end) return false;
  unsigned long value = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned long digit = static_cast<unsigned long>(*p - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

}  // namespace

bool string2UShort(const char *text, unsigned short *out) {
  unsigned long value;
  if (!unsignedValue(text, USHRT_MAX, &value)) return false;
  *out = static_cast<unsigned short>(value);
  return true;
}

bool string2ULong(const char *text, unsigned long *out) {
  return unsignedValue(text, ULONG_MAX, out);
}

bool string2Bool(const char *text, bool *out) {
  if (text == nullptr) return false;
  const char *begin;
  const char *end;
  trimmed(text, &begin, &end);
  if (begin == end) return false;
  const char last = end[-1];
  if (last != '0' && last != '1') return false;
  const char *p = begin;
  if (*p == '+' || (*p == '-' && last == '0')) ++p;
  for (; p < end - 1; ++p)
    if (*p != '0') return false;
  // A lone sign is not a value: the sign must stand before the last digit.
  if (p != end - 1) return false;
  *out = last == '1';
  return true;
}

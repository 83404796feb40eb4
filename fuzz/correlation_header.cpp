// The incoming correlation header, on arbitrary text: the tokens put back
// together give the text again (less one closing ','), and the outgoing
// header always has its seven fields. A header of the probes' form (checked
// here on its own terms: a 32-digit key first, visible ASCII and blanks,
// a bounded length) gives the caller's non-empty fields at positions 0 to 3
// and 6; any other text is refused and leaves every field at its default,
// with a fresh key. This platform's own fields are at 4 and 5 either way,
// and the outgoing header never outgrows the bound.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "correlation/CoridGenerator.h"

namespace {

std::vector<std::string> fieldsOf(const std::string &header) {
  std::vector<std::string> fields(1);
  for (char ch : header) {
    if (ch == ',')
      fields.emplace_back();
    else
      fields.back() += ch;
  }
  return fields;
}

bool isKey(const std::string &text) {
  return text.size() == 32 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The form, stated independently of the generator's own check.
bool ofTheProbesForm(const std::string &text) {
  if (text.size() > CoridGenerator::kMaxIncomingHeaderLength) return false;
  if (text.empty()) return true;
  const std::string first = text.substr(0, text.find(','));
  if (!isKey(first)) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string raw(reinterpret_cast<const char *>(data), size);
  const std::string text = raw.substr(0, raw.find('\0'));  // what a C text holds

  const std::vector<std::string> tokens = CoridGenerator::tokenizeCorid(text);
  std::string rejoined;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].find(',') != std::string::npos) __builtin_trap();
    if (i > 0) rejoined += ',';
    rejoined += tokens[i];
  }
  if (!text.empty() && text.back() == ',') rejoined += ',';
  if (rejoined != text) __builtin_trap();

  static CoridGenerator generator(0x7F000001);
  generator.resetCorId();
  generator.setIncomingCorrelationId(text.c_str());
  char *header = generator.getCorrelationHeader();
  if (header == nullptr) __builtin_trap();
  const std::vector<std::string> fields = fieldsOf(header);
  const size_t headerLength = strlen(header);
  free(header);
  if (fields.size() != 7) __builtin_trap();
  if (fields[4] != "PHP" || fields[5] != "1") __builtin_trap();
  const bool adopted = ofTheProbesForm(text);
  if (adopted != CoridGenerator::isAcceptableIncomingHeader(text.data(), text.size()))
    __builtin_trap();
  if (headerLength > CoridGenerator::kMaxIncomingHeaderLength + 64) __builtin_trap();
  const char *defaults[7] = {nullptr, "1", "0", "0", nullptr, nullptr, "NoOptionalParams"};
  for (size_t i : {0u, 1u, 2u, 3u, 6u}) {
    const bool given = adopted && i < tokens.size() && !tokens[i].empty();
    if (given) {
      if (fields[i] != tokens[i]) __builtin_trap();
    } else if (i == 0) {
      if (!isKey(fields[0])) __builtin_trap();
    } else if (fields[i] != defaults[i]) {
      __builtin_trap();
    }
  }
  return 0;
}

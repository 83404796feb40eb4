/*
 * Keeps the process's correlation state: a correlation id, a transaction trace id and the seven
 * comma-separated fields of the correlation header. GuidGenerator makes each id when it is first
 * asked for, from the process clock's milliseconds plus a per-id offset, or from time() when there
 * is no usable clock. Ids stay cached until resetCorId restores the defaults. An incoming header
 * that passes the format check may replace the id and the fields at positions 1, 2, 3 and 6. The
 * extern "C" functions reach the one generator in the globals, turn every exception into a report,
 * and return malloc'd copies that the caller frees.
 */
#include "correlation/CoridGenerator.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <exception>

#include "engine/orvo_php_agent_globals.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/Timestamp.h"

namespace {

const char SEQ_SEP[] = ",";
const char NO_OPTIONAL_PARAMS[] = "NoOptionalParams";
const char kLabel[] = "CoridGenerator";

// Fields of the header, by position.
const size_t kCorrelationIdField = 0;
const size_t kHeaderFields = 7;
// Length of the id at the head of an incoming header.
const size_t kKeyLength = 32;

// The clock of this process, once it has one. A clock whose thread has not
// ticked yet still reads the right time (the reader refreshes it), so a
// key made just after the clock was created keeps millisecond digits. A
// forked child may still hold its parent's clock, which nothing refreshes
// any more: that one is not its clock.
Timestamp *processClock() {
  Timestamp *clock = orvo_php_agent_globals.timestampClock;
  if (clock == nullptr || clock->isInherited()) return nullptr;
  return clock;
}

// A malloc'd copy with its NUL for C callers to free; NULL without memory.
char *copyOf(const std::string &text) {
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

CoridGenerator::CoridGenerator(uint64_t seed)
    : position1_("1"),
      position2_("0"),
      position3_("0"),
      platform_("PHP"),
      position5_("1"),
      optionalParams_(NO_OPTIONAL_PARAMS),
      guidGenerator_(new GuidGenerator(seed)) {}

std::string CoridGenerator::generateGuId(long offset) {
  // Empty after deleteGuidGenerator; the getters then return NULL.
  if (!guidGenerator_) return std::string();
  uint64_t t;
  if (Timestamp *clock = processClock())
    t = static_cast<uint64_t>(clock->currentTimeMillis()) + static_cast<uint64_t>(offset);
  else
    t = static_cast<uint64_t>(time(nullptr));
  return guidGenerator_->generateKey(t);
}

bool CoridGenerator::isDelimiter(char ch, const char *delimiters) {
  // Without the NUL test, strchr would match the string's terminator and '\0' would count as a
  // delimiter.
  return ch != '\0' && strchr(delimiters, ch) != nullptr;
}

std::vector<std::string> CoridGenerator::tokenizeCorid(const std::string &text) {
  std::vector<std::string> tokens;
  std::string field;
  bool open = false;  // a field has begun that no ',' has ended yet
  for (char ch : text) {
    if (isDelimiter(ch, SEQ_SEP)) {
      tokens.push_back(field);
      field.clear();
      open = false;
    } else {
      field += ch;
      open = true;
    }
  }
  // A trailing ',' adds no empty field, but ",," inside does: "A,,B" gives A, "" and B, while "A,"
  // gives only A.
  if (open) tokens.push_back(field);
  return tokens;
}

bool CoridGenerator::isAcceptableIncomingHeader(const char *text, size_t length) {
  // Examples: 0 bytes passes, and nothing is adopted later. 32 digits alone, or followed by
  // ",...", pass. Lowercase digits fail, as do a 33rd character other than ',' and any control
  // byte after the digits.
  if (text == nullptr || length > kMaxIncomingHeaderLength) return false;
  if (length == 0) return true;
  if (length < kKeyLength || (length > kKeyLength && text[kKeyLength] != SEQ_SEP[0])) return false;
  for (size_t i = 0; i < kKeyLength; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  for (size_t i = kKeyLength; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void CoridGenerator::setIncomingCorrelationId(const char *text) { parseAndSetCorrelationId(text); }

void CoridGenerator::parseAndSetCorrelationId(const char *text) {
  if (text == nullptr) return;
  // Whatever a client sends reaches the frontend event and the browser's
  // cookie and header: a text that is not a correlation header is not
  // adopted, and is not repeated in the log either.
  const size_t length = strnlen(text, kMaxIncomingHeaderLength + 1);
  if (!isAcceptableIncomingHeader(text, length)) {
    if (length > kMaxIncomingHeaderLength)
      logDebug(kLabel, "Refused an incoming correlation header longer than %zu bytes",
               kMaxIncomingHeaderLength);
    else
      logDebug(kLabel, "Refused an incoming correlation header of %zu bytes: not of the form "
                       "<32 hexadecimal digits>[,field...]",
               length);
    return;
  }
  const std::vector<std::string> tokens = tokenizeCorid(text);
  logDebug(kLabel, "token size is %d", static_cast<int>(tokens.size()));
  // Only an empty text gets here, since an accepted non-empty one holds at least its 32 digits.
  if (tokens.empty()) return;
  // A header with fewer than seven fields is still adopted, field by field.
  if (tokens.size() < kHeaderFields)
    logDebug(kLabel, "Received an older cross process data on wire.");
  // The caller's platform and its position-5 value (tokens 4 and 5) are
  // its own: this process sends its own in their place.
  std::string *adopted[kHeaderFields] = {&correlationId_, &position1_, &position2_,     &position3_,
                                         nullptr,         nullptr,     &optionalParams_};
  for (size_t i = 0; i < tokens.size() && i < kHeaderFields; ++i) {
    // An empty field, as in "ID,,5", keeps the current value; tokens past the seventh are ignored.
    if (adopted[i] != nullptr && !tokens[i].empty()) *adopted[i] = tokens[i];
  }
}

bool CoridGenerator::ensureCorrelationId() {
  // An id adopted from an incoming header is kept; a new one is made only when none is set.
  if (correlationId_.empty()) correlationId_ = generateGuId(kCorrelationIdOffset);
  return !correlationId_.empty();
}

std::string CoridGenerator::headerText() const {
  const std::string *fields[kHeaderFields] = {&correlationId_, &position1_, &position2_,
                                              &position3_,     &platform_,  &position5_,
                                              &optionalParams_};
  std::string header;
  for (size_t i = 0; i < kHeaderFields; ++i) {
    // A separator goes before every field but the first, so with defaults the text reads
    // "<id>,1,0,0,PHP,1,NoOptionalParams".
    if (i != kCorrelationIdField) header += SEQ_SEP;
    header += *fields[i];
  }
  return header;
}

char *CoridGenerator::getCorrelationHeader() {
  if (!ensureCorrelationId()) return nullptr;
  return copyOf(headerText());
}

char *CoridGenerator::getCorrelationId() {
  if (!ensureCorrelationId()) return nullptr;
  return copyOf(correlationId_);
}

char *CoridGenerator::getTxnTraceId() {
  // Independent of the correlation id, and kept until resetCorId.
  if (txnTraceId_.empty()) txnTraceId_ = generateGuId(kTraceIdOffset);
  if (txnTraceId_.empty()) return nullptr;
  return copyOf(txnTraceId_);
}

// platform_ and position5_ are never adopted, so they need no reset.
void CoridGenerator::resetCorId() {
  correlationId_.clear();
  txnTraceId_.clear();
  position1_ = "1";
  position2_ = "0";
  position3_ = "0";
  optionalParams_ = NO_OPTIONAL_PARAMS;
}

void CoridGenerator::deleteGuidGenerator() { guidGenerator_.reset(); }

void deleteCoridGenerator(CoridGenerator *generator) {
  if (generator == nullptr) return;
  generator->deleteGuidGenerator();
  delete generator;
}

namespace {

CoridGenerator *processGenerator() { return orvo_php_agent_globals.coridGenerator; }

const char *label() { return orvoPhpAgentThreadName; }

}  // namespace

extern "C" {

// NULL on failure. The entry points below do nothing, or return NULL, while the global generator
// is NULL.
CoridGenerator *createCoridGenerator(uint64_t seed) {
  try {
    return new CoridGenerator(seed);
  } catch (const std::exception &e) {
    reportCaughtException(label(), "could not create the correlation generator", e);
  } catch (...) {
    reportCaughtUnknown(label(), "could not create the correlation generator");
  }
  return nullptr;
}

void setIncomingCorrelationId(const char *header) {
  CoridGenerator *generator = processGenerator();
  if (generator == nullptr) return;
  try {
    generator->setIncomingCorrelationId(header);
  } catch (const std::exception &e) {
    reportCaughtException(label(), "could not adopt the incoming correlation header", e);
  } catch (...) {
    reportCaughtUnknown(label(), "could not adopt the incoming correlation header");
  }
}

// A malloc'd header for the caller to free; NULL without a generator, an id or memory.
char *getCorrelationHeader(void) {
  CoridGenerator *generator = processGenerator();
  if (generator == nullptr) return nullptr;
  try {
    return generator->getCorrelationHeader();
  } catch (const std::exception &e) {
    reportCaughtException(label(), "could not form the correlation header", e);
  } catch (...) {
    reportCaughtUnknown(label(), "could not form the correlation header");
  }
  return nullptr;
}

char *getCorrelationId(void) {
  CoridGenerator *generator = processGenerator();
  if (generator == nullptr) return nullptr;
  try {
    return generator->getCorrelationId();
  } catch (const std::exception &e) {
    reportCaughtException(label(), "could not make the correlation id", e);
  } catch (...) {
    reportCaughtUnknown(label(), "could not make the correlation id");
  }
  return nullptr;
}

char *getTxnTraceId(void) {
  CoridGenerator *generator = processGenerator();
  if (generator == nullptr) return nullptr;
  try {
    return generator->getTxnTraceId();
  } catch (const std::exception &e) {
    reportCaughtException(label(), "could not make the transaction trace id", e);
  } catch (...) {
    reportCaughtUnknown(label(), "could not make the transaction trace id");
  }
  return nullptr;
}

// Clears both ids, so the next getter makes new ones.
void resetCorId(void) {
  CoridGenerator *generator = processGenerator();
  if (generator == nullptr) return;
  try {
    generator->resetCorId();
  } catch (const std::exception &e) {
    reportCaughtException(label(), "could not reset the correlation state", e);
  } catch (...) {
    reportCaughtUnknown(label(), "could not reset the correlation state");
  }
}

}  // extern "C"

// The correlation state of the request a process is serving: the
// correlation id shared by every process of one end-user transaction, the
// caller's opaque fields, the transaction trace id made here, and the
// correlation header text that goes out with the request's frontend event.
//
// A request that arrives with a header adopts the caller's correlation id
// and fields; one without gets a fresh id. Ids are made on demand and kept
// until the next request start resets the state.
//
// Thread rules: one generator per process, used only by the thread that
// serves requests; no lock.
#ifndef ORVO_CORRELATION_CORID_GENERATOR_H
#define ORVO_CORRELATION_CORID_GENERATOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <memory>
#include <string>
#include <vector>

#include "correlation/GuidGenerator.h"

class CoridGenerator {
 public:
  // The seed is the host's address number, 0 when it has none.
  explicit CoridGenerator(uint64_t seed);

  CoridGenerator(const CoridGenerator &) = delete;
  CoridGenerator &operator=(const CoridGenerator &) = delete;

  // A new key made offset milliseconds ahead of the process clock (whole
  // seconds of the system clock, without offset, when the process has no
  // clock of its own yet); empty without a key generator.
  std::string generateGuId(long offset);

  // Adopts the fields of an incoming header; null changes nothing, and so
  // does a header refused by isAcceptableIncomingHeader.
  void setIncomingCorrelationId(const char *text);

  // Longest incoming header adopted. A header of this family of probes is
  // some sixty bytes; the bound leaves room for the caller's opaque fields
  // while keeping what the text reaches (the frontend event, the browser's
  // cookie and header) small.
  static constexpr size_t kMaxIncomingHeaderLength = 512;

  // Whether an incoming header has the form the probes send: at most
  // kMaxIncomingHeaderLength bytes, a correlation id of 32 upper-case
  // hexadecimal digits (what generateGuId makes) as the first field, and
  // only visible ASCII and blanks in the other fields. An empty text is
  // not a header and is not refused (it yields no fields).
  static bool isAcceptableIncomingHeader(const char *text, size_t length);

  // Each a fresh copy from malloc (the caller frees it), or null when no id
  // can be made or memory runs out. Ids not adopted are made here.
  char *getCorrelationHeader();
  char *getCorrelationId();
  char *getTxnTraceId();

  // Back to the state of a new request.
  void resetCorId();

  void deleteGuidGenerator();

  // Splits at every ','; fields keep their positions (an empty field gives
  // an empty token), a ',' at the very end adds none.
  static std::vector<std::string> tokenizeCorid(const std::string &text);
  static bool isDelimiter(char ch, const char *delimiters);

  // Offsets of the two ids made at one moment, so that they differ in their
  // time digits as well.
  static constexpr long kCorrelationIdOffset = 10;
  static constexpr long kTraceIdOffset = 20;

 private:
  void parseAndSetCorrelationId(const char *text);
  bool ensureCorrelationId();
  std::string headerText() const;

  std::string correlationId_;
  std::string position1_;
  std::string position2_;
  std::string position3_;
  const std::string platform_;
  const std::string position5_;
  std::string txnTraceId_;
  std::string optionalParams_;
  std::unique_ptr<GuidGenerator> guidGenerator_;
};

// Releases the key generator, then the generator; null: nothing.
void deleteCoridGenerator(CoridGenerator *generator);

extern "C" {
#else
typedef struct CoridGenerator CoridGenerator;
#endif

// Over the process-wide generator in the global state record. Only
// createCoridGenerator makes one; without one the others do nothing or
// return null. Texts returned are the caller's, to be released with free().
CoridGenerator *createCoridGenerator(uint64_t seed);
void setIncomingCorrelationId(const char *header);
char *getCorrelationHeader(void);
char *getCorrelationId(void);
char *getTxnTraceId(void);
void resetCorId(void);

#ifdef __cplusplus
}
#endif

#endif

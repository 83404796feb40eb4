// The one rule for a C-linkage function that catches a C++ exception: it
// says what failed and why, in the log (error level, the exception's text
// after "diag info") and on standard error, and then returns the failure
// value its interface documents. Nothing is swallowed silently.
#ifndef ORVO_SUPPORT_CAUGHT_EXCEPTION_H
#define ORVO_SUPPORT_CAUGHT_EXCEPTION_H

#include <exception>

// `failed` names the operation ("could not create the data queue").
void reportCaughtException(const char *threadLabel, const char *failed,
                           const std::exception &e);
// For a catch (...): there is no text to quote.
void reportCaughtUnknown(const char *threadLabel, const char *failed);
// When the text was taken from the exception earlier (a report made after
// leaving a section in which no line may be written).
void reportCaughtFailure(const char *threadLabel, const char *failed,
                         const char *diag);

// Standard error only: for the log system's own failures, which cannot be
// written through the log system.
void reportOnStandardError(const char *failed, const char *diag);

#endif

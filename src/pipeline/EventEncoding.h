// Events as the collector reads them: one JSON object per event, one line
// per object, in batches of up to 50000 lines sent at once.
//
// Runs on the data connection's write thread, the queue's only consumer.
// Every text value is escaped, so every line is valid JSON whatever the
// application put into names, messages, paths, URLs or headers.
#ifndef ORVO_PIPELINE_EVENT_ENCODING_H
#define ORVO_PIPELINE_EVENT_ENCODING_H

#include <stddef.h>

#include <string>

class DataQueue;
class DataQueueItem;
struct QueuedEvent;

// Most records per batch.
const unsigned kFunctionCallJSONBatchSize = 50000;
// Assumed bytes per line: a batch reserves 50000 lines of this before the
// first is written. Lines are never cut to it; a longer batch just grows.
const size_t kLongestJSONStringLen = 164;

// Escapes every byte below 32, every double quote and every backslash as
// \u00XX (lower-case hex); well-formed UTF-8 and every other byte below 128
// (127 included) is copied unchanged; each ill-formed UTF-8 sequence (a
// stray byte, a cut-off or overlong sequence, a surrogate) is replaced by
// U+FFFD, so that strict readers take the line too.
std::string convertToSafeJSONstring(std::string text);

// Appends the line of `item`, newline included; a null item appends
// nothing. `pidText` is the process id as a decimal.
void appendFunctionCall(std::string &out, DataQueueItem *item,
                        const char *pidText);

// The same for a queued event (a light one or one with a full record).
void appendQueuedEvent(std::string &out, const QueuedEvent &event, const char *pidText);

// Moves up to kFunctionCallJSONBatchSize events from `q` into `out` as
// lines, destroying each full record as soon as its line is written;
// returns how many. If memory runs out mid-batch, `out` keeps the lines that
// were complete and the event being written is lost (counted as dropped,
// with an error line). `keepGoing`, when given, is asked before every 256th
// line whether to go on (a deadline looking at the clock).
unsigned batchFunctionCalls(DataQueue *q, std::string &out,
                            bool (*keepGoing)(void *) = nullptr, void *context = nullptr);

#endif

// Call names formed once: the names of traced functions kept for the
// process's life, and a cache from the engine's texts to them that lives
// for one request.
//
// A traced call's name ("Cart::add") is made of its class's and its
// function's names; forming, measuring and copying it for every call and
// again for its return event cost more than the rest of a traced call.
// Instead the first call of a function in a request forms the name and
// interns it: the name table keeps one copy of each distinct name for the
// process's life, so that queued events may point to it however long they
// wait for the write thread. Later calls find it in the request's cache by
// the addresses of the engine's class and function name texts, which stay
// put while the request runs (the engine frees them only when it unloads
// the request's code at its end). The request's start forgets the cache;
// the table keeps its names, so a function called in every request is
// formed once per request and stored once per process.
//
// The cache also keeps what the hooks decided about the name: whether it
// is blacklisted (for the blacklist's generation it was looked up in) and
// which tracer it has.
//
// Plain code with no engine in it: keys are opaque addresses, names are
// texts. Used on the interpreter's thread only; the write thread reads the
// interned texts, which never change once made.
#ifndef ORVO_TRACING_NAME_TABLE_H
#define ORVO_TRACING_NAME_TABLE_H

#include <stddef.h>
#include <stdint.h>

struct BackendTracer;

// The most bytes of names the table keeps, and the most names. Beyond them
// names are formed for each call as before (a name then travels in a full
// record of its own).
const size_t kNameTableMaxBytes = 16u << 20;
const size_t kNameTableMaxNames = 1u << 20;

// The interned copy of `text` (`length` bytes, not necessarily terminated):
// NUL-terminated, valid until orvoPhpAgentNameTableRelease. Null when the
// table is full or memory is short.
const char *orvoPhpAgentInternName(const char *text, size_t length);
// Frees every name. Only once nothing can read them any more (the write
// thread has ended and the queue is gone).
void orvoPhpAgentNameTableRelease();
// Names and bytes held.
size_t orvoPhpAgentNameTableCount();
size_t orvoPhpAgentNameTableBytes();

struct CachedCallName {
  const void *classKey;
  const void *functionKey;
  uint32_t epoch;
  uint32_t length;
  const char *name;  // interned
  // Decisions about the name, kept with it.
  uint64_t blacklistGeneration;  // of `blacklisted`; 0: not looked up
  const BackendTracer *tracer;
  uint8_t blacklisted;
  uint8_t tracerKnown;  // `tracer` was looked up
};

// The request's entry for the pair of keys, or null when it has none. A
// null class key stands for a function without a class.
CachedCallName *orvoPhpAgentFindCallName(const void *classKey, const void *functionKey);
// Makes the entry for the pair with `name` (`length` bytes) interned, its
// decisions not looked up yet; null when the name cannot be interned (or
// the cache cannot be had). May displace an older entry of the request.
CachedCallName *orvoPhpAgentAddCallName(const void *classKey, const void *functionKey,
                                        const char *name, size_t length);
// The request's start: every entry is forgotten (the engine may reuse the
// addresses of the previous request's texts for other names).
void orvoPhpAgentCallNamesNewRequest();

#endif

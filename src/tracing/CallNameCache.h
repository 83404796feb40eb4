// Call names formed once per function and request.
//
// A traced call's name ("Cart::add") is made of its class's and its
// function's names; forming, measuring and copying it for every call and
// again for its return event cost more than the rest of a traced call.
// Instead the first call of a function in a request forms the name and
// interns it in the name table (pipeline/NameTable.h), which keeps it for
// the process's life. Later calls find it in the request's cache by the
// addresses of the engine's class and function name texts, which stay put
// while the request runs (the engine frees them only when it unloads the
// request's code at its end). The request's start retires the cache's
// entries: the engine may put other names at the same addresses. A retired
// entry found again under the same addresses in a later request is taken
// up again only when the name formed now is its name, text for text; it
// then keeps its interned name and decisions (which depend on the name
// alone), and the name is neither interned nor looked up again. So a
// function called in every request is formed once per request and stored
// once per process.
//
// The cache also keeps what the hooks decided about the name: whether it
// is blacklisted (for the blacklist's generation it was looked up in) and
// which tracer it has.
//
// Plain code with no engine in it: keys are opaque addresses, names are
// texts. Used on the interpreter's thread only.
#ifndef ORVO_TRACING_CALL_NAME_CACHE_H
#define ORVO_TRACING_CALL_NAME_CACHE_H

#include <stddef.h>
#include <stdint.h>

struct BackendTracer;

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
// null class key stands for a function without a class. The first place
// looked at is looked at inline (where nearly every look-up ends).
CachedCallName *orvoPhpAgentFindCallNameFurther(const void *classKey, const void *functionKey);

extern CachedCallName *orvoPhpAgentCallNameCache;
extern uint32_t orvoPhpAgentCallNameEpoch;
const size_t kCallNameCacheEntries = 4096;

inline size_t orvoPhpAgentCallNameIndex(const void *classKey, const void *functionKey) {
  const uint64_t k = reinterpret_cast<uintptr_t>(functionKey) * 0x9e3779b97f4a7c15ull ^
                     reinterpret_cast<uintptr_t>(classKey) * 0xc2b2ae3d27d4eb4full;
  return static_cast<size_t>(k >> 52) & (kCallNameCacheEntries - 1);
}

inline CachedCallName *orvoPhpAgentFindCallName(const void *classKey, const void *functionKey) {
  CachedCallName *cache = orvoPhpAgentCallNameCache;
  if (!cache) return nullptr;
  CachedCallName *e = &cache[orvoPhpAgentCallNameIndex(classKey, functionKey)];
  if (e->epoch == orvoPhpAgentCallNameEpoch && e->functionKey == functionKey &&
      e->classKey == classKey)
    return e;
  return orvoPhpAgentFindCallNameFurther(classKey, functionKey);
}
// Makes the entry for the pair with `name` (`length` bytes): an earlier
// request's entry for the same pair and the same name, with its decisions,
// or else a new one with `name` interned and its decisions not looked up
// yet. Null when the name cannot be interned (or the cache cannot be had).
// May displace an older entry of the request.
CachedCallName *orvoPhpAgentAddCallName(const void *classKey, const void *functionKey,
                                        const char *name, size_t length);
// The request's start: every entry is retired (the engine may reuse the
// addresses of the previous request's texts for other names).
void orvoPhpAgentCallNamesNewRequest();
// Every entry is dropped, retired ones too: the table of names they point
// into is being released.
void orvoPhpAgentCallNamesForget();

#endif

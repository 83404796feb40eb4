#include "tracing/CallNameCache.h"

#include <stdlib.h>
#include <string.h>

#include "pipeline/NameTable.h"

CachedCallName *orvoPhpAgentCallNameCache = nullptr;
uint32_t orvoPhpAgentCallNameEpoch = 1;

namespace {

const size_t kCacheEntries = kCallNameCacheEntries;
const unsigned kProbes = 4;

CachedCallName *&gCache = orvoPhpAgentCallNameCache;
uint32_t &gEpoch = orvoPhpAgentCallNameEpoch;

size_t cacheIndex(const void *classKey, const void *functionKey) {
  return orvoPhpAgentCallNameIndex(classKey, functionKey);
}

}  // namespace

CachedCallName *orvoPhpAgentFindCallNameFurther(const void *classKey, const void *functionKey) {
  if (!gCache) return nullptr;
  const size_t start = cacheIndex(classKey, functionKey);
  for (unsigned p = 1; p < kProbes; ++p) {
    CachedCallName *e = &gCache[(start + p) & (kCacheEntries - 1)];
    if (e->epoch == gEpoch && e->functionKey == functionKey && e->classKey == classKey) return e;
  }
  return nullptr;
}

CachedCallName *orvoPhpAgentAddCallName(const void *classKey, const void *functionKey,
                                        const char *name, size_t length) {
  if (!gCache) {
    gCache = static_cast<CachedCallName *>(calloc(kCacheEntries, sizeof(CachedCallName)));
    if (!gCache) return nullptr;
  }
  const size_t start = cacheIndex(classKey, functionKey);
  for (unsigned p = 0; p < kProbes; ++p) {
    CachedCallName *e = &gCache[(start + p) & (kCacheEntries - 1)];
    if (e->epoch != 0 && e->epoch != gEpoch && e->functionKey == functionKey &&
        e->classKey == classKey && e->length == length && memcmp(e->name, name, length) == 0) {
      e->epoch = gEpoch;
      return e;
    }
  }
  const char *interned = orvoPhpAgentInternName(name, length);
  if (!interned) return nullptr;
  // A free entry (or one of an earlier request) near the key's place, else
  // the key's own place is taken over.
  CachedCallName *e = &gCache[start];
  for (unsigned p = 0; p < kProbes; ++p) {
    CachedCallName *candidate = &gCache[(start + p) & (kCacheEntries - 1)];
    if (candidate->epoch != gEpoch) {
      e = candidate;
      break;
    }
  }
  *e = CachedCallName();
  e->classKey = classKey;
  e->functionKey = functionKey;
  e->epoch = gEpoch;
  e->length = static_cast<uint32_t>(length);
  e->name = interned;
  return e;
}

void orvoPhpAgentCallNamesNewRequest() {
  if (++gEpoch == 0) {
    // After four billion requests the stamps come round again: start the
    // cache afresh rather than let a stamp of long ago look current.
    orvoPhpAgentCallNamesForget();
    gEpoch = 1;
  }
}

void orvoPhpAgentCallNamesForget() {
  // Stamp 0 is no request's: a dropped entry is never found or taken up.
  if (gCache) memset(gCache, 0, kCacheEntries * sizeof(CachedCallName));
}

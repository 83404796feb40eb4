#include "tracing/NameTable.h"

#include <stdlib.h>
#include <string.h>

namespace {

// --- The table of names ---

// Texts are carved from blocks that are never moved or freed before the
// table is released.
const size_t kBlockBytes = 64 * 1024;

struct Block {
  Block *next;
  size_t used;
  size_t size;
  char *bytes() { return reinterpret_cast<char *>(this + 1); }
};

struct InternSlot {
  uint64_t hash;
  const char *text;  // null: free
  size_t length;
};

struct Table {
  Block *blocks = nullptr;
  InternSlot *slots = nullptr;
  size_t mask = 0;  // slots - 1; 0 before the first name
  size_t count = 0;
  size_t bytes = 0;
};

Table gTable;

uint64_t hashText(const char *text, size_t length) {
  // FNV-1a: only a name's first call in a request hashes it.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= 1099511628211ull;
  }
  return h;
}

bool growSlots() {
  const size_t size = gTable.mask ? (gTable.mask + 1) * 2 : 1024;
  InternSlot *slots = static_cast<InternSlot *>(calloc(size, sizeof(InternSlot)));
  if (!slots) return false;
  const size_t mask = size - 1;
  if (gTable.slots) {
    for (size_t i = 0; i <= gTable.mask; ++i) {
      const InternSlot &s = gTable.slots[i];
      if (!s.text) continue;
      size_t j = s.hash & mask;
      while (slots[j].text) j = (j + 1) & mask;
      slots[j] = s;
    }
    free(gTable.slots);
  }
  gTable.slots = slots;
  gTable.mask = mask;
  return true;
}

char *storeText(const char *text, size_t length) {
  const size_t need = length + 1;
  Block *b = gTable.blocks;
  if (!b || b->size - b->used < need) {
    const size_t size = need > kBlockBytes ? need : kBlockBytes;
    b = static_cast<Block *>(malloc(sizeof(Block) + size));
    if (!b) return nullptr;
    b->used = 0;
    b->size = size;
    b->next = gTable.blocks;
    gTable.blocks = b;
  }
  char *copy = b->bytes() + b->used;
  memcpy(copy, text, length);
  copy[length] = '\0';
  b->used += need;
  gTable.bytes += need;
  return copy;
}

// --- The request's cache ---

const size_t kCacheEntries = 4096;
const unsigned kProbes = 4;

CachedCallName *gCache = nullptr;
uint32_t gEpoch = 1;

size_t cacheIndex(const void *classKey, const void *functionKey) {
  const uint64_t k = reinterpret_cast<uintptr_t>(functionKey) * 0x9e3779b97f4a7c15ull ^
                     reinterpret_cast<uintptr_t>(classKey) * 0xc2b2ae3d27d4eb4full;
  return static_cast<size_t>(k >> 52) & (kCacheEntries - 1);
}

}  // namespace

const char *orvoPhpAgentInternName(const char *text, size_t length) {
  if (!text) return nullptr;
  const uint64_t h = hashText(text, length);
  if (gTable.slots) {
    for (size_t i = h & gTable.mask;; i = (i + 1) & gTable.mask) {
      const InternSlot &s = gTable.slots[i];
      if (!s.text) break;
      if (s.hash == h && s.length == length && memcmp(s.text, text, length) == 0) return s.text;
    }
  }
  if (gTable.count >= kNameTableMaxNames || gTable.bytes + length + 1 > kNameTableMaxBytes)
    return nullptr;
  // At most half full, so that a look-up ends soon at a free slot.
  if ((gTable.count + 1) * 2 > (gTable.slots ? gTable.mask + 1 : 0) && !growSlots()) return nullptr;
  char *copy = storeText(text, length);
  if (!copy) return nullptr;
  size_t i = h & gTable.mask;
  while (gTable.slots[i].text) i = (i + 1) & gTable.mask;
  gTable.slots[i] = InternSlot{h, copy, length};
  ++gTable.count;
  return copy;
}

void orvoPhpAgentNameTableRelease() {
  for (Block *b = gTable.blocks; b;) {
    Block *next = b->next;
    free(b);
    b = next;
  }
  free(gTable.slots);
  gTable = Table();
  // Cached entries point into the table.
  orvoPhpAgentCallNamesNewRequest();
}

size_t orvoPhpAgentNameTableCount() { return gTable.count; }
size_t orvoPhpAgentNameTableBytes() { return gTable.bytes; }

CachedCallName *orvoPhpAgentFindCallName(const void *classKey, const void *functionKey) {
  if (!gCache) return nullptr;
  const size_t start = cacheIndex(classKey, functionKey);
  for (unsigned p = 0; p < kProbes; ++p) {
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
  const char *interned = orvoPhpAgentInternName(name, length);
  if (!interned) return nullptr;
  const size_t start = cacheIndex(classKey, functionKey);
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
    if (gCache) memset(gCache, 0, kCacheEntries * sizeof(CachedCallName));
    gEpoch = 1;
  }
}

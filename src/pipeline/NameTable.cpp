#include "pipeline/NameTable.h"

#include <stdlib.h>
#include <string.h>

#include <exception>
#include <string>

#include "pipeline/EventEncoding.h"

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

uint64_t mix(uint64_t a, uint64_t b) {
  const __uint128_t product = static_cast<__uint128_t>(a ^ 0xa0761d6478bd642full) *
                              (b ^ 0xe7037ed1a0b428dbull);
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Eight bytes at a time: a name is hashed at the first call of its function
// in every request.
uint64_t hashText(const char *text, size_t length) {
  uint64_t h = length;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, text + i, 8);
    h = mix(h, word);
  }
  uint64_t tail = 0;
  memcpy(&tail, text + i, length - i);
  return mix(h, tail);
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

// Lays out | text length (4 bytes) | JSON length (4 bytes) | text NUL |
// JSON form NUL | and returns where the text starts.
char *storeText(const char *text, size_t length, const std::string &json) {
  const size_t need = 2 * sizeof(uint32_t) + length + 1 + json.size() + 1 + alignof(uint32_t);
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
  size_t at = (b->used + alignof(uint32_t) - 1) & ~(alignof(uint32_t) - 1);
  const uint32_t textLength = static_cast<uint32_t>(length);
  const uint32_t jsonLength = static_cast<uint32_t>(json.size());
  memcpy(b->bytes() + at, &textLength, sizeof(textLength));
  memcpy(b->bytes() + at + sizeof(textLength), &jsonLength, sizeof(jsonLength));
  char *copy = b->bytes() + at + sizeof(textLength) + sizeof(jsonLength);
  memcpy(copy, text, length);
  copy[length] = '\0';
  memcpy(copy + length + 1, json.data(), json.size());
  copy[length + 1 + json.size()] = '\0';
  const size_t used = at + 2 * sizeof(uint32_t) + length + 1 + json.size() + 1;
  gTable.bytes += used - b->used;
  b->used = used;
  return copy;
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
  if (gTable.count >= kNameTableMaxNames || gTable.bytes + 2 * length > kNameTableMaxBytes)
    return nullptr;
  // At most half full, so that a look-up ends soon at a free slot.
  if ((gTable.count + 1) * 2 > (gTable.slots ? gTable.mask + 1 : 0) && !growSlots()) return nullptr;
  std::string json;
  try {
    json = convertToSafeJSONstring(std::string(text, length));
  } catch (const std::exception &) {
    return nullptr;
  }
  // Everything a name takes: its two lengths, both forms, their NULs and
  // the alignment of the next.
  const size_t need = 2 * sizeof(uint32_t) + length + 1 + json.size() + 1 + alignof(uint32_t);
  if (gTable.bytes + need > kNameTableMaxBytes) return nullptr;
  char *copy = storeText(text, length, json);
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
}

const char *orvoPhpAgentInternedJson(const char *name, size_t nameLength, size_t *length) {
  uint32_t jsonLength;
  memcpy(&jsonLength, name - sizeof(jsonLength), sizeof(jsonLength));
  *length = jsonLength;
  return name + nameLength + 1;
}

size_t orvoPhpAgentInternedLength(const char *name) {
  uint32_t length;
  memcpy(&length, name - 2 * sizeof(uint32_t), sizeof(length));
  return length;
}

size_t orvoPhpAgentNameTableCount() { return gTable.count; }
size_t orvoPhpAgentNameTableBytes() { return gTable.bytes; }


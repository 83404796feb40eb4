// Engine memory: every emalloc() block is linked into one list so that the
// end of a request can release whatever is left, including what frames that
// were skipped by a bailout would have freed.
//
// A request's engine memory is counted against memory_limit, and so is a
// fixed cost for every frame of user code (see chargeMemory): going over it
// is the fatal error "Allowed memory size of N bytes exhausted (tried to
// allocate M bytes)", raised by the allocation that would have gone over.
// The error path itself may allocate past the limit, as the engine lets it.
//
// The allocator holds back the time-out while it works (see timeout.cpp):
// a block list or a malloc arena left half-way would break the error path.
//
// Engine memory belongs to the interpreter's thread. A module's own thread
// that touches it would race with the request (the real engine's allocator
// has no lock either), so such a call is reported and ends the process at
// once instead of corrupting memory quietly.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "engine_internal.h"

namespace {

struct alignas(16) BlockHeader {
  BlockHeader *prev;
  BlockHeader *next;
  size_t size;
};

BlockHeader *gBlocks = nullptr;
pthread_t gOwner;
bool gOwned = false;
size_t gUsage = 0;        // engine memory and frame charges of this request
long gLimit = 0;          // memory_limit in bytes; 0: none
bool gOverLimit = false;  // the error was raised; its path may go over

void checkLimit(size_t size) {
  if (gLimit <= 0 || gOverLimit || !standin::requestActive()) return;
  if (size <= static_cast<size_t>(gLimit) && gUsage <= static_cast<size_t>(gLimit) - size) return;
  gOverLimit = true;
  zend_error(E_ERROR, "Allowed memory size of %ld bytes exhausted (tried to allocate %zu bytes)", gLimit, size);
  standin::markObjectsDestructed();
  zend_bailout();
}

void checkThread(const char *function) {
  if (gOwned && !pthread_equal(pthread_self(), gOwner)) {
    fprintf(stderr, "standin engine: %s() called from a thread other than the interpreter's\n", function);
    fflush(stderr);
    abort();
  }
}

[[noreturn]] void outOfMemory(size_t size) {
  fprintf(stderr, "standin engine: out of memory allocating %zu bytes\n", size);
  abort();
}

void *blockData(BlockHeader *h) { return h + 1; }
BlockHeader *blockOf(void *p) { return static_cast<BlockHeader *>(p) - 1; }

void link(BlockHeader *h) {
  h->prev = nullptr;
  h->next = gBlocks;
  if (gBlocks) gBlocks->prev = h;
  gBlocks = h;
}

void unlink(BlockHeader *h) {
  if (h->prev) h->prev->next = h->next; else gBlocks = h->next;
  if (h->next) h->next->prev = h->prev;
}

}  // namespace

extern "C" {

void *_emalloc(size_t size) {
  checkThread("emalloc");
  checkLimit(size);
  standin::holdInterruptions();
  BlockHeader *h = static_cast<BlockHeader *>(malloc(sizeof(BlockHeader) + size));
  if (!h) outOfMemory(size);
  h->size = size;
  link(h);
  gUsage += size;
  standin::releaseInterruptions();
  return blockData(h);
}

void *_safe_emalloc(size_t nmemb, size_t size, size_t offset) {
  if (size != 0 && nmemb > (SIZE_MAX - offset) / size) outOfMemory(SIZE_MAX);
  return _emalloc(nmemb * size + offset);
}

void *_ecalloc(size_t nmemb, size_t size) {
  void *p = _safe_emalloc(nmemb, size, 0);
  memset(p, 0, nmemb * size);
  return p;
}

void *_erealloc(void *ptr, size_t size) {
  if (!ptr) return _emalloc(size);
  checkThread("erealloc");
  BlockHeader *old = blockOf(ptr);
  if (size > old->size) checkLimit(size - old->size);
  standin::holdInterruptions();
  unlink(old);
  gUsage -= old->size;
  BlockHeader *h = static_cast<BlockHeader *>(realloc(old, sizeof(BlockHeader) + size));
  if (!h) outOfMemory(size);
  h->size = size;
  link(h);
  gUsage += size;
  standin::releaseInterruptions();
  return blockData(h);
}

void _efree(void *ptr) {
  if (!ptr) return;
  checkThread("efree");
  standin::holdInterruptions();
  BlockHeader *h = blockOf(ptr);
  unlink(h);
  gUsage -= h->size;
  free(h);
  standin::releaseInterruptions();
}

char *_estrdup(const char *s) { return _estrndup(s, static_cast<unsigned int>(strlen(s))); }

char *_estrndup(const char *s, unsigned int length) {
  char *p = static_cast<char *>(_emalloc(length + 1));
  memcpy(p, s, length);
  p[length] = '\0';
  return p;
}

void *__zend_malloc(size_t len) {
  standin::holdInterruptions();
  void *p = malloc(len ? len : 1);
  standin::releaseInterruptions();
  if (!p) outOfMemory(len);
  return p;
}

void *__zend_calloc(size_t nmemb, size_t len) {
  standin::holdInterruptions();
  void *p = calloc(nmemb ? nmemb : 1, len ? len : 1);
  standin::releaseInterruptions();
  if (!p) outOfMemory(nmemb * len);
  return p;
}

void *__zend_realloc(void *p, size_t len) {
  standin::holdInterruptions();
  void *q = realloc(p, len ? len : 1);
  standin::releaseInterruptions();
  if (!q) outOfMemory(len);
  return q;
}

}  // extern "C"

namespace standin {

// The thread that starts the engine is the interpreter's (after a fork,
// the forking thread is the child's only one, and the same).
void setInterpreterThread(bool set) {
  gOwner = pthread_self();
  gOwned = set;
}

void releaseEngineMemory() {
  while (gBlocks) {
    BlockHeader *h = gBlocks;
    gBlocks = h->next;
    free(h);
  }
  gUsage = 0;
  gOverLimit = false;
}

void memoryRequestStartup() {
  gOverLimit = false;
  gLimit = parseByteSize(zend_ini_string_ex("memory_limit", sizeof("memory_limit"), 0, nullptr));
}

void chargeMemory(size_t size) {
  checkLimit(size);
  gUsage += size;
}

void releaseMemoryCharge(size_t size) { gUsage = size < gUsage ? gUsage - size : 0; }

long parseByteSize(const char *text) {
  if (!text || !*text) return 0;
  char *end;
  errno = 0;
  long long n = strtoll(text, &end, 10);
  if (end == text || errno) return 0;
  long long unit = 1;
  switch (*end) {
    case 'k': case 'K': unit = 1024; ++end; break;
    case 'm': case 'M': unit = 1024 * 1024; ++end; break;
    case 'g': case 'G': unit = 1024LL * 1024 * 1024; ++end; break;
    default: break;
  }
  if (*end || n <= 0) return 0;  // -1 (and anything unreadable): no limit
  if (n > LLONG_MAX / unit) return LONG_MAX;
  return static_cast<long>(n * unit);
}

size_t engineMemoryBlocks() {
  size_t n = 0;
  for (BlockHeader *h = gBlocks; h; h = h->next) ++n;
  return n;
}

}  // namespace standin

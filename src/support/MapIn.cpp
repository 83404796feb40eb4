#include "support/MapIn.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

void orvoPhpAgentMapIn(void *start, size_t bytes) {
  static const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (kPage == 0 || (kPage & (kPage - 1)) != 0) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(start) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(kPage - 1);
  if (to <= from) return;
  (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
}

void *orvoPhpAgentMapLarge(size_t bytes) {
  static const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (bytes == 0 || bytes > SIZE_MAX / 2 - kOrvoPhpAgentLargePage) return nullptr;
  if (kPage == 0 || (kPage & (kPage - 1)) != 0 || kPage > kOrvoPhpAgentLargePage) return nullptr;
  bytes = (bytes + kPage - 1) & ~(kPage - 1);
  // Mapped with a large page's worth to spare, and the spare ends given
  // back, so that what stays starts on the boundary.
  const size_t span = bytes + kOrvoPhpAgentLargePage;
  void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = (at + kOrvoPhpAgentLargePage - 1) & ~(kOrvoPhpAgentLargePage - 1);
  if (start > at) (void)munmap(m, start - at);
  const uintptr_t end = start + bytes;
  if (at + span > end) (void)munmap(reinterpret_cast<void *>(end), at + span - end);
#ifdef MADV_HUGEPAGE
  (void)madvise(reinterpret_cast<void *>(start), bytes, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void *>(start);
}

void orvoPhpAgentUnmapLarge(void *start, size_t bytes) {
  // The kernel rounds the length up to whole pages, as the mapping was.
  if (start) (void)munmap(start, bytes);
}

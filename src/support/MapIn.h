// Maps the pages of a range of the process's own memory in with one system
// call, instead of a page fault at the first write to each: where a fault
// costs as much as it does in a virtual machine, a buffer's first use is
// many times cheaper. Only the whole pages inside the range are mapped in.
// A hint: without the call (Linux before 5.14) nothing happens, and the
// pages come in as they are written.
#ifndef ORVO_SUPPORT_MAP_IN_H
#define ORVO_SUPPORT_MAP_IN_H

#include <stddef.h>

void orvoPhpAgentMapIn(void *start, size_t bytes);

// Memory for a buffer that grows large: `bytes` on a boundary of
// kOrvoPhpAgentLargePage, which the kernel is asked to back with large
// pages (one fault for the whole stretch instead of one per small page;
// where large pages are off, it behaves as ordinary memory). Null when the
// memory cannot be had. Given back with orvoPhpAgentUnmapLarge and the same
// size.
constexpr size_t kOrvoPhpAgentLargePage = size_t(2) << 20;
void *orvoPhpAgentMapLarge(size_t bytes);
void orvoPhpAgentUnmapLarge(void *start, size_t bytes);

#endif

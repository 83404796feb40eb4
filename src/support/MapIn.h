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

#endif

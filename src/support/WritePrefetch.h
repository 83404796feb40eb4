// Asks for a cache line ahead of time, to be written.
//
// A plain prefetch brings a line in to be read: when another core holds a
// copy (the event queue's reader has just read it), the store that follows
// still waits for that copy to be given up. A prefetch for writing gives it
// up ahead. x86 has it as an instruction of its own that older processors
// lack, so it is used when the processor says it has it.
#ifndef ORVO_SUPPORT_WRITE_PREFETCH_H
#define ORVO_SUPPORT_WRITE_PREFETCH_H

extern const bool orvoPhpAgentHasWritePrefetch;

inline void orvoPhpAgentPrefetchForWrite(const void *address) {
#if defined(__x86_64__) || defined(__i386__)
  if (orvoPhpAgentHasWritePrefetch) {
    // A prefetch never faults, whatever the address.
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *>(address)));
    return;
  }
#endif
  __builtin_prefetch(address, 1, 3);
}

#endif

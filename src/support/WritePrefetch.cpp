/*
 * Decides once, at static initialization, whether the inline write prefetch may use x86's own
 * instruction.
 */
#include "support/WritePrefetch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

namespace {
bool processorHasWritePrefetch() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // PRFCHW (3DNowPrefetch): extended leaf 0x80000001, ECX bit 8.
  if (!__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 8)) != 0;
}
}  // namespace

const bool orvoPhpAgentHasWritePrefetch = processorHasWritePrefetch();
#else
// On other processors the flag stays false and the compiler's builtin prefetch serves.
const bool orvoPhpAgentHasWritePrefetch = false;
#endif

// The allocator's and the kernel's side of a benchmark's memory: handing
// free memory back before a timed part, and counting the page faults in it.
#pragma once

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bench {

// Returns the allocator's free memory to the kernel (glibc's malloc_trim),
// so that what the timed part allocates next comes from pages new to the
// process, as a block too large for the allocator to keep always does.
// Elsewhere it does nothing.
inline void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The minor page faults of this process so far: pages the kernel mapped
// on first touch.
inline long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace bench

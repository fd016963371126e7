/*
 * Gets memory figures from /proc and sysconf, which count in pages, and converts them to bytes.
 */
#include "tools/tla_explore/memory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace explore {

std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t total = 0;
  std::uint64_t resident = 0;
  if (!(statm >> total >> resident)) {
    return 0;
  }
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::uint64_t defaultMemoryBudget() {
  constexpr std::uint64_t kAtMost = std::uint64_t{8} << 30;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for an unknown figure, which the unsigned casts below would turn into a
  // huge one.
  if (pages <= 0 || pageSize <= 0) {
    return kAtMost;
  }
  // A machine with 12 GiB gets 6 GiB, one with 32 GiB gets 8.
  return std::min(kAtMost,
                  static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2);
}

}  // namespace explore

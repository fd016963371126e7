// The resident memory of the benchmark process, for the soaks' counters.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace bench {

// The resident set of this process in bytes (from /proc/self/statm); 0
// where it cannot be read.
inline double residentBytes() {
  long pages = 0;
  long resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) {
    return 0;
  }
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
    resident = 0;
  }
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace bench

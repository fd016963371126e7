// The monotonic clock that transaction ages are measured on.
#pragma once

#include <chrono>
#include <cstdint>

namespace core::mvcc {

// The current reading of the monotonic clock, in nanoseconds.
inline std::int64_t monotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace core::mvcc

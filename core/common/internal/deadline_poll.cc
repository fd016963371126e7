/*
 * Turns one fixed deadline into the relative time-out that poll takes, computed afresh before each
 * call, so interrupted waits all draw on the same budget.
 */
#include "core/common/internal/deadline_poll.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace core {
namespace {

// Milliseconds left until the deadline, rounded up; -1 (no limit) without one.
int remainingMs(std::optional<PollClock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - PollClock::now()).count();
  // A deadline 50 ms past must become 0, at which poll returns at once; a negative time-out would
  // make it wait without limit.
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

}  // namespace

PollClock::time_point deadlineAfter(int timeoutMs) {
  return PollClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

int pollUntil(std::span<pollfd> entries, std::optional<PollClock::time_point> deadline) {
  while (true) {
    const int ready = ::poll(entries.data(), entries.size(), remainingMs(deadline));
    if (ready >= 0 || errno != EINTR) {
      return ready;
    }
  }
}

}  // namespace core

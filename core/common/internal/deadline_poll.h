// The one wait on descriptors in the project: poll(2) against a deadline on
// the monotonic clock instead of a time-out, so a signal that interrupts the
// wait never lengthens or shortens it. Internal to the project (not
// installed).
//
// Thread safety: a pure function of its arguments; the entries belong to the
// caller's thread for the duration of the call.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>

namespace core {

using PollClock = std::chrono::steady_clock;

// The deadline timeoutMs milliseconds from now; now for 0 or below.
PollClock::time_point deadlineAfter(int timeoutMs);

// Polls entries until one of them reports an event, the deadline passes
// (std::nullopt: no deadline) or poll fails with an error other than EINTR;
// an interrupted wait goes on with the time that is left. The time left is
// rounded up to whole milliseconds, so the wait never ends early. Returns
// what poll returned last: the number of entries with events, 0 when the
// deadline passed, or -1 with errno set.
int pollUntil(std::span<pollfd> entries, std::optional<PollClock::time_point> deadline);

}  // namespace core

// Reading a participant's reply line from a connected socket, and deciding
// whether that line agrees. Internal to the component (not installed): the
// participant request uses it, and so do the tools that feed it hostile
// bytes.
//
// Thread safety: pure functions of their arguments and the socket; two
// threads must not read the same socket at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/common/internal/deadline_poll.h"

namespace core::disttxn {

using ReplyClock = PollClock;

// A reply without a line end is cut after this many bytes and compared as it
// stands, so a participant that streams endlessly cannot hold the caller.
inline constexpr std::size_t kMaxReplyBytes = 1'000'001;

// Waits until fd reports one of events, or an error or hang-up (which the
// next send or recv then reports); false on time-out or a failed wait. A
// signal does not end the wait early: it goes on with the time that is left.
bool waitFor(int fd, short events, ReplyClock::time_point deadline);

// Reads the reply up to its line end (LF, CR LF or a lone CR), which is not
// part of it. Bytes are peeked before they are taken, so nothing after the
// line end is consumed. At most kMaxReplyBytes bytes are returned; the
// bytes after them stay in the socket. A connection that closes, breaks or
// stays silent past the deadline before the line end gives the empty reply.
std::string readReplyLine(int fd, ReplyClock::time_point deadline);

// Whether a reply line is agreement: "OK" once blanks (space, tab, LF, VT,
// FF, CR) are trimmed from both ends.
bool replyAgrees(std::string_view reply);

}  // namespace core::disttxn

/*
 * Turns the bytes on a socket into a yes or no in two steps: readReplyLine collects one line under
 * a single deadline for the whole read, and replyAgrees compares it with the blanks trimmed. A
 * failure while reading gives the empty string, which never agrees, so callers need no separate
 * error path.
 */
#include "core/disttxn/internal/reply_line.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace core::disttxn {
namespace {

// The blanks trimmed from both ends of a reply before it is compared.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool waitFor(int fd, short events, ReplyClock::time_point deadline) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  return pollUntil({&entry, 1}, deadline) > 0;
}

std::string readReplyLine(int fd, ReplyClock::time_point deadline) {
  std::string line;
  char buffer[4096];
  while (line.size() < kMaxReplyBytes) {
    if (!waitFor(fd, POLLIN, deadline)) {
      return {};
    }
    // Caps the last read so that line stops exactly at kMaxReplyBytes: after 244 full chunks,
    // 999,424 bytes, only 577 are still wanted.
    const std::size_t wanted = std::min(sizeof buffer, kMaxReplyBytes - line.size());
    const ssize_t peeked = ::recv(fd, buffer, wanted, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        // Readiness can be spurious; going back to waitFor keeps the retry under the deadline.
        continue;
      }
      return {};
    }
    if (peeked == 0) {
      return {};
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(peeked));
    const std::size_t lineEnd = chunk.find_first_of("\r\n");
    if (lineEnd != std::string_view::npos) {
      line.append(chunk.substr(0, lineEnd));
      return line;
    }
    if (::recv(fd, buffer, chunk.size(), MSG_DONTWAIT) != peeked) {
      return {};
    }
    line.append(chunk);
  }
  return line;
}

bool replyAgrees(std::string_view reply) { return trimmed(reply) == "OK"; }

}  // namespace core::disttxn

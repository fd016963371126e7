#include "core/disttxn/internal/connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/common/internal/deadline_poll.h"
#include "core/disttxn/internal/host_lookup.h"
#include "core/disttxn/internal/reply_line.h"

namespace core::disttxn {
namespace {

bool setNonBlocking(int fd, bool nonBlocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return false;
  }
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

bool connectWithTimeout(int socket, const std::string& host, std::uint16_t port, int timeoutMs) {
  // One deadline for the lookup and the connection together, so that a
  // resolver that never answers is bounded by the same time-out.
  const ReplyClock::time_point deadline = deadlineAfter(timeoutMs);
  if (!setNonBlocking(socket, true)) {
    return false;
  }
  for (const sockaddr_in& address : resolveIpv4(host, port, deadline)) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return setNonBlocking(socket, false);
    }
    // An interrupted non-blocking connect goes on in the background, like
    // one in progress.
    if (errno == EINPROGRESS || errno == EINTR) {
      return waitFor(socket, POLLOUT, deadline) && setNonBlocking(socket, false);
    }
  }
  return false;
}

}  // namespace core::disttxn

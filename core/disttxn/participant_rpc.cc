// The participant request: one line out, one line back, over a connection
// of its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/host_lookup.h"
#include "core/disttxn/reply_line.h"

namespace core::disttxn {
namespace {

using Clock = ReplyClock;

// Owns a socket and closes it on every path out of the request.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  [[nodiscard]] int get() const { return fd_; }

  // Closes now; returns whether the close succeeded (the descriptor is gone
  // either way, so it is never closed twice).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

Clock::time_point deadlineAfter(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

bool setNonBlocking(int fd, bool nonBlocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return false;
  }
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

std::string requestLine(std::uint64_t txnId, const std::string& op) {
  return "DISTTXN " + std::to_string(txnId) + " " + op + "\n";
}

// Writes all of data by the deadline. MSG_NOSIGNAL: a participant that hangs
// up makes the write fail instead of raising SIGPIPE in the whole process.
bool writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        return false;
      }
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool connectWithTimeout(int socket, const std::string& host, std::uint16_t port, int timeoutMs) {
  // One deadline for the lookup and the connection together, so that a
  // resolver that never answers is bounded by the same time-out.
  const Clock::time_point deadline = deadlineAfter(timeoutMs);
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

bool sendDistTxnRpc(const std::string& host, std::int64_t port, std::uint64_t txnId,
                    const std::string& op, int timeoutMs) {
  // Truncating either would send the request to some other peer.
  if (port < 1 || port > 65535 || host.find('\0') != std::string::npos) {
    return false;
  }
  SocketFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (socket.get() < 0 ||
      !connectWithTimeout(socket.get(), host, static_cast<std::uint16_t>(port), timeoutMs)) {
    return false;
  }
  // Bounded like the connection: a participant that accepts and never
  // answers must not hold the caller, and with it the transaction's lock.
  const Clock::time_point deadline = deadlineAfter(timeoutMs);
  const bool written = writeAll(socket.get(), requestLine(txnId, op), deadline);
  const std::string reply = written ? readReplyLine(socket.get(), deadline) : std::string();
  return socket.close() && written && replyAgrees(reply);
}

}  // namespace core::disttxn

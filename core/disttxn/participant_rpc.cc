// The participant request: one line out, one line back, over a connection
// of its own.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/disttxn/disttxn.h"

namespace core::disttxn {
namespace {

using Clock = std::chrono::steady_clock;

// A reply without a line end is cut after this many bytes and compared as it
// stands, so a participant that streams endlessly cannot hold the caller.
constexpr std::size_t kMaxReplyBytes = 1'000'001;

// The blanks trimmed from both ends of a reply before it is compared.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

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

struct FreeAddresses {
  void operator()(addrinfo* addresses) const { ::freeaddrinfo(addresses); }
};

Clock::time_point deadlineAfter(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

// Milliseconds left until the deadline, rounded up so a wait never ends early.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// Waits until fd reports one of events, or an error or hang-up (which the
// next send or recv then reports); false on time-out or a failed wait. A
// signal does not end the wait early: it goes on with the time that is left.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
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

// Reads the reply up to its line end (LF, CR LF or a lone CR), which is not
// part of it. Bytes are peeked before they are taken, so nothing after the
// line end is consumed. A connection that closes, breaks or stays silent past
// the deadline before the line end gives the empty reply.
std::string readReplyLine(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[4096];
  while (line.size() < kMaxReplyBytes) {
    if (!waitFor(fd, POLLIN, deadline)) {
      return {};
    }
    const std::size_t wanted = std::min(sizeof buffer, kMaxReplyBytes - line.size());
    const ssize_t peeked = ::recv(fd, buffer, wanted, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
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

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool connectWithTimeout(int socket, const std::string& host, std::uint16_t port, int timeoutMs) {
  if (!setNonBlocking(socket, true)) {
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  const std::unique_ptr<addrinfo, FreeAddresses> addresses(found);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (::connect(socket, address->ai_addr, address->ai_addrlen) == 0) {
      return setNonBlocking(socket, false);
    }
    // An interrupted non-blocking connect goes on in the background, like
    // one in progress.
    if (errno == EINPROGRESS || errno == EINTR) {
      return waitFor(socket, POLLOUT, deadlineAfter(timeoutMs)) && setNonBlocking(socket, false);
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
  return socket.close() && written && trimmed(reply) == "OK";
}

}  // namespace core::disttxn

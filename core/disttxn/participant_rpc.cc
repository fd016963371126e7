// The participant request: one line out, one line back, over a connection
// of its own.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/internal/deadline_poll.h"
#include "core/common/internal/unique_fd.h"
#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/connect.h"
#include "core/disttxn/internal/reply_line.h"

namespace core::disttxn {
namespace {

using Clock = ReplyClock;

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

bool sendDistTxnRpc(const std::string& host, std::int64_t port, std::uint64_t txnId,
                    const std::string& op, int timeoutMs) {
  // Truncating either would send the request to some other peer.
  if (port < 1 || port > 65535 || host.find('\0') != std::string::npos) {
    return false;
  }
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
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

/*
 * Answers clients one at a time on a single thread, which runs from the end of construction until
 * the destructor shuts down the listening socket it waits on.
 */
#include "bench/ok_participant.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "core/common/internal/errno_error.h"

namespace bench {
namespace {

using core::throwErrno;

// Reads until the request's line feed, or until the client stops sending.
void readRequestLine(int fd) {
  char buffer[256];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0 || std::string_view(buffer, static_cast<std::size_t>(got)).find('\n') !=
                        std::string_view::npos) {
      return;
    }
  }
}

}  // namespace

OkParticipant::OkParticipant() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int fd = listener_.get();
  // The port is still zero here, so bind lets the kernel choose one and getsockname writes the
  // choice back into address.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    throwErrno("listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, so a throw above leaves no thread to join.
  thread_ = std::thread([this] { serve(); });
}

OkParticipant::~OkParticipant() {
  // Shutting a listening socket down makes the blocked accept fail.
  ::shutdown(listener_.get(), SHUT_RDWR);
  // Joined before listener_ is destroyed, so serve() never uses a closed descriptor.
  thread_.join();
}

void OkParticipant::serve() const {
  while (true) {
    const core::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      // An interrupted accept or a client that already gave up is skipped; other errors, the
      // shutdown's included, end the thread.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;
    }
    readRequestLine(connection.get());
    // MSG_NOSIGNAL below keeps a client that has already closed from raising SIGPIPE.
    constexpr std::string_view kAgree = "OK\n";
    ::send(connection.get(), kAgree.data(), kAgree.size(), MSG_NOSIGNAL);
  }
}

}  // namespace bench

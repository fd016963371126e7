/*
 * Opens blocking TCP connections to loopback ports and drives them by hand: exchange chains
 * connecting, sending, half-closing and reading to the end, while sendAll and resetOnClose act on
 * a descriptor the caller keeps.
 */
#include "testsupport/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "core/common/internal/errno_error.h"

namespace testsupport {

UniqueFd connectToLoopback(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket.get() < 0 ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    core::throwErrno("connect to the loopback port");
  }
  return socket;
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void resetOnClose(int fd) {
  // Lingering switched on with a zero timeout makes close discard unsent data and send a reset in
  // place of the normal FIN.
  const linger abortive{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

std::string exchange(std::uint16_t port, const std::string& bytes) {
  const UniqueFd socket = connectToLoopback(port);
  sendAll(socket.get(), bytes);
  ::shutdown(socket.get(), SHUT_WR);
  std::string reply;
  char buffer[256];
  ssize_t got = 0;
  // recv gives 0 once the peer closes and -1 on an error such as a reset; either ends the loop,
  // and the bytes gathered so far are returned.
  while ((got = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply;
}

}  // namespace testsupport

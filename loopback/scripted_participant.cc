/*
 * Serves scripted replies to TCP clients on the loopback interface from one background thread.
 * Construction binds and listens, makes the stop pipe and starts the thread, which then takes one
 * connection at a time: read the request, record it, ask the script, send its bytes, end the
 * connection as the reply says. Each wait for input watches the pipe as well as the socket, so
 * closing the pipe's write end stops the thread. The mutex guards what other threads look at: the
 * recorded requests and the busy flag.
 */
#include "loopback/scripted_participant.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/internal/deadline_poll.h"
#include "core/common/internal/errno_error.h"

namespace loopback {
namespace {

using core::makePipe;
using core::throwErrno;
using core::UniqueFd;

// A TCP socket bound to 127.0.0.1 at a free port; returns the port.
UniqueFd bindLoopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    throwErrno("socket");
  }
  // The zeroed address leaves the port at 0, which lets the kernel choose a free one; getsockname
  // then reads back which it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throwErrno("bind 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a client that has already closed would raise SIGPIPE and end the whole
    // process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return;  // the client went away; nothing more to say
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

LoopbackListener::LoopbackListener(std::function<ScriptedReply(const std::string&)> script)
    : script_(std::move(script)), listener_(bindLoopback(port_)) {
  if (::listen(listener_.get(), SOMAXCONN) != 0) {
    throwErrno("listen");
  }
  // The pipe has to exist before the thread starts, since serve() polls its read end at once.
  makePipe(stopRead_, stopWrite_);
  thread_ = std::thread([this] { serve(); });
}

LoopbackListener::~LoopbackListener() {
  // With the write end closed, poll reports a hang-up on stopRead_, which wakes the thread from
  // any wait for input. The join comes before the members that the thread uses are destroyed.
  stopWrite_.reset();
  thread_.join();
}

std::vector<std::string> LoopbackListener::requests() const {
  const std::lock_guard guard(mutex_);
  return requests_;
}

bool LoopbackListener::waitForInput(int fd) const {
  pollfd entries[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                       {.fd = stopRead_.get(), .events = POLLIN, .revents = 0}};
  // A stop wins over input that is ready at the same time.
  return core::pollUntil(entries, std::nullopt) > 0 && entries[1].revents == 0;
}

void LoopbackListener::waitUntilIdle() const {
  std::unique_lock guard(mutex_);
  idle_.wait(guard, [this] { return !busy_; });
}

void LoopbackListener::serve() {
  while (waitForInput(listener_.get())) {
    {
      // Busy from before the accept, so that a caller never sees the
      // listener idle while it holds a connection.
      const std::lock_guard guard(mutex_);
      busy_ = true;
    }
    {
      // The inner block closes the connection before busy_ is cleared, so idle also means closed.
      const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() >= 0) {
        serveConnection(connection.get());
      }
    }
    {
      const std::lock_guard guard(mutex_);
      busy_ = false;
    }
    idle_.notify_all();
  }
}

void LoopbackListener::serveConnection(int fd) {
  std::string request;
  while (!request.ends_with('\n') && waitForInput(fd)) {
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    request.append(buffer, static_cast<std::size_t>(got));
  }
  {
    const std::lock_guard guard(mutex_);
    // Recorded before the reply is sent, so a client that has its reply finds its request in
    // requests(). A request cut short by the client's close is recorded and answered too.
    requests_.push_back(request);
  }
  const ScriptedReply reply = script_(request);
  sendAll(fd, reply.bytes);
  if (reply.end == ceReset) {
    // A linger time of zero turns the later close in serve() into a reset.
    const linger abortive{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  } else if (reply.end == ceHold) {
    char discard[256];
    while (waitForInput(fd) && ::recv(fd, discard, sizeof discard, 0) > 0) {
    }
  }
}

RefusingPort::RefusingPort() : socket_(bindLoopback(port_)) {}

}  // namespace loopback

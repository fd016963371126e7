#include "tools/tla_explore/twopc/loopback_participant.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace explore::twopc {
namespace {

// Long enough that the reply comes on a later scheduling round, short
// enough that a schedule of hundreds of steps stays fast.
constexpr std::chrono::milliseconds kDelay{1};

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return;  // the coordinator went away; nothing more to say
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

std::string_view toString(ParticipantAnswer answer) {
  switch (answer) {
    case paOk:
      return "ok";
    case paRefuse:
      return "refuse";
    case paClose:
      return "close";
    case paDelay:
      return "delay";
  }
  return "";
}

bool agrees(ParticipantAnswer answer) { return answer == paOk || answer == paDelay; }

LoopbackParticipant::LoopbackParticipant()
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (listener_.get() < 0) {
    throwErrno("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::listen(listener_.get(), SOMAXCONN) != 0) {
    throwErrno("listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  int stopPipe[2];
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    throwErrno("pipe2");
  }
  stopRead_.reset(stopPipe[0]);
  stopWrite_.reset(stopPipe[1]);
  thread_ = std::thread([this] { serve(); });
}

LoopbackParticipant::~LoopbackParticipant() {
  stopWrite_.reset();
  thread_.join();
}

void LoopbackParticipant::plan(std::vector<ParticipantAnswer> answers) {
  const std::lock_guard guard(mutex_);
  plan_.assign(answers.begin(), answers.end());
}

std::vector<ReceivedMessage> LoopbackParticipant::takeReceived() {
  std::unique_lock guard(mutex_);
  idle_.wait(guard, [this] { return !busy_; });
  return std::exchange(received_, {});
}

ParticipantAnswer LoopbackParticipant::nextAnswer() {
  if (plan_.empty()) {
    return paOk;
  }
  const ParticipantAnswer answer = plan_.front();
  plan_.pop_front();
  return answer;
}

bool LoopbackParticipant::waitForInput(int fd) const {
  pollfd entries[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                       {.fd = stopRead_.get(), .events = POLLIN, .revents = 0}};
  while (::poll(entries, 2, -1) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return entries[1].revents == 0;
}

void LoopbackParticipant::serve() {
  while (waitForInput(listener_.get())) {
    {
      // Busy from before the accept, so that a caller never sees the
      // participant idle while it holds a connection.
      const std::lock_guard guard(mutex_);
      busy_ = true;
    }
    {
      const testsupport::UniqueFd connection(
          ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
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

void LoopbackParticipant::serveConnection(int fd) {
  std::string request;
  while (!request.ends_with('\n') && waitForInput(fd)) {
    char buffer[64];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    request.append(buffer, static_cast<std::size_t>(got));
  }
  ParticipantAnswer answer = paOk;
  {
    const std::lock_guard guard(mutex_);
    answer = nextAnswer();
    received_.push_back({request, answer});
  }
  switch (answer) {
    case paOk:
      sendAll(fd, "OK\n");
      break;
    case paRefuse:
      sendAll(fd, "NO\n");
      break;
    case paClose:
      break;
    case paDelay:
      std::this_thread::sleep_for(kDelay);
      sendAll(fd, " OK\r\n");
      break;
  }
}

}  // namespace explore::twopc

#include "tools/participant_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "tools/participant_server/request.h"

namespace participant_server {
namespace {

using Clock = std::chrono::steady_clock;

// The longest valid request is 38 bytes; anything longer without a line end
// is malformed, and only this much of it is read.
constexpr std::size_t kMaxRequestBytes = 64;
constexpr int kRequestTimeoutMs = 10'000;

// Owns a descriptor and closes it when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// Writes whole lines to standard output, one thread at a time.
class Log {
 public:
  void line(const std::string& text) {
    const std::lock_guard guard(mutex_);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;  // guards standard output
};

// What the wait for a connection's next event saw.
enum WaitOutcome : std::uint8_t { woReady, woStopped, woTimedOut };

// Waits for input on fd (data, end of stream or an error) or for the server
// to stop, whichever comes first; timeoutMs < 0 waits without limit.
WaitOutcome waitForInput(int fd, int stopFd, int timeoutMs) {
  pollfd entries[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                       {.fd = stopFd, .events = POLLIN, .revents = 0}};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int wait = -1;
    if (timeoutMs >= 0) {
      wait = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    }
    const int ready = ::poll(entries, 2, wait);
    if (ready > 0) {
      return entries[1].revents != 0 ? woStopped : woReady;
    }
    if (ready == 0) {
      return woTimedOut;
    }
    if (errno != EINTR) {
      return woStopped;
    }
  }
}

void sendLine(int fd, std::string_view line) {
  const std::string bytes = std::string(line) + "\n";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// How reading a connection's request line ended.
enum LineOutcome : std::uint8_t { loLine, loTooLong, loClosed, loTimedOut, loStopped };

struct RequestLine {
  LineOutcome outcome = loClosed;
  std::string text;  // without its line end (LF, or CR LF)
};

RequestLine readRequestLine(int fd, int stopFd) {
  RequestLine line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const WaitOutcome waited =
        waitForInput(fd, stopFd, static_cast<int>(std::max<std::int64_t>(left, 0)));
    if (waited != woReady) {
      line.outcome = waited == woStopped ? loStopped : loTimedOut;
      return line;
    }
    char buffer[kMaxRequestBytes];
    const ssize_t got = ::recv(fd, buffer, kMaxRequestBytes - line.text.size(), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      line.outcome = loClosed;
      return line;
    }
    line.text.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = line.text.find('\n');
    if (end != std::string::npos) {
      line.text.resize(end);
      if (line.text.ends_with('\r')) {
        line.text.pop_back();
      }
      line.outcome = loLine;
      return line;
    }
    if (line.text.size() >= kMaxRequestBytes) {
      line.outcome = loTooLong;
      return line;
    }
  }
}

const Answer& answerFor(const Options& options, const std::string& op) {
  if (op == "PREPARE") {
    return options.prepare;
  }
  return op == "COMMIT" ? options.commit : options.rollback;
}

std::string describe(const Answer& answer) {
  switch (answer.kind) {
    case akOk:
      return "OK";
    case akRefuse:
      return "NO";
    case akClose:
      return "closed without a reply";
    case akSilent:
      return "no answer";
    case akDelayedOk:
      return "OK after " + std::to_string(answer.delayMs) + " ms";
  }
  return "";
}

// Answers one connection; the connection closes when this returns.
void serveConnection(const Fd& connection, const Options& options, int stopFd, Log& log) {
  const RequestLine line = readRequestLine(connection.get(), stopFd);
  switch (line.outcome) {
    case loStopped:
      return;
    case loClosed:
      log.line("connection closed before a request line");
      return;
    case loTimedOut:
      log.line("no request line within " + std::to_string(kRequestTimeoutMs) + " ms, closed");
      return;
    case loTooLong:
    case loLine:
      break;
  }
  const auto request = line.outcome == loLine ? parseRequest(line.text) : std::nullopt;
  if (!request) {
    log.line("malformed request " + quoted(line.text) + " -> NO");
    sendLine(connection.get(), "NO");
    return;
  }
  const Answer& answer = answerFor(options, request->op);
  log.line("DISTTXN " + std::to_string(request->txnId) + " " + request->op + " -> " +
           describe(answer));
  switch (answer.kind) {
    case akOk:
      sendLine(connection.get(), "OK");
      return;
    case akRefuse:
      sendLine(connection.get(), "NO");
      return;
    case akClose:
      return;
    case akSilent:
      // Held until the client gives up (end of stream) or the server stops.
      while (waitForInput(connection.get(), stopFd, -1) == woReady) {
        char discard[256];
        const ssize_t got = ::recv(connection.get(), discard, sizeof discard, 0);
        if (got == 0 || (got < 0 && errno != EINTR)) {
          return;
        }
      }
      return;
    case akDelayedOk:
      if (waitForInput(stopFd, stopFd, answer.delayMs) == woTimedOut) {
        sendLine(connection.get(), "OK");
      }
      return;
  }
}

struct Session {
  std::thread thread;
  std::atomic<bool> finished{false};
};

// Binds and listens as the options say; returns 0, or the errno of the step
// that failed.
int listenOn(const Options& options, Fd& listener, std::uint16_t& boundPort) {
  listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (listener.get() < 0) {
    return errno;
  }
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  ::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return errno;
  }
  boundPort = ntohs(address.sin_port);
  return 0;
}

}  // namespace

int serve(const Options& options) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals arrive only through signalFd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const Fd signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  int stopPipe[2] = {-1, -1};
  if (signalFd.get() < 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "participant_server: cannot start: %s\n",
                 std::generic_category().message(errno).c_str());
    return 1;
  }
  // Closing the write end wakes every connection at once: the read end then
  // reports end of stream.
  const Fd stopRead(stopPipe[0]);
  Fd stopWrite(stopPipe[1]);

  Fd listener;
  std::uint16_t port = 0;
  if (const int error = listenOn(options, listener, port); error != 0) {
    std::fprintf(stderr, "participant_server: cannot listen on %s:%u: %s\n",
                 options.address.c_str(), options.port,
                 std::generic_category().message(error).c_str());
    return 1;
  }

  Log log;
  log.line("listening on " + options.address + ":" + std::to_string(port));
  std::list<Session> sessions;
  while (true) {
    pollfd entries[2] = {{.fd = listener.get(), .events = POLLIN, .revents = 0},
                         {.fd = signalFd.get(), .events = POLLIN, .revents = 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log.line("stopping: " + std::generic_category().message(errno));
      break;
    }
    if (entries[1].revents != 0) {
      signalfd_siginfo info{};
      const bool read = ::read(signalFd.get(), &info, sizeof info) == sizeof info;
      log.line(std::string("stopping on ") +
               (read && info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
      break;
    }
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      continue;
    }
    sessions.remove_if([](Session& session) {
      if (session.finished) {
        session.thread.join();
        return true;
      }
      return false;
    });
    Session& session = sessions.emplace_back();
    try {
      session.thread = std::thread(
          [&options, &log, &session, stopFd = stopRead.get()](Fd served) {
            serveConnection(served, options, stopFd, log);
            served.reset();
            session.finished = true;
          },
          std::move(connection));
    } catch (const std::system_error& error) {
      log.line(std::string("cannot serve a connection: ") + error.what());
      sessions.pop_back();
    }
  }
  listener.reset();
  stopWrite.reset();
  for (Session& session : sessions) {
    session.thread.join();
  }
  return 0;
}

}  // namespace participant_server

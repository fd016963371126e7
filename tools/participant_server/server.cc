#include "tools/participant_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/common/error.h"
#include "core/common/internal/deadline_poll.h"
#include "core/common/internal/unique_fd.h"
#include "core/disttxn/internal/wal_record_store.h"
#include "tools/participant_server/connection.h"
#include "tools/participant_server/log.h"

namespace participant_server {
namespace {

using Clock = core::PollClock;
using core::UniqueFd;

// Lines the log holds for a reader that is behind before it drops them.
constexpr std::size_t kLogCapacity = 1024;
// How long a stop waits for the log to reach a reader that is behind.
constexpr std::chrono::milliseconds kLogDrainOnStop{1000};
// How long accepting pauses when new connections cannot even be closed.
constexpr std::chrono::milliseconds kAcceptBackOff{100};
// How long accepting pauses for a connection cut to free a descriptor.
constexpr std::chrono::milliseconds kRoomPause{1};

// A run of like events (connections turned away for one reason): its first
// line is logged when it begins, and the caller logs its count when it
// ends, so a flood costs two log lines. A run ends once a connection is
// admitted after a quiet second, so that admissions in between its events
// (a connection cut to make room lets the next one in) do not split it.
class EventRun {
 public:
  void happened(Log& log, const std::string& firstLine) {
    if (count_++ == 0) {
      log.line(firstLine);
    }
    last_ = Clock::now();
  }
  // The number of events of a run that ends now; 0 when none ends.
  std::size_t endIfQuiet() {
    if (count_ == 0 || Clock::now() - last_ < kQuietPeriod) {
      return 0;
    }
    return std::exchange(count_, 0);
  }

 private:
  static constexpr std::chrono::seconds kQuietPeriod{1};
  std::size_t count_ = 0;
  Clock::time_point last_{};
};

std::string connections(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " connection was" : " connections were");
}

struct Session {
  explicit Session(UniqueFd fd) : connection(std::move(fd)) {}
  Connection connection;
  std::thread thread;
  std::atomic<bool> finished{false};
  bool cut = false;  // cutForRoom succeeded; only the accepting thread reads it
};

// Binds and listens as the options say; returns 0, or the errno of the step
// that failed.
int listenOn(const Options& options, UniqueFd& listener, std::uint16_t& boundPort) {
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

int chosenMaxConnections(const Options& options) {
  if (options.maxConnections > 0) {
    return options.maxConnections;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return defaultMaxConnections(1'048'576);
  }
  return defaultMaxConnections(files.rlim_cur);
}

// Accepts connections and starts a session for each, within the cap.
class Acceptor {
 public:
  Acceptor(const Options& options, int listener, int stopFd, Log& log, TransactionStates* states)
      : options_(options),
        states_(states),
        maxConnections_(chosenMaxConnections(options)),
        listener_(listener),
        stopFd_(stopFd),
        log_(log),
        spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor() {
    for (Session& session : sessions_) {
      session.thread.join();
    }
  }

  // Takes one waiting connection; returns how long accepting should pause
  // (zero: not at all) because descriptors ran out.
  std::chrono::milliseconds acceptOne() {
    UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() >= 0) {
      admit(std::move(connection));
      return {};
    }
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) {
      return {};  // the connection went away before it was taken, or a signal came
    }
    const std::string reason = std::generic_category().message(errno);
    reapFinished();
    if (cutOldestWaiting()) {
      // The connection stays in the backlog until the cut one has closed.
      descriptorsOut_.happened(log_, "cannot accept a connection (" + reason +
                                         "): connections waiting for their request line are "
                                         "closed to make room");
      return kRoomPause;
    }
    descriptorsOut_.happened(
        log_, "cannot accept a connection (" + reason + "): new connections are closed at once");
    return refuseWithSpare() ? std::chrono::milliseconds{} : kAcceptBackOff;
  }

 private:
  void admit(UniqueFd connection) {
    reapFinished();
    if (openSessions() >= maxConnections_ && !cutOldestWaiting()) {
      connection.reset();  // its client learns before the line is logged
      atLimit_.happened(log_, "at the limit of " + std::to_string(maxConnections_) +
                                  " connections, all past their request line: new connections "
                                  "are closed at once");
      return;
    }
    Session& session = sessions_.emplace_back(std::move(connection));
    if (const std::string error = startThread(session); !error.empty()) {
      sessions_.pop_back();  // closes the connection
      noThreads_.happened(
          log_, "cannot start a thread (" + error + "): new connections are closed at once");
      return;
    }
    if (const std::size_t closed = atLimit_.endIfQuiet(); closed != 0) {
      log_.line("below the connection limit again: " + connections(closed) +
                " closed at once meanwhile");
    }
    if (const std::size_t times = descriptorsOut_.endIfQuiet(); times != 0) {
      log_.line("descriptors available again (they ran out " + std::to_string(times) +
                (times == 1 ? " time)" : " times)"));
    }
    if (const std::size_t closed = noThreads_.endIfQuiet(); closed != 0) {
      log_.line("threads available again: " + connections(closed) + " closed at once meanwhile");
    }
  }

  // Starts the thread that serves session; returns "" or why it could not.
  // When threads run out, a connection still waiting for its request line
  // gives its thread up, as at the cap: otherwise clients that connect and
  // stay silent, again and again, would keep every fresh client out.
  std::string startThread(Session& session) {
    while (true) {
      try {
        session.thread = std::thread([this, &session] {
          session.connection.serve(options_, stopFd_, log_, states_);
          session.finished = true;
        });
        return "";
      } catch (const std::system_error& error) {
        if (!endOldestWaiting(session)) {
          return error.what();
        }
      }
    }
  }

  // Cuts the connection, other than except, that has waited longest for its
  // request line and waits for its thread to end, so that the thread is free
  // again; false when every other connection is past its request line.
  bool endOldestWaiting(const Session& except) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (&*it != &except && !it->cut && !it->finished && it->connection.cutForRoom()) {
        it->thread.join();  // the cut wakes it at once
        sessions_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Frees a descriptor for a moment to take the connection and close it, so
  // that its client learns at once instead of waiting in the backlog; false
  // when that was not possible.
  bool refuseWithSpare() {
    if (spare_.get() < 0) {
      return false;
    }
    spare_.reset();
    bool refused = false;
    {
      // Closed before the spare is opened again, which needs its slot.
      const UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      refused = connection.get() >= 0;
    }
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return refused && spare_.get() >= 0;
  }

  // Cuts the connection that has waited longest for its request line;
  // false when every open connection is past it.
  bool cutOldestWaiting() {
    for (Session& session : sessions_) {
      if (!session.cut && !session.finished && session.connection.cutForRoom()) {
        session.cut = true;
        return true;
      }
    }
    return false;
  }

  // Connections that count against the cap: those not cut to make room
  // (a cut one ends at once).
  [[nodiscard]] int openSessions() const {
    int open = 0;
    for (const Session& session : sessions_) {
      open += session.cut ? 0 : 1;
    }
    return open;
  }

  void reapFinished() {
    sessions_.remove_if([](Session& session) {
      if (session.finished) {
        session.thread.join();
        return true;
      }
      return false;
    });
  }

  const Options& options_;
  TransactionStates* const states_;  // null without a state directory
  const int maxConnections_;
  const int listener_;
  const int stopFd_;
  Log& log_;
  UniqueFd spare_;  // given up for a moment to refuse a connection when descriptors run out
  std::list<Session> sessions_;  // in the order accepted, so the oldest comes first
  EventRun atLimit_;
  EventRun descriptorsOut_;
  EventRun noThreads_;
};

}  // namespace

int serve(const Options& options) {
  // A reader of the log that goes away must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals arrive only through signalFd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const UniqueFd signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  int stopPipe[2] = {-1, -1};
  if (signalFd.get() < 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "participant_server: cannot start: %s\n",
                 std::generic_category().message(errno).c_str());
    return 1;
  }
  // Closing the write end wakes every connection at once: the read end then
  // reports end of stream.
  const UniqueFd stopRead(stopPipe[0]);
  UniqueFd stopWrite(stopPipe[1]);

  std::unique_ptr<TransactionStates> states;
  if (!options.stateDir.empty()) {
    try {
      states =
          std::make_unique<TransactionStates>(core::disttxn::openWalRecordStore(options.stateDir));
    } catch (const core::Error& error) {
      std::fprintf(stderr, "participant_server: cannot open the state in %s: %s\n",
                   options.stateDir.c_str(), error.what());
      return 1;
    }
  }

  UniqueFd listener;
  std::uint16_t port = 0;
  if (const int error = listenOn(options, listener, port); error != 0) {
    std::fprintf(stderr, "participant_server: cannot listen on %s:%u: %s\n",
                 options.address.c_str(), options.port,
                 std::generic_category().message(error).c_str());
    return 1;
  }

  std::unique_ptr<Log> log;
  try {
    log = std::make_unique<Log>(STDOUT_FILENO, kLogCapacity);
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "participant_server: cannot start: %s\n", error.what());
    return 1;
  }
  log->lifecycleLine("listening on " + options.address + ":" + std::to_string(port));
  {
    Acceptor acceptor(options, listener.get(), stopRead.get(), *log, states.get());
    Clock::time_point pausedUntil{};
    while (true) {
      const bool paused = Clock::now() < pausedUntil;
      pollfd entries[2] = {{.fd = signalFd.get(), .events = POLLIN, .revents = 0},
                           {.fd = listener.get(), .events = POLLIN, .revents = 0}};
      const std::span<pollfd> waitedOn(entries, paused ? 1 : 2);
      if (core::pollUntil(waitedOn, paused ? std::optional(pausedUntil) : std::nullopt) < 0) {
        log->lifecycleLine("stopping: " + std::generic_category().message(errno));
        break;
      }
      if (entries[0].revents != 0) {
        signalfd_siginfo info{};
        const bool read = ::read(signalFd.get(), &info, sizeof info) == sizeof info;
        log->lifecycleLine(std::string("stopping on ") +
                           (read && info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
        break;
      }
      if (!paused && entries[1].revents != 0) {
        pausedUntil = Clock::now() + acceptor.acceptOne();
      }
    }
    listener.reset();
    stopWrite.reset();
  }  // every connection has ended here
  log->finish(kLogDrainOnStop);
  return 0;
}

}  // namespace participant_server

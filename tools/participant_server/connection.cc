#include "tools/participant_server/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/internal/deadline_poll.h"
#include "tools/participant_server/request.h"

namespace participant_server {
namespace {

using Clock = core::PollClock;

// The longest valid request is 38 bytes; anything longer without a line end
// is malformed, and only this much of it is read.
constexpr std::size_t kMaxRequestBytes = 64;

constexpr std::string_view kClientGone = "not sent (client gone)";
constexpr std::string_view kCutByStop = "cut by stop";

// What a wait on a connection saw first.
enum WaitOutcome : std::uint8_t { woReady, woStopped, woTimedOut };

// Waits for events on fd (POLLERR and POLLHUP always count) or for the
// server to stop, whichever comes first; without a deadline it waits
// without limit.
WaitOutcome waitFor(int fd, short events, int stopFd, std::optional<Clock::time_point> deadline) {
  pollfd entries[2] = {{.fd = fd, .events = events, .revents = 0},
                       {.fd = stopFd, .events = POLLIN, .revents = 0}};
  const int ready = core::pollUntil(entries, deadline);
  if (ready > 0) {
    return entries[1].revents != 0 ? woStopped : woReady;
  }
  return ready == 0 ? woTimedOut : woStopped;
}

// Whether the whole line went to the network. Never blocks: a reply of a
// few bytes always fits a fresh connection's buffer. MSG_NOSIGNAL: a client
// that reset makes the send fail instead of raising SIGPIPE.
bool sendLine(int fd, std::string_view line) {
  const std::string bytes = std::string(line) + "\n";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// How a request ends: with a reply to send (the outcome is then the reply,
// or kClientGone when it cannot be sent), or without one.
struct Outcome {
  std::string_view text;
  std::string_view reply;  // empty: nothing to send
};

constexpr Outcome kAgree{"OK", "OK"};
constexpr Outcome kRefuse{"NO", "NO"};

// How reading a connection's request line ended.
enum LineOutcome : std::uint8_t { loLine, loTooLong, loClosed, loTimedOut, loStopped };

struct RequestLine {
  LineOutcome outcome = loClosed;
  std::string text;  // without its line end (LF, or CR LF)
};

RequestLine readRequestLine(int fd, int stopFd, int timeoutMs) {
  RequestLine line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const WaitOutcome waited = waitFor(fd, POLLIN, stopFd, deadline);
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

// Holds the connection without answering until the client ends it (end of
// stream, a reset) or the server stops.
Outcome holdSilently(int fd, int stopFd) {
  while (waitFor(fd, POLLIN, stopFd, std::nullopt) == woReady) {
    char discard[256];
    const ssize_t got = ::recv(fd, discard, sizeof discard, 0);
    if (got == 0 || (got < 0 && errno != EINTR)) {
      return {kClientGone, {}};
    }
  }
  return {kCutByStop, {}};
}

// Answers OK after delayMs unless the server stops first or the client
// resets meanwhile (POLLERR, POLLHUP); a client that only ended its sending
// side still gets the answer.
Outcome answerAfterDelay(int fd, int stopFd, int delayMs) {
  switch (waitFor(fd, 0, stopFd, core::deadlineAfter(delayMs))) {
    case woStopped:
      return {kCutByStop, {}};
    case woReady:
      return {kClientGone, {}};
    case woTimedOut:
      break;
  }
  return kAgree;
}

Outcome answer(int fd, const Answer& mode, int stopFd) {
  switch (mode.kind) {
    case akOk:
      return kAgree;
    case akRefuse:
      return kRefuse;
    case akClose:
      return {"closed", {}};
    case akSilent:
      return holdSilently(fd, stopFd);
    case akDelayedOk:
      return answerAfterDelay(fd, stopFd, mode.delayMs);
  }
  return {"closed", {}};
}

// Sends the outcome's reply, if any, and logs what happened.
void finish(int fd, const Outcome& outcome, const std::string& logPrefix, Log& log) {
  log.lineOf([&] {
    const bool gone = !outcome.reply.empty() && !sendLine(fd, outcome.reply);
    return logPrefix + " -> " + std::string(gone ? kClientGone : outcome.text);
  });
}

}  // namespace

void Connection::closeConnection() { fd_.reset(); }

void Connection::serve(const Options& options, int stopFd, Log& log, TransactionStates* states) {
  serveUntilDone(options, stopFd, log, states);
  // Closed as soon as it is served: the client learns the end at once, not
  // when the accepting thread next tidies up.
  closeConnection();
}

void Connection::serveUntilDone(const Options& options, int stopFd, Log& log,
                                TransactionStates* states) {
  const RequestLine line = readRequestLine(fd_.get(), stopFd, options.idleTimeoutMs);
  if (!takeRequest()) {
    log.line("no request line yet, closed to make room for a new connection");
    return;
  }
  switch (line.outcome) {
    case loStopped:
      return;
    case loClosed:
      log.line("connection closed before a request line");
      return;
    case loTimedOut:
      log.line("no request line within " + std::to_string(options.idleTimeoutMs) + " ms, closed");
      return;
    case loTooLong:
    case loLine:
      break;
  }
  const auto request = line.outcome == loLine ? parseRequest(line.text) : std::nullopt;
  if (!request) {
    finish(fd_.get(), kRefuse, "malformed request " + quoted(line.text), log);
    return;
  }
  const std::string prefix = "DISTTXN " + std::to_string(request->txnId) + " " + request->op;
  const Answer& mode = answerFor(options, request->op);
  if (states != nullptr) {
    if (mode.kind == akOk || mode.kind == akDelayedOk) {
      const Verdict verdict = states->apply(request->txnId, request->op);
      if (!verdict.agree) {
        const std::string text = "NO (" + std::string(verdict.why) + ")";
        finish(fd_.get(), Outcome{text, kRefuse.reply}, prefix, log);
        return;
      }
    } else if (mode.kind == akRefuse && request->op == "PREPARE") {
      states->voteNo(request->txnId);
    }
  }
  finish(fd_.get(), answer(fd_.get(), mode, stopFd), prefix, log);
}

bool Connection::takeRequest() {
  const std::lock_guard guard(mutex_);
  waitingForRequest_ = false;
  return !cut_;
}

bool Connection::cutForRoom() {
  const std::lock_guard guard(mutex_);
  if (!waitingForRequest_ || cut_) {
    return false;
  }
  cut_ = true;
  // Wakes the serving thread's wait; the descriptor stays open until that
  // thread closes it, so it cannot be reused meanwhile.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return true;
}

}  // namespace participant_server

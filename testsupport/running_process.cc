/*
 * Runs a child with its output on two pipes and hands out its standard output line by line.
 * readLine and stop share pending_: bytes read beyond one line wait there for the next readLine,
 * and stop returns whatever is left. Standard error stays unread until stop. A pid_ above 0 means
 * the child is still to be reaped; stop sets it to -1, so a second stop returns an empty result
 * and the destructor sends no signal.
 */
#include "testsupport/running_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "core/common/internal/deadline_poll.h"
#include "core/common/internal/errno_error.h"
#include "testsupport/spawn.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

using core::throwErrno;

// Appends what fd has to sink; false at end of stream or on an error.
bool readSome(int fd, std::string& sink) {
  char buffer[4096];
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return false;
  }
  sink.append(buffer, static_cast<std::size_t>(got));
  return true;
}

void readToEnd(int fd, std::string& sink) {
  while (readSome(fd, sink)) {
  }
}

}  // namespace

RunningProcess::RunningProcess(const std::string& program, const ProcessOptions& options) {
  UniqueFd outWrite;
  UniqueFd errWrite;
  makePipe(out_, outWrite);
  makePipe(err_, errWrite);

  // The local write ends close when the constructor returns; if this process kept them, readToEnd
  // would never see the end of the streams.
  pid_ = spawnProcess(program, options, outWrite.get(), errWrite.get());
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<std::string> RunningProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Looked at before polling, because one read can bring several lines: after "a\nb\n" the
    // second call returns b without waiting.
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    pollfd entry{.fd = out_.get(), .events = POLLIN, .revents = 0};
    const int ready = core::pollUntil({&entry, 1}, deadline);
    // On a timeout an incomplete line stays in pending_, and a later call can complete it.
    if (ready <= 0 || !readSome(out_.get(), pending_)) {
      return std::nullopt;
    }
  }
}

ProcessResult RunningProcess::stop(int signal) {
  ProcessResult result;
  if (pid_ <= 0) {
    return result;
  }
  ::kill(pid_, signal);
  // The child writes little to standard error, so reading the streams one
  // after the other cannot leave it blocked on a full pipe.
  readToEnd(out_.get(), pending_);
  readToEnd(err_.get(), result.err);
  result.out = std::exchange(pending_, {});
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      throwErrno("waitpid");
    }
  }
  pid_ = -1;
  // A child ended by SIGKILL (9) is reported as 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testsupport

/*
 * Runs a child to completion and collects what it writes. runProcess prepares a pipe or
 * pseudo-terminal for each stream, has spawnProcess start the child, lets drain read until both
 * streams end, and reaps the child last. Waiting before reading could hang, since a child blocked
 * on a full pipe does not exit; drain polls both streams together for the same reason.
 */
#include "testsupport/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/common/internal/deadline_poll.h"
#include "core/common/internal/errno_error.h"
#include "testsupport/descriptors.h"
#include "testsupport/spawn.h"

namespace testsupport {
namespace {

using core::throwErrno;

// A pseudo-terminal in raw mode, so that line feeds arrive unchanged.
void makeTerminal(UniqueFd& controller, UniqueFd& terminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (controller.get() < 0 || ::grantpt(controller.get()) != 0 ||
      ::unlockpt(controller.get()) != 0) {
    throwErrno("posix_openpt");
  }
  const char* name = ::ptsname(controller.get());  // NOLINT(concurrency-mt-unsafe)
  if (name == nullptr) {
    throwErrno("ptsname");
  }
  terminal.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal.get() < 0) {
    throwErrno("open pty");
  }
  termios mode{};
  if (::tcgetattr(terminal.get(), &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal.get(), TCSANOW, &mode);
  }
}

// Reads both streams until each reports end of file (a terminal reports EIO
// once the child has closed it).
void drain(int outFd, int errFd, ProcessResult& result) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (core::pollUntil(fds, std::nullopt) < 0) {
      throwErrno("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up without data must also reach read, which then
      // reports the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores entries with a negative descriptor, so a finished stream is no longer
        // waited for. After EINTR the entry stays and is polled again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
  UniqueFd outRead;
  UniqueFd outWrite;
  UniqueFd errRead;
  UniqueFd errWrite;
  // stdoutIsTerminal is tested first below, so it overrides both of these settings.
  const bool stdoutElsewhere = options.stdoutClosed || !options.stdoutFile.empty();
  if (options.stdoutIsTerminal) {
    makeTerminal(outRead, outWrite);
  } else if (stdoutElsewhere) {
    // Nothing to read: drain sees the stream end at once.
    makePipe(outRead, outWrite);
    // With no write end to pass on, spawnProcess falls back to stdoutClosed or stdoutFile.
    outWrite.reset();
  } else {
    makePipe(outRead, outWrite);
  }
  makePipe(errRead, errWrite);

  const pid_t pid = spawnProcess(program, options, outWrite.get(), errWrite.get());
  // The parent's write ends must be closed before drain, which would otherwise wait forever for
  // the streams to end.
  outWrite.reset();
  errWrite.reset();

  ProcessResult result;
  drain(outRead.get(), errRead.get(), result);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throwErrno("waitpid");
    }
  }
  // An exit with status 3 gives 3; death by SIGSEGV (11) gives 139.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testsupport

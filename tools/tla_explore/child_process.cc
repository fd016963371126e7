/*
 * Forks, runs a function in the child, and collects what the child writes to a pipe together with
 * how it ended. The child swaps the inherited signal handlers for its own, runs the body and
 * leaves through _exit; the parent reads the pipe to its end and only then reaps the child.
 * runningChild tells the parent's signal handler which process to pass a stop on to.
 */
#include "tools/tla_explore/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "core/common/internal/unique_fd.h"
#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/crash_record.h"
#include "tools/tla_explore/stop_request.h"

namespace explore {
namespace {

// Atomic because a signal handler reads it. The handler demands a value above 0, as kill() with
// pid 0 would signal the whole process group.
std::atomic<pid_t> runningChild{0};

extern "C" void passStopOn(int signal) {
  requestStop(signal);
  if (const pid_t child = runningChild.load(); child > 0) {
    ::kill(child, signal);
  }
}

void passStopSignalsOn() {
  struct sigaction action {};
  action.sa_handler = passStopOn;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void writeRecord(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void leaveNoCoreFile() {
  // A zero limit prevents core files, but Linux does not apply it to cores piped to a program;
  // clearing the dumpable flag covers those.
  const rlimit noCore{.rlim_cur = 0, .rlim_max = 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0);
}

ChildEnd runInChild(const std::function<int(int recordFd)>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make a pipe for a child");
  }
  core::UniqueFd readEnd(ends[0]);
  core::UniqueFd writeEnd(ends[1]);
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  passStopSignalsOn();
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot start a child process");
  }
  if (child == 0) {
    leaveNoCoreFile();
    runningChild = 0;
    installStopHandlers();
    readEnd.reset();
    installCrashHandlers(writeEnd.get());
    int status = kExitInternal;
    try {
      status = body(writeEnd.get());
    } catch (...) {
      status = kExitInternal;
    }
    // _exit flushes no buffers, so the body's output would be lost without this.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
  }
  runningChild = child;
  // The pipe reports its end only when every write end is closed; with this copy open the loop
  // would never finish.
  writeEnd.reset();
  ChildEnd end;
  char buffer[4096];
  for (;;) {
    // Woken now and then, so that a signal handler the runtime defers to
    // its next call (as ThreadSanitizer's does) runs and passes a stop on.
    pollfd readable{.fd = readEnd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 100) == 0) {
      continue;
    }
    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    end.record.append(buffer, static_cast<std::size_t>(got));
  }
  // Waiting before the pipe is drained could hang, with the child blocked on a full pipe.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  runningChild = 0;
  // A child killed by SIGKILL gives signal 9 and leaves exitStatus at -1; one that exits with 1
  // gives exitStatus 1 and signal 0.
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  } else {
    end.exitStatus = WEXITSTATUS(status);
  }
  return end;
}

}  // namespace explore

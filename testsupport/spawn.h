// Starting a program of the project as a child process with standard input
// from /dev/null and standard output and error on given descriptors: the
// one start that runProcess and RunningProcess share.
#pragma once

#include <sys/types.h>

#include <string>

#include "testsupport/subprocess.h"

namespace testsupport {

// Starts program with options.args after its name and exactly
// options.environment; returns its process id. The caller waits for it.
// A stdoutFd below 0 leaves standard output to options.stdoutFile or
// options.stdoutClosed.
// Throws std::system_error when it cannot start.
pid_t spawnProcess(const std::string& program, const ProcessOptions& options, int stdoutFd,
                   int stderrFd);

}  // namespace testsupport

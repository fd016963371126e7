// Running a program of the project as a child process, for end-to-end tests.
//
// The child gets exactly the environment it is given (nothing inherited),
// standard input from /dev/null, and standard output on a pipe, on a
// pseudo-terminal (so it sees a terminal), on a file it opens for writing, or
// closed; standard error on a pipe. The call waits for the child and returns
// everything it wrote to the pipes.
//
// Thread safety: each call is independent; calls may run concurrently.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitStatus = -1;  // the exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
};

struct ProcessOptions {
  std::vector<std::string> args;         // after the program name
  std::vector<std::string> environment;  // "NAME=VALUE" entries, nothing else
  bool stdoutIsTerminal = false;
  std::string stdoutFile{};   // when not empty, standard output goes to this file
  bool stdoutClosed = false;  // the child starts with standard output closed
};

// Runs program to completion. Throws std::system_error when it cannot start.
ProcessResult runProcess(const std::string& program, const ProcessOptions& options = {});

}  // namespace testsupport

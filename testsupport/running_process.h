// A program of the project running in the background while a test talks to
// it, for servers: the test reads its standard output line by line as it
// comes, then stops it with a signal and collects the rest.
//
// The child gets exactly the environment it is given, standard input from
// /dev/null, and standard output and error on pipes.
//
// Thread safety: one object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "testsupport/descriptors.h"
#include "testsupport/subprocess.h"

namespace testsupport {

class RunningProcess {
 public:
  // Starts program. Throws std::system_error when it cannot start.
  explicit RunningProcess(const std::string& program, const ProcessOptions& options = {});
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  // Kills a child that is still running and waits for it.
  ~RunningProcess();

  // The next line of standard output without its line feed; nothing when no
  // whole line arrives within timeout or the output ends first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Closes this end of the standard output pipe, as a reader that goes away
  // does: the child's next write to it fails.
  void closeOutput() { out_.reset(); }

  // Sends signal, reads both streams to their end and waits for the child.
  // The result's out holds the output that readLine has not returned.
  ProcessResult stop(int signal = SIGTERM);

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  std::string pending_;  // standard output read but not yet returned
};

}  // namespace testsupport

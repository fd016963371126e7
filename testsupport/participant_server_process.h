// The participant server program (tools/participant_server) running for a
// test, on 127.0.0.1 at a port that the kernel picks.
//
// Thread safety: one object is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/running_process.h"

namespace testsupport {

class ParticipantServerProcess {
 public:
  // Starts program with modeArgs (e.g. {"--prepare", "refuse"}) and waits
  // for its "listening on" line. With a launcher (e.g. {"/usr/bin/prlimit",
  // "--nofile=64"}), the launcher runs and is given the program and its
  // arguments. Throws std::runtime_error when the line does not come.
  ParticipantServerProcess(const std::string& program, const std::vector<std::string>& modeArgs,
                           const std::vector<std::string>& launcher = {});

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }

  // Stops reading the log, as a reader that goes away does.
  void closeLog() { process_.closeOutput(); }

  // The next log line, waiting for it at most timeout; nothing when none
  // comes.
  std::optional<std::string> nextLogLine(std::chrono::milliseconds timeout) {
    return process_.readLine(timeout);
  }

  // Stops the server with SIGTERM and returns what it wrote and its status.
  ProcessResult stop() { return process_.stop(); }

  // Stops the server with SIGTERM and returns its log lines after the
  // "listening on" line that nextLogLine has not returned, without the
  // "stopping on SIGTERM" line.
  std::vector<std::string> stopAndReadLog();

 private:
  RunningProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport

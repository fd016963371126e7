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
  // for its "listening on" line. Throws std::runtime_error when it does not
  // come.
  ParticipantServerProcess(const std::string& program, const std::vector<std::string>& modeArgs);

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The next log line, waiting for it at most timeout; nothing when none
  // comes.
  std::optional<std::string> nextLogLine(std::chrono::milliseconds timeout) {
    return process_.readLine(timeout);
  }

  // Stops the server with SIGTERM and returns its log lines after the
  // "listening on" line that nextLogLine has not returned, without the final
  // "stopping on SIGTERM".
  std::vector<std::string> stopAndReadLog();

 private:
  RunningProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport

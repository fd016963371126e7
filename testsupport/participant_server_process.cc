/*
 * Starts a server as a child process, learns its port from the first line it prints, and at the
 * end turns its remaining output into separate log lines. The constructor consumes the
 * announcement line, so later reads begin at the log itself.
 */
#include "testsupport/participant_server_process.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {
namespace {

ProcessOptions serverOptions(const std::string& program, const std::vector<std::string>& modeArgs,
                             const std::vector<std::string>& launcher) {
  ProcessOptions options;
  // The launcher's first element is the program to run, so it is left out here:
  // {"/usr/bin/prlimit", "--nofile=64"} gives the arguments --nofile=64, program, --port, 0, then
  // modeArgs.
  if (!launcher.empty()) {
    options.args.assign(launcher.begin() + 1, launcher.end());
    options.args.push_back(program);
  }
  options.args.insert(options.args.end(), {"--port", "0"});
  options.args.insert(options.args.end(), modeArgs.begin(), modeArgs.end());
  return options;
}

}  // namespace

ParticipantServerProcess::ParticipantServerProcess(const std::string& program,
                                                   const std::vector<std::string>& modeArgs,
                                                   const std::vector<std::string>& launcher)
    : process_(launcher.empty() ? program : launcher.front(),
               serverOptions(program, modeArgs, launcher)) {
  const std::string prefix = "listening on 127.0.0.1:";
  const std::optional<std::string> first = process_.readLine(std::chrono::seconds(10));
  // Throwing here still ends the child: process_ is already constructed, so its destructor kills
  // and reaps it.
  if (!first || !first->starts_with(prefix)) {
    throw std::runtime_error("participant server did not start: " + first.value_or("(no output)"));
  }
  port_ = static_cast<std::uint16_t>(std::stoul(first->substr(prefix.size())));
}

std::vector<std::string> ParticipantServerProcess::stopAndReadLog() {
  const ProcessResult result = process_.stop();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A line counts once its line feed is there: "a\nb\nc" gives a and b, and the trailing c is
  // dropped.
  for (std::size_t end = result.out.find('\n'); end != std::string::npos;
       end = result.out.find('\n', start)) {
    if (std::string line = result.out.substr(start, end - start); line != "stopping on SIGTERM") {
      lines.push_back(std::move(line));
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace testsupport

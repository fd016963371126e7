#include "testsupport/participant_server_process.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {
namespace {

ProcessOptions serverOptions(const std::vector<std::string>& modeArgs) {
  ProcessOptions options;
  options.args = {"--port", "0"};
  options.args.insert(options.args.end(), modeArgs.begin(), modeArgs.end());
  return options;
}

}  // namespace

ParticipantServerProcess::ParticipantServerProcess(const std::string& program,
                                                   const std::vector<std::string>& modeArgs)
    : process_(program, serverOptions(modeArgs)) {
  const std::string prefix = "listening on 127.0.0.1:";
  const std::optional<std::string> first = process_.readLine(std::chrono::seconds(10));
  if (!first || !first->starts_with(prefix)) {
    throw std::runtime_error("participant server did not start: " + first.value_or("(no output)"));
  }
  port_ = static_cast<std::uint16_t>(std::stoul(first->substr(prefix.size())));
}

std::vector<std::string> ParticipantServerProcess::stopAndReadLog() {
  const ProcessResult result = process_.stop();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = result.out.find('\n'); end != std::string::npos;
       end = result.out.find('\n', start)) {
    lines.push_back(result.out.substr(start, end - start));
    start = end + 1;
  }
  if (!lines.empty() && lines.back() == "stopping on SIGTERM") {
    lines.pop_back();
  }
  return lines;
}

}  // namespace testsupport

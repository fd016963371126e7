// The command line of tla_explore.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/explorer.h"

namespace explore {

struct Command {
  bool help = false;
  std::vector<const Component*> components{};  // in the order they run
  Options options{};
  Budget budget{};
  bool exhaustive = false;
  std::optional<std::string> replayFile{};
  std::string traceDirectory = ".";  // where trace files of violations go
};

// A command line that cannot be run; the message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command that the arguments (without the program name) ask for.
// Throws UsageError for an unknown option, a missing or bad value, or
// options that do not go together.
Command parseCommandLine(const std::vector<std::string>& arguments);

// The text of --help.
std::string usage();

}  // namespace explore

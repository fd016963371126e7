// The command line of tla_explore. Besides the options of the driver, each
// component's declared settings are options (--NAME VALUE), checked against
// the declarations of the components the run explores (a name that two
// components declare is held to the range of each one explored); the usage
// text lists them from the same declarations.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/explorer.h"

namespace explore {

// The default of --trace-dir, in the current directory (git ignores it).
inline constexpr std::string_view kDefaultTraceDirectory = "tla_explore_traces";
// Real time past which a replay needs --allow-slow-replay.
inline constexpr double kSlowReplaySeconds = 60;

struct Command {
  bool help = false;
  std::vector<const Component*> components{};  // in the order they run
  Options options{};  // the settings given on the command line; the others take defaults
  Budget budget{};    // with --time, the time of the whole run
  bool exhaustive = false;
  // --mpi: the search is spread over the processes of an MPI job (run under
  // mpirun), each holding the states whose fingerprints it owns.
  bool mpi = false;
  Resources resources{};
  std::optional<std::string> replayFile{};
  std::optional<std::string> diagramFile{};  // --diagram: the replay drawn as SVG
  // Where trace files of violations go; made when the first one is written.
  std::string traceDirectory = std::string(kDefaultTraceDirectory);
  // A replay that could take more than kSlowReplaySeconds of real time runs.
  bool allowSlowReplay = false;
  // The planted fault that the components carry, for the traces they write;
  // only test programs plant one.
  std::optional<std::string> fault{};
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

// Exit statuses of the program.
inline constexpr int kExitClean = 0;
inline constexpr int kExitViolation = 1;
inline constexpr int kExitUsage = 2;  // a bad command line or trace file
inline constexpr int kExitOutOfMemory = 3;
inline constexpr int kExitInternal = 4;  // a fault of the explorer itself
// Plus the signal's number: a run stopped by SIGINT (130) or SIGTERM (143).
inline constexpr int kExitStopped = 128;

}  // namespace explore

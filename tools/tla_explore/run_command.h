// Carrying out a parsed command line: the explorations it asks for, or the
// replay of a trace file, with their report on standard output and the
// progress line on standard error.
#pragma once

#include <functional>
#include <ostream>

#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/progress.h"
#include "tools/tla_explore/trace.h"

namespace explore {

// Returns the exit status (see cli.h): kExitViolation when an invariant was
// violated, kExitOutOfMemory when a search reached its memory budget,
// kExitUsage for a trace file that cannot be read or replayed, and
// kExitStopped plus the signal when SIGINT or SIGTERM stopped an
// exploration (after its summary; the components after it do not run).
int runCommand(const Command& command, std::ostream& out, ProgressLine& progress);

// Explores one component within budget (its share of the run's time),
// reporting progress to listener.
using ComponentExplorer = std::function<Report(const Component& component, const Budget& budget,
                                               const ProgressListener& listener)>;

// Explores each of command's components in turn with exploreOne and reports
// each as runCommand does; returns runCommand's exit status.
int exploreComponents(const Command& command, std::ostream& out, ProgressLine& progress,
                      const ComponentExplorer& exploreOne);

// Prints the violation of report.failure, its shrunk steps, and writes its
// trace file to command.traceDirectory (saying where, or why not).
void reportFailure(const Command& command, const Component& component, const Options& options,
                   const Report& report, std::ostream& out);

// The line that ends the report of a crash of the code under test, in place
// of the summary line ("raft: the exploration ended with that crash, 1
// violation"): the figures of a search that a crash cut short are not its.
std::string crashEnding(const Component& component);

// For a trace found with a planted fault, says that only the test-only
// program can plant it (the real component is what tla_explore replays).
void notePlantedFault(const Trace& trace, std::ostream& out);

// Throws ResourceError when trace's steps could take more than
// kSlowReplaySeconds of real time and allowSlow is false; says so on out
// when they could and it is true.
void checkReplayTime(const Trace& trace, const Component& component, bool allowSlow,
                     const std::string& path, std::ostream& out);

// Replays trace, read from path, on component, printing each step; returns
// kExitViolation when the replay breaks an invariant, else kExitClean.
// Throws TraceError for a step that is not one of the component's.
int replayTrace(const Trace& trace, const Component& component, const std::string& path,
                std::ostream& out);

}  // namespace explore

// Carrying out a parsed command line: the explorations it asks for, or the
// replay of a trace file, with their report on standard output and the
// progress line on standard error.
#pragma once

#include <ostream>

#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/progress.h"
#include "tools/tla_explore/trace.h"

namespace explore {

// Returns the exit status (see cli.h): kExitViolation when an invariant was
// violated, kExitOutOfMemory when a search reached its memory budget,
// kExitUsage for a trace file that cannot be read or replayed.
int runCommand(const Command& command, std::ostream& out, ProgressLine& progress);

// Replays trace, read from path, on component, printing each step; returns
// kExitViolation when the replay breaks an invariant, else kExitClean.
// Throws TraceError for a step that is not one of the component's.
int replayTrace(const Trace& trace, const Component& component, const std::string& path,
                std::ostream& out);

}  // namespace explore

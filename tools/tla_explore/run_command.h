// Carrying out a parsed command line: the explorations it asks for, or the
// replay of a trace file, with their report on standard output.
#pragma once

#include <ostream>

#include "tools/tla_explore/cli.h"

namespace explore {

// Returns the exit status: 0 when no invariant was violated, 1 when one was,
// 2 for a trace file that cannot be read or replayed.
int runCommand(const Command& command, std::ostream& out);

}  // namespace explore

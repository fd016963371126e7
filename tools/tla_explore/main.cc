// tla_explore: checks the components' safety invariants on schedules drawn
// from seeds or on every schedule up to bounds (see --help).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/escaped_error.h"
#include "tools/tla_explore/run_command.h"
#include "tools/tla_explore/trace_diagram.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    const explore::Command command = explore::parseCommandLine(arguments);
    if (command.help) {
      std::cout << explore::usage();
      return explore::kExitClean;
    }
    explore::ProgressLine progress(stderr, isatty(STDERR_FILENO) == 1);
    const int status = explore::runCommand(command, std::cout, progress);
    if (command.diagramFile) {
      explore::writeReplayDiagram(*command.replayFile, *command.diagramFile);
    }
    return status;
  } catch (...) {
    return explore::reportEscapedError("tla_explore", "Try 'tla_explore --help'.\n",
                                       std::current_exception(), std::cerr);
  }
}

// tla_explore: checks the components' safety invariants on schedules drawn
// from seeds or on every schedule up to bounds (see --help).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/tla_explore/child_process.h"
#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/escaped_error.h"
#include "tools/tla_explore/mpi_exploration.h"
#include "tools/tla_explore/stop_request.h"
#include "tools/tla_explore/supervisor.h"
#include "tools/tla_explore/trace_diagram.h"

// Runs the parsed command either as an MPI job or under the supervisor, and turns an exception
// from either, or from parsing, into a message and an exit status.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    const explore::Command command = explore::parseCommandLine(arguments);
    if (command.help) {
      std::cout << explore::usage();
      return explore::kExitClean;
    }
    // Progress goes to stderr, apart from the results on stdout, and is told whether a terminal is
    // there to show it.
    explore::ProgressLine progress(stderr, isatty(STDERR_FILENO) == 1);
    if (command.mpi) {
      return explore::runMpiExploration(command, "tla_explore", std::cout, progress);
    }
    int status = explore::runSupervised(command, "tla_explore", std::cout, progress);
    if (command.diagramFile) {
      // Drawing replays the trace, which may crash: in a child of its own.
      const explore::ChildEnd drawn = explore::runInChild([&](int) {
        // Errors are caught inside the child, so that they are reported there and reach the parent
        // as an exit status instead of unwinding into the child's copy of main().
        try {
          explore::writeReplayDiagram(*command.replayFile, *command.diagramFile);
          return explore::kExitClean;
        } catch (...) {
          return explore::reportEscapedError("tla_explore", "", std::current_exception(),
                                             std::cerr);
        }
      });
      // A replay that dies of a signal costs only the diagram: the status of the supervised run
      // stands.
      if (drawn.signal != 0) {
        std::cerr << "tla_explore: no diagram: its replay died of "
                  << explore::signalName(drawn.signal) << '\n';
      } else if (drawn.exitStatus != explore::kExitClean) {
        // An ordinary failure to draw, such as an exception while writing, replaces the status of
        // the run.
        status = drawn.exitStatus;
      }
    }
    return status;
  } catch (...) {
    return explore::reportEscapedError("tla_explore", "Try 'tla_explore --help'.\n",
                                       std::current_exception(), std::cerr);
  }
}

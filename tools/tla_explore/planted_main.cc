// tla_explore_planted: tla_explore with a planted fault, for the tests and
// for regenerating the traces under testdata/. The first argument names the
// fault ("raft/earlier-term-commit"), the rest is tla_explore's command line;
// the traces it writes carry a "fault" line, and --replay replays a trace
// under the fault that the trace names. Errors end it with tla_explore's
// own exit statuses.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/tla_explore/child_process.h"
#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/escaped_error.h"
#include "tools/tla_explore/mpi_exploration.h"
#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/run_command.h"
#include "tools/tla_explore/stop_request.h"
#include "tools/tla_explore/supervisor.h"
#include "tools/tla_explore/trace.h"
#include "tools/tla_explore/trace_diagram.h"

namespace {

// What follows the reason a command line was refused.
std::string usageText() {
  std::string text =
      "Usage: tla_explore_planted COMPONENT/FAULT [tla_explore option]...\n"
      "       tla_explore_planted --replay FILE [--allow-slow-replay] [--diagram OUT.svg]\n"
      "Faults:\n";
  for (const explore::PlantedFault& fault : explore::plantedFaults()) {
    text.append("  ")
        .append(fault.component)
        .append("/")
        .append(fault.name)
        .append("  ")
        .append(fault.description)
        .append("\n");
  }
  return text;
}

// The trace alone decides which fault is planted. Its replay gives the status returned, unless
// drawing the diagram afterwards ends in an error.
int replayUnderItsFault(const std::string& path, bool allowSlow,
                        const std::optional<std::string>& diagram) {
  const explore::Trace trace = explore::readTraceFile(path);
  if (!trace.fault) {
    throw explore::UsageError(path + ": the trace names no planted fault (tla_explore replays it)");
  }
  const explore::PlantedFault* fault = explore::findPlantedFault(trace.component, *trace.fault);
  if (!fault) {
    throw explore::UsageError(path + ": no planted fault of " + trace.component + " named " +
                              explore::shown(*trace.fault));
  }
  const std::unique_ptr<explore::Component> component = fault->make();
  explore::checkReplayTime(trace, *component, allowSlow, path, std::cout);
  // Held until the diagram is drawn, so that the exit status still tells how the replay itself
  // ended.
  const int status =
      explore::replaySupervised(trace, *component, path, "tla_explore_planted", std::cout);
  if (diagram) {
    // Drawing replays the trace under its fault, which may crash.
    const explore::ChildEnd drawn = explore::runInChild([&](int) {
      // An exception must not leave the child's function: it becomes an exit status here, which is
      // how the parent learns of it.
      try {
        explore::writeTraceDiagram(*diagram, trace, *component);
        return explore::kExitClean;
      } catch (...) {
        return explore::reportEscapedError("tla_explore_planted", "", std::current_exception(),
                                           std::cerr);
      }
    });
    // A crash while drawing costs only the diagram, and the replay's status stands. Any other
    // failure of the child replaces that status.
    if (drawn.signal != 0) {
      std::cerr << "tla_explore_planted: no diagram: its replay died of "
                << explore::signalName(drawn.signal) << '\n';
    } else if (drawn.exitStatus != explore::kExitClean) {
      return drawn.exitStatus;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Built before anything can exhaust the heap.
  const std::string usage = usageText();
  try {
    // Only the first argument is looked at here; --help after a fault name is found by
    // parseCommandLine below.
    if (!arguments.empty() && arguments[0] == "--help") {
      std::cout << usage;
      return 0;
    }
    if (!arguments.empty() && arguments[0] == "--replay") {
      bool allowSlow = false;
      std::optional<std::string> diagram;
      // The trace file is arguments[1], so options begin at 2. If the file is absent the loop does
      // nothing and the size check after it refuses the line.
      for (std::size_t k = 2; k < arguments.size(); ++k) {
        // A repeated option fails its condition and falls through to the refusal.
        if (arguments[k] == "--allow-slow-replay" && !allowSlow) {
          allowSlow = true;
        } else if (arguments[k] == "--diagram" && !diagram && k + 1 < arguments.size()) {
          // Steps over the file name: with --replay a.trace --diagram o.svg, k is 2 here, the name
          // is at 3 and the loop ends at 4.
          diagram = arguments[++k];
        } else {
          throw explore::UsageError(
              "--replay takes one trace file and no other option but --allow-slow-replay and "
              "--diagram OUT.svg");
        }
      }
      if (arguments.size() < 2) {
        throw explore::UsageError(
            "--replay takes one trace file and no other option but --allow-slow-replay and "
            "--diagram OUT.svg");
      }
      return replayUnderItsFault(arguments[1], allowSlow, diagram);
    }
    // "raft/earlier-term-commit" splits at the slash into component and fault name. Without a
    // slash the lookup is skipped, since npos + 1 would wrap to 0 and take the whole argument as
    // the name.
    const std::size_t slash = arguments.empty() ? std::string::npos : arguments[0].find('/');
    const explore::PlantedFault* fault =
        slash == std::string::npos ? nullptr
                                   : explore::findPlantedFault(arguments[0].substr(0, slash),
                                                               arguments[0].substr(slash + 1));
    if (!fault) {
      throw explore::UsageError(arguments.empty() ? "no fault named"
                                                  : "unknown fault " + arguments[0]);
    }
    const std::unique_ptr<explore::Component> component = fault->make();
    // The fault argument gives way to --component and its component, so parseCommandLine sees an
    // ordinary tla_explore command line.
    arguments.erase(arguments.begin());
    arguments.insert(arguments.begin(), {"--component", std::string(fault->component)});
    explore::Command command = explore::parseCommandLine(arguments);
    if (command.help) {
      std::cout << usage;
      return 0;
    }
    // The planted component takes the place of whatever the parser put here. The command holds a
    // bare pointer, so component must outlive the run started below.
    command.components = {component.get()};
    command.fault = std::string(fault->name);
    explore::ProgressLine progress(stderr, isatty(STDERR_FILENO) == 1);
    if (command.mpi) {
      return explore::runMpiExploration(command, "tla_explore_planted", std::cout, progress);
    }
    return explore::runSupervised(command, "tla_explore_planted", std::cout, progress);
  } catch (...) {
    // Catches everything, a UsageError included, so that a failure ends with a message and an exit
    // status instead of terminating the process.
    return explore::reportEscapedError("tla_explore_planted", usage, std::current_exception(),
                                       std::cerr);
  }
}

// tla_explore_planted: tla_explore with a planted fault, for the tests and
// for regenerating the traces under testdata/. The first argument names the
// fault ("raft/earlier-term-commit"), the rest is tla_explore's command line;
// the traces it writes carry a "fault" line, and --replay replays a trace
// under the fault that the trace names.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/run_command.h"
#include "tools/tla_explore/trace.h"

namespace {

int usageError(const std::string& why) {
  std::cerr << "tla_explore_planted: " << why
            << "\nUsage: tla_explore_planted COMPONENT/FAULT [tla_explore option]...\n"
               "       tla_explore_planted --replay FILE\nFaults:\n";
  for (const explore::PlantedFault& fault : explore::plantedFaults()) {
    std::cerr << "  " << fault.component << '/' << fault.name << "  " << fault.description << '\n';
  }
  return explore::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    if (arguments.size() == 2 && arguments[0] == "--replay") {
      const explore::Trace trace = explore::readTraceFile(arguments[1]);
      const explore::PlantedFault* fault =
          trace.fault ? explore::findPlantedFault(trace.component, *trace.fault) : nullptr;
      if (!fault) {
        return usageError(arguments[1] + ": no planted fault of " + trace.component + " named");
      }
      return explore::replayTrace(trace, *fault->make(), arguments[1], std::cout);
    }
    const std::size_t slash = arguments.empty() ? std::string::npos : arguments[0].find('/');
    const explore::PlantedFault* fault =
        slash == std::string::npos ? nullptr
                                   : explore::findPlantedFault(arguments[0].substr(0, slash),
                                                               arguments[0].substr(slash + 1));
    if (!fault) {
      return usageError(arguments.empty() ? "no fault named" : "unknown fault " + arguments[0]);
    }
    const std::unique_ptr<explore::Component> component = fault->make();
    arguments.erase(arguments.begin());
    arguments.insert(arguments.begin(), {"--component", std::string(fault->component)});
    explore::Command command = explore::parseCommandLine(arguments);
    command.components = {component.get()};
    command.fault = std::string(fault->name);
    explore::ProgressLine progress(stderr, isatty(STDERR_FILENO) == 1);
    return explore::runCommand(command, std::cout, progress);
  } catch (const explore::UsageError& error) {
    return usageError(error.what());
  } catch (const std::exception& error) {
    std::cerr << "tla_explore_planted: " << error.what() << '\n';
    return explore::kExitUsage;
  }
}

// tla_explore: checks the components' safety invariants on schedules drawn
// from seeds or on every schedule up to bounds (see --help).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/run_command.h"
#include "tools/tla_explore/trace.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    const explore::Command command = explore::parseCommandLine(arguments);
    if (command.help) {
      std::cout << explore::usage();
      return explore::kExitClean;
    }
    explore::ProgressLine progress(stderr, isatty(STDERR_FILENO) == 1);
    return explore::runCommand(command, std::cout, progress);
  } catch (const explore::UsageError& error) {
    std::cerr << "tla_explore: " << error.what() << "\nTry 'tla_explore --help'.\n";
    return explore::kExitUsage;
  } catch (const explore::TraceError& error) {
    std::cerr << "tla_explore: " << error.what() << '\n';
    return explore::kExitUsage;
  } catch (const std::bad_alloc&) {
    std::cerr << "tla_explore: out of memory (a limit such as ulimit -v is below what the run "
                 "needs; --max-memory keeps the search within a budget)\n";
    return explore::kExitOutOfMemory;
  } catch (const std::exception& error) {
    std::cerr << "tla_explore: internal error: " << error.what() << '\n';
    return explore::kExitInternal;
  }
}

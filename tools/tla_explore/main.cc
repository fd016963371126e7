// tla_explore: checks the components' safety invariants on schedules drawn
// from seeds or on every schedule up to bounds (see --help).
#include <exception>
#include <iostream>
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
      return 0;
    }
    return explore::runCommand(command, std::cout);
  } catch (const explore::UsageError& error) {
    std::cerr << "tla_explore: " << error.what() << "\nTry 'tla_explore --help'.\n";
    return 2;
  } catch (const explore::TraceError& error) {
    std::cerr << "tla_explore: " << error.what() << '\n';
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "tla_explore: error: " << error.what() << '\n';
    return 2;
  }
}

#include "tools/tla_explore/cli.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "tools/tla_explore/numbers.h"
#include "tools/tla_explore/registry.h"

namespace explore {
namespace {

// The bounds of the search unless the command line gives others: small
// enough to finish in seconds in a release build, large enough for
// elections of two terms to race over one command.
constexpr std::uint64_t kSearchMaxTerm = 2;
constexpr std::size_t kSearchMaxCommands = 1;
constexpr std::size_t kSearchMaxMessages = 2;

std::vector<const Component*> chooseComponents(const std::string& name) {
  if (name == "all") {
    return registeredComponents();
  }
  if (const Component* component = findComponent(name)) {
    return {component};
  }
  std::string known;
  for (const Component* component : registeredComponents()) {
    known += std::string(component->name()) + ", ";
  }
  throw UsageError("unknown component '" + name + "' (known: " + known + "all)");
}

}  // namespace

std::string usage() {
  return R"(Usage: tla_explore [OPTION]...
Drives components through schedules of steps (random ones drawn from seeds,
or every one up to bounds), checks their safety invariants after every step,
and on a violation prints the seed, the invariant and a shrunk trace.

  --component NAME   raft, mvcc, 2pc, or all (the default)
  --seeds N          run seeds 1 to N (default 1000)
  --time SECONDS     run seeds from 1 until SECONDS have passed
                     (with --seeds: whichever ends first)
  --seed S           run the one seed S
  --steps N          steps per schedule (default 200)
  --nodes 3|5        Raft cluster size (default 3)
  --exhaustive       visit every state up to the bounds, nearest first
  --max-term N       no node stands for a term above N
                     (default 6; 2 with --exhaustive)
  --max-commands N   client commands in all (default 6; 1 with --exhaustive)
  --max-messages N   messages in flight at once (default 10; 2 with --exhaustive)
  --trace-dir DIR    where trace files of violations go (default: .)
  --replay FILE      replay a trace file step by step
  --help             show this text

Exit status: 0 when no invariant was violated, 1 when one was (or a replayed
trace still violates one), 2 for a bad command line or trace file.
)";
}

Command parseCommandLine(const std::vector<std::string>& arguments) {
  Command command;
  std::string componentName = "all";
  std::optional<std::uint64_t> maxTerm;
  std::optional<std::uint64_t> maxCommands;
  std::optional<std::uint64_t> maxMessages;
  bool exploring = false;  // an option that only an exploration reads
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    std::string option = arguments[k];
    std::optional<std::string> inlineValue;
    if (const std::size_t equals = option.find('='); equals != std::string::npos) {
      inlineValue = option.substr(equals + 1);
      option.resize(equals);
    }
    const auto value = [&]() -> std::string {
      if (inlineValue) {
        return *inlineValue;
      }
      if (k + 1 >= arguments.size()) {
        throw UsageError(option + " needs a value");
      }
      return arguments[++k];
    };
    const auto number = [&](std::uint64_t least) {
      const std::string text = value();
      const std::optional<std::uint64_t> parsed = parseNumber(text);
      if (!parsed || *parsed < least) {
        std::string message = option + " needs a whole number of at least ";
        message += std::to_string(least) + ", got '" + text + "'";
        throw UsageError(message);
      }
      return *parsed;
    };
    if (option != "--exhaustive" && option != "--help" && inlineValue && inlineValue->empty()) {
      throw UsageError(option + " needs a value");
    }
    if (option == "--help") {
      command.help = true;
    } else if (option == "--component") {
      componentName = value();
      exploring = true;
    } else if (option == "--seeds") {
      command.budget.seeds = number(1);
      exploring = true;
    } else if (option == "--time") {
      const std::string text = value();
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
        throw UsageError("--time needs a positive number of seconds, got '" + text + "'");
      }
      command.budget.seconds = seconds;
      exploring = true;
    } else if (option == "--seed") {
      command.budget.seed = number(0);
      exploring = true;
    } else if (option == "--steps") {
      command.options.stepsPerSchedule = number(1);
      exploring = true;
    } else if (option == "--nodes") {
      const std::uint64_t nodes = number(0);
      if (nodes != 3 && nodes != 5) {
        throw UsageError("--nodes must be 3 or 5, got " + std::to_string(nodes));
      }
      command.options.clusterSize = nodes;
      exploring = true;
    } else if (option == "--exhaustive") {
      if (inlineValue) {
        throw UsageError("--exhaustive takes no value");
      }
      command.exhaustive = true;
      exploring = true;
    } else if (option == "--max-term") {
      maxTerm = number(1);
      exploring = true;
    } else if (option == "--max-commands") {
      maxCommands = number(0);
      exploring = true;
    } else if (option == "--max-messages") {
      maxMessages = number(1);
      exploring = true;
    } else if (option == "--trace-dir") {
      command.traceDirectory = value();
      exploring = true;
    } else if (option == "--replay") {
      command.replayFile = value();
    } else {
      throw UsageError("unknown option '" + arguments[k] + "'");
    }
  }
  if (command.help) {
    return command;
  }
  if (command.replayFile && exploring) {
    throw UsageError(
        "--replay takes its component and bounds from the trace file; no other option");
  }
  if (command.budget.seed && (command.budget.seeds || command.budget.seconds)) {
    throw UsageError("--seed runs one seed; it does not go with --seeds or --time");
  }
  if (command.exhaustive &&
      (command.budget.seed || command.budget.seeds || command.budget.seconds)) {
    throw UsageError("--exhaustive visits every state; it takes no --seed, --seeds or --time");
  }
  command.components = chooseComponents(componentName);
  if (command.exhaustive) {
    command.options.maxTerm = kSearchMaxTerm;
    command.options.maxCommands = kSearchMaxCommands;
    command.options.maxInFlight = kSearchMaxMessages;
    command.options.partitions = false;
  }
  command.options.maxTerm = maxTerm.value_or(command.options.maxTerm);
  command.options.maxCommands = maxCommands.value_or(command.options.maxCommands);
  command.options.maxInFlight = maxMessages.value_or(command.options.maxInFlight);
  return command;
}

}  // namespace explore

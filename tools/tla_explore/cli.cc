/*
 * Turns the command line into a Command and builds the help text. parseCommandLine() fills in
 * defaults, reads the arguments from left to right, then rejects combinations that do not go
 * together, and only after that resolves the component name and checks the component settings
 * against it. Both the help text and the accepted setting options come from the component
 * registry, so a registered component brings its own options along. Each problem found in the
 * arguments is thrown as a UsageError whose message names the option or component at issue.
 */
#include "tools/tla_explore/cli.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "tools/tla_explore/cpus.h"
#include "tools/tla_explore/memory.h"
#include "tools/tla_explore/numbers.h"
#include "tools/tla_explore/registry.h"

namespace explore {
namespace {

// Caps the default number of workers as well as the value given to --jobs.
constexpr std::uint64_t kMostJobs = 1024;
constexpr std::uint64_t kLeastMemoryMiB = 1;

// With "all", an exhaustive run quietly drops the components that have no search, and the list may
// come back empty, which the caller must check. A component asked for by name is never dropped:
// without a search it is an error.
std::vector<const Component*> chooseComponents(const std::string& name, bool exhaustive) {
  if (name == "all") {
    if (!exhaustive) {
      return registeredComponents();
    }
    std::vector<const Component*> searchable;
    for (const Component* component : registeredComponents()) {
      if (component->searchable()) {
        searchable.push_back(component);
      }
    }
    return searchable;
  }
  if (const Component* component = findComponent(name)) {
    if (exhaustive && !component->searchable()) {
      throw UsageError("--exhaustive: " + name + " has no exhaustive search");
    }
    return {component};
  }
  // Each name brings its own separator, so components A and B make the message read "known: A, B,
  // all".
  std::string known;
  for (const Component* component : registeredComponents()) {
    known += std::string(component->name()) + ", ";
  }
  throw UsageError("unknown component '" + name + "' (known: " + known + "all)");
}

// The components that declare the setting, among all that are registered.
std::vector<const Component*> declaring(std::string_view name) {
  std::vector<const Component*> found;
  for (const Component* component : registeredComponents()) {
    if (findSetting(*component, name)) {
      found.push_back(component);
    }
  }
  return found;
}

// Pads text to a column of the given width, keeping at least one space after it. With width 21, a
// text of 20 characters gets one space; one of 21 characters is followed by a line break and 21
// spaces, so the help still starts in its column.
std::string padded(const std::string& text, std::size_t width) {
  if (text.size() + 1 > width) {
    return text + "\n" + std::string(width, ' ');
  }
  return text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string usage() {
  std::string text = R"(Usage: tla_explore [OPTION]...
Drives components through schedules of steps (random ones drawn from seeds,
or every one up to bounds), checks their safety invariants after every step,
and on a violation prints the seed, the invariant and a shrunk trace.

  --component NAME   )";
  // Each name ends in a comma and a space, which is why the literal after the loop resumes with
  // "or all".
  for (const Component* component : registeredComponents()) {
    text += std::string(component->name()) + ", ";
  }
  text += R"(or all (the default)
  --seeds N          run seeds 1 to N (default 1000)
  --time SECONDS     run seeds from 1 until SECONDS have passed; with several
                     components, the time of the whole run, shared out
                     equally, time one leaves unused going to the next
                     (with --seeds: whichever ends first)
  --seed S           run the one seed S
  --steps N          steps per schedule (default 200)
  --exhaustive       visit every state up to the bounds, nearest first
                     (with --component all: each component that has a search)
  --jobs N           workers of the search (default: one per CPU this process
                     may use, by its affinity and its cgroup's CPU quota)
  --max-memory MIB   memory the search may hold, in MiB (default: half the
                     machine's memory, at most 8192); past half of it, further
                     levels of the search go to files in $TMPDIR (or /tmp);
                     a search that would pass it stops with what it covered
                     and exit status 3
  --mpi              with --exhaustive, run under mpirun: the search is spread
                     over the job's processes (one thread each, --jobs is not
                     used), each holding its share of the states;
                     --max-memory then counts per process
  --symmetry on|off  count states that differ only by the names of Raft's
                     nodes as one (default: on); MVCC and 2PC keep names apart
  --stale-state on|off
                     off: count Raft states that differ only in what no later
                     step or invariant reads (replies that change nothing,
                     stale requests' contents, spent votes, settled history)
                     as one (default: on, every state kept apart by all it
                     holds)
  --trace-dir DIR    where trace files of violations go, made if missing
                     (default: tla_explore_traces)
  --replay FILE      replay a trace file step by step
  --diagram OUT.svg  with --replay: also draw the trace as a space-time diagram
  --allow-slow-replay  with --replay: run a replay whose steps could take
                     more than 60 s of real time (answers that outlast a
                     time-out)
  --help             show this text
)";
  for (const Component* component : registeredComponents()) {
    if (component->settings().empty()) {
      continue;
    }
    text += "\nSettings of " + std::string(component->name()) +
            " (default for random schedules; for --exhaustive):\n";
    // The two numbers printed after each help text are the defaults for random schedules and for
    // the search, in the order that the heading above them gives.
    for (const SettingDeclaration& declaration : component->settings()) {
      text +=
          padded("  --" + std::string(declaration.name) + ' ' + std::string(declaration.valueName),
                 21) +
          std::string(declaration.help) + " (" + std::to_string(declaration.standard) + "; " +
          std::to_string(declaration.forSearch) + ")\n";
    }
  }
  text += R"(
Exit status: 0 when no invariant was violated, 1 when one was (or a replayed
trace still violates one), 2 for a bad command line or trace file (or a
directory the run needs and cannot use), 3 when a
search reached its memory budget before it had visited every state (or the
process ran out of memory), 4 for a fault of the explorer itself, 130 or 143
when SIGINT or SIGTERM stopped the run (after a summary of what it covered).
)";
  return text;
}

Command parseCommandLine(const std::vector<std::string>& arguments) {
  Command command;
  command.resources.jobs = std::min<std::size_t>(usableCpus(), kMostJobs);
  command.resources.maxMemory = defaultMemoryBudget();
  // An empty TMPDIR counts as unset and leaves the default spill directory in place.
  if (const char* directory = std::getenv("TMPDIR"); directory && *directory) {
    command.resources.spillDirectory = directory;
  }
  std::string componentName = "all";
  // The settings given on the command line, each value as given: which
  // components explore it, and so which ranges hold it, is known only once
  // the whole command line is read (--component may come last).
  std::vector<std::pair<std::string, std::uint64_t>> givenSettings;
  bool exploring = false;  // an option that only an exploration reads
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    std::string option = arguments[k];
    std::optional<std::string> inlineValue;
    // Splits at the first equals sign only, so --trace-dir=a=b gives the option --trace-dir and
    // the value "a=b".
    if (const std::size_t equals = option.find('='); equals != std::string::npos) {
      inlineValue = option.substr(equals + 1);
      option.resize(equals);
    }
    // Returns the inline value if there is one, otherwise takes the next argument and moves k past
    // it. A branch must therefore call it at most once, directly or through number(). The next
    // argument is taken as it stands, even if it begins with dashes.
    const auto value = [&]() -> std::string {
      if (inlineValue) {
        return *inlineValue;
      }
      if (k + 1 >= arguments.size()) {
        throw UsageError(option + " needs a value");
      }
      return arguments[++k];
    };
    // Both limits are inclusive. UINT64_MAX as the upper one means no limit, and the message then
    // names the lower one alone. For example, --jobs 0 reports "--jobs needs a whole number from 1
    // to 1024, got '0'".
    const auto number = [&](std::uint64_t least, std::uint64_t most) {
      const std::string text = value();
      const std::optional<std::uint64_t> parsed = parseNumber(text);
      if (!parsed || *parsed < least || *parsed > most) {
        std::string message = option + " needs a whole number ";
        message += most == UINT64_MAX
                       ? "of at least " + std::to_string(least)
                       : "from " + std::to_string(least) + " to " + std::to_string(most);
        message.append(", got '").append(text).append("'");
        throw UsageError(message);
      }
      return *parsed;
    };
    // Catches forms such as --seeds= before any branch reads the empty value. The options excepted
    // here take no value: --help ignores one, and the others report it in their own branches.
    if (option != "--exhaustive" && option != "--help" && option != "--allow-slow-replay" &&
        option != "--mpi" && inlineValue && inlineValue->empty()) {
      throw UsageError(option + " needs a value");
    }
    // Stays empty for an argument without leading dashes, which then falls through to the unknown
    // option error.
    const std::string settingName = option.starts_with("--") ? option.substr(2) : std::string{};
    if (option == "--help") {
      command.help = true;
    } else if (option == "--component") {
      componentName = value();
      exploring = true;
    } else if (option == "--seeds") {
      command.budget.seeds = number(1, UINT64_MAX);
      exploring = true;
    } else if (option == "--time") {
      const std::string text = value();
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      // A nonzero *end means trailing text, as in "5s". strtod also accepts "inf" and "nan", and
      // gives infinity for a number too large for a double, so the value must be checked for being
      // finite.
      if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
        throw UsageError("--time needs a positive number of seconds, got '" + text + "'");
      }
      command.budget.seconds = seconds;
      exploring = true;
    } else if (option == "--seed") {
      // Zero is a valid single seed, although --seeds starts counting at 1.
      command.budget.seed = number(0, UINT64_MAX);
      exploring = true;
    } else if (option == "--steps") {
      command.options.stepsPerSchedule = number(1, UINT64_MAX);
      exploring = true;
    } else if (option == "--exhaustive") {
      if (inlineValue) {
        throw UsageError("--exhaustive takes no value");
      }
      command.exhaustive = true;
      exploring = true;
    } else if (option == "--jobs") {
      command.resources.jobs = number(1, kMostJobs);
      exploring = true;
    } else if (option == "--max-memory") {
      // Converts MiB to bytes: 512 becomes 536870912. The upper limit of 2^30 MiB keeps the
      // shifted result at 2^50 or below, so it cannot overflow.
      command.resources.maxMemory = number(kLeastMemoryMiB, std::uint64_t{1} << 30) << 20;
      exploring = true;
    } else if (option == "--mpi") {
      if (inlineValue) {
        throw UsageError("--mpi takes no value");
      }
      command.mpi = true;
      exploring = true;
    } else if (option == "--symmetry") {
      const std::string text = value();
      if (text != "on" && text != "off") {
        throw UsageError("--symmetry needs on or off, got '" + text + "'");
      }
      command.options.symmetry = text == "on";
      exploring = true;
    } else if (option == "--stale-state") {
      const std::string text = value();
      if (text != "on" && text != "off") {
        throw UsageError("--stale-state needs on or off, got '" + text + "'");
      }
      command.options.staleState = text == "on";
      exploring = true;
    } else if (option == "--trace-dir") {
      command.traceDirectory = value();
      exploring = true;
    } else if (option == "--replay") {
      // Does not set exploring, and neither do --allow-slow-replay and --diagram; the check after
      // the loop relies on this to tell a replay from an exploration.
      command.replayFile = value();
    } else if (option == "--allow-slow-replay") {
      if (inlineValue) {
        throw UsageError("--allow-slow-replay takes no value");
      }
      command.allowSlowReplay = true;
    } else if (option == "--diagram") {
      command.diagramFile = value();
    } else if (!settingName.empty() && !declaring(settingName).empty()) {
      // Reached only when no built-in option matched, so a setting that shared a built-in name
      // could not be set here. The full 64-bit range is accepted for now, because the real range
      // depends on the components chosen.
      const std::uint64_t parsed = number(0, UINT64_MAX);
      command.options.settings.set(settingName, parsed);
      givenSettings.emplace_back(settingName, parsed);
      exploring = true;
    } else {
      // Prints the argument as typed, with any inline value; k has not moved, since value() was
      // not called.
      throw UsageError("unknown option '" + arguments[k] + "'");
    }
  }
  // Help skips the checks on combinations, but a malformed option anywhere on the line has already
  // thrown by now.
  if (command.help) {
    return command;
  }
  if (command.allowSlowReplay && !command.replayFile) {
    throw UsageError("--allow-slow-replay goes with --replay");
  }
  if (command.diagramFile && !command.replayFile) {
    throw UsageError("--diagram draws a replayed trace; it goes with --replay FILE");
  }
  // What counts is that an option was given, not its value: --replay with --steps 200 is refused
  // although 200 is the default.
  if (command.replayFile && exploring) {
    throw UsageError(
        "--replay takes its component and settings from the trace file; no other option");
  }
  // --seeds and --time may be given together; only --seed excludes them.
  if (command.budget.seed && (command.budget.seeds || command.budget.seconds)) {
    throw UsageError("--seed runs one seed; it does not go with --seeds or --time");
  }
  if (command.exhaustive &&
      (command.budget.seed || command.budget.seeds || command.budget.seconds)) {
    throw UsageError("--exhaustive visits every state; it takes no --seed, --seeds or --time");
  }
  if (command.mpi && !command.exhaustive) {
    throw UsageError(
        "--mpi spreads the exhaustive search over processes; it goes with --exhaustive");
  }
  // A replay gets here too, with componentName still "all", because --component would have set
  // exploring and been refused above.
  command.components = chooseComponents(componentName, command.exhaustive);
  // Only "all" can produce an empty list, since a named component is either returned or reported
  // as an error.
  if (command.components.empty()) {
    throw UsageError("--exhaustive: no component has an exhaustive search");
  }
  // Checks each value given, including those of a setting given twice, against every chosen
  // component that declares it. Two components may declare the same name with different ranges,
  // and the value must fit both.
  for (const auto& [name, value] : givenSettings) {
    bool used = false;
    for (const Component* component : command.components) {
      if (const SettingDeclaration* declaration = findSetting(*component, name)) {
        used = true;
        if (auto problem = settingProblem(*declaration, value)) {
          throw UsageError("--" + name + ' ' + *problem);
        }
        // Zero can pass the range check and still be refused here: a random run may go without
        // this bound, but an exhaustive search may not.
        if (command.exhaustive && value == 0 && declaration->searchNeedsBound) {
          throw UsageError("--" + name + " 0 leaves " + std::string(component->name()) +
                           " without a bound, and --exhaustive needs one (its default is " +
                           std::to_string(declaration->forSearch) + ")");
        }
      }
    }
    // With several components chosen, it is enough that one of them declares the setting. This
    // error is for a setting whose owners were all left out, for instance by --component or for
    // having no search.
    if (!used) {
      std::string owners;
      for (const Component* component : declaring(name)) {
        owners += (owners.empty() ? "" : ", ") + std::string(component->name());
      }
      std::string message = "--" + name;
      message.append(" is a setting of ")
          .append(owners)
          .append(", which this run does not explore");
      throw UsageError(message);
    }
  }
  return command;
}

}  // namespace explore

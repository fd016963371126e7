#include <chrono>
#include <limits>
#include <unordered_set>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/shrink.h"

namespace explore {

Report exploreRandom(const Component& component, const Options& options, const Budget& budget,
                     const ProgressListener& progress) {
  const auto started = std::chrono::steady_clock::now();
  const auto timeIsUp = [&] {
    return budget.seconds &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >=
               *budget.seconds;
  };
  std::uint64_t first = 1;
  std::uint64_t last = 1000;
  if (budget.seed) {
    first = last = *budget.seed;
  } else if (budget.seeds) {
    last = *budget.seeds;
  } else if (budget.seconds) {
    last = std::numeric_limits<std::uint64_t>::max();
  }
  Report report{.component = std::string(component.name())};
  std::unordered_set<std::uint64_t> states;
  for (std::uint64_t seed = first; seed >= first && seed <= last && !timeIsUp(); ++seed) {
    Schedule schedule = randomSchedule(component, options, seed, states);
    ++report.schedules;
    report.steps += schedule.steps.size();
    report.states = states.size();
    if (schedule.violation) {
      const std::string invariant = schedule.violation->invariant;
      report.failure = Failure{.seed = seed,
                               .violation = std::move(*schedule.violation),
                               .foundAfter = schedule.steps.size(),
                               .steps = shrink(component, options, schedule.steps, invariant)};
      break;
    }
    if (progress) {
      progress(report);
    }
  }
  return report;
}

std::string summaryLine(const Report& report, const Options& options) {
  std::string line = report.component;
  if (report.exhaustive) {
    line += " exhaustive (" + std::to_string(options.clusterSize) + " nodes, max-term " +
            std::to_string(options.maxTerm) + ", max-commands " +
            std::to_string(options.maxCommands) + ", max-messages " +
            std::to_string(options.maxInFlight) + "): ";
  } else {
    line += ": " + std::to_string(report.schedules) + " schedules, ";
  }
  line += std::to_string(report.steps) + " steps, " + std::to_string(report.states) +
          " distinct states, " + (report.failure ? "1 violation" : "0 violations");
  return line;
}

}  // namespace explore

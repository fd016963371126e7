/*
 * Runs one pseudo-random schedule after another, with seeds counting up, and adds up their results
 * in one Report; summaryLine turns a Report, from here or from an exhaustive search, into the
 * closing line of text. The loop ends at the last seed, when the seconds are used up, at a stop
 * signal, or at the first violation, which is shrunk before it is stored. One DistinctCounter is
 * passed to every schedule, so the state count covers the whole run and not just the latest seed.
 */
#include <chrono>
#include <cstdio>
#include <limits>

#include "tools/tla_explore/distinct_counter.h"
#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/shrink.h"
#include "tools/tla_explore/stop_request.h"

namespace explore {

Report exploreRandom(const Component& component, const Options& options, const Budget& budget,
                     const ProgressListener& progress) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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
  // The same completed options go to the random schedules and to shrink, so both run under equal
  // settings.
  Options complete = options;
  complete.search = false;
  complete.settings = completeSettings(component, complete);
  Report report{.component = std::string(component.name())};
  DistinctCounter states;
  // The test seed >= first ends the loop after a wrap-around: when last is the greatest 64-bit
  // value, ++seed gives 0, which would still be <= last. The time budget is checked before a
  // schedule starts, so zero seconds run none.
  for (std::uint64_t seed = first;
       seed >= first && seed <= last && !(budget.seconds && elapsed() >= *budget.seconds); ++seed) {
    if (stopRequested()) {
      report.stoppedBy = stopSignal();
      break;
    }
    Schedule schedule = randomSchedule(component, complete, seed, states);
    if (report.schedules == 0) {
      report.firstSeed = seed;
    }
    report.lastSeed = seed;
    ++report.schedules;
    report.steps += schedule.steps.size();
    report.states = states.count();
    report.statesEstimated = states.estimated();
    report.seconds = elapsed();
    if (schedule.violation) {
      // Copied first, because the initializers below run in order: the violation has been moved
      // from by the time shrink needs the invariant's name.
      const std::string invariant = schedule.violation->invariant;
      report.failure = Failure{.seed = seed,
                               .violation = std::move(*schedule.violation),
                               .foundAfter = schedule.steps.size(),
                               .steps = shrink(component, complete, schedule.steps, invariant)};
      break;
    }
    if (schedule.stopped) {
      report.stoppedBy = stopSignal();
      break;
    }
    if (progress) {
      progress(report);
    }
  }
  report.seconds = elapsed();
  return report;
}

std::string summaryLine(const Component& component, const Report& report, const Options& options) {
  std::string line = report.component;
  if (report.exhaustive) {
    Options searching = options;
    searching.search = true;
    line += " exhaustive (";
    const char* separator = "";
    for (const SettingDeclaration& declaration : component.settings()) {
      line += separator + std::string(declaration.name) + ' ' +
              std::to_string(component.setting(searching, declaration.name));
      separator = ", ";
    }
    if (component.symmetric() && !options.symmetry) {
      line += ", symmetry off";
    }
    if (component.leavesOutStaleState() && !options.staleState) {
      line += ", stale state off";
    }
    line += "): ";
  } else {
    line += ": " + std::to_string(report.schedules) + " schedules, ";
  }
  line += std::to_string(report.steps) + " steps, " + (report.statesEstimated ? "about " : "") +
          std::to_string(report.states) + " distinct states" +
          (report.statesEstimated ? " (estimated)" : "");
  if (report.exhaustive) {
    line += ", depth " + std::to_string(report.depth);
  }
  line += report.failure ? ", 1 violation" : ", 0 violations";
  if (report.exhaustive) {
    char figures[96];
    // Shifting by 20 turns bytes into MiB: 536870912 becomes 512.
    std::snprintf(figures, sizeof figures, " (%.1f s, %llu MiB at the peak%s)", report.seconds,
                  static_cast<unsigned long long>(report.memory >> 20),
                  report.spilled ? ", frontier partly on disk" : "");
    line += figures;
  }
  return line;
}

}  // namespace explore

#include <deque>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/schedule.h"
#include "tools/tla_explore/shrink.h"

namespace explore {
namespace {

// How each visited state was first reached: its parent's number and the step.
struct Arrival {
  std::size_t parent = 0;
  std::string step{};
};

std::vector<std::string> pathTo(const std::vector<Arrival>& arrivals, std::size_t state) {
  std::vector<std::string> steps;
  for (; state != 0; state = arrivals[state].parent) {
    steps.push_back(arrivals[state].step);
  }
  return {steps.rbegin(), steps.rend()};
}

}  // namespace

Report exploreExhaustive(const Component& component, const Options& options,
                         const ProgressListener& progress) {
  Report report{.component = std::string(component.name()), .exhaustive = true};
  std::unique_ptr<Run> root = component.start(options);
  if (!root->clone()) {
    throw std::invalid_argument(std::string(component.name()) + " has no exhaustive search");
  }
  std::unordered_set<std::uint64_t> visited{stateHash(*root)};
  std::vector<Arrival> arrivals(1);
  std::deque<std::pair<std::unique_ptr<Run>, std::size_t>> frontier;
  frontier.emplace_back(std::move(root), 0);
  while (!frontier.empty()) {
    auto [run, number] = std::move(frontier.front());
    frontier.pop_front();
    ++report.schedules;
    for (const std::string& step : run->enabledSteps()) {
      std::unique_ptr<Run> next = run->clone();
      StepOutcome outcome = takeStep(*next, step);
      ++report.steps;
      if (!outcome.applied || !visited.insert(stateHash(*next)).second) {
        continue;
      }
      arrivals.push_back(Arrival{number, step});
      if (outcome.violation) {
        std::vector<std::string> steps = pathTo(arrivals, arrivals.size() - 1);
        const std::string invariant = outcome.violation->invariant;
        report.states = visited.size();
        report.failure = Failure{.violation = std::move(*outcome.violation),
                                 .foundAfter = steps.size(),
                                 .steps = shrink(component, options, std::move(steps), invariant)};
        return report;
      }
      frontier.emplace_back(std::move(next), arrivals.size() - 1);
    }
    report.states = visited.size();
    if (progress && report.schedules % 1024 == 0) {
      progress(report);
    }
  }
  return report;
}

}  // namespace explore

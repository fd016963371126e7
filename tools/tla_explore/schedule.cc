/*
 * Drives a component's run one step at a time, either along a given list of steps or along one
 * drawn from a seed. Both loops go through takeStep, which applies a step, checks the invariants
 * and turns an unexpected exception into a violation. Both also check the fresh run before its
 * first step and end at the first violation, so a returned schedule has that violation after its
 * last step.
 */
#include "tools/tla_explore/schedule.h"

#include <exception>
#include <new>
#include <stdexcept>

#include "tools/tla_explore/crash_record.h"
#include "tools/tla_explore/stop_request.h"

namespace explore {

StepOutcome takeStep(Run& run, std::string_view step) {
  StepOutcome outcome;
  try {
    outcome.applied = run.apply(step);
    outcome.violation = run.check();
  } catch (const std::invalid_argument&) {
    // Must be caught ahead of std::exception, its base, or a line that is no step at all would be
    // reported as a violation of the component.
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // the explorer's own memory ran out, not the component's fault
  } catch (const std::exception& error) {
    // The throw skipped the assignment above, so applied would still be false: replay would drop
    // the failing step from the schedule and randomSchedule would throw std::logic_error.
    outcome.applied = true;
    outcome.violation = Violation{"NoUnexpectedError", error.what()};
  } catch (...) {
    outcome.applied = true;
    outcome.violation = Violation{"NoUnexpectedError", "an exception of no standard type"};
  }
  return outcome;
}

Schedule replay(const Component& component, const Options& options,
                const std::vector<std::string>& steps, const StepListener& listener) {
  Schedule schedule;
  const std::unique_ptr<Run> run = component.start(options);
  schedule.violation = run->check();
  for (std::size_t k = 0; k < steps.size() && !schedule.violation; ++k) {
    const StepInProgress inProgress(schedule.steps, steps[k]);
    StepOutcome outcome = takeStep(*run, steps[k]);
    if (listener) {
      listener(k, steps[k], outcome);
    }
    // A step that does not apply is passed over without ending the replay. Shrinking relies on
    // this, since removing one step can leave a later one inapplicable.
    if (outcome.applied) {
      schedule.steps.push_back(steps[k]);
    }
    if (outcome.violation) {
      schedule.violation = std::move(outcome.violation);
      break;
    }
  }
  return schedule;
}

Schedule randomSchedule(const Component& component, const Options& options, std::uint64_t seed,
                        DistinctCounter& states) {
  Schedule schedule;
  std::mt19937_64 random(seed);
  const std::unique_ptr<Run> run = component.start(options);
  states.add(stateHash(*run));
  schedule.violation = run->check();
  for (std::size_t k = 0; k < options.stepsPerSchedule && !schedule.violation; ++k) {
    if (stopRequested()) {
      schedule.stopped = true;
      break;
    }
    std::string step = run->chooseStep(random);
    // An empty choice ends the schedule early, with neither a violation nor stopped set.
    if (step.empty()) {
      break;
    }
    const StepInProgress inProgress(schedule.steps, step, seed);
    StepOutcome outcome = takeStep(*run, step);
    // Stricter than replay: the run chose this step in its present state, so a refusal is an error
    // of the component's step choice.
    if (!outcome.applied) {
      throw std::logic_error(std::string(component.name()) +
                             " chose a step that does not apply: " + step);
    }
    schedule.steps.push_back(std::move(step));
    states.add(stateHash(*run));
    if (outcome.violation) {
      schedule.violation = std::move(outcome.violation);
      break;
    }
  }
  return schedule;
}

std::uint64_t stateHash(const Run& run) { return std::hash<std::string>{}(run.stateKey()); }

}  // namespace explore

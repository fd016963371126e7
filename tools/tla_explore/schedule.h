// Running one schedule of a component: taking steps, checking the invariants
// after each, and replaying a recorded list of steps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/distinct_counter.h"

namespace explore {

// What one step did: whether it applied, and the first invariant that
// failed afterwards. An error other than std::invalid_argument or
// std::bad_alloc escaping the component is itself a violation
// ("NoUnexpectedError"): no step of a real network or client may make the
// component throw.
struct StepOutcome {
  bool applied = false;
  std::optional<Violation> violation{};
};

// Applies step to run and checks it. Throws std::invalid_argument for a line
// that is not a step of the component.
StepOutcome takeStep(Run& run, std::string_view step);

// The steps of a schedule and how it ended.
struct Schedule {
  std::vector<std::string> steps{};  // the steps that applied, in order
  std::optional<Violation> violation{};
  bool stopped = false;  // a stop was requested before the schedule's end
};

// Called for each step of a replay with its position (from 0), the line and
// its outcome.
using StepListener =
    std::function<void(std::size_t position, const std::string& step, const StepOutcome& outcome)>;

// Applies steps in order to a fresh run, up to the first violation (which
// may be one of the fresh run itself, before any step). Throws
// std::invalid_argument for a line that is not a step of the component.
Schedule replay(const Component& component, const Options& options,
                const std::vector<std::string>& steps, const StepListener& listener = {});

// One schedule drawn from seed: up to options.stepsPerSchedule steps, each
// chosen by the run, fewer when a stop is requested (stop_request.h). The hash of every state
// reached goes into states.
Schedule randomSchedule(const Component& component, const Options& options, std::uint64_t seed,
                        DistinctCounter& states);

// The 64-bit hash by which states are counted and visited once.
std::uint64_t stateHash(const Run& run);

}  // namespace explore

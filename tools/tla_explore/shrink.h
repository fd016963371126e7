// Shrinking a failing schedule to a short one that still fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/schedule.h"

namespace explore {

// The shortest schedule found that, replayed on a fresh run, still breaks
// the invariant named `invariant`: delta debugging over the step list,
// removing chunks of halving size and then single steps for as long as
// some removal keeps the failure. Steps that a removal left inapplicable are
// skipped on replay and then left out, so every returned step applies.
// steps must break the invariant.
std::vector<std::string> shrink(const Component& component, const Options& options,
                                std::vector<std::string> steps, const std::string& invariant);

// The same with the replays made by replayOf (which replays a candidate on
// a fresh run, e.g. in a child process that may crash).
using Replayer = std::function<Schedule(const std::vector<std::string>& candidate)>;
std::vector<std::string> shrink(std::vector<std::string> steps, const std::string& invariant,
                                const Replayer& replayOf);

}  // namespace explore

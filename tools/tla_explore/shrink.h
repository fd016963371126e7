// Shrinking a failing schedule to a short one that still fails.
#pragma once

#include <string>
#include <vector>

#include "tools/tla_explore/component.h"

namespace explore {

// The shortest schedule found that, replayed on a fresh run, still breaks
// the invariant named `invariant`: delta debugging over the step list,
// removing chunks of halving size and then single steps for as long as
// some removal keeps the failure. Steps that a removal left inapplicable are
// skipped on replay and then left out, so every returned step applies.
// steps must break the invariant.
std::vector<std::string> shrink(const Component& component, const Options& options,
                                std::vector<std::string> steps, const std::string& invariant);

}  // namespace explore

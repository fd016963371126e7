/*
 * Shortens a failing step list by cutting out chunks and replaying what is left. Each candidate
 * that still breaks the same invariant replaces the list, in the form of the steps its replay
 * applied. The first overload only supplies an in-process replay; the second holds the algorithm
 * and works with whatever replayer it is given.
 */
#include "tools/tla_explore/shrink.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>

#include "tools/tla_explore/schedule.h"

namespace explore {
namespace {

// The applied steps of a replay of candidate when it still breaks the
// invariant.
std::optional<std::vector<std::string>> stillFails(const Replayer& replayOf,
                                                   const std::vector<std::string>& candidate,
                                                   const std::string& invariant) {
  Schedule replayed = replayOf(candidate);
  // The name must match too: a candidate that breaks some other invariant is rejected, so
  // shrinking cannot drift to a different failure.
  if (replayed.violation && replayed.violation->invariant == invariant) {
    return std::move(replayed.steps);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> shrink(const Component& component, const Options& options,
                                std::vector<std::string> steps, const std::string& invariant) {
  return shrink(std::move(steps), invariant, [&](const std::vector<std::string>& candidate) {
    return replay(component, options, candidate);
  });
}

std::vector<std::string> shrink(std::vector<std::string> steps, const std::string& invariant,
                                const Replayer& replayOf) {
  // This first replay already drops the steps that did not apply and those after the violation.
  if (auto applied = stillFails(replayOf, steps, invariant)) {
    steps = std::move(*applied);
  }
  std::size_t chunk = std::max<std::size_t>(steps.size() / 2, 1);
  while (!steps.empty()) {
    bool removedAny = false;
    for (std::size_t start = 0; start < steps.size();) {
      std::vector<std::string> candidate;
      candidate.reserve(steps.size());
      const auto from = steps.begin() + static_cast<std::ptrdiff_t>(start);
      const auto to =
          steps.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, steps.size()));
      candidate.insert(candidate.end(), steps.begin(), from);
      candidate.insert(candidate.end(), to, steps.end());
      if (auto applied = stillFails(replayOf, candidate, invariant)) {
        // start stays put, because the steps after the removed chunk have moved into its place.
        steps = std::move(*applied);
        removedAny = true;
      } else {
        start += chunk;
      }
    }
    // A pass of single steps that removed something is followed by another, as a removal can make
    // an earlier step unnecessary.
    if (chunk == 1 && !removedAny) {
      break;
    }
    if (!removedAny) {
      chunk = std::max<std::size_t>(chunk / 2, 1);
    }
  }
  return steps;
}

}  // namespace explore

#include "tools/tla_explore/state_expansion.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "tools/tla_explore/stop_request.h"

namespace explore {

std::unique_ptr<Run> StateExpander::rebuild(std::string_view state) const {
  if (saves_) {
    return component_.restore(options_, state);
  }
  std::unique_ptr<Run> run = component_.start(options_);
  while (!state.empty()) {
    const std::size_t end = state.find('\n');
    run->apply(state.substr(0, end));
    state = end == std::string_view::npos ? std::string_view{} : state.substr(end + 1);
  }
  return run;
}

std::string StateExpander::compact(const Run& run, std::string_view parentState,
                                   const std::string& step) const {
  if (saves_) {
    return *run.save();
  }
  std::string path(parentState);
  if (!path.empty()) {
    path += '\n';
  }
  return path + step;
}

bool StateExpander::expand(std::string_view state, const FingerprintChain& chain,
                           std::uint32_t number, const Visitor& visit) const {
  std::unique_ptr<Run> parent = rebuild(state);
  const std::vector<std::string> enabled = parent->enabledSteps();
  for (std::size_t s = 0; s < enabled.size(); ++s) {
    if (stopRequested()) {
      return false;
    }
    // The last step may change the parent itself: it is not needed again.
    std::unique_ptr<Run> child = s + 1 == enabled.size() ? std::move(parent) : rebuild(state);
    const StepInProgress inProgress(chain, number, enabled[s]);
    StepOutcome outcome = takeStep(*child, enabled[s]);
    if (!outcome.applied) {
      throw std::logic_error(std::string(component_.name()) +
                             " offered a step that does not apply: " + enabled[s]);
    }
    Successor successor{enabled[s], *child, stateHash(*child), outcome};
    visit(successor);
  }
  return true;
}

}  // namespace explore

/*
 * Turns a state's compact form back into a run, takes each enabled step from it and hands the
 * successors to a visitor. Where runs save themselves, the form is the saved bytes and runs are
 * reused from state to state; otherwise it is a step path, replayed from a fresh start for each
 * run needed. All changing data sits in the caller's Runs, which keeps the expander itself
 * immutable.
 */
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
    // The last step of a path has no newline after it, and an empty path stands for the fresh
    // start itself.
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

void StateExpander::rebuildInto(std::unique_ptr<Run>& run, std::string_view state) const {
  // Tried left to right: reload is called only on an existing run of a component that saves, and a
  // false result falls back to building a new run.
  if (!saves_ || !run || !run->reload(state)) {
    run = rebuild(state);
  }
}

bool StateExpander::expand(std::string_view state, const FingerprintChain& chain,
                           std::uint32_t number, const Visitor& visit) const {
  Runs runs;
  return expand(state, chain, number, visit, runs);
}

bool StateExpander::expand(std::string_view state, const FingerprintChain& chain,
                           std::uint32_t number, const Visitor& visit, Runs& runs) const {
  rebuildInto(runs.parent, state);
  // The list is taken once, before any step, since the last step changes the parent.
  const std::vector<std::string> enabled = runs.parent->enabledSteps();
  for (std::size_t s = 0; s < enabled.size(); ++s) {
    if (stopRequested()) {
      return false;
    }
    // The last step may change the parent itself: it is not needed again.
    const bool last = s + 1 == enabled.size();
    // Only a run that saves itself is copied: its saved form is all there
    // is to it.
    if (!last && (!saves_ || !runs.child || !runs.child->copyFrom(*runs.parent))) {
      rebuildInto(runs.child, state);
    }
    Run& child = last ? *runs.parent : *runs.child;
    const StepInProgress inProgress(chain, number, enabled[s]);
    StepOutcome outcome = takeStep(child, enabled[s]);
    if (!outcome.applied) {
      throw std::logic_error(std::string(component_.name()) +
                             " offered a step that does not apply: " + enabled[s]);
    }
    // Holds references to the step, run and outcome, so a visitor must take what it needs before
    // returning: the next step reuses the child.
    Successor successor{enabled[s], child, stateHash(child), outcome};
    visit(successor);
  }
  return true;
}

}  // namespace explore

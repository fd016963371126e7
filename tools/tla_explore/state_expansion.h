// Expanding one state of the exhaustive search: rebuilding it from its
// compact form, taking each of its enabled steps on a rebuild of its own,
// and handing every successor, with its fingerprint and outcome, to the
// caller. The threaded search and the search spread over processes both
// expand states with it, so they take the same steps and see the same
// successors.
//
// Compact forms: the bytes of Run::save() where the component saves its
// runs, else the path of steps from a fresh start, one a line.
//
// Thread safety: an expander is immutable; any number of threads may use
// one at once, each with runs of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/tla_explore/component.h"
#include "tools/tla_explore/crash_record.h"
#include "tools/tla_explore/schedule.h"

namespace explore {

class StateExpander {
 public:
  // saves: whether the component's runs save themselves (Run::save()).
  StateExpander(const Component& component, const Options& options, bool saves)
      : component_(component), options_(options), saves_(saves) {}

  // One successor of the state being expanded.
  struct Successor {
    const std::string& step;
    Run& run;  // the state after step
    std::uint64_t fingerprint = 0;
    StepOutcome& outcome;
  };
  using Visitor = std::function<void(Successor& successor)>;

  bool saves() const { return saves_; }
  std::unique_ptr<Run> rebuild(std::string_view state) const;
  // The compact form of run, reached by step from the state parentState.
  std::string compact(const Run& run, std::string_view parentState, const std::string& step) const;
  // Takes every enabled step of state (number number of chain, for the
  // record of a crash) and visits each successor. Returns false when a stop
  // was requested (stop_request.h) before every step was taken. Throws
  // std::logic_error when the component offered a step that does not apply.
  bool expand(std::string_view state, const FingerprintChain& chain, std::uint32_t number,
              const Visitor& visit) const;

  // The runs one thread takes states into: the state being expanded and the
  // copy each of its steps is taken on. Kept from state to state, they are
  // reloaded and copied in place where the component allows it
  // (Run::reload, Run::copyFrom), which saves building and tearing down a
  // whole system for every step; built anew otherwise.
  struct Runs {
    std::unique_ptr<Run> parent;
    std::unique_ptr<Run> child;
  };
  // The same, with the caller's runs (one thread's at a time).
  bool expand(std::string_view state, const FingerprintChain& chain, std::uint32_t number,
              const Visitor& visit, Runs& runs) const;

 private:
  // Takes state into run, in place where the component can reload runs.
  void rebuildInto(std::unique_ptr<Run>& run, std::string_view state) const;

  const Component& component_;
  const Options& options_;
  const bool saves_;
};

}  // namespace explore

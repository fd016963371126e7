// What tla_explore needs from a component under exploration.
//
// A Component builds fresh systems (one Run per schedule). A Run is the real
// component plus whatever the explorer keeps around it (a network of
// in-flight messages, client handles, a reference model, the history that an
// invariant needs). Every step is a line of text ("deliver 3", "write t2 k1
// 7"): the driver records the steps it took, and the same lines replay the
// schedule, so a trace file, the shrinker and a fuzz input all speak one
// language. A step that does not apply to the present state (after shrinking
// removed the step that made it possible) is skipped, never an error.
//
// Settings. Each component declares its own settings (name, defaults, range,
// help); the command line (--NAME VALUE), the usage text and the header of a
// trace file ("NAME VALUE") are built from the declarations, and every value
// is checked against its declaration wherever it comes from. A Run reads its
// values with Component::setting().
//
// The exhaustive search. A component that has one returns true from
// searchable(); its state space under the search defaults must be finite
// (the bounds are settings). The search keeps each distinct state's 64-bit
// fingerprint (a hash of stateKey()) and, for the states still to expand, a
// compact form from which it rebuilds a Run:
//   - Run::save() and Component::restore(), when the component offers them:
//     the state as bytes, rebuilt without replaying anything;
//   - otherwise the path of steps from a fresh start, replayed on a fresh
//     Run (for a component whose runs hold what is not worth copying, such
//     as MVCC's managers). Nothing to implement: save() returns nothing.
// A component that saves may also reload a run in place (Run::reload) and
// copy one run's state into another (Run::copyFrom).
// Either way the rebuilt run must behave as the original: the same enabled
// steps (their order may differ), the same outcomes, the same invariant
// verdicts, the same state key. The search finds the path to a state again
// by fingerprints, replaying from a fresh start, so a trace is made of
// steps a fresh run takes.
// The search may run several workers, each with Runs of its own; a
// component whose runs share something process-wide returns false from
// runsInParallel() and is searched by one worker.
//
// Planted faults are test-only wrappers around a component (see
// planted_faults.h); the component itself carries no fault switches.
//
// Thread safety: a Run is used by one thread at a time; Runs of one
// Component are independent of each other and may be used on different
// threads at once unless runsInParallel() is false. A Component is
// immutable once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace explore {

// One setting a component declares, e.g. Raft's "max-term".
struct SettingDeclaration {
  std::string_view name;             // "max-term": --max-term NUMBER, "max-term NUMBER" in traces
  std::uint64_t standard = 0;        // the default for random schedules and replays
  std::uint64_t forSearch = 0;       // the default for the exhaustive search
  std::uint64_t least = 0;           // the smallest value allowed
  std::uint64_t most = 0;            // the largest value allowed
  std::string_view help;             // one line of --help, without the defaults
  std::string_view valueName = "N";  // how --help names the value
  // 0 stands for no bound, which the exhaustive search refuses (it must end).
  bool searchNeedsBound = false;
};

// Values of settings by name. The driver fills in every declared setting
// before it starts a component; a setting left out reads as its default
// (see Component::setting).
class Settings {
 public:
  Settings() = default;
  Settings(std::initializer_list<std::pair<const std::string, std::uint64_t>> values)
      : values_(values) {}

  void set(std::string_view name, std::uint64_t value) {
    values_.insert_or_assign(std::string(name), value);
  }
  std::optional<std::uint64_t> find(std::string_view name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? std::nullopt : std::optional(found->second);
  }
  const std::map<std::string, std::uint64_t, std::less<>>& values() const { return values_; }

  bool operator==(const Settings&) const = default;

 private:
  std::map<std::string, std::uint64_t, std::less<>> values_;
};

// Settings of one exploration.
struct Options {
  std::size_t stepsPerSchedule = 200;  // random schedules only
  Settings settings{};                 // the component's settings
  // True while the exhaustive search runs: settings left out take their
  // search defaults.
  bool search = false;
  // Whether states that differ only by the names of interchangeable members
  // share a state key (symmetry reduction), where the component allows it.
  bool symmetry = true;
  // Whether state keys hold what no later step or invariant of the state
  // reads; off lets states that differ only in it share a key, where the
  // component allows it.
  bool staleState = true;
};

// An invariant that failed after a step.
struct Violation {
  std::string invariant;  // its name, e.g. "ElectionSafety"
  std::string detail;     // what was seen, e.g. "n1 and n3 lead term 2"
};

class Run {
 public:
  virtual ~Run() = default;

  // Every step that applies to the present state (within the bounds of the
  // settings). Empty when nothing can happen any more.
  virtual std::vector<std::string> enabledSteps() const = 0;

  // One step chosen at random; by default uniformly among enabledSteps().
  // Empty when nothing can happen any more.
  virtual std::string chooseStep(std::mt19937_64& random);

  // Applies one step. Returns false, changing nothing, when the step does
  // not apply to the present state. Throws std::invalid_argument for a line
  // that is not a step of this component.
  virtual bool apply(std::string_view step) = 0;

  // Checks every invariant on the present state and history; the first
  // one that fails, or nothing.
  virtual std::optional<Violation> check() const = 0;

  // A canonical encoding of the present state: equal for states that no
  // sequence of steps can tell apart (states that differ only by names of
  // interchangeable members may share one, unless Options::symmetry is
  // off), so the driver counts distinct states and the exhaustive search
  // visits each once.
  virtual std::string stateKey() const = 0;

  // The present state as bytes for Component::restore, or nothing when the
  // component rebuilds runs by replaying their steps instead.
  virtual std::optional<std::string> save() const { return std::nullopt; }

  // Takes the state that save() wrote on a run of the same component and
  // options in place of the present one, exactly as Component::restore
  // would rebuild it, and returns true; or returns false, changing nothing,
  // when runs are rebuilt only by restore (the default). The search reuses
  // one run for many states this way, which saves building and tearing
  // down a whole system for every step.
  virtual bool reload(std::string_view /*saved*/) { return false; }

  // Takes the state of other, a run of the same component and options, as
  // reload(*other.save()) would, without going through bytes, and returns
  // true; or returns false, changing nothing, when it cannot (the default).
  // The search copies the state it expands into the run that takes each
  // step this way, where the component saves its runs.
  virtual bool copyFrom(const Run& /*other*/) { return false; }
};

class Component {
 public:
  virtual ~Component() = default;
  // "raft", "mvcc" or "2pc": the name on the command line and in reports.
  virtual std::string_view name() const = 0;
  // The settings that start() reads, in the order of --help and traces.
  virtual std::span<const SettingDeclaration> settings() const { return {}; }
  // A fresh system for one schedule.
  virtual std::unique_ptr<Run> start(const Options& options) const = 0;
  // Whether the exhaustive search can explore this component.
  virtual bool searchable() const { return false; }
  // A run rebuilt from what Run::save() returned under the same options;
  // nullptr when the component does not save runs. Throws
  // std::invalid_argument for bytes that save() did not produce.
  virtual std::unique_ptr<Run> restore(const Options& /*options*/,
                                       std::string_view /*saved*/) const {
    return nullptr;
  }
  // False when runs share something process-wide, so that no two may run
  // at once (the search then uses one worker).
  virtual bool runsInParallel() const { return true; }
  // Whether the state key merges states that differ only by names of
  // interchangeable members when Options::symmetry is on. A component in
  // which the order of names matters (a tie broken by the least name, a
  // victim chosen by the largest) keeps names apart and returns false.
  virtual bool symmetric() const { return false; }
  // Whether the state key leaves out what no later step or invariant reads
  // when Options::staleState is off; a component that returns false keys
  // every state by all it holds either way.
  virtual bool leavesOutStaleState() const { return false; }
  // Seconds of real time that step may take at most when replayed (waits
  // the step asks for, such as answers that outlast a time-out); 0 for a
  // step that takes no time to speak of, or a line that is not a step.
  virtual double secondsAtMost(std::string_view /*step*/) const { return 0; }

  // The value of a declared setting: the one in options, else the default
  // for options.search. Throws std::logic_error for an undeclared name.
  std::uint64_t setting(const Options& options, std::string_view name) const;
};

// The declaration of that name among the component's, or nullptr.
const SettingDeclaration* findSetting(const Component& component, std::string_view name);

// Why value is not allowed for the setting ("--nodes needs ... got 7"
// without the leading option name), or nothing when it is.
std::optional<std::string> settingProblem(const SettingDeclaration& declaration,
                                          std::uint64_t value);

// Every declared setting of the component with its value in options, or its
// default for options.search. Settings in options that the component does
// not declare are left out.
Settings completeSettings(const Component& component, const Options& options);

inline std::string Run::chooseStep(std::mt19937_64& random) {
  std::vector<std::string> steps = enabledSteps();
  if (steps.empty()) {
    return {};
  }
  std::uniform_int_distribution<std::size_t> pick(0, steps.size() - 1);
  return std::move(steps[pick(random)]);
}

}  // namespace explore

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
// Thread safety: a Run is used by one thread at a time; Runs of one
// Component are independent of each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace explore {

// Settings of one exploration; each component reads the ones it knows.
// The bounds keep a state space small enough to be interesting: a step that
// would pass one is not enabled (and is skipped on replay).
struct Options {
  std::size_t stepsPerSchedule = 200;
  std::size_t clusterSize = 3;   // Raft: nodes in the cluster (3 or 5)
  std::uint64_t maxTerm = 6;     // Raft: no node stands for a term above it
  std::size_t maxCommands = 6;   // Raft: client commands appended in all
  std::size_t maxInFlight = 10;  // Raft: messages in the network at once
  // Raft: whether cuts of the network are among the enabled steps. They add
  // no behaviour (any message may be held back or dropped anyway), only make
  // it likelier in random schedules, so the exhaustive search leaves them out.
  bool partitions = true;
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
  // options). Empty when nothing can happen any more.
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
  // sequence of steps can tell apart, so the driver counts distinct states
  // and the exhaustive search visits each once.
  virtual std::string stateKey() const = 0;

  // An independent copy, for the breadth-first search. Components without
  // an exhaustive search return nullptr.
  virtual std::unique_ptr<Run> clone() const = 0;
};

class Component {
 public:
  virtual ~Component() = default;
  // "raft", "mvcc" or "2pc": the name on the command line and in reports.
  virtual std::string_view name() const = 0;
  // A fresh system for one schedule.
  virtual std::unique_ptr<Run> start(const Options& options) const = 0;
};

inline std::string Run::chooseStep(std::mt19937_64& random) {
  std::vector<std::string> steps = enabledSteps();
  if (steps.empty()) {
    return {};
  }
  std::uniform_int_distribution<std::size_t> pick(0, steps.size() - 1);
  return std::move(steps[pick(random)]);
}

}  // namespace explore

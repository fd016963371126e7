// The two ways of exploring a component: schedules drawn from seeds, and the
// breadth-first search of every schedule up to the bounds of the settings.
// Both stop at the first violation, which they shrink.
//
// Thread safety: each call runs on the caller's thread; the search starts
// its own workers and joins them before it returns. Progress listeners are
// called on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/tla_explore/component.h"

namespace explore {

// How many schedules to draw. Without seed or seeds, seeds run from 1 until
// the time is up; with neither a count nor a time, 1000 seeds run.
struct Budget {
  std::optional<std::uint64_t> seed{};   // exactly this one seed
  std::optional<std::uint64_t> seeds{};  // seeds 1 to seeds
  std::optional<double> seconds{};       // stop drawing once this much time has passed
};

// What the search may use.
struct Resources {
  std::size_t jobs = 1;  // workers expanding states at once
  // Bytes of memory the explorer may hold (visited set, frontier, paths);
  // 0 for no limit. A run that would pass it stops with outOfMemory.
  std::uint64_t maxMemory = 0;
  // Once the search holds this many bytes, further levels of its frontier
  // go to unlinked files in spillDirectory; 0 for half of maxMemory (and
  // never without a maxMemory).
  std::uint64_t spillAbove = 0;
  // Whatever the budget, the frontier goes to disk once the search holds
  // more than 90 bytes a visited state and the frontier more than this
  // many bytes (frontier.h), so that states with large compact forms keep
  // the peak near 100 bytes a state; a smaller frontier is not worth the
  // disk.
  std::uint64_t leastFrontierSpilled = std::uint64_t{64} << 20;
  std::string spillDirectory = "/tmp";
};

// A violation and the shrunk schedule that reproduces it.
struct Failure {
  std::optional<std::uint64_t> seed{};  // the failing seed; none for the exhaustive search
  Violation violation{};
  std::size_t foundAfter = 0;        // steps of the schedule as found
  std::vector<std::string> steps{};  // the shrunk schedule
};

struct Report {
  std::string component{};
  bool exhaustive = false;
  std::uint64_t schedules = 0;   // seeds run; for the search, states whose steps were all taken
  std::uint64_t steps = 0;       // steps taken in all
  std::uint64_t states = 0;      // distinct states reached
  bool statesEstimated = false;  // states is an estimate (random runs past an exact count)
  std::uint64_t depth = 0;       // the search: steps from the start to the farthest state
  double seconds = 0;            // time taken so far
  std::uint64_t memory = 0;      // bytes held at the peak (the search's own tables)
  bool spilled = false;          // the search kept levels of its frontier on disk
  // The search stopped at the memory budget before it had visited every
  // state, or (allocationFailed) because an allocation failed first.
  bool outOfMemory = false;
  bool allocationFailed = false;
  std::optional<Failure> failure{};
  // The failure is a crash of the code under test, which cut the search
  // short: its figures are not the whole level's.
  bool endedByCrash = false;
  // The signal that stopped the run before the end of its budget or search
  // (stop_request.h), or 0.
  int stoppedBy = 0;
  // Random schedules: the seeds that ran, firstSeed to lastSeed (none when
  // schedules is 0); the last one cut short when stoppedBy is set.
  std::uint64_t firstSeed = 0;
  std::uint64_t lastSeed = 0;
};

// Called now and then while exploring, with the figures so far.
using ProgressListener = std::function<void(const Report&)>;

Report exploreRandom(const Component& component, const Options& options, const Budget& budget,
                     const ProgressListener& progress = {});

// Every schedule of the component within the bounds of options, each
// distinct state (by the fingerprint of its state key) expanded once,
// level by level, so the first violation found is one of the fewest steps.
// Every worker count visits the same states and reaches the same verdict:
// when a level holds violating states, the whole level is checked and the
// violation reported is that of the violating state with the least
// fingerprint. Throws std::invalid_argument when the component has no
// exhaustive search.
Report exploreExhaustive(const Component& component, const Options& options,
                         const Resources& resources = {}, const ProgressListener& progress = {});

// "raft: 1000 schedules, 200000 steps, 131655 distinct states, 0 violations",
// and for a search its settings instead of the schedules, its depth, and
// its time and peak memory after the verdict.
std::string summaryLine(const Component& component, const Report& report, const Options& options);

}  // namespace explore

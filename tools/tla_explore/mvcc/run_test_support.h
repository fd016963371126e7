// Test helpers: readable violations, and schedules driven from a seed the
// way the explorer drives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tools/tla_explore/component.h"

namespace explore {

inline void PrintTo(const Violation& violation, std::ostream* out) {
  *out << violation.invariant << ": " << violation.detail;
}

// A schedule that a seed chose, and the first violation it met.
struct SeededSchedule {
  std::vector<std::string> steps;
  std::optional<Violation> violation;
};

// Chooses, applies and checks up to `length` steps; stops at the first
// violation.
inline SeededSchedule runSeeded(Run& run, std::uint64_t seed, std::size_t length) {
  SeededSchedule schedule;
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < length && !schedule.violation; ++i) {
    std::string step = run.chooseStep(random);
    if (step.empty() || !run.apply(step)) {
      break;
    }
    schedule.steps.push_back(std::move(step));
    schedule.violation = run.check();
  }
  return schedule;
}

}  // namespace explore

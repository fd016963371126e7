// A schedule of a component under exploration, decoded from fuzz input: each
// step is one of the steps enabled at that moment, picked by the next bytes
// of the input, and every invariant is checked after every step. An input
// that breaks an invariant aborts with the invariant, its detail and the
// steps that led there, so the saved input replays as a tla_explore trace.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/tla_explore/component.h"

namespace fuzz {

inline void fuzzSchedule(const explore::Component& component, const explore::Options& options,
                         const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  explore::Options complete = options;
  complete.settings = explore::completeSettings(component, options);
  const auto run = component.start(complete);
  std::vector<std::string> taken;
  while (input.remaining_bytes() > 0 && taken.size() < options.stepsPerSchedule) {
    const std::vector<std::string> steps = run->enabledSteps();
    if (steps.empty()) {
      return;
    }
    taken.push_back(steps[input.ConsumeIntegralInRange<std::size_t>(0, steps.size() - 1)]);
    run->apply(taken.back());
    if (const auto violation = run->check()) {
      std::fprintf(stderr, "%s: %s\nafter the steps:\n", violation->invariant.c_str(),
                   violation->detail.c_str());
      for (const std::string& step : taken) {
        std::fprintf(stderr, "  %s\n", step.c_str());
      }
      std::abort();
    }
  }
}

}  // namespace fuzz

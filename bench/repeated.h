// How the benchmarks of Raft, the participant request and the whole program
// are repeated: five repetitions, reported as their mean, median, standard
// deviation, coefficient of variation and minimum. On a machine shared with
// other work the minimum is the figure least disturbed by it, and the spread
// shows how much that was.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace bench {

inline void repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics(
      "min", [](const std::vector<double>& values) { return *std::ranges::min_element(values); });
}

}  // namespace bench

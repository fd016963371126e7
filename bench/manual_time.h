// Timing one call by hand in a benchmark registered with UseManualTime():
// the setup around the call is not counted.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

template <typename Operation>
void timeOne(benchmark::State& state, Operation operation) {
  const auto start = std::chrono::steady_clock::now();
  operation();
  const auto end = std::chrono::steady_clock::now();
  state.SetIterationTime(std::chrono::duration<double>(end - start).count());
}

}  // namespace bench

// The whole tla_faithfulness run (every suite, its report written to
// /dev/null) beside an empty C++ program, the process floor, and beside an
// empty program that loads the shared C++ runtime (tla_faithfulness carries
// its own copy of the runtime, linked statically, so this floor shows what
// that saves): each iteration starts the program with posix_spawn and waits
// for its exit. Wall-clock time, since the work is done in the child.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bench/repeated.h"

namespace {

// Runs path with no arguments, its standard output on /dev/null; returns
// whether it exited with status 0.
bool runToCompletion(const char* path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>(path), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <const char* path>
void runProgram(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    if (!runToCompletion(path)) {
      state.SkipWithError("the program failed");
      break;
    }
  }
}

constexpr char kEmptyProgram[] = EMPTY_PROGRAM_PATH;
constexpr char kRuntimeProgram[] = RUNTIME_FLOOR_PROGRAM_PATH;
constexpr char kTlaFaithfulness[] = TLA_FAITHFULNESS_PATH;

// The empty program (linked against the C library alone) started and waited
// for: the floor of the goal.
void BM_EmptyProgramRun(benchmark::State& state) { runProgram<kEmptyProgram>(state); }
BENCHMARK(BM_EmptyProgramRun)->UseRealTime()->Apply(bench::repeated);

// The empty program that loads the shared C++ runtime, started and waited
// for.
void BM_RuntimeFloorProgramRun(benchmark::State& state) { runProgram<kRuntimeProgram>(state); }
BENCHMARK(BM_RuntimeFloorProgramRun)->UseRealTime()->Apply(bench::repeated);

// The full tla_faithfulness run, started and waited for.
void BM_TlaFaithfulnessRun(benchmark::State& state) { runProgram<kTlaFaithfulness>(state); }
BENCHMARK(BM_TlaFaithfulnessRun)->UseRealTime()->Apply(bench::repeated);

// The three programs in turn, each timed on its own so that all see the same
// machine load. Counters: the mean microseconds of each (empty_us,
// runtime_us, program_us) and the ratios of the means program_over_empty
// (the goal), program_over_runtime and runtime_over_empty.
void BM_TlaFaithfulnessOverFloors(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const char* const programs[] = {kEmptyProgram, kRuntimeProgram, kTlaFaithfulness};
  Clock::duration spent[3] = {};
  for ([[maybe_unused]] auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const Clock::time_point start = Clock::now();
      if (!runToCompletion(programs[k])) {
        state.SkipWithError("a program failed");
        return;
      }
      spent[k] += Clock::now() - start;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  const auto micros = [n](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / n;
  };
  const double empty = micros(spent[0]);
  const double runtime = micros(spent[1]);
  const double program = micros(spent[2]);
  state.counters["empty_us"] = empty;
  state.counters["runtime_us"] = runtime;
  state.counters["program_us"] = program;
  state.counters["program_over_empty"] = program / empty;
  state.counters["program_over_runtime"] = program / runtime;
  state.counters["runtime_over_empty"] = runtime / empty;
}
BENCHMARK(BM_TlaFaithfulnessOverFloors)->UseRealTime()->Apply(bench::repeated);

}  // namespace

BENCHMARK_MAIN();

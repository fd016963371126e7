// The whole tla_faithfulness run (every suite, its report written to
// /dev/null) beside an empty C++ program, the process floor: each iteration
// starts the program with posix_spawn and waits for its exit. Wall-clock
// time, since the work is done in the child.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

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
  for (auto _ : state) {
    if (!runToCompletion(path)) {
      state.SkipWithError("the program failed");
      break;
    }
  }
}

constexpr char kEmptyProgram[] = EMPTY_PROGRAM_PATH;
constexpr char kTlaFaithfulness[] = TLA_FAITHFULNESS_PATH;

// The empty program started and waited for (the floor).
void BM_EmptyProgramRun(benchmark::State& state) { runProgram<kEmptyProgram>(state); }
BENCHMARK(BM_EmptyProgramRun)->UseRealTime();

// The full tla_faithfulness run, started and waited for.
void BM_TlaFaithfulnessRun(benchmark::State& state) { runProgram<kTlaFaithfulness>(state); }
BENCHMARK(BM_TlaFaithfulnessRun)->UseRealTime();

// Both programs alternately, each timed on its own so that both see the same
// machine load. Counters: the mean microseconds of each and
// program_over_empty, the ratio of the two means.
void BM_TlaFaithfulnessOverEmptyProgram(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration empty{};
  Clock::duration program{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const bool emptyRan = runToCompletion(kEmptyProgram);
    const Clock::time_point middle = Clock::now();
    const bool programRan = runToCompletion(kTlaFaithfulness);
    const Clock::time_point end = Clock::now();
    if (!emptyRan || !programRan) {
      state.SkipWithError("a program failed");
      break;
    }
    empty += middle - start;
    program += end - middle;
  }
  const double n = static_cast<double>(state.iterations());
  const auto micros = [n](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / n;
  };
  state.counters["empty_us"] = micros(empty);
  state.counters["program_us"] = micros(program);
  state.counters["program_over_empty"] = micros(program) / micros(empty);
}
BENCHMARK(BM_TlaFaithfulnessOverEmptyProgram)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

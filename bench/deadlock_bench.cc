// Costs of deadlock detection as the wait-for graph grows.
//
// Search benchmarks: each iteration asks what a write that adds a wait asks,
// hasDeadlock and then findDeadlockVictim, of a graph that has just been
// built and never been asked (so the detector knows nothing yet of its
// cycles and must search it). The graph is built once; every iteration
// works on a fresh copy of it, made with the clock stopped.
//
// Refusal and removal benchmarks time one operation by hand (ManualTime)
// and restore their state outside the timed part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/manual_time.h"
#include "core/common/bytes.h"
#include "core/deadlock/deadlock.h"
#include "core/mvcc/mvcc.h"

namespace core::deadlock {
namespace {

using bench::timeOne;

DeadlockDetector detectorOf(const std::vector<WaitEdge>& waits) {
  DeadlockDetector detector;
  for (const WaitEdge& wait : waits) {
    addWait(detector, wait.waiter, wait.holder);
  }
  return detector;
}

void askBoth(benchmark::State& state, const std::vector<WaitEdge>& waits) {
  const DeadlockDetector built = detectorOf(waits);
  std::unique_ptr<DeadlockDetector> fresh;
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    fresh.reset();
    fresh = std::make_unique<DeadlockDetector>(built);
    state.ResumeTiming();
    benchmark::DoNotOptimize(hasDeadlock(*fresh));
    benchmark::DoNotOptimize(findDeadlockVictim(*fresh));
  }
  state.counters["nodes"] = static_cast<double>(built.knownTxns.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(built.knownTxns.size()));
}

// A wait chain of n transactions without a cycle: n waits for n - 1, ...,
// 2 waits for 1, added newest first.
void BM_WaitChain(benchmark::State& state) {
  const auto n = static_cast<TxnId>(state.range(0));
  std::vector<WaitEdge> waits;
  for (TxnId waiter = n; waiter > 1; --waiter) {
    waits.push_back({waiter, waiter - 1});
  }
  askBoth(state, waits);
}
BENCHMARK(BM_WaitChain)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The same chain closed into a cycle (1 waits for n): the search from 1
// descends the whole chain before the last edge closes the cycle, and the
// answer holds all n members.
void BM_WaitCycle(benchmark::State& state) {
  const auto n = static_cast<TxnId>(state.range(0));
  std::vector<WaitEdge> waits;
  for (TxnId waiter = 2; waiter <= n; ++waiter) {
    waits.push_back({waiter, waiter - 1});
  }
  waits.push_back({1, n});
  askBoth(state, waits);
}
BENCHMARK(BM_WaitCycle)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A random acyclic graph: n transactions with shuffled identifiers, each
// waiting for two random ones that began before it (so there is no cycle
// and a search goes through every node and edge), added in random order.
void BM_RandomAcyclicGraph(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 random(42);
  std::vector<TxnId> ids(n);
  std::iota(ids.begin(), ids.end(), TxnId{1});
  std::shuffle(ids.begin(), ids.end(), random);
  std::vector<WaitEdge> waits;
  waits.reserve(2 * n);
  for (std::size_t rank = 1; rank < n; ++rank) {
    for (int k = 0; k < 2; ++k) {
      waits.push_back(
          {ids[rank], ids[std::uniform_int_distribution<std::size_t>(0, rank - 1)(random)]});
    }
  }
  std::shuffle(waits.begin(), waits.end(), random);
  askBoth(state, waits);
}
BENCHMARK(BM_RandomAcyclicGraph)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// A random graph with cycles: n transactions, 2n random waits. Most of the
// graph hangs off a cycle found early, so this shows the early exit. Its
// search takes microseconds, far less than the untimed copy of the graph
// before it, so a shorter minimum of timed time keeps the run short.
void BM_RandomGraphWithCycles(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::mt19937_64 random(7);
  std::uniform_int_distribution<TxnId> anyTxn(1, n);
  std::vector<WaitEdge> waits;
  for (std::uint64_t e = 0; e < 2 * n; ++e) {
    waits.push_back({anyTxn(random), anyTxn(random)});
  }
  askBoth(state, waits);
}
BENCHMARK(BM_RandomGraphWithCycles)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->MinTime(0.05)
    ->Unit(benchmark::kMillisecond);

// removeTxn of a transaction with two edges (it waits for one transaction
// and another waits for it) in a random acyclic graph of E edges over E / 2
// transactions. Each iteration adds the two edges untimed and times the
// removal, which leaves the graph as it was.
void BM_RemoveTxnFromGraph(benchmark::State& state) {
  const auto edgeCount = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t n = edgeCount / 2;
  std::mt19937_64 random(11);
  std::vector<WaitEdge> waits;
  waits.reserve(edgeCount);
  for (std::uint64_t e = 0; e < edgeCount; ++e) {
    const TxnId waiter = std::uniform_int_distribution<TxnId>(2, n)(random);
    waits.push_back({waiter, std::uniform_int_distribution<TxnId>(1, waiter - 1)(random)});
  }
  DeadlockDetector detector = detectorOf(waits);
  benchmark::DoNotOptimize(hasDeadlock(detector));
  std::uniform_int_distribution<TxnId> anyTxn(1, n);
  const TxnId removed = n + 1;
  for ([[maybe_unused]] auto _ : state) {
    addWait(detector, removed, anyTxn(random));
    addWait(detector, anyTxn(random), removed);
    // The adds miss the caches far more in the larger graph; their stores
    // drain before the clock starts, so that the removal is timed alone.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    timeOne(state, [&] { removeTxn(detector, removed); });
  }
  state.counters["edges"] = static_cast<double>(detector.edges.size());
}
BENCHMARK(BM_RemoveTxnFromGraph)->Arg(1'000)->Arg(1'000'000)->UseManualTime();

}  // namespace
}  // namespace core::deadlock

namespace core::mvcc {
namespace {

// One transaction holds a pending write of a key; another writes the key
// again and again and is refused each time, as a writer that retries
// without rolling back is. Each refusal records the same wait edge once
// more. The benchmark times one refused write after K earlier refusals of
// the same writer: the pair is begun afresh, and K refusals made untimed,
// whenever the writer has made K / 10 more (at least one), so the timed
// writes meet between K and 1.1 K earlier refusals.
void BM_RefusedWriteAfterRefusals(benchmark::State& state) {
  const auto earlier = static_cast<std::int64_t>(state.range(0));
  const std::int64_t window = std::max<std::int64_t>(1, earlier / 10);
  const auto manager = newTxnManager(30000);
  const std::string key = "hotkey00";
  const Bytes value = bytesOf("value");
  std::shared_ptr<Transaction> holder;
  std::shared_ptr<Transaction> writer;
  std::int64_t timedSinceBegin = window;
  for ([[maybe_unused]] auto _ : state) {
    if (timedSinceBegin == window) {
      if (writer != nullptr) {
        rollback(*manager, *writer);
        rollback(*manager, *holder);
      }
      holder = beginTxn(*manager, 0);
      writer = beginTxn(*manager, 0);
      if (!write(*manager, *holder, key, value)) {
        std::abort();
      }
      for (std::int64_t k = 0; k < earlier; ++k) {
        benchmark::DoNotOptimize(write(*manager, *writer, key, value));
      }
      timedSinceBegin = 0;
    }
    bench::timeOne(state, [&] { benchmark::DoNotOptimize(write(*manager, *writer, key, value)); });
    ++timedSinceBegin;
  }
  state.counters["K"] = static_cast<double>(earlier);
}
BENCHMARK(BM_RefusedWriteAfterRefusals)
    ->Arg(1)
    ->Arg(1'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->MinTime(0.2);

}  // namespace
}  // namespace core::mvcc

BENCHMARK_MAIN();

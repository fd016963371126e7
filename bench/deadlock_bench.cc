// Costs of deadlock detection as the wait-for graph grows. Each iteration
// asks what a write that closes a wait does: hasDeadlock, then
// findDeadlockVictim, two searches of the whole graph. The graph is built
// once per benchmark, outside the timed loop; the queries do not change it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace core::deadlock {
namespace {

void askBoth(benchmark::State& state, const DeadlockDetector& detector) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(hasDeadlock(detector));
    benchmark::DoNotOptimize(findDeadlockVictim(detector));
  }
  state.counters["nodes"] = static_cast<double>(detector.knownTxns.size());
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(detector.knownTxns.size()));
}

// A wait chain of n transactions without a cycle: n waits for n - 1, ...,
// 2 waits for 1, added newest first. Both searches go through every node
// and find nothing.
void BM_WaitChain(benchmark::State& state) {
  DeadlockDetector detector;
  const auto n = static_cast<TxnId>(state.range(0));
  for (TxnId waiter = n; waiter > 1; --waiter) {
    addWait(detector, waiter, waiter - 1);
  }
  askBoth(state, detector);
}
BENCHMARK(BM_WaitChain)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The same chain closed into a cycle (1 waits for n): the search from 1
// descends the whole chain before the last edge closes the cycle, and the
// answer holds all n members.
void BM_WaitCycle(benchmark::State& state) {
  DeadlockDetector detector;
  const auto n = static_cast<TxnId>(state.range(0));
  for (TxnId waiter = 2; waiter <= n; ++waiter) {
    addWait(detector, waiter, waiter - 1);
  }
  addWait(detector, 1, n);
  askBoth(state, detector);
}
BENCHMARK(BM_WaitCycle)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A random acyclic graph: n transactions with shuffled identifiers, each
// waiting for two random ones that began before it (so there is no cycle
// and both searches go through every node and edge), added in random order.
void BM_RandomAcyclicGraph(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 random(42);
  std::vector<TxnId> ids(n);
  std::iota(ids.begin(), ids.end(), TxnId{1});
  std::shuffle(ids.begin(), ids.end(), random);
  std::vector<WaitEdge> edges;
  edges.reserve(2 * n);
  for (std::size_t rank = 1; rank < n; ++rank) {
    for (int k = 0; k < 2; ++k) {
      edges.push_back(
          {ids[rank], ids[std::uniform_int_distribution<std::size_t>(0, rank - 1)(random)]});
    }
  }
  std::shuffle(edges.begin(), edges.end(), random);
  DeadlockDetector detector;
  for (const WaitEdge& edge : edges) {
    addWait(detector, edge.waiter, edge.holder);
  }
  askBoth(state, detector);
}
BENCHMARK(BM_RandomAcyclicGraph)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// A random graph with cycles: n transactions, 2n random waits. Most of the
// graph hangs off a cycle found early, so this shows the early exit.
void BM_RandomGraphWithCycles(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::mt19937_64 random(7);
  std::uniform_int_distribution<TxnId> anyTxn(1, n);
  DeadlockDetector detector;
  for (std::uint64_t e = 0; e < 2 * n; ++e) {
    addWait(detector, anyTxn(random), anyTxn(random));
  }
  askBoth(state, detector);
}
BENCHMARK(BM_RandomGraphWithCycles)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace core::deadlock

BENCHMARK_MAIN();

// The detector against a naive model of the same graph, over random sequences
// of waits and removals on a few identifiers (so cycles, self-waits and
// duplicates are frequent).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace core::deadlock {
namespace {

// The graph as a plain edge list and node set.
struct ModelGraph {
  std::vector<WaitEdge> edges;
  std::set<TxnId> nodes;

  void addWait(TxnId waiter, TxnId holder) {
    edges.push_back({waiter, holder});
    nodes.insert(waiter);
    nodes.insert(holder);
  }

  void remove(TxnId txn) {
    std::erase_if(edges, [txn](const WaitEdge& e) { return e.waiter == txn || e.holder == txn; });
    nodes.erase(txn);
  }

  [[nodiscard]] bool hasEdge(TxnId waiter, TxnId holder) const {
    return std::find(edges.begin(), edges.end(), WaitEdge{waiter, holder}) != edges.end();
  }

  [[nodiscard]] std::vector<TxnId> holdersOf(TxnId waiter) const {
    std::vector<TxnId> holders;
    for (const WaitEdge& e : edges) {
      if (e.waiter == waiter) {
        holders.push_back(e.holder);
      }
    }
    return holders;
  }

  // Whether some node reaches itself along one or more edges.
  [[nodiscard]] bool hasCycle() const {
    for (const TxnId start : nodes) {
      std::set<TxnId> reached;
      std::vector<TxnId> frontier = holdersOf(start);
      while (!frontier.empty()) {
        const TxnId next = frontier.back();
        frontier.pop_back();
        if (next == start) {
          return true;
        }
        if (reached.insert(next).second) {
          for (const TxnId h : holdersOf(next)) {
            frontier.push_back(h);
          }
        }
      }
    }
    return false;
  }
};

// The search written the obvious way, with recursion, to pin down that the
// detector's explicit stack gives exactly the same array.
class RecursiveSearch {
 public:
  explicit RecursiveSearch(const ModelGraph& graph) : graph_(graph) {}

  std::vector<TxnId> run() {
    for (const TxnId root : graph_.nodes) {  // std::set: increasing order
      if (!visited_.contains(root)) {
        std::vector<TxnId> cycle = dfs(root);
        if (!cycle.empty()) {
          return cycle;
        }
      }
    }
    return {};
  }

 private:
  std::vector<TxnId> dfs(TxnId node) {
    visited_.insert(node);
    onPath_.insert(node);
    for (const TxnId neighbour : graph_.holdersOf(node)) {
      if (onPath_.contains(neighbour)) {
        std::vector<TxnId> cycle{neighbour, node};
        TxnId current = node;
        while (current != neighbour && parent(current) != neighbour && parent(current) != 0) {
          current = parent(current);
          cycle.push_back(current);
        }
        std::reverse(cycle.begin(), cycle.end());
        return cycle;
      }
      if (!visited_.contains(neighbour)) {
        parents_.push_back({neighbour, node});
        std::vector<TxnId> cycle = dfs(neighbour);
        if (!cycle.empty()) {
          return cycle;
        }
      }
    }
    onPath_.erase(node);
    return {};
  }

  [[nodiscard]] TxnId parent(TxnId node) const {
    for (const WaitEdge& link : parents_) {
      if (link.waiter == node) {
        return link.holder;
      }
    }
    return 0;
  }

  const ModelGraph& graph_;
  std::set<TxnId> visited_;
  std::set<TxnId> onPath_;
  std::vector<WaitEdge> parents_;  // waiter: the child, holder: its parent
};

// A real cycle in wait order: each member waits for the next and the last
// for the first; no member repeats, except in the self-wait {t, t}.
void expectRealCycle(const ModelGraph& model, const std::vector<TxnId>& cycle) {
  ASSERT_FALSE(cycle.empty());
  if (cycle.size() == 2 && cycle[0] == cycle[1]) {
    EXPECT_TRUE(model.hasEdge(cycle[0], cycle[0]));
    return;
  }
  EXPECT_EQ(std::set<TxnId>(cycle.begin(), cycle.end()).size(), cycle.size());
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    EXPECT_TRUE(model.hasEdge(cycle[i], cycle[(i + 1) % cycle.size()]))
        << cycle[i] << " -> " << cycle[(i + 1) % cycle.size()];
  }
}

// Random graphs over the given identifiers, checked after every step.
void agreeOnRandomGraphs(const std::vector<TxnId>& ids) {
  constexpr int kRuns = 300;
  constexpr int kStepsPerRun = 40;
  for (int run = 0; run < kRuns; ++run) {
    std::mt19937_64 random(static_cast<std::uint64_t>(run));
    std::uniform_int_distribution<std::size_t> pickIndex(0, ids.size() - 1);
    const auto pickId = [&](std::mt19937_64& generator) { return ids[pickIndex(generator)]; };
    std::bernoulli_distribution removeNext(0.2);
    const auto detector = newDeadlockDetector();
    ModelGraph model;
    for (int step = 0; step < kStepsPerRun; ++step) {
      SCOPED_TRACE(testing::Message() << "run " << run << ", step " << step);
      if (removeNext(random)) {
        const TxnId txn = pickId(random);
        removeTxn(*detector, txn);
        model.remove(txn);
      } else {
        const TxnId waiter = pickId(random);
        const TxnId holder = pickId(random);
        addWait(*detector, waiter, holder);
        model.addWait(waiter, holder);
      }
      ASSERT_EQ(detector->edges, model.edges);
      ASSERT_EQ(std::set<TxnId>(detector->knownTxns.begin(), detector->knownTxns.end()),
                model.nodes);

      const std::vector<TxnId> cycle = detectCycle(*detector);
      ASSERT_EQ(hasDeadlock(*detector), model.hasCycle());
      ASSERT_EQ(!cycle.empty(), model.hasCycle());
      ASSERT_EQ(cycle, RecursiveSearch(model).run());
      if (cycle.empty()) {
        ASSERT_EQ(findDeadlockVictim(*detector), 0U);
      } else {
        expectRealCycle(model, cycle);
        ASSERT_EQ(findDeadlockVictim(*detector), *std::max_element(cycle.begin(), cycle.end()));
      }
    }
  }
}

TEST(CycleSearchModelTest, AgreesWithANaiveModelOnRandomGraphs) {
  agreeOnRandomGraphs({1, 2, 3, 4, 5, 6, 7});
}

// Identifiers far apart (0 and the largest included) take the search's
// other way of ordering and finding nodes.
TEST(CycleSearchModelTest, AgreesWithANaiveModelOnSparseIdentifiers) {
  agreeOnRandomGraphs({0, 3, 77'777, (TxnId{1} << 32) + 5, TxnId{1} << 40, TxnId{1} << 63,
                       std::numeric_limits<TxnId>::max()});
}

}  // namespace
}  // namespace core::deadlock

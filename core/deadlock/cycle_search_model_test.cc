// The detector against a naive model of the same graph, over random sequences
// of waits and removals on a few identifiers (so cycles, self-waits and
// duplicates are frequent), asked in every pattern its knowledge between
// changes must survive: after every change, after several, not at all, one
// query without the other, long retries of one wait, removals of waiters,
// holders, victims and unknown identifiers, copies and moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace core::deadlock {
namespace {

// The graph as a plain edge list, node set and the waiters that keep a key.
struct ModelGraph {
  std::vector<WaitEdge> edges;
  std::set<TxnId> nodes;
  std::set<TxnId> keys;

  void addWait(TxnId waiter, TxnId holder) {
    edges.push_back({waiter, holder});
    nodes.insert(waiter);
    nodes.insert(holder);
    keys.insert(waiter);
  }

  void remove(TxnId txn) {
    std::erase_if(edges, [txn](const WaitEdge& e) { return e.waiter == txn || e.holder == txn; });
    nodes.erase(txn);
    keys.erase(txn);
  }

  [[nodiscard]] std::unordered_map<TxnId, std::vector<TxnId>> waitingFor() const {
    std::unordered_map<TxnId, std::vector<TxnId>> map;
    for (const TxnId key : keys) {
      map[key] = holdersOf(key);
    }
    return map;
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

// One random sequence of changes and queries over `ids`.
class RandomRun {
 public:
  RandomRun(std::vector<TxnId> ids, std::uint64_t seed) : ids_(std::move(ids)), random_(seed) {}

  void step() {
    const int kind = std::uniform_int_distribution<int>(0, 99)(random_);
    if (kind < 40) {
      addWaits(1);
    } else if (kind < 45) {
      addWaits(std::uniform_int_distribution<int>(5, 20)(random_));
    } else if (kind < 50) {
      retry();
    } else if (kind < 62) {
      remove(pickId());
    } else if (kind < 66) {
      remove(pickUnknown());
    } else if (kind < 76) {
      resolveAsAWriteDoes();
    } else if (kind < 79) {
      auto copy = std::make_unique<DeadlockDetector>(*detector_);
      detector_ = std::move(copy);
    } else if (kind < 81) {
      DeadlockDetector moved(std::move(*detector_));
      ASSERT_TRUE(detector_->edges.empty());
      *detector_ = std::move(moved);
    }
    ask();
  }

 private:
  TxnId pickId() {
    return ids_[std::uniform_int_distribution<std::size_t>(0, ids_.size() - 1)(random_)];
  }

  TxnId pickUnknown() const {
    for (TxnId candidate = 1;; candidate += 977) {
      if (!model_.nodes.contains(candidate)) {
        return candidate;
      }
    }
  }

  // Waits added one after another, asked nothing in between.
  void addWaits(int count) {
    for (int k = 0; k < count; ++k) {
      const TxnId waiter = pickId();
      const TxnId holder = pickId();
      addWait(*detector_, waiter, holder);
      model_.addWait(waiter, holder);
    }
  }

  // A writer refused again and again on a key that one holder keeps.
  void retry() {
    const TxnId waiter = pickId();
    const TxnId holder = pickId();
    const int times = std::uniform_int_distribution<int>(2, 60)(random_);
    for (int k = 0; k < times; ++k) {
      addWait(*detector_, waiter, holder);
      model_.addWait(waiter, holder);
      if (k % 7 == 0) {
        ASSERT_EQ(hasDeadlock(*detector_), model_.hasCycle());
      }
    }
  }

  void remove(TxnId txn) {
    removeTxn(*detector_, txn);
    model_.remove(txn);
  }

  // The MVCC write's sequence: a wait, the question, and the victim removed.
  void resolveAsAWriteDoes() {
    const TxnId waiter = pickId();
    const TxnId holder = pickId();
    addWait(*detector_, waiter, holder);
    model_.addWait(waiter, holder);
    if (hasDeadlock(*detector_)) {
      const std::vector<TxnId> expected = RecursiveSearch(model_).run();
      const TxnId victim = findDeadlockVictim(*detector_);
      ASSERT_EQ(victim, *std::max_element(expected.begin(), expected.end()));
      remove(victim);
    } else {
      ASSERT_FALSE(model_.hasCycle());
    }
  }

  // Some steps ask nothing (changes pile up), some one query, some all.
  void ask() {
    const int pattern = std::uniform_int_distribution<int>(0, 5)(random_);
    const std::vector<TxnId> expected = RecursiveSearch(model_).run();
    const TxnId victim = expected.empty() ? 0 : *std::max_element(expected.begin(), expected.end());
    switch (pattern) {
      case 0:
      case 1:
        break;
      case 2:
        ASSERT_EQ(hasDeadlock(*detector_), !expected.empty());
        break;
      case 3:
        ASSERT_EQ(findDeadlockVictim(*detector_), victim);
        break;
      default:
        ASSERT_EQ(hasDeadlock(*detector_), !expected.empty());
        ASSERT_EQ(findDeadlockVictim(*detector_), victim);
        ASSERT_EQ(detectCycle(*detector_), expected);
        if (!expected.empty()) {
          expectRealCycle(model_, expected);
        }
        break;
    }
    ASSERT_EQ(checkInvariants(*detector_), "");
    ASSERT_EQ(detector_->edges, model_.edges);
    ASSERT_EQ(detector_->waitingFor, model_.waitingFor());
    ASSERT_EQ(std::set<TxnId>(detector_->knownTxns.begin(), detector_->knownTxns.end()),
              model_.nodes);
  }

  std::vector<TxnId> ids_;
  std::mt19937_64 random_;
  std::unique_ptr<DeadlockDetector> detector_ = std::make_unique<DeadlockDetector>();
  ModelGraph model_;
};

// Random graphs over the given identifiers, checked after every step; the
// full answers are compared whenever the detector is asked.
void agreeOnRandomGraphs(const std::vector<TxnId>& ids) {
  constexpr int kRuns = 300;
  constexpr int kStepsPerRun = 40;
  for (int run = 0; run < kRuns; ++run) {
    RandomRun random(ids, static_cast<std::uint64_t>(run));
    for (int step = 0; step < kStepsPerRun; ++step) {
      SCOPED_TRACE(testing::Message() << "run " << run << ", step " << step);
      ASSERT_NO_FATAL_FAILURE(random.step());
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

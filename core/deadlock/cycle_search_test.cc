#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace core::deadlock {
namespace {

constexpr TxnId kMaxId = std::numeric_limits<TxnId>::max();
constexpr TxnId kHighBit = TxnId{1} << 63U;

struct CycleCase {
  std::string name;
  std::vector<WaitEdge> waits;
  std::vector<TxnId> removals;
  std::vector<TxnId> cycle;  // in wait order, roots taken in increasing order
  TxnId victim = 0;
};

TEST(CycleSearchTest, FindsTheCycleAndVictimThatTheTableSays) {
  const std::vector<CycleCase> cases = {
      {"empty graph", {}, {}, {}, 0},
      {"a chain is no cycle", {{1, 2}, {2, 3}}, {}, {}, 0},
      {"two-cycle searched from 1", {{1, 2}, {2, 1}}, {}, {2, 1}, 2},
      {"two-cycle entered at 3 from a tail", {{1, 3}, {3, 2}, {2, 3}}, {}, {2, 3}, 3},
      {"the same two-cycle entered at 2", {{2, 3}, {3, 2}}, {}, {3, 2}, 3},
      {"three-cycle with a tail into the root", {{1, 2}, {2, 3}, {3, 1}, {4, 1}}, {}, {2, 3, 1}, 3},
      {"three-cycle reached along a tail that is left out",
       {{1, 5}, {5, 6}, {6, 7}, {7, 5}},
       {},
       {6, 7, 5},
       7},
      {"self-wait", {{5, 5}}, {}, {5, 5}, 5},
      {"self-wait reached from another node", {{3, 5}, {5, 5}}, {}, {5, 5}, 5},
      {"a repeated edge gives the answers of one", {{1, 2}, {1, 2}, {2, 1}, {2, 1}}, {}, {2, 1}, 2},
      {"removing the victim breaks the cycle", {{1, 2}, {2, 1}}, {2}, {}, 0},
      {"removing a bystander keeps the cycle", {{1, 2}, {2, 1}, {3, 1}}, {3}, {2, 1}, 2},
      {"of two cycles the smallest root's is found",
       {{3, 4}, {4, 3}, {1, 2}, {2, 1}},
       {},
       {2, 1},
       2},
      {"of two cycles through one node, the first added holder decides",
       {{1, 3}, {1, 2}, {2, 1}, {3, 1}},
       {},
       {3, 1},
       3},
      {"the victim is the numerically largest, not the last added",
       {{7, 2}, {2, 7}},
       {},
       {7, 2},
       7},
      {"identifiers compare as unsigned numbers",
       {{5, kHighBit}, {kHighBit, 5}},
       {},
       {kHighBit, 5},
       kHighBit},
      {"the largest identifier is an ordinary node",
       {{kMaxId, 1}, {1, kMaxId}},
       {},
       {kMaxId, 1},
       kMaxId},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto detector = newDeadlockDetector();
    for (const WaitEdge& wait : c.waits) {
      addWait(*detector, wait.waiter, wait.holder);
    }
    for (const TxnId txn : c.removals) {
      removeTxn(*detector, txn);
    }
    EXPECT_EQ(detectCycle(*detector), c.cycle);
    EXPECT_EQ(hasDeadlock(*detector), !c.cycle.empty());
    EXPECT_EQ(findDeadlockVictim(*detector), c.victim);
  }
}

// The search path is as long as the chain, so it must not live on the
// thread's stack.
TEST(CycleSearchTest, AMillionLongWaitChainIsSearchedWithoutExhaustingTheStack) {
  constexpr TxnId kLength = 1'000'000;
  const auto detector = newDeadlockDetector();
  std::vector<TxnId> waitOrder;  // the cycle as the search from 1 reads it
  waitOrder.reserve(kLength);
  for (TxnId waiter = 1; waiter < kLength; ++waiter) {
    addWait(*detector, waiter, waiter + 1);
    waitOrder.push_back(waiter + 1);
  }
  addWait(*detector, kLength, 1);
  waitOrder.push_back(1);

  EXPECT_TRUE(detectCycle(*detector) == waitOrder);
}

// The search written the obvious way, with recursion, over the distinct
// holders of each waiter in the order first added: the answer a large graph
// must give too, however the detector gets to it.
class ReferenceSearch {
 public:
  explicit ReferenceSearch(const std::vector<WaitEdge>& waits) {
    std::set<std::pair<TxnId, TxnId>> seen;
    for (const WaitEdge& wait : waits) {
      roots_.insert(wait.waiter);
      roots_.insert(wait.holder);
      if (seen.insert({wait.waiter, wait.holder}).second) {
        holders_[wait.waiter].push_back(wait.holder);
      }
    }
  }

  std::vector<TxnId> run() {
    for (const TxnId root : roots_) {
      if (!entered_.contains(root) && closesACycle(root)) {
        const auto first = std::find(path_.begin(), path_.end(), closedAt_);
        std::vector<TxnId> cycle(first + 1, path_.end());
        cycle.push_back(closedAt_);
        return cycle;
      }
    }
    return {};
  }

 private:
  bool closesACycle(TxnId node) {
    entered_.insert(node);
    onPath_.insert(node);
    path_.push_back(node);
    for (const TxnId holder : holders_[node]) {
      if (onPath_.contains(holder)) {
        closedAt_ = holder;
        if (holder == node) {
          path_.push_back(node);  // a self-wait names its node twice
        }
        return true;
      }
      if (!entered_.contains(holder) && closesACycle(holder)) {
        return true;
      }
    }
    onPath_.erase(node);
    path_.pop_back();
    return false;
  }

  std::set<TxnId> roots_;
  std::map<TxnId, std::vector<TxnId>> holders_;
  std::unordered_set<TxnId> entered_;
  std::unordered_set<TxnId> onPath_;
  std::vector<TxnId> path_;
  TxnId closedAt_ = 0;
};

// A graph large enough, and stored in an order unrelated to the search's,
// that the search has the detector peel it partway; a cycle must still be
// the one the search names. Each of n transactions (shuffled identifiers)
// waits for two that began before it, added in random order; then the
// extra waits.
TEST(CycleSearchTest, ALargeGraphThatIsPeeledGivesTheSearchsAnswer) {
  constexpr std::size_t kNodes = 10'000;
  std::mt19937_64 random(5);
  std::vector<TxnId> ids(kNodes);
  std::iota(ids.begin(), ids.end(), TxnId{1});
  std::shuffle(ids.begin(), ids.end(), random);
  std::vector<WaitEdge> acyclic;
  for (std::size_t rank = 1; rank < kNodes; ++rank) {
    for (int k = 0; k < 2; ++k) {
      acyclic.push_back(
          {ids[rank], ids[std::uniform_int_distribution<std::size_t>(0, rank - 1)(random)]});
    }
  }
  std::shuffle(acyclic.begin(), acyclic.end(), random);
  struct LargeCase {
    std::string name;
    std::vector<WaitEdge> extra;
    bool cyclic = true;
  };
  const TxnId past = kNodes + 1;
  // `waiters` transactions wait for a new one, which waits for the first
  // of them when `closed`: more waiters than a small count holds.
  const auto hub = [&](std::size_t waiters, bool closed) {
    std::vector<WaitEdge> extra;
    for (std::size_t i = 0; i < waiters; ++i) {
      extra.push_back({ids[i], past});
    }
    if (closed) {
      extra.push_back({past, ids[0]});
    }
    return extra;
  };
  const std::vector<LargeCase> cases = {
      {"acyclic", {}, false},
      {"a cycle of three beyond every other root",
       {{past, past + 1}, {past + 1, past + 2}, {past + 2, past}}},
      {"the first transaction waits for the last", {{ids[0], ids[kNodes - 1]}}},
      {"a holder waits for its waiter", {{acyclic[0].holder, acyclic[0].waiter}}},
      {"a self-wait of the last root", {{kNodes, kNodes}}},
      {"254 wait for a transaction on a cycle", hub(254, true)},
      {"255 wait for a transaction on a cycle", hub(255, true)},
      {"300 wait for a transaction on a cycle", hub(300, true)},
      {"300 wait for a transaction, acyclic", hub(300, false), false},
  };
  DeadlockDetector built;
  for (const WaitEdge& wait : acyclic) {
    addWait(built, wait.waiter, wait.holder);
  }
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WaitEdge> waits = acyclic;
    waits.insert(waits.end(), c.extra.begin(), c.extra.end());
    const auto detector = std::make_shared<DeadlockDetector>(built);
    for (const WaitEdge& wait : c.extra) {
      addWait(*detector, wait.waiter, wait.holder);
    }
    const std::vector<TxnId> expected = ReferenceSearch(waits).run();
    EXPECT_EQ(expected.empty(), !c.cyclic);
    EXPECT_EQ(hasDeadlock(*detector), !expected.empty());
    EXPECT_TRUE(detectCycle(*detector) == expected);
    EXPECT_EQ(findDeadlockVictim(*detector),
              expected.empty() ? 0 : *std::max_element(expected.begin(), expected.end()));
  }
}

}  // namespace
}  // namespace core::deadlock

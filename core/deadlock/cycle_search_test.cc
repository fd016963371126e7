#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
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

}  // namespace
}  // namespace core::deadlock

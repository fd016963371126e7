/*
 * Checks the wait-for graph by running a table of cases against the detector's three public
 * containers. Each case starts from a new detector, records its waits in order, then applies its
 * removals, and must match the expected edge list, adjacency map and node set exactly. Adding a
 * case takes only a new row.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace core::deadlock {
namespace {

struct GraphCase {
  std::string name;
  std::vector<WaitEdge> waits;
  // Applied after all the waits are in, so a removal sees the complete graph.
  std::vector<TxnId> removals;
  // A vector, so order and repeats count in the comparison.
  std::vector<WaitEdge> edges;
  // Key order is irrelevant, but each holder array must match in order: {1, {3, 4}} differs from
  // {1, {4, 3}}.
  std::unordered_map<TxnId, std::vector<TxnId>> waitingFor;
  std::unordered_set<TxnId> knownTxns;
};

// What addWait and removeTxn leave behind, duplicates and leftovers included.
TEST(WaitForGraphTest, RecordsAndForgetsWaitsAsTheTableSays) {
  const std::vector<GraphCase> cases = {
      {"new detector is empty", {}, {}, {}, {}, {}},
      {"a repeated edge stands twice; the holder gets no key",
       {{1, 2}, {1, 2}},
       {},
       {{1, 2}, {1, 2}},
       {{1, {2, 2}}},
       {1, 2}},
      {"removing a holder keeps the waiters' keys with empty arrays",
       {{1, 2}, {3, 2}},
       {2},
       {},
       {{1, {}}, {3, {}}},
       {1, 3}},
      {"removing a waiter drops its key and keeps the holder as a node",
       {{1, 2}},
       {1},
       {},
       {},
       {2}},
      {"removing an unknown identifier changes nothing",
       {{1, 2}},
       {9},
       {{1, 2}},
       {{1, {2}}},
       {1, 2}},
      {"a self-wait is one node waiting for itself", {{5, 5}}, {}, {{5, 5}}, {{5, {5}}}, {5}},
      {"removing a self-waiter removes its key, pair and node", {{5, 5}}, {5}, {}, {}, {}},
      {"removal drops every duplicate and keeps the order of the rest",
       {{1, 2}, {1, 3}, {1, 2}, {4, 1}, {1, 4}},
       {2},
       {{1, 3}, {4, 1}, {1, 4}},
       {{1, {3, 4}}, {4, {1}}},
       {1, 3, 4}},
  };
  for (const GraphCase& c : cases) {
    // Puts the case's name in failure messages, since the three checks below are shared by all
    // rows.
    SCOPED_TRACE(c.name);
    const auto detector = newDeadlockDetector();
    for (const WaitEdge& wait : c.waits) {
      addWait(*detector, wait.waiter, wait.holder);
    }
    for (const TxnId txn : c.removals) {
      removeTxn(*detector, txn);
    }
    EXPECT_EQ(detector->edges, c.edges);
    EXPECT_EQ(detector->waitingFor, c.waitingFor);
    EXPECT_EQ(detector->knownTxns, c.knownTxns);
  }
}

}  // namespace
}  // namespace core::deadlock

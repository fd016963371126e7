// Deadlock detection over a wait-for graph of transactions.
//
// A DeadlockDetector records which transaction waits for which: its nodes are
// transaction identifiers and each edge runs from a waiting transaction to the
// transaction it waits for. The queries search the whole graph afresh for a
// cycle and name the transaction to abort to break it: the largest identifier
// of the cycle found, which is the member that began last when identifiers are
// handed out in increasing order.
//
// Thread safety: none internally. A detector is not safe for concurrent use;
// every call, the queries included, must be serialised by the caller (the
// MVCC transaction manager calls it only under its own lock).
//
// Invariants, kept by addWait and removeTxn:
//  - every identifier named by `edges` or `waitingFor` is in `knownTxns`;
//  - for every key w of `waitingFor`, its array lists, in the same order, the
//    holders of the `edges` whose waiter is w (duplicates included); a key
//    whose holders were all removed stays, with an empty array;
//  - `knownTxns` may hold identifiers that no edge names any more.
//
// Determinism: the search takes its roots in increasing identifier order and
// each node's holders in the order they were added, so every answer is a
// function of the sequence of calls.
//
// Costs: addWait is amortised constant time. removeTxn of a known
// transaction rewrites `edges` and every array of `waitingFor`: time linear
// in their total size; of an unknown one, constant time. Each query is one
// search, linear in nodes plus edges: dense identifiers (those handed out
// one after another) are ordered through a table indexed by identifier,
// sparse ones by a radix sort. The search keeps its path on the heap, so a
// wait chain of any length fits. Nothing is compacted or cached.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace core::deadlock {

// A transaction identifier: 1 upward for real transactions, 0 for none.
// Compared as unsigned numbers.
using TxnId = std::uint64_t;

// One recorded wait: `waiter` waits for `holder`.
struct WaitEdge {
  TxnId waiter = 0;
  TxnId holder = 0;

  bool operator==(const WaitEdge&) const = default;
};

struct DeadlockDetector {
  // Every edge in the order added, duplicates included. Kept in step with
  // `waitingFor`; no answer is computed from it.
  std::vector<WaitEdge> edges;
  // Waiter -> the holders it waits for, in the order added, duplicates
  // included. A node without a key has no outgoing edge.
  std::unordered_map<TxnId, std::vector<TxnId>> waitingFor;
  // The nodes of the graph.
  std::unordered_set<TxnId> knownTxns;
};

// Returns a new, empty detector.
std::shared_ptr<DeadlockDetector> newDeadlockDetector();

// Records that `waiter` waits for `holder`. Nothing is verified: a repeated
// edge stands twice, and a transaction may wait for itself (a cycle).
void addWait(DeadlockDetector& detector, TxnId waiter, TxnId holder);

// Removes `txn` and every edge from it or to it. Removing an unknown
// identifier changes nothing.
void removeTxn(DeadlockDetector& detector, TxnId txn);

// Returns one cycle of the graph in wait order (each member waits for the
// next, the last for the first), or an empty array when there is none. A
// self-wait of t gives {t, t}.
std::vector<TxnId> detectCycle(const DeadlockDetector& detector);

// Returns true iff the graph holds a cycle.
bool hasDeadlock(const DeadlockDetector& detector);

// Returns the largest identifier of the cycle that detectCycle finds, or 0
// when there is no cycle.
TxnId findDeadlockVictim(const DeadlockDetector& detector);

}  // namespace core::deadlock

// The wait-for graph: recording and forgetting waits.
#include <memory>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace core::deadlock {

std::shared_ptr<DeadlockDetector> newDeadlockDetector() {
  return std::make_shared<DeadlockDetector>();
}

void addWait(DeadlockDetector& detector, TxnId waiter, TxnId holder) {
  detector.edges.push_back({waiter, holder});
  detector.knownTxns.insert(waiter);
  detector.knownTxns.insert(holder);
  detector.waitingFor[waiter].push_back(holder);
}

void removeTxn(DeadlockDetector& detector, TxnId txn) {
  // Every identifier that an edge names is a node, so removing any other
  // changes nothing; a commit of a transaction that never waited costs no
  // pass over the graph.
  if (detector.knownTxns.erase(txn) == 0) {
    return;
  }
  detector.waitingFor.erase(txn);
  std::erase_if(detector.edges,
                [txn](const WaitEdge& edge) { return edge.waiter == txn || edge.holder == txn; });
  // A waiter left with an empty array keeps its key: it changes no answer.
  for (auto& [waiter, holders] : detector.waitingFor) {
    std::erase(holders, txn);
  }
}

}  // namespace core::deadlock

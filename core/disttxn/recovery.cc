// Recovery of a restarted coordinator: finishing what earlier runs left open.
#include <algorithm>
#include <string>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/decision_log.h"
#include "core/disttxn/internal/delivery.h"

namespace core::disttxn {

RecoveryReport recover(DistTxnManager& manager, const CommitRetry& retry) {
  RecoveryReport report;
  if (!manager.decisionLog) {
    return report;
  }
  DecisionLog& log = *manager.decisionLog;
  std::vector<OpenTransaction> earlier = log.open();
  std::erase_if(earlier, [&log](const OpenTransaction& txn) {
    return txn.id >= log.firstIdOfThisRun();  // this run's: their operations finish them
  });
  // Every transaction's participants are asked in the same rounds, so one
  // participant that is down costs the retry's waits once, not per
  // transaction. Presumed abort: what has no commit record is rolled back.
  std::vector<Delivery> commits;
  std::vector<Delivery> rollbacks;
  for (OpenTransaction& txn : earlier) {
    for (Participant& participant : txn.participants) {
      auto& into = txn.committed ? commits : rollbacks;
      into.push_back(
          Delivery{.txnId = txn.id,
                   .participant = &participant,
                   .flag = txn.committed ? &Participant::committed : &Participant::aborted});
    }
  }
  deliverAll(commits, "COMMIT", retry);
  deliverAll(rollbacks, "ROLLBACK", retry);
  for (const OpenTransaction& txn : earlier) {
    const bool finished = std::all_of(
        txn.participants.begin(), txn.participants.end(), [&txn](const Participant& participant) {
          return txn.committed ? participant.committed : participant.aborted;
        });
    if (!finished) {
      report.unfinished.push_back(txn.id);
      continue;
    }
    log.ended(txn.id);
    (txn.committed ? report.committed : report.rolledBack).push_back(txn.id);
  }
  return report;
}

}  // namespace core::disttxn

// Two-phase commit over one transaction's participants.
#include <string>
#include <vector>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/retention.h"

namespace core::disttxn {
namespace {

// The participant flag that a phase records its answers in.
using PhaseFlag = bool Participant::*;

// A local participant agrees without a message; a remote one agrees iff it
// answers "OK".
bool ask(const DistributedTransaction& txn, const Participant& participant, const std::string& op) {
  return !isRemote(participant) ||
         sendDistTxnRpc(participant.host, participant.port, txn.id, op, kParticipantTimeoutMs);
}

// Asks every participant, one after another, records each answer in flag,
// and on a refusal by any of them rolls back those that had agreed. Returns
// whether all agreed.
bool runPhase(DistributedTransaction& txn, const std::string& op, PhaseFlag flag)
    DBCORE_REQUIRES(txn.lock) {
  // Pointers into the map stay valid: nothing is added while the lock is held.
  std::vector<Participant*> agreed;
  bool allAgreed = true;
  for (auto& [nodeId, participant] : txn.participants) {
    participant.*flag = ask(txn, participant, op);
    if (participant.*flag) {
      agreed.push_back(&participant);
    } else {
      allAgreed = false;
    }
  }
  if (allAgreed) {
    return true;
  }
  // A participant is marked rolled back only when it acknowledged: marking
  // an unreachable one would report a failure as success.
  for (Participant* participant : agreed) {
    const bool acknowledged = ask(txn, *participant, "ROLLBACK");
    participant->aborted = acknowledged;
    if (acknowledged) {
      participant->*flag = false;
    }
  }
  return false;
}

// Runs a phase from the one state that accepts it.
bool decide(DistributedTransaction& txn, DistTxnState from, DistTxnState during,
            DistTxnState success, const std::string& op, PhaseFlag flag) DBCORE_REQUIRES(txn.lock) {
  if (txn.state != from) {
    return false;
  }
  txn.state = during;
  const bool allAgreed = runPhase(txn, op, flag);
  txn.state = allAgreed ? success : dtsAborted;
  return allAgreed;
}

}  // namespace

bool prepare(DistributedTransaction& txn) {
  const EndWatch watch(txn);
  const core::MutexLock guard(txn.lock);
  return decide(txn, dtsActive, dtsPreparing, dtsPrepared, "PREPARE", &Participant::prepared);
}

bool commit(DistributedTransaction& txn) {
  const EndWatch watch(txn);
  const core::MutexLock guard(txn.lock);
  return decide(txn, dtsPrepared, dtsCommitting, dtsCommitted, "COMMIT", &Participant::committed);
}

bool rollback(DistributedTransaction& txn) {
  const EndWatch watch(txn);
  const core::MutexLock guard(txn.lock);
  if (txn.state != dtsActive && txn.state != dtsPreparing && txn.state != dtsPrepared) {
    return false;
  }
  txn.state = dtsAborting;
  for (auto& [nodeId, participant] : txn.participants) {
    participant.aborted = ask(txn, participant, "ROLLBACK");
  }
  txn.state = dtsAborted;
  return true;
}

}  // namespace core::disttxn

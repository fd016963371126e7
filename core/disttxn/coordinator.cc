// Two-phase commit over one transaction's participants.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/decision_log.h"
#include "core/disttxn/internal/delivery.h"
#include "core/disttxn/internal/retention.h"

namespace core::disttxn {
namespace {

// The participant flag that a phase records its answers in.
using PhaseFlag = bool Participant::*;

// A local participant agrees without a message; a remote one agrees iff it
// answers "OK".
bool ask(const DistributedTransaction& txn, const Participant& participant, const std::string& op) {
  return askParticipant(txn.id, participant, op, kParticipantTimeoutMs);
}

// Asks every participant, one after another, and records each answer in
// flag; returns the participants that agreed, in the order asked.
std::vector<Participant*> askAll(DistributedTransaction& txn, const std::string& op, PhaseFlag flag)
    DBCORE_REQUIRES(txn.lock) {
  // Pointers into the map stay valid: nothing is added while the lock is held.
  std::vector<Participant*> agreed;
  for (auto& [nodeId, participant] : txn.participants) {
    participant.*flag = ask(txn, participant, op);
    if (participant.*flag) {
      agreed.push_back(&participant);
    }
  }
  return agreed;
}

// Rolls back those that had agreed in a failed phase. A participant is
// marked rolled back only when it acknowledged: marking an unreachable one
// would report a failure as success.
void compensate(DistributedTransaction& txn, const std::vector<Participant*>& agreed,
                PhaseFlag flag) DBCORE_REQUIRES(txn.lock) {
  for (Participant* participant : agreed) {
    const bool acknowledged = ask(txn, *participant, "ROLLBACK");
    participant->aborted = acknowledged;
    if (acknowledged) {
      participant->*flag = false;
    }
  }
}

// Runs a phase from the one state that accepts it, without a decision log.
bool decide(DistributedTransaction& txn, DistTxnState from, DistTxnState during,
            DistTxnState success, const std::string& op, PhaseFlag flag) DBCORE_REQUIRES(txn.lock) {
  if (txn.state != from) {
    return false;
  }
  txn.state = during;
  const std::vector<Participant*> agreed = askAll(txn, op, flag);
  const bool allAgreed = agreed.size() == txn.participants.size();
  if (!allAgreed) {
    compensate(txn, agreed, flag);
  }
  txn.state = allAgreed ? success : dtsAborted;
  return allAgreed;
}

std::vector<Participant> participantsOf(const DistributedTransaction& txn)
    DBCORE_REQUIRES(txn.lock) {
  std::vector<Participant> out;
  out.reserve(txn.participants.size());
  for (const auto& [nodeId, participant] : txn.participants) {
    out.push_back(Participant{
        .nodeId = participant.nodeId, .host = participant.host, .port = participant.port});
  }
  return out;
}

// An end record only saves a restarted coordinator work: one that cannot be
// written leaves the transaction open, and recovery repeats its outcome.
void endQuietly(DecisionLog& log, std::uint64_t id) {
  try {
    log.ended(id);
  } catch (const core::Error&) {
  }
}

// Delivers the transaction's outcome (op, acknowledgements in flag) to every
// participant that has not acknowledged it, and ends the transaction in the
// log once all have. Returns whether all have.
bool deliverOutcome(DistributedTransaction& txn, const std::string& op, PhaseFlag flag,
                    const CommitRetry& retry) DBCORE_REQUIRES(txn.lock) {
  std::vector<Delivery> pending;
  for (auto& [nodeId, participant] : txn.participants) {
    if (!(participant.*flag)) {
      pending.push_back(Delivery{.txnId = txn.id, .participant = &participant, .flag = flag});
    }
  }
  deliverAll(pending, op, retry);
  const bool all = std::all_of(txn.participants.begin(), txn.participants.end(),
                               [flag](const auto& entry) { return entry.second.*flag; });
  if (all) {
    endQuietly(*txn.decisionLog, txn.id);
  }
  return all;
}

// The voting phase with a decision log.
bool prepareLogged(DistributedTransaction& txn) DBCORE_REQUIRES(txn.lock) {
  txn.state = dtsPreparing;
  try {
    txn.decisionLog->begun(txn.id, participantsOf(txn));
  } catch (const core::Error&) {
    txn.state = dtsAborted;  // no participant was asked
    return false;
  }
  const std::vector<Participant*> agreed = askAll(txn, "PREPARE", &Participant::prepared);
  if (agreed.size() == txn.participants.size()) {
    txn.state = dtsPrepared;
    return true;
  }
  txn.state = dtsAborted;
  for (auto& [nodeId, participant] : txn.participants) {
    participant.aborted = ask(txn, participant, "ROLLBACK");
    if (participant.aborted) {
      participant.prepared = false;
    }
  }
  if (std::all_of(txn.participants.begin(), txn.participants.end(),
                  [](const auto& entry) { return entry.second.aborted; })) {
    endQuietly(*txn.decisionLog, txn.id);
  }
  return false;
}

// The decision phase with a decision log: once the commit record is forced
// the transaction is committed, whatever the participants answer.
bool commitLogged(DistributedTransaction& txn, const CommitRetry& retry) DBCORE_REQUIRES(txn.lock) {
  txn.state = dtsCommitting;
  try {
    txn.decisionLog->committed(txn.id, participantsOf(txn));
  } catch (const core::Error&) {
    txn.state = dtsPrepared;
    txn.inDoubt = true;
    return false;
  }
  txn.state = dtsCommitted;
  deliverOutcome(txn, "COMMIT", &Participant::committed, retry);
  return true;
}

}  // namespace

bool prepare(DistributedTransaction& txn) {
  const EndWatch watch(txn);
  const core::MutexLock guard(txn.lock);
  if (txn.decisionLog && txn.state == dtsActive) {
    return prepareLogged(txn);
  }
  return decide(txn, dtsActive, dtsPreparing, dtsPrepared, "PREPARE", &Participant::prepared);
}

bool commit(DistributedTransaction& txn, const CommitRetry& retry) {
  const EndWatch watch(txn);
  const core::MutexLock guard(txn.lock);
  if (txn.decisionLog && txn.state == dtsPrepared) {
    return !txn.inDoubt && commitLogged(txn, retry);
  }
  return decide(txn, dtsPrepared, dtsCommitting, dtsCommitted, "COMMIT", &Participant::committed);
}

bool commit(DistributedTransaction& txn) {
  CommitRetry retry;
  {
    const core::MutexLock guard(txn.lock);
    retry = txn.commitRetry;
  }
  return commit(txn, retry);
}

bool rollback(DistributedTransaction& txn) {
  const EndWatch watch(txn);
  const core::MutexLock guard(txn.lock);
  if (txn.state != dtsActive && txn.state != dtsPreparing && txn.state != dtsPrepared) {
    return false;
  }
  if (txn.inDoubt) {
    return false;
  }
  const bool begun = txn.state != dtsActive;
  txn.state = dtsAborting;
  bool allAcknowledged = true;
  for (auto& [nodeId, participant] : txn.participants) {
    participant.aborted = ask(txn, participant, "ROLLBACK");
    allAcknowledged = allAcknowledged && participant.aborted;
  }
  txn.state = dtsAborted;
  if (txn.decisionLog && begun && allAcknowledged) {
    endQuietly(*txn.decisionLog, txn.id);
  }
  return true;
}

std::vector<std::string> owingAcknowledgement(DistributedTransaction& txn) {
  const core::MutexLock guard(txn.lock);
  std::vector<std::string> owing;
  if (!txn.decisionLog || (txn.state != dtsCommitted && txn.state != dtsAborted)) {
    return owing;
  }
  const PhaseFlag flag =
      txn.state == dtsCommitted ? &Participant::committed : &Participant::aborted;
  for (const auto& [nodeId, participant] : txn.participants) {
    if (!(participant.*flag)) {
      owing.push_back(nodeId);
    }
  }
  std::sort(owing.begin(), owing.end());
  return owing;
}

bool finishOutstanding(DistributedTransaction& txn, const CommitRetry& retry) {
  const core::MutexLock guard(txn.lock);
  if (!txn.decisionLog || (txn.state != dtsCommitted && txn.state != dtsAborted)) {
    return false;
  }
  if (txn.state == dtsCommitted) {
    return deliverOutcome(txn, "COMMIT", &Participant::committed, retry);
  }
  return deliverOutcome(txn, "ROLLBACK", &Participant::aborted, retry);
}

}  // namespace core::disttxn

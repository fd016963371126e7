/*
 * Creates managers, transactions and participant records, and gives states their text form. Every
 * way of making a manager starts from a default one and then sets its options or its decision log.
 * beginTransaction takes a bare transaction from newDistributedTransaction and, under the
 * manager's lock, adds the log, the registry link and the id. addParticipant takes the
 * transaction's own lock instead.
 */
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/disttxn/disttxn.h"
#include "core/disttxn/internal/decision_log.h"
#include "core/disttxn/internal/wal_record_store.h"

namespace core::disttxn {

std::string_view toString(DistTxnState state) {
  switch (state) {
    case dtsActive:
      return "dtsActive";
    case dtsPreparing:
      return "dtsPreparing";
    case dtsPrepared:
      return "dtsPrepared";
    case dtsCommitting:
      return "dtsCommitting";
    case dtsCommitted:
      return "dtsCommitted";
    case dtsAborting:
      return "dtsAborting";
    case dtsAborted:
      return "dtsAborted";
  }
  return "";
}

// Host and port must both be set, so "db1" with port 0 is local. The port has no upper limit here.
bool isRemote(const Participant& participant) {
  return !participant.host.empty() && participant.port > 0;
}

std::shared_ptr<DistTxnManager> newDistTxnManager() { return std::make_shared<DistTxnManager>(); }

std::shared_ptr<DistTxnManager> newDistTxnManager(const DistTxnManagerOptions& options) {
  auto manager = std::make_shared<DistTxnManager>();
  manager->options = options;
  return manager;
}

std::shared_ptr<DistTxnManager> newDistTxnManager(const std::string& logDirectory) {
  return newDistTxnManager(std::make_shared<DecisionLog>(openWalRecordStore(logDirectory)));
}

std::shared_ptr<DistTxnManager> newDistTxnManager(std::shared_ptr<DecisionLog> log) {
  auto manager = std::make_shared<DistTxnManager>();
  // Read before the move below empties log, which must not be null. Ids from this one on belong to
  // this run, and recover leaves them alone.
  manager->nextId = log->firstIdOfThisRun();
  manager->decisionLog = std::move(log);
  return manager;
}

std::shared_ptr<DistributedTransaction> newDistributedTransaction(const std::string& coordinator,
                                                                  std::int64_t timeoutNs) {
  auto txn = std::make_shared<DistributedTransaction>();
  txn->coordinator = coordinator;
  txn->timeoutNs = timeoutNs;
  // The steady clock serves to measure age; it says nothing about the time of day.
  txn->createdAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  return txn;
}

std::shared_ptr<DistributedTransaction> beginTransaction(DistTxnManager& manager,
                                                         const std::string& coordinator) {
  // Held from creation to registration, so ids follow registration order.
  const core::MutexLock guard(manager.lock);
  auto txn = newDistributedTransaction(coordinator, manager.txnTimeoutNs);
  if (manager.decisionLog) {
    // Before the id is handed out: a restart must never hand it out again.
    manager.decisionLog->reserve(manager.nextId);
    txn->decisionLog = manager.decisionLog;
    txn->commitRetry = manager.commitRetry;
  }
  // Read at each begin, so a later change reaches new transactions only. Without the link,
  // EndWatch marks a transaction ended but leaves its entry in place.
  if (manager.options.forgetEnded) {
    txn->registry = manager.weak_from_this();
  }
  // Registered before the counter moves, so an emplace that throws uses up no id.
  manager.transactions.emplace(manager.nextId, txn);
  txn->id = manager.nextId++;
  return txn;
}

void addParticipant(DistributedTransaction& txn, const std::string& nodeId, const std::string& host,
                    std::int64_t port) {
  const core::MutexLock guard(txn.lock);
  // Adding a nodeId again replaces the whole record, its flags included.
  txn.participants.insert_or_assign(nodeId,
                                    Participant{.nodeId = nodeId, .host = host, .port = port});
}

}  // namespace core::disttxn

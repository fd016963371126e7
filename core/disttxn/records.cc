#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/disttxn/disttxn.h"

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

bool isRemote(const Participant& participant) {
  return !participant.host.empty() && participant.port > 0;
}

std::shared_ptr<DistTxnManager> newDistTxnManager() { return std::make_shared<DistTxnManager>(); }

std::shared_ptr<DistTxnManager> newDistTxnManager(const DistTxnManagerOptions& options) {
  auto manager = std::make_shared<DistTxnManager>();
  manager->options = options;
  return manager;
}

std::shared_ptr<DistributedTransaction> newDistributedTransaction(const std::string& coordinator,
                                                                  std::int64_t timeoutNs) {
  auto txn = std::make_shared<DistributedTransaction>();
  txn->coordinator = coordinator;
  txn->timeoutNs = timeoutNs;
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
  if (manager.options.forgetEnded) {
    txn->registry = manager.weak_from_this();
  }
  manager.transactions.emplace(manager.nextId, txn);
  txn->id = manager.nextId++;
  return txn;
}

void addParticipant(DistributedTransaction& txn, const std::string& nodeId, const std::string& host,
                    std::int64_t port) {
  const core::MutexLock guard(txn.lock);
  txn.participants.insert_or_assign(nodeId,
                                    Participant{.nodeId = nodeId, .host = host, .port = port});
}

}  // namespace core::disttxn

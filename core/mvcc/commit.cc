// Ending a transaction: commit, which publishes its versions, and rollback.
#include <memory>
#include <mutex>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// The live versions that the committer's snapshot shows as committed before
// it began now have a successor: the committer's own version of the key.
// Versions of transactions concurrent with it stay live.
void supersedeSeenVersions(std::vector<std::shared_ptr<Version>>& published,
                           const Transaction& committer) {
  for (const auto& version : published) {
    const TxnId author = version->txnId;
    if (version->supersededBy == 0 && author != committer.id && author <= committer.snapshotMax &&
        !committer.snapshotActive.contains(author)) {
      version->supersededBy = committer.id;
    }
  }
}

}  // namespace

bool commit(TxnManager& manager, Transaction& txn) {
  const std::lock_guard guard(manager.lock);
  if (txn.state != tsActive) {
    return false;
  }
  for (const auto& [key, pending] : txn.writeSet) {
    std::vector<std::shared_ptr<Version>>& published = manager.versions[key];
    supersedeSeenVersions(published, txn);
    published.push_back(pending);
  }
  txn.state = tsCommitted;
  manager.committedIds.push_back(txn.id);
  manager.txns.erase(txn.id);
  deadlock::removeTxn(*manager.detector, txn.id);
  return true;
}

bool rollback(TxnManager& manager, Transaction& txn) {
  const std::lock_guard guard(manager.lock);
  if (txn.state != tsActive) {
    return false;
  }
  txn.state = tsAborted;
  manager.txns.erase(txn.id);
  deadlock::removeTxn(*manager.detector, txn.id);
  return true;
}

}  // namespace core::mvcc

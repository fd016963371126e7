// Ending a transaction: commit, which publishes its versions, and rollback.
#include <memory>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// Supersedes the live version of the key when the committer's snapshot
// shows it as committed before the committer began: the committer's own
// version succeeds it. Only the last version of a key can be live; a live
// version of a transaction concurrent with the committer stays live.
void supersedeSeenVersion(const std::vector<std::shared_ptr<Version>>& published,
                          const Transaction& committer) {
  if (published.empty()) {
    return;
  }
  Version& last = *published.back();
  const TxnId author = last.txnId;
  if (last.supersededBy == 0 && author != committer.id && author <= committer.snapshotMax &&
      !inSnapshot(committer, author)) {
    RecordAccess::mut(last.supersededBy) = committer.id;
  }
}

}  // namespace

bool commit(TxnManager& manager, Transaction& txn) {
  if (!RecordAccess::belongsTo(txn, manager)) {
    return false;
  }
  const core::MutexLock guard(RecordAccess::lock(manager));
  if (txn.state != tsActive) {
    return false;
  }
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  auto& versions = RecordAccess::mut(manager.versions);
  // The write set yields its inline first key first, whose index entry the
  // transaction kept.
  KeyIndex* known = RecordAccess::firstKeyIndex(txn);
  for (const auto& [key, pending] : txn.writeSet) {
    KeyIndex& index = known != nullptr ? *known : indexes.keys[key];
    known = nullptr;
    if (index.published == nullptr) {
      index.published = &versions[key];
    }
    supersedeSeenVersion(*index.published, txn);
    index.published->push_back(pending);
    // The committer held the key's pending version, so it was the key's
    // pending writer; the key stays indexed by what it published.
    index.pendingWriter = 0;
  }
  RecordAccess::setState(txn, tsCommitted);
  RecordAccess::mut(manager.committedIds).push_back(txn.id);
  const std::shared_ptr<Transaction> released = unregisterTxn(manager, txn, pwPublished);
  deadlock::removeTxn(RecordAccess::detector(manager), txn.id);
  return true;
}

bool rollback(TxnManager& manager, Transaction& txn) {
  if (!RecordAccess::belongsTo(txn, manager)) {
    return false;
  }
  const core::MutexLock guard(RecordAccess::lock(manager));
  if (txn.state != tsActive) {
    return false;
  }
  RecordAccess::setState(txn, tsAborted);
  const std::shared_ptr<Transaction> released = unregisterTxn(manager, txn, pwDrop);
  deadlock::removeTxn(RecordAccess::detector(manager), txn.id);
  return true;
}

}  // namespace core::mvcc

// Ending a transaction: commit, which publishes its versions, and rollback.
#include <memory>
#include <mutex>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/mvcc/mvcc.h"
#include "core/mvcc/registry.h"

namespace core::mvcc {
namespace {

// Whether the committer's snapshot shows the live version as committed
// before it began: then the committer's own version of the key succeeds it.
// Versions of transactions concurrent with it stay live.
bool supersedes(const Transaction& committer, const Version& version) {
  const TxnId author = version.txnId;
  return version.supersededBy == 0 && author != committer.id && author <= committer.snapshotMax &&
         !committer.snapshotActive.contains(author);
}

// Supersedes the versions of the key that the committer saw committed. In
// an array the manager built, only the last one can be live.
void supersedeSeenVersions(const KeyIndex& key, const Transaction& committer) {
  std::vector<std::shared_ptr<Version>>& published = *key.published;
  if (builtByCommits(&key, published)) {
    if (!published.empty() && supersedes(committer, *published.back())) {
      published.back()->supersededBy = committer.id;
    }
    return;
  }
  for (const auto& version : published) {
    if (supersedes(committer, *version)) {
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
    KeyIndex& index = manager.keyIndex[key];
    if (index.published == nullptr) {
      index.published = &manager.versions[key];
    }
    supersedeSeenVersions(index, txn);
    index.published->push_back(pending);
    ++index.publishedCount;
  }
  txn.state = tsCommitted;
  manager.committedIds.push_back(txn.id);
  unregisterTxn(manager, txn);
  deadlock::removeTxn(*manager.detector, txn.id);
  return true;
}

bool rollback(TxnManager& manager, Transaction& txn) {
  const std::lock_guard guard(manager.lock);
  if (txn.state != tsActive) {
    return false;
  }
  txn.state = tsAborted;
  unregisterTxn(manager, txn);
  deadlock::removeTxn(*manager.detector, txn.id);
  return true;
}

}  // namespace core::mvcc

// The registry of running transactions and its indexes.
#include "core/mvcc/registry.h"

#include <memory>
#include <string>

#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

void link(TxnManager& manager, Transaction& txn) {
  txn.runningSlot = manager.running.size();
  manager.running.push_back({txn.id, &txn});
  txn.olderRunning = manager.newestRunning;
  txn.newerRunning = nullptr;
  (manager.newestRunning == nullptr ? manager.oldestRunning : manager.newestRunning->newerRunning) =
      &txn;
  manager.newestRunning = &txn;
}

void unlink(TxnManager& manager, Transaction& txn) {
  const bool linked = manager.oldestRunning == &txn || txn.olderRunning != nullptr;
  if (!linked) {
    return;
  }
  const RunningTxn last = manager.running.back();
  manager.running[txn.runningSlot] = last;
  last.txn->runningSlot = txn.runningSlot;
  manager.running.pop_back();
  (txn.olderRunning == nullptr ? manager.oldestRunning : txn.olderRunning->newerRunning) =
      txn.newerRunning;
  (txn.newerRunning == nullptr ? manager.newestRunning : txn.newerRunning->olderRunning) =
      txn.olderRunning;
  txn.olderRunning = nullptr;
  txn.newerRunning = nullptr;
}

// Forgets the transaction as the pending writer of its keys; a key left
// with neither a pending writer nor published versions loses its entry.
void dropPendingWrites(TxnManager& manager, const Transaction& txn) {
  for (const auto& [key, pending] : txn.writeSet) {
    const auto entry = manager.keyIndex.find(key);
    if (entry == manager.keyIndex.end() || entry->second.pendingWriter != txn.id) {
      continue;
    }
    entry->second.pendingWriter = 0;
    if (entry->second.published == nullptr) {
      manager.keyIndex.erase(entry);
    }
  }
}

}  // namespace

void registerTxn(TxnManager& manager, const std::shared_ptr<Transaction>& txn) {
  if (manager.oldestRunning == nullptr) {
    // No running transaction is left whose start time may be out of order.
    manager.startTimeShiftsSeen = startTimeShifts();
  }
  manager.txns.emplace(txn->id, txn);
  link(manager, *txn);
}

void notePendingWrite(TxnManager& manager, const Transaction& txn, const std::string& key) {
  manager.keyIndex[key].pendingWriter = txn.id;
}

void unregisterTxn(TxnManager& manager, Transaction& txn) {
  dropPendingWrites(manager, txn);
  unlink(manager, txn);
  manager.txns.erase(txn.id);
}

const std::vector<std::shared_ptr<Version>>* publishedVersions(const TxnManager& manager,
                                                               const KeyIndex* index,
                                                               const std::string& key) {
  if (index != nullptr && index->published != nullptr) {
    return index->published;
  }
  const auto found = manager.versions.find(key);
  return found == manager.versions.end() ? nullptr : &found->second;
}

bool builtByCommits(const KeyIndex* index, const std::vector<std::shared_ptr<Version>>& published) {
  return index != nullptr && index->published == &published &&
         published.size() == index->publishedCount;
}

}  // namespace core::mvcc

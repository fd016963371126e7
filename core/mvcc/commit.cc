// Ending a transaction: commit, which publishes its versions, and rollback.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// The live version of the key that the committer supersedes, if any: it
// succeeds the key's last version when its snapshot shows that one as
// committed before it began. Only the last version of a key can be live; a
// live version of a transaction concurrent with the committer stays live.
Version* seenLiveVersion(const std::vector<std::shared_ptr<Version>>& published,
                         const Transaction& committer) {
  if (published.empty()) {
    return nullptr;
  }
  Version& last = *published.back();
  const TxnId author = last.txnId;
  if (last.supersededBy == 0 && author != committer.id && author <= committer.snapshotMax &&
      !inSnapshot(committer, author)) {
    return &last;
  }
  return nullptr;
}

// The index entry of each key the committer holds, in write-set order: the
// write set yields its inline first key first, whose entry the transaction
// kept; every other key has one because the committer is its pending
// writer.
template <typename Each>
void forEachHeldKey(ManagerIndexes& indexes, Transaction& txn, Each each) {
  KeyIndex* known = RecordAccess::firstKeyIndex(txn);
  for (const auto& [key, pending] : txn.writeSet) {
    KeyIndex& index = known != nullptr ? *known : indexes.keys.find(key)->second;
    known = nullptr;
    each(key, pending, index);
  }
}

// Undoes what a commit that failed for memory had reserved: the arrays it
// created for keys never published before (the only empty arrays there
// are) and the queue entries it added.
void undoReservations(TxnManager& manager, Transaction& txn, std::size_t queued) noexcept
    DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  forEachHeldKey(indexes, txn, [&](const std::string& key, const auto&, KeyIndex& index) {
    if (index.published != nullptr && index.published->empty()) {
      index.published = nullptr;
      RecordAccess::mut(manager.versions).erase(key);
    }
  });
  indexes.superseded.resize(indexes.superseded.size() - queued);
}

// Makes room for everything the commit adds, so that what follows cannot
// fail: each key's array and its place in it, the committed id, and with
// reclamation the queue entries for the versions the commit supersedes.
// Returns how many it queued: the queue's last entries, one for each key
// whose live version the commit supersedes, in write-set order. Throws
// std::bad_alloc with everything as before.
std::size_t reserveForCommit(TxnManager& manager, Transaction& txn)
    DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  const bool reclaim = manager.options.reclaimVersions;
  std::size_t queued = 0;
  try {
    forEachHeldKey(indexes, txn, [&](const std::string& key, const auto&, KeyIndex& index) {
      if (index.published == nullptr) {
        index.published = &RecordAccess::mut(manager.versions)[key];
      }
      reserveOneMore(*index.published);
      if (reclaim && seenLiveVersion(*index.published, txn) != nullptr) {
        indexes.superseded.push_back({.readableUntil = manager.nextTxnId, .key = &index});
        ++queued;
      }
    });
    reserveOneMore(RecordAccess::mut(manager.committedIds));
  } catch (...) {
    undoReservations(manager, txn, queued);
    throw;
  }
  return queued;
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
  const std::size_t queued = reserveForCommit(manager, txn);
  // Nothing from here on allocates. With reclamation, the reservation has
  // already found each live version the commit supersedes: the key of the
  // next of the entries it queued tells whether this key has one, which
  // spares a second search of the snapshot per key.
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  const bool reclaim = manager.options.reclaimVersions;
  std::size_t nextQueued = indexes.superseded.size() - queued;
  forEachHeldKey(indexes, txn,
                 [&](const std::string&, const std::shared_ptr<Version>& pending, KeyIndex& index) {
                   Version* seen = nullptr;
                   if (!reclaim) {
                     seen = seenLiveVersion(*index.published, txn);
                   } else if (nextQueued < indexes.superseded.size() &&
                              indexes.superseded[nextQueued].key == &index) {
                     seen = index.published->back().get();
                     ++nextQueued;
                   }
                   if (seen != nullptr) {
                     RecordAccess::mut(seen->supersededBy) = txn.id;
                   }
                   index.published->push_back(pending);
                   // The committer held the key's pending version, so it was
                   // the key's pending writer; the key stays indexed by what
                   // it published.
                   index.pendingWriter = 0;
                 });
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

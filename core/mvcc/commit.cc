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

// Whether none of the key's versions waits in the reclamation queue: all
// but its live version are counted unreadable.
bool nothingQueued(const KeyIndex& index) {
  return index.published->size() == index.unreadable + 1;
}

// Whether the commit replaces each live version it supersedes in place:
// with reclamation, when the committer is the only running transaction,
// every version it supersedes is unreadable as soon as it ends, and so is
// every other superseded version of a key of which none is queued (which
// is every key it holds: a commit concurrent with it would have refused
// its write of the key, or been refused). The array then ends as a push
// and the reclamation at the commit's end would leave it, the new version
// alone, without growing first: a key written by one short transaction
// after another keeps an array of one slot.
bool replacesInPlace(const TxnManager& manager) DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  return manager.options.reclaimVersions && RecordAccess::indexes(manager).running == 1;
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
  const bool inPlace = replacesInPlace(manager);
  std::size_t queued = 0;
  try {
    forEachHeldKey(indexes, txn, [&](const std::string& key, const auto&, KeyIndex& index) {
      if (index.published == nullptr) {
        index.published = &RecordAccess::mut(manager.versions)[key];
      }
      const bool supersedes = reclaim && seenLiveVersion(*index.published, txn) != nullptr;
      if (inPlace && supersedes && nothingQueued(index)) {
        return;  // nothing to grow, nothing to queue
      }
      reserveOneMore(*index.published);
      if (supersedes) {
        indexes.superseded.push_back(
            {.readableUntil = manager.nextTxnId, .versions = index.published});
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
  // already found each live version the commit supersedes: the array that
  // the next of the entries it queued names tells whether this key has
  // one, which spares a second search of the snapshot per key (a commit
  // that replaces in place queued nothing for it, and searches again).
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  const bool reclaim = manager.options.reclaimVersions;
  const bool inPlace = replacesInPlace(manager);
  std::size_t nextQueued = indexes.superseded.size() - queued;
  forEachHeldKey(
      indexes, txn,
      [&](const std::string& key, const std::shared_ptr<Version>& pending, KeyIndex& index) {
        std::vector<std::shared_ptr<Version>>& published = *index.published;
        Version* seen = nullptr;
        if (!reclaim || inPlace) {
          seen = seenLiveVersion(published, txn);
        } else if (nextQueued < indexes.superseded.size() &&
                   indexes.superseded[nextQueued].versions == &published) {
          seen = published.back().get();
          ++nextQueued;
        }
        if (seen != nullptr) {
          RecordAccess::mut(seen->supersededBy) = txn.id;
        }
        if (inPlace && seen != nullptr && nothingQueued(index)) {
          published.erase(published.begin(), published.end() - 1);
          published.back() = pending;
          index.unreadable = 0;
        } else {
          published.push_back(pending);
        }
        // The committer held the key's pending version, so it was the key's
        // pending writer; `versions` holds the key's array from now on, and the
        // entry stays only while reclamation still has work for it.
        index.pendingWriter = 0;
        if (!keepsEntry(index, reclaim)) {
          indexes.keys.erase(indexes.keys.find(key));
        }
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

// The registry of running transactions and the indexes kept in step with
// it: the begin-order list, the end table and the pending writer of each key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

std::uint64_t addressWord(const Transaction& txn) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&txn));
}

// Starts a new end table from the oldest running transaction once the
// entries before it are at least as many as those after: no snapshot begun
// from now on asks about them. Amortised constant time per entry. A table
// that snapshots still hold is copied; when memory for the copy is short,
// the table stays as it is (it answers the same, only longer) until a later
// end compacts it.
void compactEnds(TxnManager& manager) noexcept DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  std::shared_ptr<EndStamps>& ends = indexes.ends;
  const TxnId keepFrom = lowWaterMark(manager);
  const std::size_t minimum = std::max<std::size_t>(manager.options.endTableCompactionMinimum, 1);
  std::vector<EndStamps::Entry>& entries = ends->entries;
  const auto kept = std::lower_bound(
      entries.begin(), entries.end(), keepFrom,
      [](const EndStamps::Entry& entry, TxnId wanted) { return entry.id < wanted; });
  const auto dropped = static_cast<std::size_t>(kept - entries.begin());
  if (dropped < minimum || dropped < entries.size() - dropped) {
    return;
  }
  if (ends.use_count() == 1) {
    // No snapshot holds this table: it is compacted in place.
    entries.erase(entries.begin(), kept);
  } else {
    try {
      auto fresh = std::make_shared<EndStamps>();
      fresh->entries.assign(kept, entries.end());
      ends = std::move(fresh);
    } catch (const std::bad_alloc&) {
      return;  // kept whole: see above
    }
  }
  ends->base = keepFrom;
  ++RecordAccess::mut(manager.endTableCompactions);
}

// Erases the array's `count` front elements once they are half of it or
// more; returns how many stay counted for a later batch.
template <typename T>
std::size_t eraseFrontInBatches(std::vector<T>& array, std::size_t count) noexcept {
  if (count * 2 < array.size()) {
    return count;
  }
  if (count == array.size()) {
    array.clear();  // the usual case without running transactions: no move
  } else {
    array.erase(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return 0;
}

// Forgets the transaction as the pending writer of its keys; a key whose
// entry has nothing left to keep loses it.
void dropPendingWrites(ManagerIndexes& indexes, const Transaction& txn, bool reclaim) noexcept {
  for (const auto& [key, pending] : txn.writeSet) {
    const auto entry = indexes.keys.find(key);
    if (entry == indexes.keys.end() || entry->second.pendingWriter != txn.id) {
      continue;
    }
    entry->second.pendingWriter = 0;
    if (!keepsEntry(entry->second, reclaim)) {
      indexes.keys.erase(entry);
    }
  }
}

// Gives a key's array that is down to its live version the one slot it
// needs: most keys stay so until their next commit, and with reclamation
// that is what a million keys hold. Where the memory for the smaller array
// is short, the array keeps its capacity.
void shrinkToTheLiveVersion(std::vector<std::shared_ptr<Version>>& published) noexcept {
  if (published.size() != 1 || published.capacity() == 1) {
    return;
  }
  try {
    std::vector<std::shared_ptr<Version>> tight;
    tight.reserve(1);
    tight.push_back(std::move(published.front()));
    published.swap(tight);
  } catch (const std::bad_alloc&) {
    // kept as it was: nothing moved before the reservation
  }
}

}  // namespace

Transaction* registered(const ManagerIndexes& indexes, TxnId id) {
  const EndStamps::Entry* const entry = findEnd(*indexes.ends, id);
  if (entry == nullptr || (entry->word & 1) != 0) {
    return nullptr;
  }
  // A running transaction's word is its address (addressWord).
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<Transaction*>(static_cast<std::uintptr_t>(entry->word));
}

void reclaimUnreadable(TxnManager& manager) noexcept {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  const TxnId mark = lowWaterMark(manager);
  std::deque<Superseded>& queue = indexes.superseded;
  while (!queue.empty() && queue.front().readableUntil <= mark) {
    std::vector<std::shared_ptr<Version>>& published = *queue.front().versions;
    queue.pop_front();
    if (published.size() <= 2) {
      // None of it is counted unreadable (they are fewer than half): the
      // superseded version goes at once, and the key's entry, if any, is
      // there for its pending writer.
      eraseFrontInBatches(published, 1);
    } else {
      // An array this long has its entry (keepsEntry). Every version of a
      // key is of the key: the live one names it.
      const auto entry = indexes.keys.find(published.back()->key);
      KeyIndex& key = entry->second;
      key.unreadable = eraseFrontInBatches(published, key.unreadable + 1);
      if (!keepsEntry(key, true)) {
        indexes.keys.erase(entry);
      }
    }
    shrinkToTheLiveVersion(published);
  }
  // Committed ids below the mark: each is looked at once more than it is
  // kept, so this is amortised constant time too.
  std::vector<TxnId>& ids = RecordAccess::mut(manager.committedIds);
  std::size_t unneeded = indexes.unneededIds;
  while (unneeded < ids.size() && ids[unneeded] < mark) {
    ++unneeded;
  }
  indexes.unneededIds = eraseFrontInBatches(ids, unneeded);
}

void registerTxn(TxnManager& manager, const std::shared_ptr<Transaction>& txn) noexcept {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  Transaction& began = *txn;
  RecordAccess::older(began) = indexes.newest;
  (indexes.newest == nullptr ? indexes.oldest : RecordAccess::newer(*indexes.newest)) = &began;
  indexes.newest = &began;
  ++indexes.running;
  indexes.ends->entries.push_back({began.id, addressWord(began)});
  // The share is copied last: the caller has only just stored it, and a
  // copy read at once waits for those stores to complete.
  RecordAccess::registryEntry(began) = {began.id, txn};
}

std::shared_ptr<Transaction> unregisterTxn(TxnManager& manager, Transaction& txn,
                                           PendingWrites pending) noexcept {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  if (pending == pwDrop) {
    dropPendingWrites(indexes, txn, manager.options.reclaimVersions);
  }
  Transaction*& older = RecordAccess::older(txn);
  Transaction*& newer = RecordAccess::newer(txn);
  // Only the oldest one's end lets the table drop entries.
  const bool wasOldest = older == nullptr;
  (older == nullptr ? indexes.oldest : RecordAccess::newer(*older)) = newer;
  (newer == nullptr ? indexes.newest : RecordAccess::older(*newer)) = older;
  older = nullptr;
  newer = nullptr;
  --indexes.running;
  EndStamps& ends = *indexes.ends;
  const TxnId endedAt = manager.nextTxnId - 1;
  if (endedAt == txn.id) {
    // Nobody began while it ran, so no snapshot holds it: its entry, the
    // newest, goes.
    ends.entries.pop_back();
  } else {
    findEnd(ends, txn.id)->word = (endedAt << 1) | 1;
  }
  if (wasOldest) {
    // Only then can the low-water mark rise.
    compactEnds(manager);
    if (manager.options.reclaimVersions) {
      reclaimUnreadable(manager);
    }
  }
  return std::move(RecordAccess::registryEntry(txn).second);
}

std::size_t RegistryView::size() const { return indexes_->running; }

RegistryView::const_iterator RegistryView::begin() const {
  return const_iterator(indexes_->oldest);
}

RegistryView::const_iterator RegistryView::find(TxnId id) const {
  return const_iterator(registered(*indexes_, id));
}

const std::shared_ptr<Transaction>& RegistryView::at(TxnId id) const {
  const Transaction* txn = registered(*indexes_, id);
  if (txn == nullptr) {
    throw std::out_of_range("no registered transaction " + toString(id));
  }
  return RecordAccess::registryEntry(*txn).second;
}

const RegistryView::value_type& RegistryView::const_iterator::operator*() const {
  return RecordAccess::registryEntry(*at_);
}

RegistryView::const_iterator& RegistryView::const_iterator::operator++() {
  at_ = RecordAccess::newer(*at_);
  return *this;
}

RegistryView::const_iterator RegistryView::const_iterator::operator++(int) {
  const const_iterator before = *this;
  ++*this;
  return before;
}

}  // namespace core::mvcc

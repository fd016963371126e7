// The registry of running transactions and the indexes kept in step with
// it: the begin-order list, the end table and the pending writer of each key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

// Tables shorter than this are not worth replacing.
constexpr std::size_t kMinCompaction = 64;

std::uint64_t addressWord(const Transaction& txn) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&txn));
}

// Starts a new end table from the oldest running transaction once the
// entries before it are at least as many as those after: no snapshot begun
// from now on asks about them. Amortised constant time per entry.
void compactEnds(ManagerIndexes& indexes, TxnId nextTxnId) {
  std::shared_ptr<EndStamps>& ends = indexes.ends;
  const TxnId keepFrom = indexes.oldest == nullptr ? nextTxnId : indexes.oldest->id;
  std::vector<EndStamps::Entry>& entries = ends->entries;
  const auto kept = std::lower_bound(
      entries.begin(), entries.end(), keepFrom,
      [](const EndStamps::Entry& entry, TxnId wanted) { return entry.id < wanted; });
  const auto dropped = static_cast<std::size_t>(kept - entries.begin());
  if (dropped < kMinCompaction || dropped < entries.size() - dropped) {
    return;
  }
  if (ends.use_count() == 1) {
    // No snapshot holds this table: it is compacted in place.
    entries.erase(entries.begin(), kept);
  } else {
    auto fresh = std::make_shared<EndStamps>();
    fresh->entries.assign(kept, entries.end());
    ends = std::move(fresh);
  }
  ends->base = keepFrom;
}

// Forgets the transaction as the pending writer of its keys; a key left
// with neither a pending writer nor published versions loses its entry.
void dropPendingWrites(ManagerIndexes& indexes, const Transaction& txn) {
  for (const auto& [key, pending] : txn.writeSet) {
    const auto entry = indexes.keys.find(key);
    if (entry == indexes.keys.end() || entry->second.pendingWriter != txn.id) {
      continue;
    }
    entry->second.pendingWriter = 0;
    if (entry->second.published == nullptr) {
      indexes.keys.erase(entry);
    }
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

void registerTxn(TxnManager& manager, const std::shared_ptr<Transaction>& txn) {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  RecordAccess::registryEntry(*txn) = {txn->id, txn};
  RecordAccess::older(*txn) = indexes.newest;
  (indexes.newest == nullptr ? indexes.oldest : RecordAccess::newer(*indexes.newest)) = txn.get();
  indexes.newest = txn.get();
  ++indexes.running;
  indexes.ends->entries.push_back({txn->id, addressWord(*txn)});
}

KeyIndex& notePendingWrite(TxnManager& manager, const Transaction& txn, const std::string& key) {
  KeyIndex& index = RecordAccess::indexes(manager).keys[key];
  index.pendingWriter = txn.id;
  return index;
}

std::shared_ptr<Transaction> unregisterTxn(TxnManager& manager, Transaction& txn,
                                           PendingWrites pending) {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  if (pending == pwDrop) {
    dropPendingWrites(indexes, txn);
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
    compactEnds(indexes, manager.nextTxnId);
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

// Snapshots: the view of the transactions running at a begin, and the
// plain set that getSnapshot builds.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <ostream>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {

// Answers which transactions were running when the owner began without copying their ids. A view
// shares the end table with the registry and tests each id between `first_` and `owner_` against
// that table's word for it. Iteration walks the same entries in ascending id order, and comparison
// and printing build on it. `getSnapshot` instead copies the active ids into a set of its own.
SnapshotView::SnapshotView(RecordKey /*key*/, std::shared_ptr<const EndStamps> ends, TxnId first,
                           TxnId owner, std::size_t size)
    : ends_(std::move(ends)), first_(first), owner_(owner), size_(size) {}

bool SnapshotView::contains(TxnId id) const {
  return id >= first_ && id < owner_ && ranWhenBegan(*ends_, id, owner_);
}

SnapshotView::const_iterator SnapshotView::begin() const {
  const_iterator at(this, first_);
  // The first id may itself have ended before the owner began; an empty range already stands at
  // the end.
  if (first_ != owner_ && !contains(first_)) {
    ++at;
  }
  return at;
}

SnapshotView::const_iterator::const_iterator(const SnapshotView* view, TxnId at)
    : view_(view), at_(at) {}

// Steps to the next member: the next entry of the table above the current
// one that was running at the owner's begin, or the end (the owner).
SnapshotView::const_iterator& SnapshotView::const_iterator::operator++() {
  const std::vector<EndStamps::Entry>& entries = view_->ends_->entries;
  // Searches by id at each step, since a begin can append to the shared table and invalidate a
  // stored position.
  auto next = std::upper_bound(
      entries.begin(), entries.end(), at_,
      [](TxnId wanted, const EndStamps::Entry& entry) { return wanted < entry.id; });
  while (next != entries.end() && next->id < view_->owner_ &&
         !ranWhenBegan(next->word, view_->owner_)) {
    ++next;
  }
  // With entries 3, 5, 6, 7, owner 7 and 5 already ended, the steps go 3, 6, 7, and 7 is the end.
  at_ = next != entries.end() && next->id < view_->owner_ ? next->id : view_->owner_;
  return *this;
}

SnapshotView::const_iterator SnapshotView::const_iterator::operator++(int) {
  const const_iterator before = *this;
  ++*this;
  return before;
}

bool SnapshotView::operator==(const std::unordered_set<TxnId>& plain) const {
  if (plain.size() != size_) {
    return false;
  }
  // Equal sizes and distinct ids make this one-way check enough.
  return std::all_of(plain.begin(), plain.end(), [this](TxnId id) { return contains(id); });
}

bool SnapshotView::operator==(const SnapshotView& other) const {
  if (other.size_ != size_) {
    return false;
  }
  return std::all_of(other.begin(), other.end(), [this](TxnId id) { return contains(id); });
}

std::ostream& operator<<(std::ostream& out, const SnapshotView& snapshot) {
  out << '{';
  const char* separator = "";
  for (const TxnId id : snapshot) {
    out << separator << id;
    separator = ", ";
  }
  return out << '}';
}

Snapshot getSnapshot(const TxnManager& manager, TxnId self) {
  Snapshot snapshot;
  snapshot.active.reserve(manager.txns.size());
  for (const auto& [id, txn] : manager.txns) {
    if (id != self && txn->state == tsActive) {
      snapshot.active.insert(id);
    }
  }
  // The last id handed out: with 8 next, it is 7.
  snapshot.maxId = manager.nextTxnId - 1;
  return snapshot;
}

}  // namespace core::mvcc

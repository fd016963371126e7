// The component's own side of its records: the access to their private
// parts, the manager's indexes and the end table behind snapshots.
// Internal to the component (not installed). Everything here that reads or
// changes a manager's indexes REQUIRES the manager's lock; where a function
// takes the manager, clang's thread-safety analysis checks that at every
// call (DBCORE_REQUIRES).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/mvcc/internal/record_pool.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {

// The end of the identifiers a snapshot may ask about, from `base` on, as
// entries in increasing identifier order. Each identifier gets an entry at
// its begin; the word of an entry is
//  - while its transaction runs, the address of the Transaction (even);
//  - once it ended, (e << 1) | 1, where e is the highest identifier handed
//    out at its end.
// So transaction i was running when transaction t > i began exactly when its
// word is still an address or its e is at least t. A transaction that ends
// before anyone else began (e = i, the usual short transaction) was running
// at no later begin: its entry is dropped at its end, so that a table held
// open by a long-running transaction grows only by the transactions that
// overlapped another's begin. An identifier from `base` on without an entry
// has ended and was running at no begin after its own.
//
// The manager writes only its current table. When it compacts, it starts a
// new table from its oldest running transaction and never writes the old one
// again; transactions that began on the old one keep it, and it still
// answers for them: a word left as an address there ended after the table
// was retired, which was after each of them began.
struct EndStamps {
  struct Entry {
    TxnId id;
    std::uint64_t word;
  };
  TxnId base = 1;
  std::vector<Entry> entries;
};

// The entry of `id`, or nullptr. Searched back from the newest entry, so
// time logarithmic in the entries after it (constant for recent ones, and
// for identifiers before the oldest entry, such as the writers of versions
// committed before every running transaction began).
template <typename Table>
auto* findEnd(Table& ends, TxnId id) {
  auto& entries = ends.entries;
  if (entries.empty() || id < entries.front().id) {
    return static_cast<decltype(&entries[0])>(nullptr);
  }
  std::size_t above = entries.size();  // every entry from here on is above id
  std::size_t step = 1;
  while (above > 0) {
    const std::size_t probe = above > step ? above - step : 0;
    if (entries[probe].id <= id) {
      const auto found = std::lower_bound(
          entries.begin() + static_cast<std::ptrdiff_t>(probe),
          entries.begin() + static_cast<std::ptrdiff_t>(above), id,
          [](const EndStamps::Entry& entry, TxnId wanted) { return entry.id < wanted; });
      return found != entries.begin() + static_cast<std::ptrdiff_t>(above) && found->id == id
                 ? &*found
                 : nullptr;
    }
    above = probe;
    step *= 2;
  }
  return static_cast<decltype(&entries[0])>(nullptr);
}

// Whether an ended or running entry's transaction was running when `owner`
// (above it) began.
inline bool ranWhenBegan(std::uint64_t word, TxnId owner) {
  return (word & 1) == 0 || (word >> 1) >= owner;
}

// Whether `id` (in [ends.base, owner)) was running when `owner` began.
inline bool ranWhenBegan(const EndStamps& ends, TxnId id, TxnId owner) {
  const EndStamps::Entry* const entry = findEnd(ends, id);
  return entry != nullptr && ranWhenBegan(entry->word, owner);
}

// What the manager keeps of a key beside its array in `versions`, for as
// long as the key needs it: while a transaction holds a pending version of
// it and, with reclamation, while versions at the front of its array wait
// to be erased or the array holds three versions or more. Most keys need
// none of it most of the time (a key's array, found in `versions`, is all a
// reader or a writer of it looks at), so the manager keeps an entry only
// for those that do, and a million keys pay nothing for it beside their
// arrays. A key without an entry has no versions counted unreadable, so
// with reclamation every version of its array but the last is queued.
struct KeyIndex {
  // The registered transaction holding a pending version of the key; 0
  // for none.
  TxnId pendingWriter = 0;
  // The key's array in `versions` once a commit created it (the map keeps
  // its values in place and never loses a key).
  std::vector<std::shared_ptr<Version>>* published = nullptr;
  // With reclamation: how many versions at the front of `published` no
  // running or future transaction can read any more. They are erased
  // together once they are half of the array or more, so erasing costs
  // amortised constant time per version and they take at most as many
  // slots as the readable ones.
  std::size_t unreadable = 0;
};

// Whether the key needs its entry; otherwise it is erased. With
// reclamation, an array of three versions or more keeps its entry, so that
// the reclamation of its front, which may leave a count of unreadable
// versions, finds one and never has to make one (it allocates nothing): an
// array of two holds no unreadable version and loses its first at once.
inline bool keepsEntry(const KeyIndex& index, bool reclaim) {
  return index.pendingWriter != 0 || index.unreadable != 0 ||
         (reclaim && index.published != nullptr && index.published->size() >= 3);
}

// With reclamation: the oldest version of a key (`versions` is the key's
// array) that becomes unreadable once the oldest running transaction began
// after `readableUntil` - 1, that is once the low-water mark reaches
// `readableUntil`. A commit queues one for each version it supersedes.
struct Superseded {
  // The identifier handed out next when the superseding commit ran: every
  // transaction from it on began after that commit.
  TxnId readableUntil = 0;
  std::vector<std::shared_ptr<Version>>* versions = nullptr;
};

struct ManagerIndexes {
  // Tells this manager's transactions from any other's: unique in the
  // process, so not even a manager at a freed one's address shares it.
  std::uint64_t serial = 0;
  Clock clock;  // empty for the steady clock
  // The highest clock reading taken, so that readings never go back.
  std::int64_t lastReading = 0;
  bool readClock = false;
  // The keys that need an entry (see KeyIndex). Entries come and go with
  // every write transaction, so their blocks come from the per-thread
  // cache of freed blocks.
  std::unordered_map<std::string, KeyIndex, std::hash<std::string>, std::equal_to<std::string>,
                     RecordPoolAllocator<std::pair<const std::string, KeyIndex>>>
      keys;
  // The registered transactions in begin order, so in increasing
  // identifier and non-decreasing start time, linked through them.
  Transaction* oldest = nullptr;
  Transaction* newest = nullptr;
  std::size_t running = 0;
  std::shared_ptr<EndStamps> ends = std::make_shared<EndStamps>();
  // Reclamation (empty and unused without it): the versions commits left
  // unreadable below a future low-water mark, in the order they become
  // unreadable, which is commit order; and how many entries at the front
  // of committedIds are no longer needed (the longest run of identifiers
  // below the mark), erased in batches as versions are.
  std::deque<Superseded> superseded;
  std::size_t unneededIds = 0;
};

struct RecordAccess {
  static RecordKey key() { return {}; }

  template <typename T>
  static T& mut(ReadOnly<T>& field) {
    return field.value_;
  }
  static deadlock::DeadlockDetector& detector(TxnManager& manager) DBCORE_REQUIRES(manager.lock_) {
    return *manager.detector.value_;
  }
  static core::Mutex& lock(const TxnManager& manager) DBCORE_RETURN_CAPABILITY(manager.lock_) {
    return manager.lock_;
  }
  static ManagerIndexes& indexes(TxnManager& manager) DBCORE_REQUIRES(manager.lock_) {
    return *manager.indexes_;
  }
  static const ManagerIndexes& indexes(const TxnManager& manager) { return *manager.indexes_; }

  static void setState(Transaction& txn, TxnState state) {
    txn.state.value_.store(state, std::memory_order_release);
  }
  static bool belongsTo(const Transaction& txn, const TxnManager& manager) {
    return txn.managerSerial_ == manager.indexes_->serial;
  }
  static KeyIndex*& firstKeyIndex(Transaction& txn) { return txn.firstKeyIndex_; }
  static Transaction*& older(Transaction& txn) { return txn.older_; }
  static Transaction*& newer(Transaction& txn) { return txn.newer_; }
  static const Transaction* older(const Transaction& txn) { return txn.older_; }
  static const Transaction* newer(const Transaction& txn) { return txn.newer_; }
  static std::pair<TxnId, std::shared_ptr<Transaction>>& registryEntry(Transaction& txn) {
    return txn.registryEntry_;
  }
  static const std::pair<TxnId, std::shared_ptr<Transaction>>& registryEntry(
      const Transaction& txn) {
    return txn.registryEntry_;
  }

  // The first identifier of a snapshot's range: the oldest transaction
  // running when its owner began, or the owner when none was.
  static TxnId snapshotFirst(const SnapshotView& snapshot) { return snapshot.first_; }
  static const EndStamps* snapshotEnds(const SnapshotView& snapshot) {
    return snapshot.ends_.get();
  }
};

// Whether `id` is in the reader's snapshotActive (the view's contains,
// without the call).
inline bool inSnapshot(const Transaction& reader, TxnId id) {
  const SnapshotView& snapshot = reader.snapshotActive;
  if (id >= reader.id || id < RecordAccess::snapshotFirst(snapshot)) {
    return false;
  }
  return ranWhenBegan(*RecordAccess::snapshotEnds(snapshot), id, reader.id);
}

// Returns the next transaction identifier.
inline TxnId allocTxnId(TxnManager& manager) DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  return RecordAccess::mut(manager.nextTxnId)++;
}

// Returns the next log sequence number.
inline Lsn allocLsn(TxnManager& manager) DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  return RecordAccess::mut(manager.nextLsn)++;
}

// Grows the array's capacity so that one more element fits without
// allocating, geometrically (amortised constant time); throws, changing
// nothing, when memory is short.
template <typename T>
void reserveOneMore(std::vector<T>& array) {
  if (array.size() == array.capacity()) {
    array.reserve(array.empty() ? 1 : array.size() * 2);
  }
}

// The low-water mark: the identifier of the oldest running transaction, or
// the next identifier when none runs. A transaction that ended before it
// began can only have ended before every running or future transaction
// began.
inline TxnId lowWaterMark(const TxnManager& manager) {
  const ManagerIndexes& indexes = RecordAccess::indexes(manager);
  return indexes.oldest == nullptr ? manager.nextTxnId : indexes.oldest->id;
}

// With reclamation: frees what has become unreadable below the low-water
// mark. Amortised constant time per version and per commit.
void reclaimUnreadable(TxnManager& manager) noexcept DBCORE_REQUIRES(RecordAccess::lock(manager));

// The current reading of the manager's clock, never below an earlier one.
std::int64_t readClock(ManagerIndexes& indexes);

// The registered transaction with this id, or nullptr.
Transaction* registered(const ManagerIndexes& indexes, TxnId id);

// Registers a new transaction as the newest running one. The caller has
// made room for one more entry in the end table (reserveOneMore), so this
// allocates nothing and cannot fail.
void registerTxn(TxnManager& manager, const std::shared_ptr<Transaction>& txn) noexcept
    DBCORE_REQUIRES(RecordAccess::lock(manager));

// What becomes of an ending transaction's pending writes in the key index.
enum PendingWrites : std::uint8_t {
  // Dropped: the keys lose their pending writer (an abort or a rollback).
  pwDrop,
  // Already handed over by the caller to what it published (a commit).
  pwPublished,
};

// Removes the transaction from the registry and the indexes, and with
// reclamation frees what its end left unreadable. Allocates nothing, so it
// cannot fail. Returns the registry's share of it, which the caller keeps
// until it no longer uses the transaction.
[[nodiscard]] std::shared_ptr<Transaction> unregisterTxn(TxnManager& manager, Transaction& txn,
                                                         PendingWrites pending) noexcept
    DBCORE_REQUIRES(RecordAccess::lock(manager));

}  // namespace core::mvcc

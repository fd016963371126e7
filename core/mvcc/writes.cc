// Versioned writes: the time-out sweep, the two write-write conflict checks
// and deadlock resolution, then the pending version.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/mvcc/internal/block_pool.h"
#include "core/mvcc/internal/records.h"
#include "core/mvcc/mvcc.h"

namespace core::mvcc {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

// The time-out in nanoseconds. Time-outs beyond what fits (some 292 years
// either way) saturate, meaning never or always, instead of overflowing.
std::int64_t timeoutNs(std::int64_t timeoutMs) {
  constexpr std::int64_t kLimitMs = std::numeric_limits<std::int64_t>::max() / kNsPerMs;
  return std::clamp(timeoutMs, -kLimitMs, kLimitMs) * kNsPerMs;
}

// Ends a registered transaction as aborted; an unregistered one is left as
// it is.
void abortRegistered(TxnManager& manager, TxnId id) DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  Transaction* const txn = registered(RecordAccess::indexes(manager), id);
  if (txn == nullptr) {
    return;
  }
  RecordAccess::setState(*txn, tsAborted);
  const std::shared_ptr<Transaction> released = unregisterTxn(manager, *txn, pwDrop);
}

// How long ago `startNs` was, saturating instead of overflowing.
std::int64_t ageNs(std::int64_t nowNs, std::int64_t startNs) {
  std::int64_t age = 0;
  return __builtin_sub_overflow(nowNs, startNs, &age) ? std::numeric_limits<std::int64_t>::max()
                                                      : age;
}

// The clock's reading and the time-out that a write's sweep measures
// against. The clock is read only when another transaction runs.
struct SweepTime {
  bool anyOther = false;
  std::int64_t nowNs = 0;
  std::int64_t limitNs = 0;

  bool timesOut(const Transaction& txn, const Transaction& writer) const {
    return anyOther && &txn != &writer && ageNs(nowNs, txn.startTime) > limitNs;
  }
};

SweepTime sweepTime(TxnManager& manager, const Transaction& writer)
    DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  SweepTime time;
  time.anyOther = indexes.oldest != &writer || indexes.newest != &writer;
  if (time.anyOther) {
    time.nowNs = readClock(indexes);
    time.limitNs = timeoutNs(manager.txnTimeoutMs);
  }
  return time;
}

// Aborts every other running transaction older than the time-out and
// removes it from the detector's graph, so that no later cycle runs
// through a transaction that has ended. Start times rise in begin order, so
// those are the oldest ones: the walk ends at the first other transaction
// that has not timed out. Allocates nothing: every wait the manager adds
// follows a reserveWait, which keeps room for the detector's removals.
void abortTimedOut(TxnManager& manager, const Transaction& writer, const SweepTime& time)
    DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  for (Transaction* txn = indexes.oldest; txn != nullptr;) {
    Transaction* const newer = RecordAccess::newer(*txn);
    if (txn != &writer) {
      if (!time.timesOut(*txn, writer)) {
        return;
      }
      const TxnId id = txn->id;
      abortRegistered(manager, id);
      deadlock::removeTxn(RecordAccess::detector(manager), id);
    }
    txn = newer;
  }
}

// The other running transaction with a pending version of the key, if any.
// By the registry invariant there is at most one, and the key's index names
// it.
std::optional<TxnId> pendingHolder(const KeyIndex* key, const Transaction& writer) {
  if (key == nullptr || key->pendingWriter == 0 || key->pendingWriter == writer.id) {
    return std::nullopt;
  }
  return key->pendingWriter;
}

// Records that the writer waits for the holder and, when that closes a
// cycle, aborts the detector's victim: the writer, the holder or a third
// transaction. A victim that is no longer registered (timed out with its
// edges left behind) only leaves the graph. REQUIRES: reserveWait since the
// last addWait, so that recording the wait, the detector's queries and
// removing the victim cannot fail.
void waitFor(TxnManager& manager, const Transaction& writer, TxnId holder)
    DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  deadlock::DeadlockDetector& detector = RecordAccess::detector(manager);
  deadlock::addWait(detector, writer.id, holder);
  if (deadlock::hasDeadlock(detector)) {
    const TxnId victim = deadlock::findDeadlockVictim(detector);
    deadlock::removeTxn(detector, victim);
    abortRegistered(manager, victim);
  }
}

// Whether a live published version of the key was written by a transaction
// concurrent with the writer: running when it began, or begun after it.
// Only the last version of a key can be live.
bool concurrentlyPublished(const TxnManager& manager, const Transaction& writer,
                           const std::vector<std::shared_ptr<Version>>* published) {
  if (published == nullptr || published->empty()) {
    return false;
  }
  const Version& last = *published->back();
  const TxnId author = last.txnId;
  if (last.supersededBy != 0 || author == writer.id) {
    return false;
  }
  if (!inSnapshot(writer, author) && author <= writer.snapshotMax) {
    return false;
  }
  const Transaction* const running = registered(RecordAccess::indexes(manager), author);
  return running == nullptr || running->state == tsCommitted;
}

// Refuses the write because `holder` has a pending version of the key: the
// sweep, then the wait and the search for a cycle. Room for all of them is
// made first, so that a failure to get it leaves everything as it was and
// nothing after it can fail.
void refuseAndWait(TxnManager& manager, const Transaction& writer, TxnId holder,
                   const SweepTime& time) DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  deadlock::reserveWait(RecordAccess::detector(manager));
  abortTimedOut(manager, writer, time);
  waitFor(manager, writer, holder);
}

}  // namespace

bool write(TxnManager& manager, Transaction& txn, const std::string& key, const Bytes& value) {
  if (!RecordAccess::belongsTo(txn, manager)) {
    return false;
  }
  const core::MutexLock guard(RecordAccess::lock(manager));
  if (txn.state != tsActive) {
    return false;
  }
  // The checks come first and change nothing: they treat the transactions
  // that the sweep will abort as gone, which is what they see once it has
  // run. The sweep runs only once the write's own records have their
  // memory, so that a write that fails for memory leaves everything as it
  // was.
  const SweepTime time = sweepTime(manager, txn);
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  const auto indexed = indexes.keys.find(key);
  KeyIndex* index = indexed == indexes.keys.end() ? nullptr : &indexed->second;
  std::optional<TxnId> holder = pendingHolder(index, txn);
  if (holder && time.timesOut(*registered(indexes, *holder), txn)) {
    holder.reset();
  }
  if (holder) {
    refuseAndWait(manager, txn, *holder, time);
    return false;
  }
  WriteSet& writeSet = RecordAccess::mut(txn.writeSet);
  // A key with an index entry has its array there; any other is looked up.
  std::vector<std::shared_ptr<Version>>* published = nullptr;
  if (index != nullptr) {
    published = index->published;
  } else if (const auto found = RecordAccess::mut(manager.versions).find(key);
             found != manager.versions->end()) {
    published = &found->second;
  }
  // A key the writer already holds passed this check when it was first
  // written; rewriting it only replaces the pending version.
  if (!writeSet.contains(key) && concurrentlyPublished(manager, txn, published)) {
    abortTimedOut(manager, txn, time);
    return false;
  }
  // Memory first: the version, the key's index entry and the write-set
  // slot, the entry undone when the slot cannot be had.
  auto version =
      std::allocate_shared<Version>(BlockPoolAllocator<Version>{}, RecordAccess::key(), key, value,
                                    txn.id, static_cast<Lsn>(manager.nextLsn));
  const bool newIndex = index == nullptr;
  if (newIndex) {
    index = &indexes.keys.try_emplace(key).first->second;
    index->published = published;
  }
  const bool firstKey = writeSet.empty();
  try {
    writeSet.insertOrAssign(key, std::move(version));
  } catch (...) {
    if (newIndex) {
      indexes.keys.erase(key);
    }
    throw;
  }
  // The writer takes the key before the sweep, which so leaves the entry
  // alone even when the pending writer it aborts held the key.
  index->pendingWriter = txn.id;
  if (firstKey) {
    RecordAccess::firstKeyIndex(txn) = index;
  }
  allocLsn(manager);
  abortTimedOut(manager, txn, time);
  return true;
}

}  // namespace core::mvcc

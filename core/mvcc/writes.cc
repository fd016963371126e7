// Versioned writes: the time-out sweep, the two write-write conflict checks
// and deadlock resolution, then the pending version.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/deadlock/deadlock.h"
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

// Aborts every other running transaction older than the time-out. Start
// times rise in begin order, so those are the oldest ones: the walk ends at
// the first other transaction that has not timed out. The detector is not
// told: their wait edges stay until a commit or a deadlock resolution
// removes them.
void abortTimedOut(TxnManager& manager, const Transaction& writer)
    DBCORE_REQUIRES(RecordAccess::lock(manager)) {
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  Transaction* txn = indexes.oldest;
  if (txn == &writer) {
    txn = RecordAccess::newer(*txn);
  }
  if (txn == nullptr) {
    return;
  }
  const std::int64_t nowNs = readClock(indexes);
  const std::int64_t limitNs = timeoutNs(manager.txnTimeoutMs);
  while (txn != nullptr) {
    Transaction* const newer = RecordAccess::newer(*txn);
    if (txn != &writer) {
      if (ageNs(nowNs, txn->startTime) <= limitNs) {
        return;
      }
      abortRegistered(manager, txn->id);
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
// edges left behind) only leaves the graph.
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
                           const KeyIndex* index) {
  if (index == nullptr || index->published == nullptr || index->published->empty()) {
    return false;
  }
  const Version& last = *index->published->back();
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

}  // namespace

bool write(TxnManager& manager, Transaction& txn, const std::string& key, const Bytes& value) {
  if (!RecordAccess::belongsTo(txn, manager)) {
    return false;
  }
  const core::MutexLock guard(RecordAccess::lock(manager));
  if (txn.state != tsActive) {
    return false;
  }
  abortTimedOut(manager, txn);
  ManagerIndexes& indexes = RecordAccess::indexes(manager);
  const auto indexed = indexes.keys.find(key);
  KeyIndex* const index = indexed == indexes.keys.end() ? nullptr : &indexed->second;
  if (const std::optional<TxnId> holder = pendingHolder(index, txn)) {
    waitFor(manager, txn, *holder);
    return false;
  }
  WriteSet& writeSet = RecordAccess::mut(txn.writeSet);
  // A key the writer already holds passed this check when it was first
  // written; rewriting it only replaces the pending version.
  if (!writeSet.contains(key) && concurrentlyPublished(manager, txn, index)) {
    return false;
  }
  const bool firstKey = writeSet.empty();
  writeSet.insertOrAssign(
      key, std::make_shared<Version>(RecordAccess::key(), key, value, txn.id, allocLsn(manager)));
  KeyIndex& noted = index != nullptr ? *index : notePendingWrite(manager, txn, key);
  noted.pendingWriter = txn.id;
  if (firstKey) {
    RecordAccess::firstKeyIndex(txn) = &noted;
  }
  return true;
}

}  // namespace core::mvcc

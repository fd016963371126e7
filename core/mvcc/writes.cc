// Versioned writes: the time-out sweep, the two write-write conflict checks
// and deadlock resolution, then the pending version.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/mvcc/clock.h"
#include "core/mvcc/mvcc.h"
#include "core/mvcc/registry.h"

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
// it is. Returns whether it was registered.
bool abortRegistered(TxnManager& manager, TxnId id) {
  const auto entry = manager.txns.find(id);
  if (entry == manager.txns.end()) {
    return false;
  }
  const std::shared_ptr<Transaction> txn = entry->second;
  txn->state = tsAborted;
  unregisterTxn(manager, *txn);
  return true;
}

// Aborts every other running transaction older than the time-out. The
// detector is not told: their wait edges stay until a commit or a deadlock
// resolution removes them.
void abortTimedOut(TxnManager& manager, const Transaction& writer, std::int64_t nowNs) {
  const std::int64_t limitNs = timeoutNs(manager.txnTimeoutMs);
  if (startTimeShifts() == manager.startTimeShiftsSeen) {
    // Start times rise in begin order, so the timed-out transactions are
    // the oldest ones: the walk ends at the first that is not.
    for (Transaction* txn = manager.oldestRunning; txn != nullptr;) {
      Transaction* const newer = txn->newerRunning;
      if (txn->id != writer.id && txn->state == tsActive) {
        if (nowNs - txn->startTime <= limitNs) {
          return;
        }
        abortRegistered(manager, txn->id);
      }
      txn = newer;
    }
    return;
  }
  std::vector<TxnId> timedOut;
  for (const auto& [id, txn] : manager.txns) {
    if (id != writer.id && txn->state == tsActive && nowNs - txn->startTime > limitNs) {
      timedOut.push_back(id);
    }
  }
  for (const TxnId id : timedOut) {
    abortRegistered(manager, id);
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
void waitFor(TxnManager& manager, const Transaction& writer, TxnId holder) {
  deadlock::DeadlockDetector& detector = *manager.detector;
  deadlock::addWait(detector, writer.id, holder);
  if (deadlock::hasDeadlock(detector)) {
    const TxnId victim = deadlock::findDeadlockVictim(detector);
    deadlock::removeTxn(detector, victim);
    abortRegistered(manager, victim);
  }
}

// Whether a live published version of the key was written by a transaction
// concurrent with the writer: running when it began, or begun after it.
bool concurrentlyPublished(const TxnManager& manager, const Transaction& writer,
                           const KeyIndex* index, const std::string& key) {
  const std::vector<std::shared_ptr<Version>>* const published =
      publishedVersions(manager, index, key);
  if (published == nullptr) {
    return false;
  }
  const auto refuses = [&](const std::shared_ptr<Version>& version) {
    const TxnId author = version->txnId;
    if (version->supersededBy != 0 || author == writer.id) {
      return false;
    }
    if (!writer.snapshotActive.contains(author) && author <= writer.snapshotMax) {
      return false;
    }
    const auto registered = manager.txns.find(author);
    return registered == manager.txns.end() || registered->second->state == tsCommitted;
  };
  if (!builtByCommits(index, *published)) {
    return std::ranges::any_of(*published, refuses);
  }
  // Only the last version of the manager's own array can be live.
  return !published->empty() && refuses(published->back());
}

}  // namespace

bool write(TxnManager& manager, Transaction& txn, const std::string& key, const Bytes& value) {
  const std::lock_guard guard(manager.lock);
  if (txn.state != tsActive) {
    return false;
  }
  abortTimedOut(manager, txn, monotonicNowNs());
  const auto indexed = manager.keyIndex.find(key);
  KeyIndex* const index = indexed == manager.keyIndex.end() ? nullptr : &indexed->second;
  if (const std::optional<TxnId> holder = pendingHolder(index, txn)) {
    waitFor(manager, txn, *holder);
    return false;
  }
  // A key the writer already holds passed this check when it was first
  // written; rewriting it only replaces the pending version.
  if (!txn.writeSet.contains(key) && concurrentlyPublished(manager, txn, index, key)) {
    return false;
  }
  auto version = std::make_shared<Version>(Version{
      .key = key, .value = value, .txnId = txn.id, .supersededBy = 0, .lsn = allocLsn(manager)});
  txn.writeSet.insert_or_assign(key, std::move(version));
  if (index != nullptr) {
    index->pendingWriter = txn.id;
  } else {
    notePendingWrite(manager, txn, key);
  }
  return true;
}

}  // namespace core::mvcc

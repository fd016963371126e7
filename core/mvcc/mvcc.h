// Multi-version concurrency control: snapshot-isolated transactions over a
// store of byte-array values keyed by text.
//
// A TxnManager hands out transaction identifiers (1, 2, 3, ... in begin
// order) and log sequence numbers (1, 2, 3, ... in the order of successful
// writes). A transaction sees the store as of its begin: versions committed
// by transactions that had finished when it began, plus its own writes.
// Writes stay private to their transaction until it commits; commit
// publishes them and performs no further validation.
//
// Writes never wait. A write is refused (false) when
//  - the writer is no longer running,
//  - another running transaction holds a pending version of the key (a wait
//    edge from the writer to that holder is recorded in the manager's
//    deadlock detector; if it closes a cycle, the cycle's largest identifier
//    is aborted), or
//  - a live version of the key was committed by a transaction concurrent
//    with the writer (the first committer wins).
// Every write first aborts the other running transactions older than the
// manager's time-out. A refused writer is still running: the caller decides
// whether to commit what it has or to roll back and retry.
//
// Thread safety: a TxnManager may be used from any number of threads. It
// has one non-recursive lock, held for the whole of beginTxn, write, commit
// and rollback and for the search of read; the detector is only called under
// it. A Transaction may be handled by one thread at a time; its `id` and
// `state` may be read without the lock at any time (the manager may abort a
// transaction from another thread's write). Its other fields change only in
// operations on that transaction; read them directly only while none runs.
// allocTxnId, allocLsn,
// getSnapshot and isVisible take no lock: REQUIRES the manager's lock.
//
// Invariants:
//  - every transaction in the registry `txns` is tsActive; whenever the
//    manager moves one out of tsActive it removes it in the same locked step;
//  - so at most one running transaction holds a pending version of a key;
//  - published versions of a key stand in commit order and are never
//    removed; a version changes after creation only in `supersededBy`, set
//    once, from 0 to the id of a later committer that could see it;
//  - tsCommitted and tsAborted are final.
//
// Costs: a write examines every running transaction twice and every
// published version of its key once; a read examines every published
// version of its key. Nothing is ever garbage-collected.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/bytes.h"
#include "core/deadlock/deadlock.h"

namespace core::mvcc {

// Transaction identifier: 1 upward; 0 names no transaction.
using TxnId = deadlock::TxnId;
// Log sequence number of a version: 1 upward.
using Lsn = std::uint64_t;

enum TxnState : std::uint8_t { tsActive = 0, tsCommitted = 1, tsAborted = 2 };

// "tsActive", "tsCommitted", "tsAborted"; "" for any other value.
std::string_view toString(TxnState state);
// Decimal digits, without sign or leading zeros.
std::string toString(TxnId id);
std::ostream& operator<<(std::ostream& out, TxnState state);

// A transaction's state, readable without the manager's lock: the manager
// changes it under its lock, possibly from another thread's write, while the
// transaction's own thread reads it. Reads and compares as a TxnState.
class AtomicTxnState {
 public:
  AtomicTxnState(TxnState state = tsActive) : value_(state) {}

  operator TxnState() const { return value_.load(std::memory_order_acquire); }
  AtomicTxnState& operator=(TxnState state) {
    value_.store(state, std::memory_order_release);
    return *this;
  }

 private:
  std::atomic<TxnState> value_;
};

std::ostream& operator<<(std::ostream& out, const AtomicTxnState& state);

// One written value of a key.
struct Version {
  std::string key;
  Bytes value;  // empty reads as absent
  TxnId txnId = 0;
  // 0 while live; set once, under the manager's lock, to the id of a later
  // committer whose snapshot showed this version as committed.
  TxnId supersededBy = 0;
  Lsn lsn = 0;
};

// Pending writes: at most one version per key.
using WriteSet = std::unordered_map<std::string, std::shared_ptr<Version>>;

struct Snapshot {
  std::unordered_set<TxnId> active;
  TxnId maxId = 0;

  bool operator==(const Snapshot&) const = default;
};

struct Transaction {
  TxnId id = 0;
  AtomicTxnState state = tsActive;
  std::uint8_t mode = 0;  // carried, never interpreted
  // The other transactions running when this one began.
  std::unordered_set<TxnId> snapshotActive;
  // The highest identifier handed out when this one began: its own id.
  TxnId snapshotMax = 0;
  WriteSet writeSet;
  // Keys for which a read returned a published version; not consulted.
  std::unordered_set<std::string> readSet;
  std::int64_t startTime = 0;            // monotonic clock at begin, in ns
  std::vector<WriteSet> savedWriteSets;  // reserved; always empty
};

struct TxnManager {
  // Guards every other field, the fields of registered transactions that
  // the manager changes, every version's supersededBy, and the detector.
  std::mutex lock;
  TxnId nextTxnId = 1;
  Lsn nextLsn = 1;
  // The registry: every transaction that has begun and not yet ended.
  std::unordered_map<TxnId, std::shared_ptr<Transaction>> txns;
  std::vector<TxnId> committedIds;  // in commit order
  // Published versions by key, in commit order.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Version>>> versions;
  // Age beyond which another transaction's write aborts a running one.
  std::int64_t txnTimeoutMs = 0;
  std::shared_ptr<deadlock::DeadlockDetector> detector;  // owned by the manager alone
};

// The result of read: found is false, and value empty, when the key has no
// visible version or the visible version's value is empty.
struct ReadResult {
  bool found = false;
  Bytes value;
};

// Returns a new manager with the given time-out in milliseconds. A time-out
// of 0 or less times out every other running transaction at the next write.
std::shared_ptr<TxnManager> newTxnManager(std::int64_t txnTimeoutMs);

// Returns the next transaction identifier. REQUIRES: manager.lock held.
TxnId allocTxnId(TxnManager& manager);

// Returns the next log sequence number. REQUIRES: manager.lock held.
Lsn allocLsn(TxnManager& manager);

// The running transactions other than `self`, and the highest identifier
// handed out. REQUIRES: manager.lock held.
Snapshot getSnapshot(const TxnManager& manager, TxnId self);

// Begins a transaction and registers it. `mode` is stored unchanged.
[[nodiscard]] std::shared_ptr<Transaction> beginTxn(TxnManager& manager, std::uint8_t mode);

// Records `value` as the transaction's pending version of `key`, replacing
// an earlier pending one. Returns false, recording nothing, when the write is
// refused (see the top of this file).
[[nodiscard]] bool write(TxnManager& manager, Transaction& txn, const std::string& key,
                         const Bytes& value);

// Returns true iff `reader` may see `version`. REQUIRES: manager.lock held.
bool isVisible(const TxnManager& manager, const Transaction& reader, const Version& version);

// The reader's own pending write of `key` if it has one, else the visible
// published version with the highest log sequence number. Accepts a reader
// in any state.
[[nodiscard]] ReadResult read(TxnManager& manager, Transaction& reader, const std::string& key);

// Publishes the transaction's pending versions and ends it as tsCommitted.
// Returns false, changing nothing, when it is not tsActive.
[[nodiscard]] bool commit(TxnManager& manager, Transaction& txn);

// Ends a running transaction as tsAborted by the caller's choice; its
// pending versions are never published. Returns false, changing nothing,
// when it is not tsActive.
bool rollback(TxnManager& manager, Transaction& txn);

}  // namespace core::mvcc

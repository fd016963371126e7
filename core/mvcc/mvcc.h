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
// operations on that transaction, except the manager's links and slot,
// which any operation of the manager may change under its lock; read them
// directly only while none runs.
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
//  - tsCommitted and tsAborted are final;
//  - so a key has at most one live published version, the last of its
//    array: a commit supersedes every live version of its keys, which its
//    writes were only allowed over when their writers had committed before
//    it began, and nobody else can publish the key while it holds it;
//  - and a reader sees at most one published version of a key: the last
//    one committed before it began.
//
// Indexes: beside the records above, the manager keeps, under its lock,
// its running transactions in begin order (linked through them) and in a
// dense array, and per key the running transaction with a pending version
// and the number of versions the manager published. They make the time-out
// sweep, the running-writer check and the published-writer check constant
// time, and a read logarithmic in the versions of the key committed after
// the reader began (constant for a reader that sees the newest). Every
// answer is the one that examining every running transaction and every
// version would give. Snapshots are copies: beginTxn takes time linear in
// the number of running transactions, and each running transaction holds
// one entry per transaction that was running when it began. Nothing is
// ever garbage-collected.
//
// The records stay public for inspection. Answers stay exact when a caller
// changes them directly (tests do, to force rare states) in two ways: a
// key's array that has another length than the manager gave it is searched
// in full, and shifting any transaction's startTime makes the sweeps of the
// managers then running examine every running transaction until their
// registry next empties. The manager never erases a key of `versions`, and
// nor may a caller, since the key index refers to the arrays.
#pragma once

#include <atomic>
#include <cstddef>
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

// The number of times any transaction's start time has been shifted after
// its begin, in this process.
std::uint64_t startTimeShifts();

// A transaction's start time in monotonic nanoseconds, readable as a signed
// 64-bit integer. beginTxn stamps it; the managers rely on start times
// rising in begin order, so any later change (a test ageing a transaction)
// is counted in startTimeShifts.
class StartTime {
 public:
  StartTime() = default;
  StartTime(const StartTime&) = delete;
  StartTime& operator=(const StartTime&) = delete;

  operator std::int64_t() const { return ns_; }
  StartTime& operator=(std::int64_t ns);
  StartTime& operator+=(std::int64_t ns) { return *this = ns_ + ns; }
  StartTime& operator-=(std::int64_t ns) { return *this = ns_ - ns; }

  // Records the clock reading at begin; not a shift. Used by beginTxn.
  void stamp(std::int64_t ns) { ns_ = ns; }

 private:
  std::int64_t ns_ = 0;
};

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
  StartTime startTime;                   // monotonic clock at begin, in ns
  std::vector<WriteSet> savedWriteSets;  // reserved; always empty

  // The manager's links between its running transactions in begin order;
  // nullptr at either end and while not registered. Guarded by its lock.
  Transaction* olderRunning = nullptr;
  Transaction* newerRunning = nullptr;
  // Its place in the manager's `running` while registered.
  std::size_t runningSlot = 0;
};

// A registered transaction in the manager's dense array of them.
struct RunningTxn {
  TxnId id = 0;
  Transaction* txn = nullptr;
};

// What the manager knows of a key beside its published versions.
struct KeyIndex {
  // The registered transaction holding a pending version of the key; 0
  // for none.
  TxnId pendingWriter = 0;
  // The key's array in `versions` once a commit created it (the map keeps
  // its values in place and never loses a key), and how many versions the
  // manager appended to it.
  std::vector<std::shared_ptr<Version>>* published = nullptr;
  std::size_t publishedCount = 0;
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

  // The indexes over the records above, guarded by `lock`. A key has an
  // entry while it has a pending writer or published versions.
  std::unordered_map<std::string, KeyIndex> keyIndex;
  // The ends of the list of registered transactions in begin order, and so
  // in order of start time while no start time has been shifted since
  // `startTimeShiftsSeen` was taken.
  Transaction* oldestRunning = nullptr;
  Transaction* newestRunning = nullptr;
  std::uint64_t startTimeShiftsSeen = 0;
  // The registered transactions in no particular order, contiguous so that
  // a snapshot copies their identifiers without visiting each record.
  std::vector<RunningTxn> running;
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

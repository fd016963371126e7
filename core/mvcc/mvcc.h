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
// manager's time-out, measured on the manager's clock, and removes them from
// the detector's graph. A refused writer is
// still running: the caller decides whether to commit what it has or to roll
// back and retry. A transaction belongs to the manager that began it: every
// operation refuses (false, or a read that finds nothing) a transaction of
// another manager and changes nothing.
//
// Records: every field of the manager, its transactions and its versions is
// readable under its name (ReadOnly fields, const members and views) and
// changed only by the operations below, which keep the manager's indexes in
// step with them.
//
// Thread safety: a TxnManager may be used from any number of threads. It
// has one non-recursive lock, held for the whole of beginTxn, write, commit
// and rollback and for the search of read; the detector is only called under
// it. A Transaction may be handled by one thread at a time; its `id` and
// `state` may be read at any time (the manager may abort a transaction from
// another thread's write). Every other field, of the manager, a transaction
// or a version, and getSnapshot, isVisible and checkInvariants, read what
// the operations change: read them only while no operation of the manager
// runs.
//
// Invariants (checkInvariants verifies them):
//  - every transaction in the registry `txns` is tsActive; whenever the
//    manager moves one out of tsActive it removes it in the same locked step;
//  - so at most one running transaction holds a pending version of a key;
//  - published versions of a key stand in commit order and are never
//    removed but by reclamation, from the front; a version changes after creation only in
//    `supersededBy`, set once, from 0 to the id of a later committer that could see it;
//  - tsCommitted and tsAborted are final;
//  - so a key has at most one live published version, the last of its
//    array: a commit supersedes every live version of its keys, which its
//    writes were only allowed over when their writers had committed before
//    it began, and nobody else can publish the key while it holds it;
//  - and a reader sees at most one published version of a key: the last
//    one committed before it began.
//
// Costs, none of which grows with the number of running transactions:
// beginTxn, commit and rollback take amortised constant time (commit also
// one step per key written); the time-out sweep examines only the
// transactions it aborts and one more; the running-writer and
// published-writer checks are a look-up of the key in the manager's index
// and one in `versions`; a read is
// logarithmic in the versions of the key committed after the reader began
// (constant for a reader that sees the newest). A snapshot is held in
// constant memory: identifiers are handed out in begin order, so "running
// when I began" is "began before me and had not ended when I began", which
// the manager answers from a table of the end of each identifier from its
// oldest running transaction on that overlapped a later begin (16 bytes
// each; a transaction that ends before anyone else begins leaves nothing).
// Membership is a search back from the newest entry: constant for recent
// identifiers and for those before the snapshot's range, logarithmic in the
// entries after the one asked about otherwise (the one cost that may grow,
// so, with the running transactions, wherever a snapshot is asked about).
// Iterating a snapshot visits the entries of its range. checkInvariants
// takes time linear in the records, plus the range of each running
// snapshot.
//
// Reclamation (TxnManagerOptions::reclaimVersions; off by default). Off,
// published versions and `committedIds` are kept for ever. On, the manager
// frees what no running or future transaction can read: the low-water mark
// is the identifier of the oldest running transaction (the next identifier
// when none runs); a version superseded by a commit that ran before the
// transaction at the mark began is invisible to every running and future
// transaction, and leaves its key's array; the ids at the front of
// `committedIds` that are below the mark (transactions that began before
// every running one and have committed) leave it too. Both go from the
// front, in batches once they are half of their array, so the arrays keep
// at most as many such entries as others; what is left reads as before.
// Every answer of write, commit, getSnapshot, isVisible for a running
// transaction, and read for a running one, stays as it was without
// reclamation. A transaction that has ended still reads its own writes;
// a published version it could see may have been freed since it ended, and
// then its read finds nothing (never another version). The work is
// amortised constant time per commit and per end: commits queue what they
// supersede in the order it becomes unreadable, and the end of the oldest
// running transaction frees the front of the queue. A reader keeps the
// version it copies from (or a handle of readShared) alive whatever is
// freed meanwhile.
//
// Failed allocations: beginTxn, write, commit and rollback either complete
// or throw std::bad_alloc with the manager exactly as before (they reserve
// before they change anything; rollback needs no memory: with reclamation
// it may give a key's array a smaller block, and keeps the array as it is
// when that block cannot be had). The one
// exception is a refused write's cycle search: the detector reserves no
// room for it, and when it fails the write throws with its time-out sweep
// run and its wait recorded (consistent, but not as before).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/bytes.h"
#include "core/common/mutex.h"
#include "core/deadlock/deadlock.h"
#include "core/mvcc/first_inline.h"
#include "core/mvcc/read_only.h"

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

// A monotonic clock: each call returns the current reading in nanoseconds.
// Readings may repeat but never go back; a reading below an earlier one
// counts as that earlier one.
using Clock = std::function<std::int64_t()>;

// The token that only the component can make: the records' constructors
// take it, so records come only from newTxnManager, beginTxn and write.
class RecordKey {
 private:
  friend struct RecordAccess;
  RecordKey() = default;
};

// A transaction's state, readable without the manager's lock: the manager
// changes it under its lock, possibly from another thread's write, while the
// transaction's own thread reads it. Reads and compares as a TxnState.
class AtomicTxnState {
 public:
  explicit AtomicTxnState(TxnState state) : value_(state) {}

  operator TxnState() const {  // NOLINT(google-explicit-constructor)
    return value_.load(std::memory_order_acquire);
  }

 private:
  friend struct RecordAccess;
  std::atomic<TxnState> value_;
};

std::ostream& operator<<(std::ostream& out, const AtomicTxnState& state);

// One written value of a key.
class Version {
 public:
  Version(RecordKey key, std::string keyText, Bytes bytes, TxnId writer, Lsn number);

  const std::string key;
  const Bytes value;  // empty reads as absent
  const TxnId txnId;
  // 0 while live; set once, under the manager's lock, to the id of a later
  // committer whose snapshot showed this version as committed.
  ReadOnly<TxnId> supersededBy;
  const Lsn lsn;
};

// Pending writes: at most one version per key. Read as a hash map from key
// to version; the first key is kept inline (see first_inline.h).
using WriteSet = FirstInline<std::unordered_map<std::string, std::shared_ptr<Version>>>;
// A hash set of keys, read like one; the first key is kept inline.
using KeySet = FirstInline<std::unordered_set<std::string>>;

// The end of each identifier a snapshot may ask about; internal.
struct EndStamps;
// What the manager knows of a key; internal.
struct KeyIndex;

// A transaction's `snapshotActive`: the identifiers of the transactions
// that were running when it began, not counting itself. Reads as a set of
// TxnId (membership, size, iteration in increasing order, comparison with a
// std::unordered_set) and holds constant memory; it answers the same for as
// long as anyone holds the transaction, after the transaction or its
// manager has ended.
class SnapshotView {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TxnId;
    using difference_type = std::ptrdiff_t;
    using pointer = const TxnId*;
    using reference = const TxnId&;

    const_iterator() = default;
    const TxnId& operator*() const { return at_; }
    const TxnId* operator->() const { return &at_; }
    const_iterator& operator++();
    const_iterator operator++(int);
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class SnapshotView;
    const_iterator(const SnapshotView* view, TxnId at);
    const SnapshotView* view_ = nullptr;
    TxnId at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = TxnId;
  using key_type = TxnId;
  using size_type = std::size_t;

  SnapshotView(RecordKey key, std::shared_ptr<const EndStamps> ends, TxnId first, TxnId owner,
               std::size_t size);

  bool contains(TxnId id) const;
  std::size_t count(TxnId id) const { return contains(id) ? 1 : 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const;
  const_iterator end() const { return {this, owner_}; }

  bool operator==(const std::unordered_set<TxnId>& plain) const;
  bool operator==(const SnapshotView& other) const;

 private:
  friend struct RecordAccess;
  // Identifiers in [first_, owner_) that had not ended when `owner_` began.
  std::shared_ptr<const EndStamps> ends_;  // null while the range is empty
  TxnId first_ = 0;
  TxnId owner_ = 0;
  std::size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& out, const SnapshotView& snapshot);

class Transaction {
 public:
  Transaction(RecordKey key, TxnId txnId, std::uint8_t txnMode, SnapshotView snapshot,
              std::int64_t began, std::uint64_t managerSerial);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const TxnId id;
  AtomicTxnState state{tsActive};
  const std::uint8_t mode;  // carried, never interpreted
  // The other transactions running when this one began.
  const SnapshotView snapshotActive;
  // The highest identifier handed out when this one began: its own id.
  const TxnId snapshotMax;
  ReadOnly<WriteSet> writeSet;
  // Keys for which a read returned a published version; not consulted.
  ReadOnly<KeySet> readSet;
  const std::int64_t startTime;                // the manager's clock at begin, in ns
  const std::vector<WriteSet> savedWriteSets;  // reserved; always empty

 private:
  friend struct RecordAccess;
  // The manager that began it (see TxnManager::serial_).
  const std::uint64_t managerSerial_;
  // While registered: its entry in the registry, which holds the
  // registry's share of it, and its neighbours in begin order (nullptr at
  // either end). Guarded by the manager's lock.
  std::pair<TxnId, std::shared_ptr<Transaction>> registryEntry_;
  Transaction* older_ = nullptr;
  Transaction* newer_ = nullptr;
  // The manager's index entry of the first key written (the write set's
  // inline one), which stays in place while this transaction is its
  // pending writer: commit publishes it without looking the key up again.
  // Guarded by the manager's lock.
  KeyIndex* firstKeyIndex_ = nullptr;
};

// Internal indexes of a manager.
struct ManagerIndexes;

// The manager's `txns`: the registry of running transactions, read as a
// hash map from TxnId to the shared Transaction (look-ups, size, iteration
// in begin order over pairs of identifier and transaction).
class RegistryView {
 public:
  using value_type = std::pair<TxnId, std::shared_ptr<Transaction>>;
  using key_type = TxnId;
  using mapped_type = std::shared_ptr<Transaction>;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RegistryView::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    const value_type& operator*() const;
    const value_type* operator->() const { return &**this; }
    const_iterator& operator++();
    const_iterator operator++(int);
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class RegistryView;
    explicit const_iterator(const Transaction* at) : at_(at) {}
    const Transaction* at_ = nullptr;
  };
  using iterator = const_iterator;

  explicit RegistryView(const ManagerIndexes& indexes) : indexes_(&indexes) {}

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool contains(TxnId id) const { return find(id) != end(); }
  std::size_t count(TxnId id) const { return contains(id) ? 1 : 0; }
  const_iterator find(TxnId id) const;
  // Throws std::out_of_range when id is not registered.
  const std::shared_ptr<Transaction>& at(TxnId id) const;
  const_iterator begin() const;
  const_iterator end() const { return const_iterator(nullptr); }

 private:
  const ManagerIndexes* indexes_;
};

// Choices of a manager; the default is the behaviour of newTxnManager
// without options.
struct TxnManagerOptions {
  // Free the versions and `committedIds` entries that no running or future
  // transaction can read (see the top of this file).
  bool reclaimVersions = false;
  // The end table behind snapshots is compacted once at least this many of
  // its entries (and no fewer than it keeps) lie before the oldest running
  // transaction. Smaller tables are not worth replacing; tests and the
  // explorer set it low to reach compaction in short schedules. 0 counts
  // as 1.
  std::size_t endTableCompactionMinimum = 64;
};

class TxnManager {
  // Guards every other field, the fields of registered transactions that
  // the manager changes, every version's supersededBy, the detector and the
  // indexes.
  mutable core::Mutex lock_;

 public:
  TxnManager(RecordKey key, std::int64_t timeoutMs, Clock clock, TxnManagerOptions choices);
  TxnManager(const TxnManager&) = delete;
  TxnManager& operator=(const TxnManager&) = delete;
  ~TxnManager();

  ReadOnly<TxnId> nextTxnId{1};
  ReadOnly<Lsn> nextLsn{1};

 private:
  friend struct RecordAccess;
  // Declared before the views of it.
  std::unique_ptr<ManagerIndexes> indexes_;

 public:
  // The registry: every transaction that has begun and not yet ended.
  const RegistryView txns;
  ReadOnly<std::vector<TxnId>> committedIds;  // in commit order
  // Published versions by key, in commit order.
  ReadOnly<std::unordered_map<std::string, std::vector<std::shared_ptr<Version>>>> versions;
  // Age beyond which another transaction's write aborts a running one.
  const std::int64_t txnTimeoutMs;
  ReadOnlyHandle<deadlock::DeadlockDetector> detector;  // owned by the manager alone
  const TxnManagerOptions options;
  // How many times the end table has been compacted (see the costs above).
  ReadOnly<std::uint64_t> endTableCompactions{0};
};

struct Snapshot {
  std::unordered_set<TxnId> active;
  TxnId maxId = 0;

  bool operator==(const Snapshot&) const = default;
};

// The result of read: found is false, and value empty, when the key has no
// visible version or the visible version's value is empty.
struct ReadResult {
  bool found = false;
  Bytes value;
};

// Returns a new manager with the given time-out in milliseconds, measuring
// ages on `clock` (the steady clock when empty). A time-out of 0 or less
// times out every other running transaction at the next write.
std::shared_ptr<TxnManager> newTxnManager(std::int64_t txnTimeoutMs, Clock clock = {});
// The same with the given choices.
std::shared_ptr<TxnManager> newTxnManager(std::int64_t txnTimeoutMs, Clock clock,
                                          TxnManagerOptions options);

// The running transactions other than `self`, and the highest identifier
// handed out.
Snapshot getSnapshot(const TxnManager& manager, TxnId self);

// Begins a transaction and registers it. `mode` is stored unchanged.
[[nodiscard]] std::shared_ptr<Transaction> beginTxn(TxnManager& manager, std::uint8_t mode);

// Records `value` as the transaction's pending version of `key`, replacing
// an earlier pending one. Returns false, recording nothing, when the write is
// refused (see the top of this file).
[[nodiscard]] bool write(TxnManager& manager, Transaction& txn, const std::string& key,
                         const Bytes& value);

// Returns true iff `reader` may see `version`.
bool isVisible(const TxnManager& manager, const Transaction& reader, const Version& version);

// The reader's own pending write of `key` if it has one, else the visible
// published version with the highest log sequence number. Accepts a reader
// in any state.
[[nodiscard]] ReadResult read(TxnManager& manager, Transaction& reader, const std::string& key);

// What read finds, without copying it: a shared read-only handle to the
// value of the version that read would return (the same version, with the
// same effect on readSet), or null when read would give found = false. The
// handle keeps the version alive, even once reclamation has freed it from
// the manager, and the value never changes.
[[nodiscard]] std::shared_ptr<const Bytes> readShared(TxnManager& manager, Transaction& reader,
                                                      const std::string& key);

// Publishes the transaction's pending versions and ends it as tsCommitted.
// Returns false, changing nothing, when it is not tsActive.
[[nodiscard]] bool commit(TxnManager& manager, Transaction& txn);

// Ends a running transaction as tsAborted by the caller's choice; its
// pending versions are never published. Returns false, changing nothing,
// when it is not tsActive.
bool rollback(TxnManager& manager, Transaction& txn);

// What is broken in the manager's records and indexes, one line per fault;
// empty when every invariant above holds, the registry is all tsActive, each
// key's pending writer is the one its index names, the begin-order links
// and the end table agree with the registry, every running
// transaction's snapshot view agrees with the plain set it stands for, and
// with reclamation every unreadable version and unneeded committed id is
// either queued, in order, or counted for the next batch, and nothing
// still readable is.
std::vector<std::string> checkInvariants(const TxnManager& manager);

}  // namespace core::mvcc

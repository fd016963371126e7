// A reference model of snapshot isolation with first-committer-wins writes
// and a wait-for graph, written from the rules rather than from the
// manager's data structures: each transaction remembers how many commits had
// happened when it began, and a committed version is in its snapshot exactly
// when its commit came among those.
//
// Rules it predicts:
//  - a read returns the reader's own latest write of the key (of any
//    transaction, running or ended), else the newest version committed
//    before the reader began, else nothing; an empty value reads as absent;
//  - a write by a running transaction is refused when another running
//    transaction holds a pending write of the key (the writer then waits for
//    that holder: one wait edge, kept until either of the two ends), or when
//    the writer has not written the key yet and a transaction that committed
//    after the writer began published a version of it (first committer
//    wins); a write by an ended transaction is refused with no effect;
//  - commit and rollback succeed exactly for a running transaction; both
//    drop the transaction's wait edges, and only commit publishes;
//  - a deadlock victim is aborted and its wait edges are dropped.
//
// Thread safety: none; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace explore::mvcc {

using core::deadlock::TxnId;
using core::deadlock::WaitEdge;

enum ModelTxnState : std::uint8_t { mtRunning, mtCommitted, mtAborted };

std::string_view toString(ModelTxnState state);

struct ModelTxn {
  ModelTxnState state = mtRunning;
  std::size_t commitsBeforeBegin = 0;
  std::map<std::string, std::string> writes;  // key -> latest value written
};

struct CommittedVersion {
  TxnId writer = 0;
  std::string value;
  std::size_t commitNumber = 0;  // 1 for the first commit, then 2, ...
};

// What a write leads to.
struct WriteOutcome {
  bool accepted = false;
  TxnId holder = 0;               // the running holder that refused it, or 0
  bool concurrentCommit = false;  // refused by a later committed version
  bool deadlock = false;          // the wait edge left a cycle in the graph
};

class SnapshotModel {
 public:
  // Begins the next transaction and returns its identifier (1, 2, ...).
  TxnId begin();

  // Whether `txn` has begun.
  bool exists(TxnId txn) const { return txn >= 1 && txn <= txns_.size(); }
  // REQUIRES: exists(txn).
  const ModelTxn& txn(TxnId txn) const { return txns_[txn - 1]; }
  std::size_t txnCount() const { return txns_.size(); }
  std::vector<TxnId> running() const;

  // What `reader` reads of `key`; nothing when absent. REQUIRES: exists.
  std::optional<std::string> read(TxnId reader, const std::string& key) const;

  // Writes a key. A refusal by a running holder adds the wait edge; when a
  // cycle results, the caller names the victim with abortVictim before the
  // next step. REQUIRES: exists.
  WriteOutcome write(TxnId writer, const std::string& key, const std::string& value);

  // REQUIRES: exists. False, changing nothing, for an ended transaction.
  bool commit(TxnId id);
  bool rollback(TxnId id);

  // Ends a deadlock victim as aborted and drops its wait edges.
  void abortVictim(TxnId victim);

  // What a transaction beginning now would read of `key`.
  std::optional<std::string> latestCommitted(const std::string& key) const;

  // The wait edges in the order they were added, duplicates included.
  const std::vector<WaitEdge>& waits() const { return waits_; }
  // Whether the wait edges hold a cycle, found by repeatedly discarding
  // transactions that wait for nobody left.
  bool waitsHoldCycle() const;

  const std::map<std::string, std::vector<CommittedVersion>>& committed() const {
    return committed_;
  }

 private:
  ModelTxn& mutableTxn(TxnId id) { return txns_[id - 1]; }
  void dropWaits(TxnId txn);

  std::vector<ModelTxn> txns_;  // by identifier - 1
  std::size_t commits_ = 0;
  std::map<std::string, std::vector<CommittedVersion>> committed_;  // in commit order
  std::vector<WaitEdge> waits_;
};

}  // namespace explore::mvcc

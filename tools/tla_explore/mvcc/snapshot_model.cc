// The reference model's rules.
#include "tools/tla_explore/mvcc/snapshot_model.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace explore::mvcc {
namespace {

// Empty values are stored like others and become absent only when read. An empty version thus
// hides an older one: after v1 and then an empty value are committed, a new reader finds nothing,
// not v1.
std::optional<std::string> asRead(const std::string& value) {
  if (value.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string_view toString(ModelTxnState state) {
  switch (state) {
    case mtRunning:
      return "running";
    case mtCommitted:
      return "committed";
    case mtAborted:
      return "aborted";
  }
  return "";
}

TxnId SnapshotModel::begin() {
  // The push may move the vector's elements, so a reference obtained from txn() does not survive a
  // begin.
  txns_.push_back(ModelTxn{.state = mtRunning, .commitsBeforeBegin = commits_, .writes = {}});
  return txns_.size();
}

std::vector<TxnId> SnapshotModel::running() const {
  std::vector<TxnId> ids;
  for (TxnId id = 1; id <= txns_.size(); ++id) {
    if (txn(id).state == mtRunning) {
      ids.push_back(id);
    }
  }
  return ids;
}

std::optional<std::string> SnapshotModel::read(TxnId reader, const std::string& key) const {
  const ModelTxn& self = txn(reader);
  // Writes stay in the record after commit or rollback, so an ended transaction still reads its
  // own.
  if (const auto own = self.writes.find(key); own != self.writes.end()) {
    return asRead(own->second);
  }
  const auto versions = committed_.find(key);
  if (versions == committed_.end()) {
    return std::nullopt;
  }
  const std::vector<CommittedVersion>& newestLast = versions->second;
  // Versions are in commit order, so the first match from the back is the newest visible one. With
  // commits 1 and 3 and a reader that began after two commits, 3 is passed over and 1 is read.
  const auto visible =
      std::find_if(newestLast.rbegin(), newestLast.rend(), [&](const CommittedVersion& version) {
        return version.commitNumber <= self.commitsBeforeBegin;
      });
  if (visible == newestLast.rend()) {
    return std::nullopt;
  }
  return asRead(visible->value);
}

WriteOutcome SnapshotModel::write(TxnId writer, const std::string& key, const std::string& value) {
  WriteOutcome outcome;
  ModelTxn& self = mutableTxn(writer);
  if (self.state != mtRunning) {
    return outcome;
  }
  for (TxnId other = 1; other <= txns_.size(); ++other) {
    // The state test matters because ended transactions keep their writes and must not block
    // anyone. At most one running transaction can hold a key, since a second writer is refused
    // here.
    if (other != writer && txn(other).state == mtRunning && txn(other).writes.contains(key)) {
      outcome.holder = other;
      // A writer that tries again while the holder still runs adds the same edge again.
      waits_.push_back({writer, other});
      outcome.deadlock = waitsHoldCycle();
      return outcome;
    }
  }
  // Once the writer holds the key, no other transaction can publish a version of it before the
  // writer ends, so only the first write needs this test.
  if (!self.writes.contains(key)) {
    const auto versions = committed_.find(key);
    if (versions != committed_.end() &&
        std::ranges::any_of(versions->second, [&](const CommittedVersion& version) {
          return version.commitNumber > self.commitsBeforeBegin;
        })) {
      outcome.concurrentCommit = true;
      return outcome;
    }
  }
  self.writes[key] = value;
  outcome.accepted = true;
  return outcome;
}

bool SnapshotModel::commit(TxnId id) {
  ModelTxn& self = mutableTxn(id);
  if (self.state != mtRunning) {
    return false;
  }
  // Every commit advances the counter, even one without writes. It moves before the versions are
  // stamped, so the first commit is 1 and stays invisible to a transaction that began at 0. All
  // keys of one commit share the number and become visible together.
  ++commits_;
  for (const auto& [key, value] : self.writes) {
    committed_[key].push_back({.writer = id, .value = value, .commitNumber = commits_});
  }
  self.state = mtCommitted;
  dropWaits(id);
  return true;
}

bool SnapshotModel::rollback(TxnId id) {
  ModelTxn& self = mutableTxn(id);
  if (self.state != mtRunning) {
    return false;
  }
  // The pending writes stay in the record but never reach committed_, and a transaction that is
  // not running blocks no writer.
  self.state = mtAborted;
  dropWaits(id);
  return true;
}

void SnapshotModel::abortVictim(TxnId victim) {
  // A victim that is unknown or has already ended keeps its state; its edges are dropped in either
  // case.
  if (exists(victim) && txn(victim).state == mtRunning) {
    mutableTxn(victim).state = mtAborted;
  }
  dropWaits(victim);
}

std::optional<std::string> SnapshotModel::latestCommitted(const std::string& key) const {
  const auto versions = committed_.find(key);
  if (versions == committed_.end() || versions->second.empty()) {
    return std::nullopt;
  }
  return asRead(versions->second.back().value);
}

bool SnapshotModel::waitsHoldCycle() const {
  // Works on a copy, as the edges are discarded along the way. For 1->2 and 2->3, the first pass
  // removes 2->3 because 3 waits for nobody, the second removes 1->2, and no cycle is left.
  std::vector<WaitEdge> left = waits_;
  while (true) {
    std::set<TxnId> waiting;
    for (const WaitEdge& edge : left) {
      waiting.insert(edge.waiter);
    }
    // A holder that waits for nobody cannot be on a cycle: its edges go.
    const auto removed =
        std::erase_if(left, [&](const WaitEdge& edge) { return !waiting.contains(edge.holder); });
    if (left.empty()) {
      return false;
    }
    // Every remaining holder also waits, so following the edges must return to a transaction
    // already visited. Otherwise each pass removes an edge, so the loop ends.
    if (removed == 0) {
      return true;
    }
  }
}

// Edges go in both directions: the ended transaction waits no longer, and those that waited for it
// are released. A stale edge could later pass for part of a cycle.
void SnapshotModel::dropWaits(TxnId txn) {
  std::erase_if(waits_,
                [txn](const WaitEdge& edge) { return edge.waiter == txn || edge.holder == txn; });
}

}  // namespace explore::mvcc

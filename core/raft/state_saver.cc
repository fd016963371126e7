#include "core/raft/state_saver.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

namespace core::raft {

StateSaver::StateSaver(RaftStorage& storage, const StoredState& held)
    : storage_(storage),
      hardState_(held.hardState),
      snapshot_{held.snapshot.term, held.snapshot.index},
      repairing_(held.repairingUntil != 0) {
  remember(held.log);
}

StateSaver::StateSaver(RaftStorage& storage, const RaftNode& held)
    : storage_(storage),
      hardState_{held.currentTerm, held.votedFor},
      snapshot_{held.snapshot.term, held.snapshot.index},
      repairing_(held.repairingUntil != 0) {
  remember(held.log);
}

void StateSaver::remember(const std::vector<LogEntry>& log) {
  written_.reserve(log.size());
  for (const LogEntry& entry : log) {
    written_.push_back(idOf(entry));
  }
}

void StateSaver::save(const RaftNode& node) {
  if (repairing_ && node.repairingUntil == 0) {
    // The node holds its log again; the storage forgets the repair only
    // once the entries that ended it are synced (see sync()).
    repaired_ = true;
    unsynced_ = true;
  }
  if (node.currentTerm != hardState_.currentTerm || node.votedFor != hardState_.votedFor) {
    HardState changed{.currentTerm = node.currentTerm, .votedFor = node.votedFor};
    storage_.setHardState(changed);
    hardState_ = std::move(changed);
    unsynced_ = true;
  }
  if (const EntryId snapshot{node.snapshot.term, node.snapshot.index}; snapshot != snapshot_) {
    // The log's positions now count from the new snapshot: the storage
    // takes the whole log again, with the snapshot, in one durable step.
    storage_.compact(node.snapshot, hardState_, node.log);
    snapshot_ = snapshot;
    written_.clear();
    remember(node.log);
    unsynced_ = false;
    return;
  }
  std::size_t common = std::min(written_.size(), node.log.size());
  while (common > 0 && written_[common - 1] != idOf(node.log[common - 1])) {
    --common;
  }
  if (common < written_.size()) {
    storage_.truncateAfter(common);
    written_.resize(common);
    unsynced_ = true;
  }
  if (common < node.log.size()) {
    const std::span<const LogEntry> added = std::span(node.log).subspan(common);
    storage_.append(added);
    for (const LogEntry& entry : added) {
      written_.push_back(idOf(entry));
    }
    unsynced_ = true;
  }
}

void StateSaver::sync() {
  storage_.sync();
  if (repaired_) {
    storage_.endRepair();
    repairing_ = repaired_ = false;
  }
  unsynced_ = false;
}

}  // namespace core::raft

// StateSaver: writes to a RaftStorage what changed in a node since the last
// save, so that a driver can save after any handler without knowing what
// the handler did.
//
// It remembers the term and vote it last wrote and the term and index of
// every entry it wrote, and compares the node with them: a changed term or
// vote is one setHardState; a log that differs from what was written at
// some position is cut back there (truncateAfter) before the entries from
// that position on are appended. Handlers only cut and extend a log at its
// end, so the comparison walks back from the end of the shorter log and
// stops at the first position whose term and index agree; by the log
// matching property of Raft, entries before it agree as well. A save of an
// unchanged node writes nothing and costs O(1).
//
// A node whose snapshot changed (it took one, or installed a leader's) is
// saved with one compact of the storage, after its term and vote: the
// snapshot and the log after it replace what was written, durably.
// Positions count from the snapshot, in the node's log as in the storage.
//
// A node that leaves repairing mode (repair.h) ends its storage's repair
// in the sync after the save that saw it, once the entries that ended it
// are durable.
//
// Thread safety: one thread at a time, with its node and storage.
#pragma once

#include <vector>

#include "core/raft/node.h"
#include "core/raft/storage.h"

namespace core::raft {

class StateSaver {
 public:
  // A saver for storage, which holds exactly held (what it was opened
  // with, or what was written to it before).
  StateSaver(RaftStorage& storage, const StoredState& held);
  // A saver for storage, which holds exactly the node's term, vote and log.
  StateSaver(RaftStorage& storage, const RaftNode& held);

  // Writes the node's changes since the last save; not synced, except
  // that a new snapshot is compacted into the storage durably.
  void save(const RaftNode& node);
  // Whether save() wrote anything that no sync() has yet made durable.
  bool unsynced() const { return unsynced_; }
  // storage.sync() (also when nothing is unsynced: a driver may rely on
  // the sync as a barrier).
  void sync();

  RaftStorage& storage() { return storage_; }

 private:
  struct EntryId {
    Term term = 0;
    LogIndex index = 0;
    bool operator==(const EntryId&) const = default;
  };
  static EntryId idOf(const LogEntry& entry) { return {entry.term, entry.index}; }
  void remember(const std::vector<LogEntry>& log);

  RaftStorage& storage_;
  HardState hardState_;
  EntryId snapshot_;              // the snapshot's index and term the storage holds
  std::vector<EntryId> written_;  // the log the storage holds, by position
  bool unsynced_ = false;
  bool repairing_ = false;  // the storage holds a repair (repair.h) not yet ended
  bool repaired_ = false;   // the node left repairing mode; the next sync ends it
};

}  // namespace core::raft

// RaftStorage: where a node keeps what must survive a crash, its term, its
// vote, its log and its latest snapshot.
//
// The node itself stays a pure state machine and knows nothing of storage.
// Its driver (durable_node.h) writes the node's changes after each handler
// and syncs them before it sends anything the handler produced, so that one
// sync covers a whole batch of messages. A storage is written in the order
// of the node's changes and read back only when a node is opened:
//   setHardState  the node's term and vote changed
//   truncateAfter the log was cut back to its first `last` positions
//   append        entries were added at the log's end
//   compact       the node holds a new snapshot (taken or installed): the
//                 snapshot and the state after it replace everything
//                 before, durably
//   sync          everything written so far becomes durable
//   endRepair     a repairing node (repair.h) holds its log again
// Writes are not durable until sync() returns; a crash keeps a prefix of
// them in their order, never a later write without the earlier ones, so a
// cut suffix is never followed by the new entries without the cut.
//
// Log positions count from the snapshot, as the node's log does: the entry
// at position p (from 0) is the one with log index snapshot.index + p + 1;
// truncateAfter(m) keeps positions 0 to m - 1. Entries are stored exactly
// as given (their own index fields too).
//
// compact is durable when it returns, and a crash inside it leaves either
// the state before it (every write before it included) or the state after
// it, never a snapshot without the entries after it that were written.
//
// Failures: every operation throws a core::Error (StorageError, or the
// error of the layer below) when it cannot do its work. A failed sync
// leaves what is durable unknown: the storage refuses every later write and
// sync with an error, and only a new open of what is on disk recovers.
//
// Thread safety: a storage is used by one thread at a time, like its node.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/raft/message.h"

namespace core::raft {

// The part of a node's state that changes with elections.
struct HardState {
  Term currentTerm = 0;
  NodeId votedFor{};  // empty for no vote in currentTerm

  bool operator==(const HardState&) const = default;
};

// What a storage holds: the state a reopened node starts from.
struct StoredState {
  HardState hardState{};
  // Position p holds the entry of index snapshot.index + p + 1.
  std::vector<LogEntry> log{};
  RaftSnapshot snapshot{};  // index 0: none
  // The node is repairing a damaged log (repair.h) and may have
  // acknowledged entries up to this index; 0: it is not.
  LogIndex repairingUntil = 0;

  bool operator==(const StoredState&) const = default;
};

// A storage could not do what it was asked, or holds what it cannot read.
class StorageError : public core::Error {
 public:
  explicit StorageError(const std::string& message);

  [[nodiscard]] const char* typeName() const noexcept override;
};

class RaftStorage {
 public:
  RaftStorage() = default;
  RaftStorage(const RaftStorage&) = delete;
  RaftStorage& operator=(const RaftStorage&) = delete;
  virtual ~RaftStorage() = default;

  // What the storage held when it was opened, with every write since
  // applied: term, vote, log and snapshot.
  virtual StoredState state() const = 0;

  // Records the node's present term and vote.
  virtual void setHardState(const HardState& hardState) = 0;
  // Drops every log position from last on (keeps the first last entries).
  // REQUIRES: last <= the stored log's length.
  virtual void truncateAfter(LogIndex last) = 0;
  // Adds entries at the end of the log, in order.
  virtual void append(std::span<const LogEntry> entries) = 0;
  // Replaces what the storage holds with snapshot, hardState and log (the
  // entries after snapshot.index), durably: everything written before is
  // synced first. REQUIRES: snapshot.index is above the stored snapshot's.
  virtual void compact(const RaftSnapshot& snapshot, const HardState& hardState,
                       std::span<const LogEntry> log) = 0;
  // Makes every write so far durable. After it throws, the storage is
  // unusable: every later write and sync throws too.
  virtual void sync() = 0;
  // The node holds the leader's log again up to state().repairingUntil,
  // durably: the storage stops opening it as repairing. A storage that
  // never repairs has nothing to do.
  virtual void endRepair() {}
};

}  // namespace core::raft

// NodeDisk: the disk of one explored node. The node's changes go through
// the real Raft storage (WalStorage on core/wal) after every step, on the
// in-memory file layer, and a restart reopens that storage from the disk
// image of a crash: every synced write kept, every write not yet synced
// lost. No real I/O happens.
//
// Thread safety: one thread at a time, with its run.
#pragma once

#include <memory>

#include "core/raft/raft.h"
#include "core/wal/wal.h"

namespace explore::raft {

class NodeDisk {
 public:
  // The directory of the node's storage on its disk.
  static constexpr const char* kDirectory = "/raft";

  // An empty disk.
  NodeDisk();
  // A disk holding exactly the node's term, vote and log, synced (for a run
  // rebuilt from its saved form, whose disks never lag its nodes).
  explicit NodeDisk(const core::raft::RaftNode& node);

  // Writes the node's changes since the last save; not synced.
  void save(const core::raft::RaftNode& node);
  void sync();
  bool unsynced() const;
  // The machine crashes: the storage is reopened from what the crash left.
  // Returns what the reopened storage holds.
  core::raft::StoredState crash();

  // Whether the disk holds a synced record that later records follow, in
  // which a flipped bit is damage and not a torn last write.
  bool damageable() const;
  // The machine crashes and one bit flips in the first record of the log
  // (the storage's format record), which later records follow. The storage
  // stays closed until open().
  void crashAndDamage();
  // Opens the storage on the disk as it is and returns what it holds;
  // throws what the open throws (core::wal::WalError for corruption).
  core::raft::StoredState open();
  // The same with the repair option (WalStorage::openRepairing): a log
  // damaged in the middle opens repairing; throws core::raft::StorageError
  // when it cannot, the disk unchanged.
  core::raft::StoredState openRepairing();
  // The disk, for a test that changes its files.
  core::wal::MemoryFileLayer& files() { return *files_; }

 private:
  std::shared_ptr<core::wal::MemoryFileLayer> files_;
  std::unique_ptr<core::raft::WalStorage> storage_;
  std::unique_ptr<core::raft::StateSaver> saver_;
};

}  // namespace explore::raft

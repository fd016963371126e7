// NodeDisk: the disk of one explored node. The node's changes go through
// the real Raft storage after every step, and a restart reopens that
// storage from what a crash would leave of it: every synced write kept,
// every write not yet synced lost.
//
// Thread safety: one thread at a time, with its run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/raft/raft.h"

namespace explore::raft {

class NodeDisk {
 public:
  // How a reopened storage treats a damaged record in the middle of its log.
  enum DamagePolicy : std::uint8_t {
    kRefuseDamage,  // the open fails, as the real storage's does
    kCutAtDamage,   // the log is cut before the damage (a planted fault)
  };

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
  // The machine crashes and one bit flips in the first such record; the
  // storage is reopened under policy. Returns what it holds, or nothing
  // when it refused to open.
  std::optional<core::raft::StoredState> crashDamaged(DamagePolicy policy);

 private:
  void open(core::raft::StoredState image);

  std::unique_ptr<core::raft::MemoryStorage> storage_;
  std::unique_ptr<core::raft::StateSaver> saver_;
};

}  // namespace explore::raft

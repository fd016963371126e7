#include "tools/tla_explore/raft/raft_disk.h"

#include <utility>

namespace explore::raft {

using core::raft::StoredState;

NodeDisk::NodeDisk() { open(StoredState{}); }

NodeDisk::NodeDisk(const core::raft::RaftNode& node) {
  open(StoredState{.hardState = {node.currentTerm, node.votedFor}, .log = node.log});
}

void NodeDisk::open(StoredState image) {
  storage_ = std::make_unique<core::raft::MemoryStorage>(std::move(image));
  saver_ = std::make_unique<core::raft::StateSaver>(*storage_, storage_->state());
}

void NodeDisk::save(const core::raft::RaftNode& node) { saver_->save(node); }

void NodeDisk::sync() { saver_->sync(); }

bool NodeDisk::unsynced() const { return saver_->unsynced(); }

StoredState NodeDisk::crash() {
  open(storage_->crashImage());
  return storage_->state();
}

bool NodeDisk::damageable() const { return false; }

std::optional<StoredState> NodeDisk::crashDamaged(DamagePolicy /*policy*/) { return crash(); }

}  // namespace explore::raft

/*
 * Runs one node's storage on an in-memory file layer and plays a crash by replacing that layer
 * with its crash image. The saver works on the storage and the storage on the files, so each
 * reopening builds a new storage and then a new saver from the state it holds.
 */
#include "tools/tla_explore/raft/raft_disk.h"

#include <string>

namespace explore::raft {
namespace {

// Where the first record's payload starts in a segment file: after the
// segment header (32 bytes) and the record's frame header (24 bytes), as
// docs/wal_format.md lays them out.
constexpr std::uint64_t kFirstPayloadOffset = 32 + 24;

}  // namespace

using core::raft::StoredState;

NodeDisk::NodeDisk() : files_(std::make_shared<core::wal::MemoryFileLayer>()) { open(); }

NodeDisk::NodeDisk(const core::raft::RaftNode& node) : NodeDisk() {
  save(node);
  sync();
}

StoredState NodeDisk::open() {
  // The saver was built on the old storage, so it goes before that storage is replaced.
  saver_.reset();
  storage_ = core::raft::WalStorage::open(kDirectory, {.files = files_});
  StoredState held = storage_->state();
  saver_ = std::make_unique<core::raft::StateSaver>(*storage_, held);
  return held;
}

StoredState NodeDisk::openRepairing() {
  saver_.reset();
  storage_ = core::raft::WalStorage::openRepairing(kDirectory, {.files = files_});
  StoredState held = storage_->state();
  saver_ = std::make_unique<core::raft::StateSaver>(*storage_, held);
  return held;
}

void NodeDisk::save(const core::raft::RaftNode& node) { saver_->save(node); }

void NodeDisk::sync() { saver_->sync(); }

bool NodeDisk::unsynced() const { return saver_->unsynced(); }

StoredState NodeDisk::crash() {
  files_ = files_->crashImage();
  return open();
}

bool NodeDisk::damageable() const {
  const core::wal::Wal& wal = storage_->wal();
  // One record alone does not qualify: numbers 1 to 2 with 2 durable do, 1 to 1 do not.
  return core::wal::lastNumber(wal) > core::wal::firstNumber(wal) &&
         core::wal::lastDurableNumber(wal) == core::wal::lastNumber(wal);
}

void NodeDisk::crashAndDamage() {
  // The name must be read while the storage is still open.
  const std::string segment = core::wal::segmentFiles(storage_->wal()).front();
  saver_.reset();
  storage_.reset();
  files_ = files_->crashImage();
  const core::Bytes bytes = *files_->contents(segment);
  // XOR with 1 flips the lowest bit of the payload's second byte, at offset 57.
  files_->damage(segment, kFirstPayloadOffset + 1,
                 {static_cast<std::uint8_t>(bytes.at(kFirstPayloadOffset + 1) ^ 0x01U)});
}

}  // namespace explore::raft

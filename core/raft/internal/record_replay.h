// Replaying the records of a Raft storage's log onto an empty state, from
// the first format or compaction record on. Shared by the open of a log
// and by the repairing open, which replays the records before the damage.
// Internal to core/raft.
//
// Thread safety: one replay is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/raft/storage.h"

namespace core::raft::storage_records {

class RecordReplay {
 public:
  // directory names the storage in errors.
  explicit RecordReplay(std::string directory) : directory_(std::move(directory)) {}

  // Takes record number's payload, the next in log order. Throws
  // StorageError naming the directory and the record for one that does not
  // decode or does not fit.
  void take(std::uint64_t number, std::span<const std::uint8_t> payload);
  // The state replayed (its snapshot without bytes). firstNumber is the
  // log's first record, named when the records never started a replay.
  StoredState finish(std::uint64_t firstNumber) const;

 private:
  std::string directory_;
  StoredState state_;
  bool started_ = false;
  std::uint64_t skipped_ = 0;
};

}  // namespace core::raft::storage_records

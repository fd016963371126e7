#include "core/raft/internal/record_replay.h"

#include <variant>

#include "core/raft/internal/storage_records.h"

namespace core::raft::storage_records {

void RecordReplay::take(std::uint64_t number, std::span<const std::uint8_t> payload) {
  try {
    // Segments dropped behind a compaction leave records before it in the
    // first segment kept: they are superseded, and their cuts speak of
    // positions that are gone.
    if (!started_ && !startsReplay(payload)) {
      ++skipped_;
      return;
    }
    const Record record = decode(payload);
    if (!started_) {
      if (skipped_ != 0 && std::holds_alternative<FormatRecord>(record)) {
        throw StorageError("a format record after " + std::to_string(skipped_) + " other records");
      }
      started_ = true;
      if (std::holds_alternative<FormatRecord>(record)) {
        return;
      }
    }
    replay(state_, record);
  } catch (const StorageError& error) {
    throw StorageError("Raft storage " + directory_ + ", record " + std::to_string(number) + ": " +
                       error.what());
  }
}

StoredState RecordReplay::finish(std::uint64_t firstNumber) const {
  if (!started_ && skipped_ != 0) {
    throw StorageError("Raft storage " + directory_ + ", record " + std::to_string(firstNumber) +
                       ": the first record is no format record, and no compaction follows");
  }
  return state_;
}

}  // namespace core::raft::storage_records

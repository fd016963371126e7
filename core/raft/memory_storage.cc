/*
 * Turns each write into a queued variant and leaves the synced state alone until sync() replays
 * the queue onto it. state() runs the same replay on a copy, so a reader sees unsynced writes that
 * crashImage() does not. The log's length with the queue applied is tracked separately, which lets
 * a bad cut be refused when it is requested rather than during a later replay.
 */
#include "core/raft/memory_storage.h"

#include <utility>

namespace core::raft {

MemoryStorage::MemoryStorage(StoredState synced)
    : synced_(std::move(synced)), length_(synced_.log.size()) {}

void MemoryStorage::applyTo(StoredState& state, const Write& write) {
  if (const auto* hardState = std::get_if<HardState>(&write)) {
    state.hardState = *hardState;
  } else if (const auto* truncation = std::get_if<Truncation>(&write)) {
    // Here last counts held entries, not Raft indexes: with 5 entries and last 3, the first 3
    // stay. truncateAfter has refused larger values, so this never grows the log.
    state.log.resize(truncation->last);
  } else {
    const auto& entries = std::get<std::vector<LogEntry>>(write);
    state.log.insert(state.log.end(), entries.begin(), entries.end());
  }
}

StoredState MemoryStorage::state() const {
  StoredState state = synced_;
  for (const Write& write : pending_) {
    applyTo(state, write);
  }
  return state;
}

void MemoryStorage::setHardState(const HardState& hardState) { pending_.emplace_back(hardState); }

void MemoryStorage::truncateAfter(LogIndex last) {
  if (last > length_) {
    throw StorageError("truncateAfter(" + std::to_string(last) + ") beyond the log's " +
                       std::to_string(length_) + " entries");
  }
  pending_.emplace_back(Truncation{last});
  length_ = last;
}

void MemoryStorage::append(std::span<const LogEntry> entries) {
  pending_.emplace_back(std::vector<LogEntry>(entries.begin(), entries.end()));
  length_ += entries.size();
}

void MemoryStorage::compact(const RaftSnapshot& snapshot, const HardState& hardState,
                            std::span<const LogEntry> log) {
  // Empties the queue first; writes left in it would be replayed on top of the new state. This
  // also adds one to syncs_.
  sync();
  synced_ = StoredState{.hardState = hardState,
                        .log = std::vector<LogEntry>(log.begin(), log.end()),
                        .snapshot = snapshot};
  length_ = log.size();
}

void MemoryStorage::sync() {
  for (const Write& write : pending_) {
    applyTo(synced_, write);
  }
  pending_.clear();
  ++syncs_;
}

}  // namespace core::raft

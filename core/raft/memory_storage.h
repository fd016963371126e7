// MemoryStorage: a RaftStorage that keeps its bytes in the process.
//
// It keeps two states: what was synced, and the writes since the last sync
// in their order. crashImage() is what a crash would leave (the synced
// state, every later write lost), so tests of a driver can crash a node at
// any point and reopen it from what it had made durable. sync() never
// fails; nothing of it outlives the process.
//
// Thread safety: one thread at a time, as every RaftStorage.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/raft/storage.h"

namespace core::raft {

class MemoryStorage final : public RaftStorage {
 public:
  // An empty storage: term 0, no vote, no entries.
  MemoryStorage() = default;
  // A storage that holds durable exactly what was given.
  explicit MemoryStorage(StoredState synced);

  StoredState state() const override;
  void setHardState(const HardState& hardState) override;
  void truncateAfter(LogIndex last) override;
  void append(std::span<const LogEntry> entries) override;
  void compact(const RaftSnapshot& snapshot, const HardState& hardState,
               std::span<const LogEntry> log) override;
  void sync() override;

  // What a crash at this moment leaves: the state as of the last sync.
  const StoredState& crashImage() const { return synced_; }
  // Whether any write is not yet durable.
  bool unsynced() const { return !pending_.empty(); }
  // How many syncs made writes durable (a sync with nothing to do counts
  // too: a driver that syncs is what is measured).
  std::uint64_t syncs() const { return syncs_; }

 private:
  struct Truncation {
    LogIndex last = 0;
  };
  using Write = std::variant<HardState, Truncation, std::vector<LogEntry>>;

  static void applyTo(StoredState& state, const Write& write);

  StoredState synced_;
  std::vector<Write> pending_;  // in the order written
  LogIndex length_ = 0;         // the log's length with every write applied
  std::uint64_t syncs_ = 0;
};

}  // namespace core::raft

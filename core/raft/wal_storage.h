// WalStorage: a RaftStorage in a directory, on one write-ahead log of
// core/wal. Each write is one record (docs/raft-storage-format.md), sync is
// the log's sync, so a crash keeps a prefix of the writes and the log tells
// a torn last write (cut on open, and reported) from damage in the middle
// (the open fails).
//
//   auto storage = WalStorage::open("/var/lib/db/raft-n1");
//   DurableNode node("n1", {"n2", "n3"}, std::move(storage));
//
// Open replays the records onto an empty state to check them and to learn
// the log's length; state() replays them again, so a driver reads the log
// twice at start and never keeps a second copy of the entries in memory.
// Cut entries and superseded terms stay in the log: it only grows (until
// snapshots drop its prefix).
//
// Failures: the log's errors pass through as core::wal::WalError (kinds in
// core/wal/log.h): wekCorruption from open names the file, the offset and
// the record; after a failed sync every later call fails with
// wekUnusable; ENOSPC on a write (wekNoSpace) leaves the log as it was. A
// record that the log holds intact but that is no record of this format
// fails the open with StorageError naming the directory and the record.
//
// Thread safety: one thread at a time, as every RaftStorage.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/raft/storage.h"
#include "core/wal/log.h"

namespace core::raft {

class WalStorage final : public RaftStorage {
 public:
  // Opens the storage in directory, making an empty one (and the directory)
  // when there is none. options.files chooses the file layer.
  static std::unique_ptr<WalStorage> open(const std::string& directory,
                                          const core::wal::WalOptions& options = {});

  StoredState state() const override;
  void setHardState(const HardState& hardState) override;
  void truncateAfter(LogIndex last) override;
  void append(std::span<const LogEntry> entries) override;
  void sync() override;

  // What the log's open found and did (a torn tail cut, for example).
  const core::wal::RecoveryReport& recovery() const { return recovery_; }
  core::wal::Wal& wal() const { return *wal_; }
  const std::string& directory() const { return directory_; }

 private:
  WalStorage(std::string directory, core::wal::OpenedWal opened);
  // Replays every record after the format record; throws StorageError for
  // one that does not decode or does not fit.
  StoredState replay() const;

  std::string directory_;
  std::shared_ptr<core::wal::Wal> wal_;
  core::wal::RecoveryReport recovery_;
  std::uint64_t length_ = 0;  // the log's length with every write applied
};

}  // namespace core::raft

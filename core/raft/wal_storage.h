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
// Cut entries and superseded terms stay in the log until a snapshot drops
// its prefix.
//
// Snapshots: compact writes the snapshot file (`snapshot` in the directory,
// through core/wal's atomic file: temporary file, sync, rename, sync of the
// directory) after syncing the log, then appends a compaction record that
// restates the term, vote and the entries after the snapshot, syncs it,
// and deletes the segments before that record (core::wal::dropPrefix). A
// crash before the rename leaves the old state; one after it, the new
// snapshot with the log after its index (open finishes the compaction
// then); the segments are deleted only once the record that replaces them
// is durable. Replay starts at the first format or compaction record of
// the segments kept. The snapshot's bytes are read from the file when
// state() is asked, never kept here.
//
// Failures: the log's errors pass through as core::wal::WalError (kinds in
// core/wal/log.h): wekCorruption from open names the file, the offset and
// the record; after a failed sync every later call fails with
// wekUnusable; ENOSPC on a write (wekNoSpace) leaves the log as it was. A
// record that the log holds intact but that is no record of this format
// fails the open with StorageError naming the directory and the record, and
// so does a compacted log whose snapshot file is missing or older; a
// damaged snapshot file fails it with wekCorruption naming the file.
//
// Repair: openRepairing opens a log damaged in the middle in repairing mode
// (repair.h); while the file `repair` exists, every open (open too) opens
// the storage repairing, with the file's term and vote when they are later
// than the log's, until endRepair removes it. The file's format is in
// docs/raft-storage-format.md.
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
  // As open, but a log damaged in the middle opens in repairing mode
  // (repair.h) instead of failing: the records before the damage are
  // kept, the term and vote come from the last intact record that holds
  // them, and state().repairingUntil bounds every index the node may have
  // acknowledged. Before it changes the disk it writes both to the file
  // `repair` (synced), then cuts the log at the damage
  // (core::wal::cutAtDamage) and writes the term and vote again. Throws
  // StorageError, changing nothing, when the damage may hold the latest
  // term and vote (no intact term-and-vote or compaction record follows
  // it: the node could vote twice) or when how far the log reached is
  // unknown (a missing segment); the log's other errors as open.
  static std::unique_ptr<WalStorage> openRepairing(const std::string& directory,
                                                   const core::wal::WalOptions& options = {});

  StoredState state() const override;
  void setHardState(const HardState& hardState) override;
  void truncateAfter(LogIndex last) override;
  void append(std::span<const LogEntry> entries) override;
  void compact(const RaftSnapshot& snapshot, const HardState& hardState,
               std::span<const LogEntry> log) override;
  void sync() override;
  // Removes the file `repair`, durably.
  void endRepair() override;

  // What the log's open found and did (a torn tail cut, for example).
  const core::wal::RecoveryReport& recovery() const { return recovery_; }
  core::wal::Wal& wal() const { return *wal_; }
  const std::string& directory() const { return directory_; }
  // The snapshot file's path.
  std::string snapshotPath() const;
  // The repair file's path (present while the node repairs).
  std::string repairPath() const;

 private:
  WalStorage(std::string directory, std::shared_ptr<core::wal::FileLayer> files,
             core::wal::OpenedWal opened);
  // The rest of an open once the log is open: a first format record, the
  // compaction a crash left unfinished, the repair file's term and vote.
  static std::unique_ptr<WalStorage> openOn(const std::string& directory,
                                            std::shared_ptr<core::wal::FileLayer> files,
                                            core::wal::OpenedWal opened);
  // Reads the repair file, if any, into repairingUntil_ and repairHardState_.
  void loadRepair();
  // Replays every record from the first format or compaction record on;
  // throws StorageError for one that does not decode or does not fit. The
  // snapshot it returns has no bytes.
  StoredState replay() const;
  // state with the snapshot file's snapshot: a file newer than the log's
  // last compaction (a crash came between them) drops the entries it
  // covers, as an install does.
  StoredState withSnapshotFile(StoredState state) const;
  // Appends and syncs the compaction record, then drops the segments
  // before it.
  void appendCompaction(const RaftSnapshot& snapshot, const HardState& hardState,
                        std::span<const LogEntry> log);

  std::string directory_;
  std::shared_ptr<core::wal::FileLayer> files_;
  std::shared_ptr<core::wal::Wal> wal_;
  core::wal::RecoveryReport recovery_;
  std::uint64_t length_ = 0;     // the log's length with every write applied
  LogIndex snapshotIndex_ = 0;   // of the log's last compaction
  LogIndex repairingUntil_ = 0;  // from the repair file; 0 when there is none
  HardState repairHardState_;    // from the repair file
};

}  // namespace core::raft

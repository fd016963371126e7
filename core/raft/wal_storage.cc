/*
 * Keeps a node's term, vote, log and snapshot as records of one write-ahead log plus a snapshot
 * file, and rebuilds them by replay. Opening replays the log, merges the snapshot file into the
 * result and, when the file is ahead, appends the compaction record that a crash prevented. Later
 * writes append records and keep length_ and snapshotIndex_ in step, so that bounds are checked
 * without a replay. state() repeats the replay and merge, so it reads the disk on each call.
 */
#include "core/raft/wal_storage.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/raft/internal/record_replay.h"
#include "core/raft/internal/storage_records.h"
#include "core/wal/atomic_file.h"

namespace core::raft {
namespace {

namespace records = storage_records;

// Entries go into records of about this many bytes at most, so that a large
// batch stays far below the log's limit on one record.
constexpr std::size_t kEntriesPerRecordBytes = std::size_t{1} << 20;

// The 24 bytes stand for the term, the index and the two lengths. An entry with command "set x 1"
// and one data byte counts 24 + 7 + 1 = 32.
std::size_t encodedSize(const LogEntry& entry) {
  return 24 + entry.command.size() + entry.data.size();
}

}  // namespace

WalStorage::WalStorage(std::string directory, std::shared_ptr<core::wal::FileLayer> files,
                       core::wal::OpenedWal opened)
    : directory_(std::move(directory)),
      files_(std::move(files)),
      wal_(std::move(opened.wal)),
      recovery_(std::move(opened.recovery)) {}

std::unique_ptr<WalStorage> WalStorage::open(const std::string& directory,
                                             const core::wal::WalOptions& options) {
  std::shared_ptr<core::wal::FileLayer> files =
      options.files ? options.files : core::wal::posixFileLayer();
  return openOn(directory, files, core::wal::openWal(directory, options));
}

std::unique_ptr<WalStorage> WalStorage::openOn(const std::string& directory,
                                               std::shared_ptr<core::wal::FileLayer> files,
                                               core::wal::OpenedWal opened) {
  std::unique_ptr<WalStorage> storage(
      new WalStorage(directory, std::move(files), std::move(opened)));
  core::wal::Wal& wal = *storage->wal_;
  // A last number below the first means the log holds no record. The format record is made durable
  // before anything else, since replay needs a format or compaction record to start from.
  if (core::wal::lastNumber(wal) < core::wal::firstNumber(wal)) {
    core::wal::append(wal, records::encodeFormat());
    core::wal::sync(wal);
  }
  StoredState replayed = storage->replay();
  storage->length_ = replayed.log.size();
  // Taken before the snapshot file is merged, so this is the log's own view; a different index
  // after the merge reveals an unfinished compaction.
  storage->snapshotIndex_ = replayed.snapshot.index;
  replayed = storage->withSnapshotFile(std::move(replayed));
  if (replayed.snapshot.index != storage->snapshotIndex_) {
    storage->appendCompaction(replayed.snapshot, replayed.hardState, replayed.log);
  }
  // Runs last because it replays the log again and may append the repair file's term and vote to
  // it.
  storage->loadRepair();
  return storage;
}

std::string WalStorage::snapshotPath() const { return core::wal::joinPath(directory_, "snapshot"); }

StoredState WalStorage::replay() const {
  records::RecordReplay replayed(directory_);
  core::wal::forEachRecord(*wal_, core::wal::firstNumber(*wal_),
                           [&](std::uint64_t number, std::span<const std::uint8_t> payload) {
                             replayed.take(number, payload);
                             return true;
                           });
  return replayed.finish(core::wal::firstNumber(*wal_));
}

StoredState WalStorage::withSnapshotFile(StoredState state) const {
  const std::string path = snapshotPath();
  const std::optional<core::Bytes> file = core::wal::readAtomicFile(*files_, path);
  if (!file) {
    // Without a file, index 0 is a node that has not compacted yet. Any other index means the
    // entries up to it were replaced by a snapshot that is now gone.
    if (state.snapshot.index != 0) {
      throw StorageError("Raft storage " + directory_ + ": its log was compacted at index " +
                         std::to_string(state.snapshot.index) + ", but " + path + " is missing");
    }
    return state;
  }
  RaftSnapshot snapshot;
  try {
    snapshot = records::decodeSnapshotFile(*file);
  } catch (const StorageError& error) {
    throw StorageError(path + ": " + error.what());
  }
  // compact writes the file before its record, so a crash can leave the file newer than the log,
  // but not older.
  if (snapshot.index < state.snapshot.index ||
      (snapshot.index == state.snapshot.index && snapshot.term != state.snapshot.term)) {
    throw StorageError(
        path + " holds the snapshot at index " + std::to_string(snapshot.index) + " of term " +
        std::to_string(snapshot.term) + ", but the log was compacted at index " +
        std::to_string(state.snapshot.index) + " of term " + std::to_string(state.snapshot.term));
  }
  if (snapshot.index > state.snapshot.index) {
    const LogIndex covered = snapshot.index - state.snapshot.index;
    // With the log compacted at 5, entries 6 to 10 and a file at 8, covered is 3 and log[2] is
    // entry 8. If its term matches the snapshot's, 9 and 10 stay; if it differs, or the log ends
    // before 8, the whole log goes.
    if (covered <= state.log.size() && state.log[covered - 1].term == snapshot.term) {
      state.log.erase(state.log.begin(), state.log.begin() + static_cast<std::ptrdiff_t>(covered));
    } else {
      state.log.clear();
    }
  }
  state.snapshot = std::move(snapshot);
  return state;
}

StoredState WalStorage::state() const {
  StoredState state = withSnapshotFile(replay());
  if (repairingUntil_ != 0) {
    state.repairingUntil = repairingUntil_;
    state.hardState = records::laterHardState(state.hardState, repairHardState_);
  }
  return state;
}

void WalStorage::setHardState(const HardState& hardState) {
  core::wal::append(*wal_, records::encodeHardState(hardState));
}

void WalStorage::truncateAfter(LogIndex last) {
  // Checked before the append, because a record with such a cut would make every later replay
  // throw.
  if (last > length_) {
    throw StorageError("truncateAfter(" + std::to_string(last) + ") beyond the log's " +
                       std::to_string(length_) + " entries");
  }
  core::wal::append(*wal_, records::encodeTruncation(last));
  length_ = last;
}

void WalStorage::append(std::span<const LogEntry> entries) {
  while (!entries.empty()) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    // The size is tested before an entry is added, so a record can pass the limit by its last
    // entry, and count == 0 lets an oversized entry through alone. Five entries of 600,000 bytes
    // become records of 2, 2 and 1.
    while (count < entries.size() && (count == 0 || bytes < kEntriesPerRecordBytes)) {
      bytes += encodedSize(entries[count]);
      ++count;
    }
    core::wal::append(*wal_, records::encodeEntries(entries.first(count)));
    // Updated after each record, so if a later append throws, length_ still counts the entries
    // already written.
    length_ += count;
    entries = entries.subspan(count);
  }
}

void WalStorage::compact(const RaftSnapshot& snapshot, const HardState& hardState,
                         std::span<const LogEntry> log) {
  if (snapshot.index <= snapshotIndex_) {
    throw StorageError("a snapshot at index " + std::to_string(snapshot.index) +
                       " does not follow the one at index " + std::to_string(snapshotIndex_));
  }
  // Everything before the snapshot is durable first, so that a crash
  // leaves a prefix of the writes: never the snapshot with an older term
  // or without entries that were written before it.
  core::wal::sync(*wal_);
  core::wal::writeAtomicFile(*files_, snapshotPath(), records::encodeSnapshotFile(snapshot));
  appendCompaction(snapshot, hardState, log);
}

void WalStorage::appendCompaction(const RaftSnapshot& snapshot, const HardState& hardState,
                                  std::span<const LogEntry> log) {
  const std::uint64_t number =
      core::wal::append(*wal_, records::encodeCompaction(snapshot, hardState, log));
  // The record must be durable before dropPrefix deletes the segments it replaces. The fields
  // change after the sync, so a failed one leaves them describing the old log; from here length_
  // counts from the new snapshot.
  core::wal::sync(*wal_);
  length_ = log.size();
  snapshotIndex_ = snapshot.index;
  core::wal::dropPrefix(*wal_, number);
}

void WalStorage::sync() { core::wal::sync(*wal_); }

}  // namespace core::raft

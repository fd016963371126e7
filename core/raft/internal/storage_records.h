// The records of a Raft storage on a write-ahead log: one record per
// write of RaftStorage, encoded as the payload of one log record (the log
// frames and checksums it). docs/raft-storage-format.md describes the
// bytes.
//
// A storage's log starts with a format record (magic and version); then
// each record is a term and vote, a cut of the log, or a run of entries,
// in the order they were written. Replaying them in order rebuilds the
// storage's state. A compaction record restates the whole state after a
// snapshot (its index and term, term and vote, the entries after it), so
// the records before it may be dropped; the snapshot's bytes are in the
// snapshot file, encoded by encodeSnapshotFile.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/raft/storage.h"

namespace core::raft::storage_records {

inline constexpr std::uint32_t kFormatVersion = 1;
// The version a compaction record states: a log that holds one needs a
// reader of version 2, and an older reader refuses its unknown kind.
inline constexpr std::uint32_t kCompactionVersion = 2;
inline constexpr std::uint32_t kSnapshotFileVersion = 1;
inline constexpr std::uint32_t kRepairFileVersion = 1;

struct FormatRecord {
  std::uint32_t version = kFormatVersion;
};
struct Truncation {
  LogIndex last = 0;  // positions from last on are dropped
};
// The whole state after a snapshot: replay starts again from it.
struct Compaction {
  LogIndex index = 0;  // the snapshot's last included index
  Term term = 0;       // and its term
  HardState hardState{};
  std::vector<LogEntry> log{};  // the entries after index
};
using Record = std::variant<FormatRecord, HardState, Truncation, std::vector<LogEntry>, Compaction>;

// Whether a record's bytes start a replay: a format or a compaction record.
bool startsReplay(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encodeFormat();
std::vector<std::uint8_t> encodeHardState(const HardState& hardState);
std::vector<std::uint8_t> encodeTruncation(LogIndex last);
std::vector<std::uint8_t> encodeEntries(std::span<const LogEntry> entries);
std::vector<std::uint8_t> encodeCompaction(const RaftSnapshot& snapshot, const HardState& hardState,
                                           std::span<const LogEntry> log);

// The snapshot file's contents: magic, version, index, term and bytes.
std::vector<std::uint8_t> encodeSnapshotFile(const RaftSnapshot& snapshot);
// Throws StorageError for bytes that encodeSnapshotFile did not write.
RaftSnapshot decodeSnapshotFile(std::span<const std::uint8_t> bytes);

// The repair file's contents (a node repairing a damaged log): magic,
// version, the index up to which it repairs, its term and vote.
struct RepairFile {
  LogIndex until = 0;
  HardState hardState{};
};
std::vector<std::uint8_t> encodeRepairFile(const RepairFile& repair);
// Throws StorageError for bytes that encodeRepairFile did not write.
RepairFile decodeRepairFile(std::span<const std::uint8_t> bytes);

// The later of two term-and-vote states of one node: the higher term, or in
// one term the one with a vote (a vote, once cast, holds for the term).
HardState laterHardState(const HardState& a, const HardState& b);

// The record those bytes encode. Throws StorageError naming what is wrong
// (an unknown kind, a length past the end, bytes left over) for bytes that
// no encode function wrote.
Record decode(std::span<const std::uint8_t> bytes);

// Replays a record after the format record (a compaction record replaces
// the whole state but the snapshot's bytes). Throws StorageError for a
// second format record or a cut beyond the log's end.
void replay(StoredState& state, const Record& record);

}  // namespace core::raft::storage_records

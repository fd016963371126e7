// The records of a Raft storage on a write-ahead log: one record per
// write of RaftStorage, encoded as the payload of one log record (the log
// frames and checksums it). docs/raft-storage-format.md describes the
// bytes.
//
// A storage's log starts with a format record (magic and version); then
// each record is a term and vote, a cut of the log, or a run of entries,
// in the order they were written. Replaying them in order rebuilds the
// storage's state.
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

struct FormatRecord {
  std::uint32_t version = kFormatVersion;
};
struct Truncation {
  LogIndex last = 0;  // positions from last on are dropped
};
using Record = std::variant<FormatRecord, HardState, Truncation, std::vector<LogEntry>>;

std::vector<std::uint8_t> encodeFormat();
std::vector<std::uint8_t> encodeHardState(const HardState& hardState);
std::vector<std::uint8_t> encodeTruncation(LogIndex last);
std::vector<std::uint8_t> encodeEntries(std::span<const LogEntry> entries);

// The record those bytes encode. Throws StorageError naming what is wrong
// (an unknown kind, a length past the end, bytes left over) for bytes that
// no encode function wrote.
Record decode(std::span<const std::uint8_t> bytes);

// Replays a record after the format record. Throws StorageError for a
// second format record or a cut beyond the log's end.
void replay(StoredState& state, const Record& record);

}  // namespace core::raft::storage_records

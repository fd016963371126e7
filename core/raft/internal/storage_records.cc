/*
 * Turns the changes of a Raft storage into byte records, and snapshots and repair data into files
 * of their own, and reads them back. The encode functions lay fields out through a Writer; the
 * decode functions read the same fields in the same order through a Reader, which throws
 * StorageError on input that is too short. For a log, decode yields one Record at a time and
 * replay applies it to a StoredState, which must see the records in log order because cuts and
 * appends build on what came before. The functions keep no state between calls. The bytes outlive
 * the process, so a change of layout has to be made on both sides and under a new version.
 */
#include "core/raft/internal/storage_records.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace core::raft::storage_records {
namespace {

// The first byte of every record.
enum Kind : std::uint8_t {
  // These numbers are stored in logs, so a kind must keep its number; renumbering would make
  // existing records decode as something else.
  kFormat = 1,
  kHardState = 2,
  kTruncation = 3,
  kEntries = 4,
  kCompaction = 5,
};

// Shared by the format and the compaction record, the two kinds a replay can start from. The zero
// fills the name up to eight bytes. The two files below have magics of their own, so one is not
// taken for the other.
constexpr std::array<std::uint8_t, 8> kMagic{'R', 'A', 'F', 'T', 'L', 'O', 'G', '\0'};
constexpr std::array<std::uint8_t, 8> kSnapshotMagic{'R', 'A', 'F', 'T', 'S', 'N', 'A', 'P'};
constexpr std::array<std::uint8_t, 8> kRepairMagic{'R', 'A', 'F', 'T', 'R', 'E', 'P', 'R'};

class Writer {
 public:
  // For the files, which open with a magic instead of a kind byte.
  Writer() = default;
  explicit Writer(Kind kind) { bytes_.push_back(kind); }

  void u32(std::uint32_t value) { little(value, 4); }
  void u64(std::uint64_t value) { little(value, 8); }
  // The length goes first so that Reader::bytes knows where the data ends: the text "n1" becomes
  // 2, 0, 0, 0, 'n', '1'.
  void bytes(std::span<const std::uint8_t> data) {
    u32(static_cast<std::uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  void text(std::string_view data) {
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  void magic(const std::array<std::uint8_t, 8>& magic) {
    bytes_.insert(bytes_.end(), magic.begin(), magic.end());
  }
  // An entry takes 8 + 8 bytes for term and index and 4 + 4 for the two lengths, 24 even when
  // command and data are empty. Reader::entries bounds its count by that figure, so a new field
  // here changes it there too.
  void entries(std::span<const LogEntry> entries) {
    u32(static_cast<std::uint32_t>(entries.size()));
    for (const LogEntry& entry : entries) {
      u64(entry.term);
      u64(entry.index);
      text(entry.command);
      bytes(entry.data);
    }
  }
  // Moves the buffer out, so it is the last call on a Writer.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  // Writes the lowest byte first whatever the host's byte order: 258 in four bytes is 2, 1, 0, 0.
  void little(std::uint64_t value, int width) {
    for (int k = 0; k < width; ++k) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
    }
  }

  std::vector<std::uint8_t> bytes_;
};

// Consumes a record from the front. It holds a view, as do the spans it returns, so the underlying
// bytes must outlive both; text and entries return copies.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return take(1)[0]; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::uint64_t u64() { return little(8); }
  std::span<const std::uint8_t> bytes() { return take(u32()); }
  std::string text() {
    const std::span<const std::uint8_t> data = bytes();
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
  // Consumes the eight bytes even when they differ, and throws if fewer are left.
  bool magic(const std::array<std::uint8_t, 8>& magic) {
    const std::span<const std::uint8_t> found = take(magic.size());
    return std::equal(found.begin(), found.end(), magic.begin());
  }
  std::vector<LogEntry> entries() {
    // bytes_ now holds what follows the count: 100 bytes allow at most 4 entries. Dividing the
    // size, rather than multiplying the count, keeps a huge count from wrapping around in 32 bits.
    const std::uint32_t count = u32();
    // Each entry takes at least 24 bytes: a count larger than the record
    // can hold is damage, not a reason to allocate.
    if (count > bytes_.size() / 24) {
      throw StorageError("a Raft storage record counts " + std::to_string(count) + " entries in " +
                         std::to_string(bytes_.size()) + " bytes");
    }
    std::vector<LogEntry> entries;
    entries.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      LogEntry entry;
      entry.term = u64();
      entry.index = u64();
      entry.command = text();
      const std::span<const std::uint8_t> data = bytes();
      entry.data.assign(data.begin(), data.end());
      entries.push_back(std::move(entry));
    }
    return entries;
  }
  std::span<const std::uint8_t> rest() { return take(bytes_.size()); }
  // Called once the known fields are read. Bytes left over mean that the record does not have the
  // expected layout, even though every field could be read.
  void end() const {
    if (!bytes_.empty()) {
      throw StorageError("a Raft storage record has " + std::to_string(bytes_.size()) +
                         " bytes left over");
    }
  }

 private:
  // All reads pass through here, so this is the one bounds check. It must come before first(),
  // whose behaviour is undefined for a count beyond the span. A count of 0 gives an empty span.
  std::span<const std::uint8_t> take(std::size_t count) {
    if (count > bytes_.size()) {
      throw StorageError("a Raft storage record ends early");
    }
    const std::span<const std::uint8_t> taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }
  std::uint64_t little(int width) {
    const std::span<const std::uint8_t> data = take(static_cast<std::size_t>(width));
    std::uint64_t value = 0;
    for (int k = 0; k < width; ++k) {
      // Widened before the shift, because a byte would promote to int and shifting that by 32 or
      // more is undefined.
      value |= std::uint64_t{data[static_cast<std::size_t>(k)]} << (8 * k);
    }
    return value;
  }

  std::span<const std::uint8_t> bytes_;
};

// Reads the magic and version that open one of the node's own files
// (what: "snapshot" or "repair"), refusing another file or another version.
void readFileHeader(Reader& in, const std::array<std::uint8_t, 8>& magic, std::uint32_t version,
                    const std::string& what) {
  // Checked before the version, since the number behind a foreign magic means nothing.
  if (!in.magic(magic)) {
    throw StorageError("not a Raft " + what + " file: it lacks the magic");
  }
  const std::uint32_t found = in.u32();
  if (found != version) {
    throw StorageError("a Raft " + what + " file of version " + std::to_string(found) +
                       "; this build reads version " + std::to_string(version));
  }
}

}  // namespace

std::vector<std::uint8_t> encodeFormat() {
  Writer out(kFormat);
  out.magic(kMagic);
  out.u32(kFormatVersion);
  return out.take();
}

// Holds both fields, so the latest such record replaces the earlier ones outright. Term 1 with a
// vote for "n1" takes 1 + 8 + 4 + 2 = 15 bytes.
std::vector<std::uint8_t> encodeHardState(const HardState& hardState) {
  Writer out(kHardState);
  out.u64(hardState.currentTerm);
  out.text(hardState.votedFor);
  return out.take();
}

// In replay, last is the number of entries that stay, so 0 empties the log.
std::vector<std::uint8_t> encodeTruncation(LogIndex last) {
  Writer out(kTruncation);
  out.u64(last);
  return out.take();
}

std::vector<std::uint8_t> encodeEntries(std::span<const LogEntry> entries) {
  Writer out(kEntries);
  out.entries(entries);
  return out.take();
}

// Carries the whole state except the snapshot's bytes, of which only index and term are recorded.
// That is why replay can start here and ignore the records before it.
std::vector<std::uint8_t> encodeCompaction(const RaftSnapshot& snapshot, const HardState& hardState,
                                           std::span<const LogEntry> log) {
  Writer out(kCompaction);
  out.magic(kMagic);
  out.u32(kCompactionVersion);
  out.u64(snapshot.index);
  out.u64(snapshot.term);
  out.u64(hardState.currentTerm);
  out.text(hardState.votedFor);
  out.entries(log);
  return out.take();
}

std::vector<std::uint8_t> encodeSnapshotFile(const RaftSnapshot& snapshot) {
  Writer out;
  out.magic(kSnapshotMagic);
  out.u32(kSnapshotFileVersion);
  out.u64(snapshot.index);
  out.u64(snapshot.term);
  // The size is written in 64 bits and the data appended raw below, because Writer::bytes would
  // put a 32-bit length in front.
  out.u64(snapshot.data.size());
  std::vector<std::uint8_t> bytes = out.take();
  bytes.insert(bytes.end(), snapshot.data.begin(), snapshot.data.end());
  return bytes;
}

RaftSnapshot decodeSnapshotFile(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  readFileHeader(in, kSnapshotMagic, kSnapshotFileVersion, "snapshot");
  RaftSnapshot snapshot;
  snapshot.index = in.u64();
  snapshot.term = in.u64();
  const std::uint64_t size = in.u64();
  const std::span<const std::uint8_t> data = in.rest();
  // rest() has taken everything, so this comparison covers a file cut short as well as one with
  // extra bytes, and no end() is needed.
  if (data.size() != size) {
    throw StorageError("a Raft snapshot file announces " + std::to_string(size) +
                       " bytes and holds " + std::to_string(data.size()));
  }
  snapshot.data.assign(data.begin(), data.end());
  return snapshot;
}

std::vector<std::uint8_t> encodeRepairFile(const RepairFile& repair) {
  Writer out;
  out.magic(kRepairMagic);
  out.u32(kRepairFileVersion);
  out.u64(repair.until);
  out.u64(repair.hardState.currentTerm);
  out.text(repair.hardState.votedFor);
  return out.take();
}

RepairFile decodeRepairFile(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  readFileHeader(in, kRepairMagic, kRepairFileVersion, "repair");
  RepairFile repair;
  repair.until = in.u64();
  repair.hardState.currentTerm = in.u64();
  repair.hardState.votedFor = in.text();
  in.end();
  return repair;
}

// Picks one state whole and never mixes fields, as a vote belongs to its term: {4, ""} wins over
// {3, "n2"}. In equal terms a recorded vote wins over none, so {3, ""} and {3, "n2"} give {3,
// "n2"}; forgetting it would allow a second vote in term 3. If both name a vote, a is returned.
HardState laterHardState(const HardState& a, const HardState& b) {
  if (a.currentTerm != b.currentTerm) {
    return a.currentTerm > b.currentTerm ? a : b;
  }
  return a.votedFor.empty() ? b : a;
}

// Looks at the kind byte alone, so a damaged format or compaction record still counts as a start
// and is refused by decode, not skipped.
bool startsReplay(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && (bytes[0] == kFormat || bytes[0] == kCompaction);
}

Record decode(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Record record;
  // An empty record throws here, so the default branch can read bytes[0].
  switch (in.u8()) {
    case kFormat: {
      if (!in.magic(kMagic)) {
        throw StorageError("not a Raft storage: its first record lacks the magic");
      }
      const std::uint32_t version = in.u32();
      if (version != kFormatVersion) {
        throw StorageError("a Raft storage of format version " + std::to_string(version) +
                           "; this build reads version " + std::to_string(kFormatVersion));
      }
      record = FormatRecord{version};
      break;
    }
    case kHardState: {
      HardState hardState;
      hardState.currentTerm = in.u64();
      hardState.votedFor = in.text();
      record = std::move(hardState);
      break;
    }
    case kTruncation:
      record = Truncation{in.u64()};
      break;
    case kEntries:
      record = in.entries();
      break;
    case kCompaction: {
      if (!in.magic(kMagic)) {
        throw StorageError("a compaction record lacks the magic");
      }
      const std::uint32_t version = in.u32();
      if (version != kCompactionVersion) {
        throw StorageError("a Raft storage compaction of format version " +
                           std::to_string(version) + "; this build reads version " +
                           std::to_string(kCompactionVersion));
      }
      Compaction compaction;
      compaction.index = in.u64();
      compaction.term = in.u64();
      compaction.hardState.currentTerm = in.u64();
      compaction.hardState.votedFor = in.text();
      compaction.log = in.entries();
      record = std::move(compaction);
      break;
    }
    default:
      throw StorageError("a Raft storage record of unknown kind " + std::to_string(bytes[0]));
  }
  // Applies to every kind above, so a record with a valid beginning and extra bytes is refused as
  // well.
  in.end();
  return record;
}

void replay(StoredState& state, const Record& record) {
  // RecordReplay::take returns on the format record that opens a log without calling replay, so
  // one arriving here is out of place.
  if (std::holds_alternative<FormatRecord>(record)) {
    throw StorageError("a second format record inside a Raft storage");
  }
  if (const auto* hardState = std::get_if<HardState>(&record)) {
    state.hardState = *hardState;
  } else if (const auto* compaction = std::get_if<Compaction>(&record)) {
    // Replaces log and hard state instead of merging, which makes the result independent of
    // anything replayed earlier.
    state.hardState = compaction->hardState;
    state.log = compaction->log;
    state.snapshot = RaftSnapshot{.index = compaction->index, .term = compaction->term};
  } else if (const auto* truncation = std::get_if<Truncation>(&record)) {
    // A cut at exactly the log's size changes nothing. Beyond it, resize would grow the log: a cut
    // after 5 in a log of 3 would invent two blank entries.
    if (truncation->last > state.log.size()) {
      throw StorageError("a cut after position " + std::to_string(truncation->last) +
                         " of a log of " + std::to_string(state.log.size()) + " entries");
    }
    state.log.resize(truncation->last);
  } else {
    const auto& entries = std::get<std::vector<LogEntry>>(record);
    // Entries go behind the existing ones whatever index they carry, so a tail that is to be
    // replaced must have been cut by an earlier truncation record.
    state.log.insert(state.log.end(), entries.begin(), entries.end());
  }
}

}  // namespace core::raft::storage_records

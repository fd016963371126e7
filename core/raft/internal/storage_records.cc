#include "core/raft/internal/storage_records.h"

#include <array>
#include <string_view>
#include <utility>

namespace core::raft::storage_records {
namespace {

// The first byte of every record.
enum Kind : std::uint8_t {
  kFormat = 1,
  kHardState = 2,
  kTruncation = 3,
  kEntries = 4,
};

constexpr std::array<std::uint8_t, 8> kMagic{'R', 'A', 'F', 'T', 'L', 'O', 'G', '\0'};

class Writer {
 public:
  explicit Writer(Kind kind) { bytes_.push_back(kind); }

  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value) { little(value, 4); }
  void u64(std::uint64_t value) { little(value, 8); }
  void bytes(std::span<const std::uint8_t> data) {
    u32(static_cast<std::uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  void text(std::string_view data) {
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void little(std::uint64_t value, int width) {
    for (int k = 0; k < width; ++k) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
    }
  }

  std::vector<std::uint8_t> bytes_;
};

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
  void end() const {
    if (!bytes_.empty()) {
      throw StorageError("a Raft storage record has " + std::to_string(bytes_.size()) +
                         " bytes left over");
    }
  }

 private:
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
      value |= std::uint64_t{data[static_cast<std::size_t>(k)]} << (8 * k);
    }
    return value;
  }

  std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::vector<std::uint8_t> encodeFormat() {
  Writer out(kFormat);
  for (std::uint8_t byte : kMagic) {
    out.u8(byte);
  }
  out.u32(kFormatVersion);
  return out.take();
}

std::vector<std::uint8_t> encodeHardState(const HardState& hardState) {
  Writer out(kHardState);
  out.u64(hardState.currentTerm);
  out.text(hardState.votedFor);
  return out.take();
}

std::vector<std::uint8_t> encodeTruncation(LogIndex last) {
  Writer out(kTruncation);
  out.u64(last);
  return out.take();
}

std::vector<std::uint8_t> encodeEntries(std::span<const LogEntry> entries) {
  Writer out(kEntries);
  out.u32(static_cast<std::uint32_t>(entries.size()));
  for (const LogEntry& entry : entries) {
    out.u64(entry.term);
    out.u64(entry.index);
    out.text(entry.command);
    out.bytes(entry.data);
  }
  return out.take();
}

Record decode(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Record record;
  switch (in.u8()) {
    case kFormat: {
      for (std::uint8_t byte : kMagic) {
        if (in.u8() != byte) {
          throw StorageError("not a Raft storage: its first record lacks the magic");
        }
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
    case kEntries: {
      std::vector<LogEntry> entries;
      const std::uint32_t count = in.u32();
      // Each entry takes at least 24 bytes: a count larger than the record
      // can hold is damage, not a reason to allocate.
      if (count > bytes.size() / 24) {
        throw StorageError("a Raft storage record counts " + std::to_string(count) +
                           " entries in " + std::to_string(bytes.size()) + " bytes");
      }
      entries.reserve(count);
      for (std::uint32_t k = 0; k < count; ++k) {
        LogEntry entry;
        entry.term = in.u64();
        entry.index = in.u64();
        entry.command = in.text();
        const std::span<const std::uint8_t> data = in.bytes();
        entry.data.assign(data.begin(), data.end());
        entries.push_back(std::move(entry));
      }
      record = std::move(entries);
      break;
    }
    default:
      throw StorageError("a Raft storage record of unknown kind " + std::to_string(bytes[0]));
  }
  in.end();
  return record;
}

void replay(StoredState& state, const Record& record) {
  if (std::holds_alternative<FormatRecord>(record)) {
    throw StorageError("a second format record inside a Raft storage");
  }
  if (const auto* hardState = std::get_if<HardState>(&record)) {
    state.hardState = *hardState;
  } else if (const auto* truncation = std::get_if<Truncation>(&record)) {
    if (truncation->last > state.log.size()) {
      throw StorageError("a cut after position " + std::to_string(truncation->last) +
                         " of a log of " + std::to_string(state.log.size()) + " entries");
    }
    state.log.resize(truncation->last);
  } else {
    const auto& entries = std::get<std::vector<LogEntry>>(record);
    state.log.insert(state.log.end(), entries.begin(), entries.end());
  }
}

}  // namespace core::raft::storage_records

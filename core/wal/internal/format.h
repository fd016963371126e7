// The bytes of a segment file: its header, the record frame and where each
// record starts. docs/wal_format.md describes the same layout for readers
// outside the code. Internal to core/wal.
//
// Thread safety: pure functions over the caller's buffers.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "core/common/bytes.h"

namespace core::wal::internal {

inline constexpr std::array<std::uint8_t, 8> kSegmentMagic = {'D', 'B', 'C', 'W',
                                                              'A', 'L', 'S', 'G'};
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::uint64_t kSegmentHeaderSize = 32;
inline constexpr std::uint64_t kRecordHeaderSize = 24;
inline constexpr std::uint64_t kRecordAlignment = 8;
inline constexpr std::uint64_t kFrameSectorSize = 512;
inline constexpr std::uint64_t kMaxPayload = std::uint64_t{1} << 30;

// Where a record goes when the previous one ended at `end`: the next 8-byte
// boundary, moved to the next sector when the header would cross one, so a
// header is always written by one sector write.
inline std::uint64_t recordStart(std::uint64_t end) {
  const auto aligned = (end + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment;
  const auto inSector = aligned % kFrameSectorSize;
  if (inSector + kRecordHeaderSize > kFrameSectorSize) {
    return aligned - inSector + kFrameSectorSize;
  }
  return aligned;
}

// Where the bytes of a record that starts at `start` end, padding included.
inline std::uint64_t recordEnd(std::uint64_t start, std::uint64_t payloadSize) {
  const auto end = start + kRecordHeaderSize + payloadSize;
  return (end + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment;
}

struct SegmentHeader {
  std::uint64_t firstNumber = 0;
};

std::array<std::uint8_t, kSegmentHeaderSize> encodeSegmentHeader(std::uint64_t firstNumber);

// The header in bytes, or the reason it is not one of this format.
struct DecodedSegmentHeader {
  std::optional<SegmentHeader> header;
  std::string fault;
};
DecodedSegmentHeader decodeSegmentHeader(std::span<const std::uint8_t> bytes);

struct RecordHeader {
  std::uint32_t checksum = 0;
  std::uint32_t length = 0;
  std::uint64_t number = 0;
  // Every record numbered below this was durable when this one was written.
  std::uint64_t durableBefore = 0;
};

// Writes a record's header into out (kRecordHeaderSize bytes), with the
// checksum over the header's other fields and the payload.
void encodeRecordHeader(std::uint8_t* out, std::uint64_t number, std::uint64_t durableBefore,
                        std::span<const std::uint8_t> payload);

// True iff header's checksum matches its fields and payload.
bool checksumMatches(const RecordHeader& header, const std::uint8_t* headerBytes,
                     std::span<const std::uint8_t> payload);

// The file name of the segment whose first record is number, and of the
// temporary file it is made in.
std::string segmentFileName(std::uint64_t firstNumber);
std::string temporarySegmentFileName(std::uint64_t firstNumber);

// The first record number a segment file name carries; nothing if name is
// no segment's.
std::optional<std::uint64_t> parseSegmentFileName(const std::string& name);
bool isTemporarySegmentFileName(const std::string& name);

// Little-endian fields, read and written whole (a byte at a time, the
// compiler stores narrow and loads wide, and the reopen stalls on it).
inline void putU32(std::uint8_t* out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  std::memcpy(out, &v, 4);
}
inline void putU64(std::uint8_t* out, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  std::memcpy(out, &v, 8);
}
inline std::uint32_t getU32(const std::uint8_t* in) {
  std::uint32_t v;
  std::memcpy(&v, in, 4);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}
inline std::uint64_t getU64(const std::uint8_t* in) {
  std::uint64_t v;
  std::memcpy(&v, in, 8);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

inline RecordHeader decodeRecordHeader(const std::uint8_t* bytes) {
  return {getU32(bytes), getU32(bytes + 4), getU64(bytes + 8), getU64(bytes + 16)};
}

}  // namespace core::wal::internal

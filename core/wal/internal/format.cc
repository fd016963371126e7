/*
 * Translates between the log's values and their forms on disk: segment file names, segment headers
 * and record headers. Names are built by numbered and read back by parseNumbered, with the suffix
 * telling finished segments from temporary ones. Headers are written field by field at fixed
 * offsets, with the checksum computed last over the fields already in place; decoding reports the
 * first rule broken as text instead of throwing.
 */
#include "core/wal/internal/format.h"

#include <algorithm>
#include <cstdio>

#include "core/wal/internal/crc32c.h"

namespace core::wal::internal {

namespace {

constexpr const char* kSegmentPrefix = "wal-";
constexpr const char* kSegmentSuffix = ".seg";
constexpr const char* kTemporarySuffix = ".tmp";
constexpr std::size_t kNumberDigits = 20;

// Twenty digits hold the largest 64-bit number, and the zero padding makes the order of names the
// order of numbers. The extra char is for the terminating null.
std::string numbered(std::uint64_t number, const char* suffix) {
  char digits[kNumberDigits + 1];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
  return kSegmentPrefix + std::string(digits) + suffix;
}

std::optional<std::uint64_t> parseNumbered(const std::string& name, const std::string& suffix) {
  const std::string prefix = kSegmentPrefix;
  // The exact length is tested first, which keeps the suffix position and the digit indexes below
  // within the name.
  if (name.size() != prefix.size() + kNumberDigits + suffix.size() ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (std::size_t k = 0; k < kNumberDigits; ++k) {
    const char c = name[prefix.size() + k];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value is 18446744073709551615: after its
    // first 19 digits a final 5 passes, while a 6 lowers the limit to one less than number and is
    // refused.
    if (number > (~std::uint64_t{0} - digit) / 10) {
      return std::nullopt;
    }
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace

std::array<std::uint8_t, kSegmentHeaderSize> encodeSegmentHeader(std::uint64_t firstNumber) {
  std::array<std::uint8_t, kSegmentHeaderSize> out{};
  std::copy(kSegmentMagic.begin(), kSegmentMagic.end(), out.begin());
  putU32(out.data() + 8, kFormatVersion);
  putU32(out.data() + 12, static_cast<std::uint32_t>(kSegmentHeaderSize));
  putU64(out.data() + 16, firstNumber);
  // Covers bytes 0 to 23, so the fields above must be written first. The bytes from 28 on keep the
  // zeros of the initialisation.
  putU32(out.data() + 24, crc32cExtend(0, out.data(), 24));
  return out;
}

DecodedSegmentHeader decodeSegmentHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSegmentHeaderSize) {
    return {std::nullopt, "the file is shorter than a segment header"};
  }
  if (!std::equal(kSegmentMagic.begin(), kSegmentMagic.end(), bytes.begin())) {
    return {std::nullopt, "the file does not start with the segment magic"};
  }
  // Checked ahead of the version, so a damaged version field is reported as a bad checksum and not
  // as another format.
  if (getU32(bytes.data() + 24) != crc32cExtend(0, bytes.data(), 24)) {
    return {std::nullopt, "the segment header's checksum does not match"};
  }
  // These four bytes lie outside the checksum; this test alone notices a changed bit in them.
  if (getU32(bytes.data() + 28) != 0) {
    return {std::nullopt, "the segment header has bytes set that this version leaves zero"};
  }
  const auto version = getU32(bytes.data() + 8);
  if (version != kFormatVersion || getU32(bytes.data() + 12) != kSegmentHeaderSize) {
    return {std::nullopt, "the segment is of format version " + std::to_string(version) +
                              ", this program reads version " + std::to_string(kFormatVersion)};
  }
  return {SegmentHeader{getU64(bytes.data() + 16)}, {}};
}

void encodeRecordHeader(std::uint8_t* out, std::uint64_t number, std::uint64_t durableBefore,
                        std::span<const std::uint8_t> payload) {
  // The length field has 32 bits, so the caller must keep the payload below 4 GiB.
  putU32(out + 4, static_cast<std::uint32_t>(payload.size()));
  putU64(out + 8, number);
  putU64(out + 16, durableBefore);
  // The checksum skips its own first four bytes and runs on from the header into the payload, so
  // it also ties the payload to its number and durableBefore. The payload itself is not copied to
  // out.
  const auto crc =
      crc32cExtend(crc32cExtend(0, out + 4, kRecordHeaderSize - 4), payload.data(), payload.size());
  putU32(out, crc);
}

bool checksumMatches(const RecordHeader& header, const std::uint8_t* headerBytes,
                     std::span<const std::uint8_t> payload) {
  if (payload.data() == headerBytes + kRecordHeaderSize) {
    // Header and payload side by side, as a reader holds them: one pass.
    return header.checksum ==
           crc32cExtend(0, headerBytes + 4, kRecordHeaderSize - 4 + payload.size());
  }
  // The payload lies elsewhere, so the checksum is chained over two pieces, just as
  // encodeRecordHeader computes it.
  return header.checksum == crc32cExtend(crc32cExtend(0, headerBytes + 4, kRecordHeaderSize - 4),
                                         payload.data(), payload.size());
}

std::string segmentFileName(std::uint64_t firstNumber) {
  return numbered(firstNumber, kSegmentSuffix);
}

std::string temporarySegmentFileName(std::uint64_t firstNumber) {
  return numbered(firstNumber, kTemporarySuffix);
}

// A temporary name yields nullopt here, as do a missing digit and a number beyond 64 bits.
std::optional<std::uint64_t> parseSegmentFileName(const std::string& name) {
  return parseNumbered(name, kSegmentSuffix);
}

bool isTemporarySegmentFileName(const std::string& name) {
  return parseNumbered(name, kTemporarySuffix).has_value();
}

}  // namespace core::wal::internal

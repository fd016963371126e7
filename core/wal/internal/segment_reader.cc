#include "core/wal/internal/segment_reader.h"

#include <algorithm>
#include <array>

#include "core/wal/internal/crc32c.h"

namespace core::wal::internal {

namespace {

// Small enough that what a read brought in is still in the core's cache
// when the records are decoded from it.
constexpr std::size_t kReadBufferSize = std::size_t{128} << 10;

// A record whose bytes the reader's buffer holds, not checked yet. Left
// uninitialised on purpose: the scan fills the entries it uses, and zeroing
// the batch on every call cost a quarter of the scan.
struct Candidate {
  std::uint64_t start;
  const std::uint8_t* bytes;
  std::uint32_t checksum;
  std::uint32_t length;
  std::uint64_t number;
  std::uint64_t durableBefore;
};

// The fast path of a scan: takes up to kCrc32cLanes records that follow
// scan.end and lie whole in the reader's buffer, checksums them side by
// side, and accepts them in order while each is valid (as decodeNext would
// find it), calling visit. Returns false when it accepted none, or the
// visitor asked to stop; the record-at-a-time path then decodes the next
// record, and tells what is wrong with it.
bool acceptBatch(SegmentReader& reader, std::uint64_t firstNumber, SegmentScan& scan,
                 const RecordVisitor& visit) {
  // NOLINTBEGIN(cppcoreguidelines-pro-type-member-init): filled before use.
  std::array<Candidate, kCrc32cLanes> batch;
  std::array<const std::uint8_t*, kCrc32cLanes> data;
  std::array<std::size_t, kCrc32cLanes> sizes;
  std::array<std::uint32_t, kCrc32cLanes> checksums;
  // NOLINTEND(cppcoreguidelines-pro-type-member-init)
  std::size_t count = 0;
  auto end = scan.end;
  while (count < batch.size()) {
    const auto start = recordStart(end);
    const auto* headerBytes = reader.bufferedAt(start, kRecordHeaderSize);
    if (headerBytes == nullptr) {
      break;
    }
    const auto header = decodeRecordHeader(headerBytes);
    if (header.length > kMaxPayload ||
        reader.bufferedAt(start, kRecordHeaderSize + header.length) == nullptr) {
      break;
    }
    batch[count] = {start,         headerBytes,   header.checksum,
                    header.length, header.number, header.durableBefore};
    // The checksum covers the header after its own field, and the payload.
    data[count] = headerBytes + 4;
    sizes[count] = kRecordHeaderSize - 4 + header.length;
    ++count;
    end = recordEnd(start, header.length);
  }
  if (count == 0) {
    return false;
  }
  crc32cSideBySide(data.data(), sizes.data(), count, checksums.data());
  for (std::size_t k = 0; k < count; ++k) {
    const auto& record = batch[k];
    const auto expected = firstNumber + scan.count;
    if (checksums[k] != record.checksum || record.number != expected ||
        record.durableBefore > record.number) {
      return k > 0;
    }
    ++scan.count;
    scan.end = recordEnd(record.start, record.length);
    if (visit && !visit(expected, std::span(record.bytes + kRecordHeaderSize, record.length))) {
      scan.stopped = true;
      return false;
    }
  }
  return true;
}

}  // namespace

SegmentReader::SegmentReader(File& file, std::uint64_t fileSize)
    : file_(file), fileSize_(fileSize) {}

const std::uint8_t* SegmentReader::refill(std::uint64_t offset, std::size_t n) {
  if (offset > fileSize_ || n > fileSize_ - offset) {
    return nullptr;
  }
  const auto length = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max(n, kReadBufferSize), fileSize_ - offset));
  if (buffer_.size() < length) {
    buffer_.resize(length);
  }
  bufferStart_ = offset;
  bufferLength_ = file_.readAt(offset, std::span(buffer_.data(), length));
  if (bufferLength_ < n) {
    return nullptr;
  }
  return buffer_.data();
}

DecodedRecord decodeNext(SegmentReader& reader, std::uint64_t end, std::uint64_t expected) {
  DecodedRecord record;
  record.start = recordStart(end);
  if (record.start >= reader.fileSize()) {
    return record;
  }
  record.status = rsDamaged;
  const auto* headerBytes = reader.bytesAt(record.start, kRecordHeaderSize);
  if (headerBytes == nullptr) {
    return record;
  }
  record.header = decodeRecordHeader(headerBytes);
  if (record.header.length > kMaxPayload) {
    return record;
  }
  // The header and payload are read as one span, so both stay valid.
  const auto* bytes = reader.bytesAt(record.start, kRecordHeaderSize + record.header.length);
  if (bytes == nullptr) {
    return record;
  }
  record.payload = std::span(bytes + kRecordHeaderSize, record.header.length);
  if (!checksumMatches(record.header, bytes, record.payload)) {
    return record;
  }
  if (record.header.number != expected) {
    record.status = rsMisnumbered;
  } else if (record.header.durableBefore > record.header.number) {
    record.status = rsMalformed;
  } else {
    record.status = rsValid;
  }
  return record;
}

SegmentScan scanSegment(SegmentReader& reader, std::uint64_t firstNumber,
                        const RecordVisitor& visit) {
  SegmentScan scan;
  scan.end = kSegmentHeaderSize;
  while (true) {
    if (acceptBatch(reader, firstNumber, scan, visit)) {
      continue;
    }
    if (scan.stopped) {
      return scan;
    }
    auto record = decodeNext(reader, scan.end, firstNumber + scan.count);
    if (record.status != rsValid) {
      scan.stop = record;
      return scan;
    }
    ++scan.count;
    scan.end = recordEnd(record.start, record.header.length);
    if (visit && !visit(record.header.number, record.payload)) {
      scan.stopped = true;
      return scan;
    }
  }
}

std::optional<std::uint64_t> findDurabilityProof(SegmentReader& reader, std::uint64_t from,
                                                 std::uint64_t damagedNumber) {
  // The damage hides where the next record starts: every 8-byte boundary
  // after it is tried.
  for (auto at = from + kRecordAlignment; at + kRecordHeaderSize <= reader.fileSize();
       at += kRecordAlignment) {
    const auto* headerBytes = reader.bytesAt(at, kRecordHeaderSize);
    const auto header = decodeRecordHeader(headerBytes);
    if (header.length > kMaxPayload || header.durableBefore <= damagedNumber ||
        header.durableBefore > header.number) {
      continue;
    }
    const auto* bytes = reader.bytesAt(at, kRecordHeaderSize + header.length);
    if (bytes != nullptr &&
        checksumMatches(header, bytes, std::span(bytes + kRecordHeaderSize, header.length))) {
      return at;
    }
  }
  return std::nullopt;
}

}  // namespace core::wal::internal

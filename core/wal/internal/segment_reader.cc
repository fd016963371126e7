#include "core/wal/internal/segment_reader.h"

#include <algorithm>

namespace core::wal::internal {

namespace {

// Small enough that what a read brought in is still in the core's cache
// when the records are decoded from it.
constexpr std::size_t kReadBufferSize = std::size_t{128} << 10;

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

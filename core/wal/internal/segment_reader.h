// Reading the records of one segment file in order, through a buffer of a
// megabyte, and telling where and how the run of valid records ends.
// Internal to core/wal.
//
// Thread safety: one reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/common/bytes.h"
#include "core/wal/file_layer.h"
#include "core/wal/internal/format.h"

namespace core::wal::internal {

class SegmentReader {
 public:
  SegmentReader(File& file, std::uint64_t fileSize);

  // The n bytes at offset, valid until the next call; nullptr when the file
  // holds fewer.
  const std::uint8_t* bytesAt(std::uint64_t offset, std::size_t n) {
    if (offset >= bufferStart_ && offset - bufferStart_ <= bufferLength_ &&
        n <= bufferLength_ - (offset - bufferStart_)) {
      return buffer_.data() + (offset - bufferStart_);
    }
    return refill(offset, n);
  }

  // The n bytes at offset if the buffer holds them now (never reads, so
  // pointers handed out earlier stay valid); nullptr otherwise.
  [[nodiscard]] const std::uint8_t* bufferedAt(std::uint64_t offset, std::uint64_t n) const {
    if (offset >= bufferStart_ && offset - bufferStart_ <= bufferLength_ &&
        n <= bufferLength_ - (offset - bufferStart_)) {
      return buffer_.data() + (offset - bufferStart_);
    }
    return nullptr;
  }

  [[nodiscard]] std::uint64_t fileSize() const { return fileSize_; }

 private:
  const std::uint8_t* refill(std::uint64_t offset, std::size_t n);

  File& file_;
  std::uint64_t fileSize_;
  Bytes buffer_;
  std::uint64_t bufferStart_ = 0;
  std::size_t bufferLength_ = 0;
};

enum RecordStatus : std::uint8_t {
  rsEnd,          // no bytes left where the next record would start
  rsValid,        // a record, numbered as expected
  rsDamaged,      // bytes that are no whole record with its checksum
  rsMisnumbered,  // a whole record with its checksum, of another number
  rsMalformed,    // a whole record with its checksum whose fields contradict each other
};

struct DecodedRecord {
  RecordStatus status = rsEnd;
  std::uint64_t start = 0;  // where the record starts
  RecordHeader header;
  std::span<const std::uint8_t> payload;  // valid until the reader's next call
};

// Decodes the record that follows a record ending at `end` (or the segment
// header), expected to carry number `expected`.
DecodedRecord decodeNext(SegmentReader& reader, std::uint64_t end, std::uint64_t expected);

// How a segment's run of records ends.
struct SegmentScan {
  std::uint64_t count = 0;  // valid records, numbered from the segment's first
  std::uint64_t end = 0;    // where the last valid record's bytes end
  DecodedRecord stop;       // what follows them (status rsEnd when nothing)
  bool stopped = false;     // the visitor asked to stop; the scan went no further
};

// Reads every record of a segment whose header is valid, from its first,
// calling visit (unless empty) for each; the scan ends where visit returns
// false.
using RecordVisitor = std::function<bool(std::uint64_t number, std::span<const std::uint8_t>)>;
SegmentScan scanSegment(SegmentReader& reader, std::uint64_t firstNumber,
                        const RecordVisitor& visit = {});

// The start of a record after `from` with a matching checksum that proves
// record `damagedNumber` was durable before it was written; nothing when the
// rest of the file holds none.
std::optional<std::uint64_t> findDurabilityProof(SegmentReader& reader, std::uint64_t from,
                                                 std::uint64_t damagedNumber);

}  // namespace core::wal::internal

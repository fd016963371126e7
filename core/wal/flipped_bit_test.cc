// A flipped bit at every byte of a small log: detected every time, and told
// apart as the log's rules say. A damaged record is corruption when a later
// record proves it durable or it lies in a segment that another follows;
// only the last record, which nothing after it vouches for, reads as a torn
// tail. A header byte is always corruption; padding carries nothing.
#include <gtest/gtest.h>

#include "core/wal/internal/format.h"
#include "core/wal/testing/disk_snapshot.h"
#include "core/wal/testing/log_fixture.h"
#include "core/wal/wal.h"

namespace core::wal {
namespace {

using testing::expectedRecords;
using testing::filesIn;
using testing::payloadOf;

constexpr std::uint64_t kRecords = 40;

// What a byte of a segment file belongs to.
struct Region {
  bool header = false;
  std::uint64_t record = 0;  // 0: padding between records
  std::uint64_t recordStart = 0;
  std::uint64_t previousEnd = 0;  // where the bytes of the record before it end
};

Region regionOf(std::uint64_t first, std::uint64_t count, std::uint64_t offset) {
  if (offset < internal::kSegmentHeaderSize) {
    return {.header = true};
  }
  std::uint64_t end = internal::kSegmentHeaderSize;
  for (auto n = first; n < first + count; ++n) {
    const auto start = internal::recordStart(end);
    if (offset >= start && offset < start + internal::kRecordHeaderSize + payloadOf(n).size()) {
      return {.record = n, .recordStart = start, .previousEnd = end};
    }
    end = internal::recordEnd(start, payloadOf(n).size());
  }
  return {};
}

TEST(FlippedBitTest, EveryByteOfASmallLogIsDetectedAndClassified) {
  testing::LogDirectory dir(false);
  std::vector<std::string> segments;
  {
    auto [wal, recovery] = dir.open(testing::kSmallSegments);
    for (std::uint64_t n = 1; n <= kRecords; ++n) {
      append(*wal, payloadOf(n));
      sync(*wal);
    }
    segments = segmentFiles(*wal);
  }
  ASSERT_EQ(segments.size(), 2U);
  const auto secondFirst =
      *internal::parseSegmentFileName(segments[1].substr(segments[1].rfind('/') + 1));
  std::size_t corruption = 0;
  std::size_t torn = 0;
  std::size_t unharmed = 0;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const auto first = s == 0 ? 1 : secondFirst;
    const auto count = s == 0 ? secondFirst - 1 : kRecords - secondFirst + 1;
    const auto size = dir.memory->contents(segments[s])->size();
    for (std::uint64_t offset = 0; offset < size; ++offset) {
      SCOPED_TRACE(segments[s] + " byte " + std::to_string(offset));
      auto damaged = dir.memory->clone();
      const auto byte = (*damaged->contents(segments[s]))[offset];
      damaged->damage(segments[s], offset,
                      Bytes{static_cast<std::uint8_t>(byte ^ (1U << (offset % 8)))});
      const auto region = regionOf(first, count, offset);
      const auto before = filesIn(*damaged, dir.path);
      if (region.record == kRecords) {
        auto [wal, recovery] = openWal(dir.path, {damaged, testing::kSmallSegments});
        EXPECT_TRUE(recovery.tailCut);
        EXPECT_EQ(recovery.tailOffset, region.previousEnd);
        EXPECT_EQ(readFrom(*wal, 1), expectedRecords(1, kRecords - 1));
        ++torn;
      } else if (region.header || region.record != 0) {
        try {
          openWal(dir.path, {damaged, testing::kSmallSegments});
          ADD_FAILURE() << "the damage went unseen";
        } catch (const WalError& e) {
          EXPECT_EQ(e.kind(), wekCorruption);
          EXPECT_EQ(e.file(), segments[s]);
          EXPECT_EQ(e.offset(), region.header ? 0 : region.recordStart);
          EXPECT_EQ(e.recordNumber(), region.header ? first : region.record);
        }
        EXPECT_EQ(filesIn(*damaged, dir.path), before);
        ++corruption;
      } else {
        auto [wal, recovery] = openWal(dir.path, {damaged, testing::kSmallSegments});
        EXPECT_FALSE(recovery.tailCut);
        EXPECT_EQ(readFrom(*wal, 1), expectedRecords(1, kRecords));
        ++unharmed;
      }
    }
  }
  std::printf("flipped bits: %zu corruption, %zu torn tail, %zu in padding\n", corruption, torn,
              unharmed);
  EXPECT_GT(torn, 0U);
  EXPECT_GT(corruption, 0U);
}

}  // namespace
}  // namespace core::wal

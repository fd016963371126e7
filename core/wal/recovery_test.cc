// Recovery after crashes and damage: what a torn tail is, what corruption
// is, and that a failed open changes nothing.
#include <gtest/gtest.h>

#include <functional>

#include "core/wal/internal/crc32c.h"
#include "core/wal/internal/format.h"
#include "core/wal/testing/disk_snapshot.h"
#include "core/wal/testing/log_fixture.h"
#include "core/wal/wal.h"

namespace core::wal {
namespace {

using testing::appendUpTo;
using testing::expectedRecords;
using testing::filesIn;
using testing::LogDirectory;
using testing::payloadOf;

// A log on the memory layer whose records 1..last were each synced on their
// own, so every record proves the one before it durable.
struct SyncedLog {
  // The segment list is taken after the last append, so it includes every file the log rolled over
  // into.
  explicit SyncedLog(std::uint64_t last) {
    auto [log, recovery] = dir.open(testing::kSmallSegments);
    for (std::uint64_t n = 1; n <= last; ++n) {
      append(*log, payloadOf(n));
      sync(*log);
    }
    segments = segmentFiles(*log);
    wal = log;
  }

  // Declared before wal so that it is destroyed after it: members are destroyed in reverse order.
  LogDirectory dir{false};
  std::shared_ptr<Wal> wal;
  std::vector<std::string> segments;
};

// Where record `number` starts in the segment file whose first record is
// `first`, walking the frames.
std::uint64_t recordOffset(std::uint64_t first, std::uint64_t number) {
  // Each step goes from the end of one record to the start of the next and adds its size. The
  // sizes come from payloadOf, so the walk is right only while every record before number holds
  // that payload.
  std::uint64_t end = internal::kSegmentHeaderSize;
  for (auto n = first; n < number; ++n) {
    end = internal::recordEnd(internal::recordStart(end), payloadOf(n).size());
  }
  return internal::recordStart(end);
}

// The parsed number is dereferenced unchecked, so segment must end in a valid segment file name. A
// bare name works too, since npos + 1 is 0.
std::uint64_t firstOf(const std::string& segment) {
  return *internal::parseSegmentFileName(segment.substr(segment.rfind('/') + 1));
}

// Records 11 to 15 are appended but not synced, and the crash image holds none of them. The log
// then ends cleanly after record 10, so there is no tail to cut.
TEST(RecoveryTest, UnsyncedRecordsLostInACrashAreNotInvented) {
  LogDirectory dir(false);
  auto [wal, recovery] = dir.open(testing::kSmallSegments);
  appendUpTo(*wal, 10);
  sync(*wal);
  appendUpTo(*wal, 15);
  auto reopened = openWal(dir.path, {dir.memory->crashImage(), testing::kSmallSegments});
  EXPECT_FALSE(reopened.recovery.tailCut);
  EXPECT_EQ(readFrom(*reopened.wal, 1), expectedRecords(1, 10));
}

TEST(RecoveryTest, ATornOrReorderedTailIsCutReportedAndAppendable) {
  // Records 11 to 13 of 1000 bytes each are pending when the disk loses
  // power; 12 is torn after its first sector, or lost while 13 survives.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> kept;
  };
  // Each list has one entry per pending write, for records 11, 12 and 13 in that order; a plain 1
  // keeps one sector of the write. Record 11 survives and 12 never does, so all cases expect the
  // same result.
  const Case cases[] = {
      {"torn after a sector", {kWriteKept, 1, kWriteLost}},
      {"a later write kept", {kWriteKept, kWriteLost, kWriteKept}},
      {"torn, later kept", {kWriteKept, 1, kWriteKept}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogDirectory dir(false);
    // Segments this large keep the whole log in one file, so offsets can be walked from record 1.
    auto [wal, recovery] = dir.open(1 << 20);
    appendUpTo(*wal, 10);
    sync(*wal);
    for (int k = 0; k < 3; ++k) {
      append(*wal, Bytes(1000, static_cast<std::uint8_t>(11 + k)));
    }
    // The kept lists match writes by position, so each append must have produced exactly one
    // write.
    ASSERT_EQ(dir.memory->pendingWrites().size(), 3U);
    const auto image = dir.memory->crashImage({c.kept, 0});
    // Measured before the open, which shortens the file in this same image.
    const auto sizeBefore = image->contents(segmentFiles(*wal).back())->size();
    auto reopened = openWal(dir.path, {image, 1 << 20});
    auto expected = expectedRecords(1, 10);
    // Record 11 was never synced, but it is whole and follows 10 directly, so it stays. Record 13
    // goes even when it is whole, because 12 before it is gone.
    expected.push_back({11, Bytes(1000, 11)});
    EXPECT_EQ(readFrom(*reopened.wal, 1), expected);
    const auto& report = reopened.recovery;
    EXPECT_TRUE(report.tailCut);
    EXPECT_EQ(report.tailFile, segmentFiles(*wal).back());
    // The 1000 is passed by hand because recordOffset walks only records 1 to 10, whose sizes
    // payloadOf knows.
    EXPECT_EQ(report.tailOffset, internal::recordEnd(recordOffset(1, 11), 1000));
    EXPECT_EQ(report.tailBytesCut, sizeBefore - report.tailOffset);
    EXPECT_EQ(image->contents(report.tailFile)->size(), report.tailOffset);
    // The cut is durable, and the log goes on from it.
    EXPECT_EQ(append(*reopened.wal, payloadOf(12)), 12U);
    sync(*reopened.wal);
    expected.push_back({12, payloadOf(12)});
    // Crashing the image once more drops whatever was not synced, so this read shows that both the
    // cut and the new record 12 reached the disk.
    EXPECT_EQ(readFrom(*openWal(dir.path, {image->crashImage(), 1 << 20}).wal, 1), expected);
  }
}

// Where an open must say the damage is.
struct Where {
  std::string file;
  std::uint64_t offset;
  std::uint64_t number;
};

TEST(RecoveryTest, DamageThatNoCrashExplainsFailsTheOpenAndChangesNothing) {
  struct Case {
    const char* name;
    // Damages the log and returns the file, offset and record number the
    // error must name.
    std::function<Where(SyncedLog&)> damage;
  };
  const auto flip = [](SyncedLog& log, const std::string& file, std::uint64_t offset) {
    // XOR with 4 inverts one bit, so the byte is certain to change whatever it held: 1 becomes 5,
    // and 5 becomes 1.
    const auto bytes = *log.dir.memory->contents(file);
    log.dir.memory->damage(file, offset, Bytes{static_cast<std::uint8_t>(bytes[offset] ^ 4U)});
  };
  const Case cases[] = {
      {"a flipped bit in a record a later one proves durable",
       [&](SyncedLog& log) {
         const auto& last = log.segments.back();
         const auto first = firstOf(last);
         // The second record of the last segment has later ones after it, each synced on its own,
         // so a torn write cannot account for the damage.
         const auto offset = recordOffset(first, first + 1);
         // The flip lands in the payload and leaves the record header readable, so the checksum
         // has to expose it.
         flip(log, last, offset + internal::kRecordHeaderSize + 3);
         return Where{last, offset, first + 1};
       }},
      {"a flipped bit in the last record of an earlier segment",
       [&](SyncedLog& log) {
         const auto& segment = log.segments[0];
         // The last record of a segment is one below the first of the next. Nothing follows it in
         // its own file; the existence of the next segment is what rules out a torn tail.
         const auto last = firstOf(log.segments[1]) - 1;
         const auto offset = recordOffset(1, last);
         flip(log, segment, offset + 5);
         return Where{segment, offset, last};
       }},
      {"a flipped bit in a segment header",
       [&](SyncedLog& log) {
         flip(log, log.segments[1], 17);
         // A header that cannot be used is reported at offset 0, with the record number taken from
         // the file name.
         return Where{log.segments[1], std::uint64_t{0}, firstOf(log.segments[1])};
       }},
      {"a segment of another format version",
       [&](SyncedLog& log) {
         auto header = internal::encodeSegmentHeader(firstOf(log.segments[1]));
         internal::putU32(header.data() + 8, 2);
         // The checksum is computed again over the changed 24 bytes, so the header is refused for
         // its version and not for a bad checksum.
         internal::putU32(header.data() + 24, internal::crc32cExtend(0, header.data(), 24));
         log.dir.memory->damage(log.segments[1], 0, Bytes(header.begin(), header.end()));
         return Where{log.segments[1], std::uint64_t{0}, firstOf(log.segments[1])};
       }},
      {"a missing segment",
       [&](SyncedLog& log) {
         log.dir.memory->remove(log.segments[1]);
         // The gap shows only when the next file is reached, so the error names that file but the
         // number of the first lost record.
         return Where{log.segments[2], std::uint64_t{0}, firstOf(log.segments[1])};
       }},
      {"a segment renamed to another number",
       [&](SyncedLog& log) {
         const auto renamed = joinPath(log.dir.path, internal::segmentFileName(999));
         log.dir.memory->rename(log.segments.back(), renamed);
         // The header inside still carries the old first number; the error reports the one in the
         // new name.
         return Where{renamed, std::uint64_t{0}, std::uint64_t{999}};
       }},
      {"a whole record of another number",
       [&](SyncedLog& log) {
         const auto& last = log.segments.back();
         const auto first = firstOf(last);
         const auto offset = recordOffset(first, first + 1);
         const auto payload = payloadOf(first + 1);
         // The frame is exactly as long as the record it overwrites, so the records after it stay
         // in place. Its checksum fits its content, which leaves the number, first + 7 where first
         // + 1 belongs, as the only fault.
         Bytes frame(internal::kRecordHeaderSize + payload.size());
         internal::encodeRecordHeader(frame.data(), first + 7, first + 1, payload);
         std::copy(payload.begin(), payload.end(), frame.begin() + internal::kRecordHeaderSize);
         log.dir.memory->damage(last, offset, frame);
         return Where{last, offset, first + 1};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncedLog log(80);
    // The cases index segments 0, 1 and 2, and the missing segment needs a neighbour on both
    // sides.
    ASSERT_GE(log.segments.size(), 3U);
    const auto where = c.damage(log);
    // Taken after the damage, so the comparison at the end detects only what the failed open
    // changed.
    const auto before = filesIn(*log.dir.memory, log.dir.path);
    try {
      openWal(log.dir.path, {log.dir.memory, testing::kSmallSegments});
      // Records the failure without leaving the test, so the file comparison below still runs.
      ADD_FAILURE() << "the open succeeded";
    } catch (const WalError& e) {
      EXPECT_EQ(e.kind(), wekCorruption) << e.what();
      EXPECT_EQ(e.file(), where.file) << e.what();
      EXPECT_EQ(e.offset(), where.offset) << e.what();
      EXPECT_EQ(e.recordNumber(), where.number) << e.what();
      EXPECT_NE(std::string(e.what()).find(where.file), std::string::npos) << e.what();
    }
    EXPECT_EQ(filesIn(*log.dir.memory, log.dir.path), before);
  }
}

TEST(RecoveryTest, ASegmentLeftHalfMadeByACrashIsRemoved) {
  SyncedLog log(3);
  // Record 4 would be the next one, so this is the name a segment started after record 3 would
  // have while being made.
  const auto temporary = joinPath(log.dir.path, internal::temporarySegmentFileName(4));
  log.dir.memory->openFile(temporary, fmCreate)->append(Bytes(10, 1));
  auto [wal, recovery] = openWal(log.dir.path, {log.dir.memory, testing::kSmallSegments});
  EXPECT_EQ(recovery.temporaryFilesRemoved, std::vector<std::string>{temporary});
  // Looking in a crash image demands that the removal is durable, not merely visible to the
  // running process.
  EXPECT_FALSE(log.dir.memory->crashImage()->exists(temporary));
  EXPECT_EQ(readFrom(*wal, 1), expectedRecords(1, 3));
}

TEST(RecoveryTest, AFailedSyncMakesTheLogUnusableUntilReopened) {
  LogDirectory dir(false);
  const auto wal = dir.open(testing::kSmallSegments).wal;
  appendUpTo(*wal, 5);
  sync(*wal);
  // Records 6 to 8 are pending when the sync fails, while 1 to 5 are already durable.
  appendUpTo(*wal, 8);
  dir.memory->failSync(EIO);
  try {
    sync(*wal);
    FAIL() << "the failed sync was not reported";
  } catch (const WalError& e) {
    EXPECT_EQ(e.kind(), wekIo);
    EXPECT_EQ(e.errorNumber(), EIO);
  }
  // Never retried: the kernel may have dropped the bytes, so a sync that
  // succeeds now would lie.
  const auto syncs = dir.memory->fileSyncCount();
  // Covers syncing, appending, waiting and cutting at either end. Record 6 is the lowest one not
  // yet durable, so waiting for it cannot succeed at once.
  for (const auto& operation : std::vector<std::function<void()>>{
           [&] { sync(*wal); }, [&] { append(*wal, payloadOf(9)); },
           [&] { appendAndWait(*wal, payloadOf(9)); }, [&] { waitDurable(*wal, 6); },
           [&] { truncateSuffix(*wal, 3); }, [&] { dropPrefix(*wal, 3); }}) {
    try {
      operation();
      ADD_FAILURE() << "an operation ran on an unusable log";
    } catch (const WalError& e) {
      EXPECT_EQ(e.kind(), wekUnusable);
      // The later errors must still name the call that failed first, so the cause is not lost.
      EXPECT_NE(std::string(e.what()).find("fdatasync"), std::string::npos) << e.what();
    }
  }
  // An unchanged count shows that the operations were refused before they reached the disk.
  EXPECT_EQ(dir.memory->fileSyncCount(), syncs);
  EXPECT_EQ(lastDurableNumber(*wal), 5U);
  // After a crash, the durable records are there and nothing else.
  auto reopened = openWal(dir.path, {dir.memory->crashImage(), testing::kSmallSegments});
  EXPECT_EQ(readFrom(*reopened.wal, 1), expectedRecords(1, 5));
  // Numbering continues at 6 because the old records 6 to 8 were never durable and their numbers
  // are free again.
  EXPECT_EQ(appendAndWait(*reopened.wal, payloadOf(6)), 6U);
}

TEST(RecoveryTest, NoSpaceOnAnAppendLeavesTheLogAsItWas) {
  // Once inside a segment, once where the append must start a new segment;
  // by append (written at once) and by appendAndWait (staged, then written
  // by the sync it starts).
  for (const bool wait : {false, true}) {
    for (const std::uint64_t records : {3U, 30U}) {
      SCOPED_TRACE(std::to_string(records) + (wait ? " appendAndWait" : " append"));
      LogDirectory dir(false);
      auto [wal, recovery] = dir.open(testing::kSmallSegments);
      appendUpTo(*wal, records);
      sync(*wal);
      const auto before = filesIn(*dir.memory, dir.path);
      std::uint64_t used = 0;
      // The limit counts from the bytes in use, so 100 more leaves too little for a payload of 500
      // or 3000.
      for (const auto& [name, bytes] : before) {
        used += bytes.size();
      }
      dir.memory->setSpaceLimit(used + 100);
      // A record that does not fit, or the segment it would need.
      const auto big = Bytes(records == 3 ? 500 : 3000, 9);
      try {
        if (wait) {
          appendAndWait(*wal, big);
        } else {
          append(*wal, big);
        }
        FAIL() << "no ENOSPC";
      } catch (const WalError& e) {
        EXPECT_EQ(e.kind(), wekNoSpace) << e.what();
      }
      // Compares contents as well as names, so neither a partial record nor a half-made segment
      // may remain.
      EXPECT_EQ(filesIn(*dir.memory, dir.path), before);
      EXPECT_EQ(lastNumber(*wal), records);
      dir.memory->setSpaceLimit(std::nullopt);
      // The same open log must accept the record once there is room, unlike after a failed sync.
      // It gets number 4 or 31, so the failed attempt used up no number.
      EXPECT_EQ(appendAndWait(*wal, big), records + 1);
      auto expected = expectedRecords(1, records);
      expected.push_back({records + 1, big});
      EXPECT_EQ(
          readFrom(*openWal(dir.path, {dir.memory->crashImage(), testing::kSmallSegments}).wal, 1),
          expected);
    }
  }
}

}  // namespace
}  // namespace core::wal

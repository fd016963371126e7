// The salvage of a log that openWal refuses: what it trusts, what it marks
// damaged, what it still finds intact behind the damage, that it changes
// nothing, and that the cut it leads to opens and appends where the damage
// began.
#include "core/wal/salvage.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/wal/internal/format.h"
#include "core/wal/testing/disk_snapshot.h"
#include "core/wal/testing/log_fixture.h"
#include "core/wal/wal.h"

namespace core::wal {
namespace {

using testing::expectedRecords;
using testing::filesIn;
using testing::LogDirectory;
using testing::payloadOf;

// Enough records for the three segments that the damage test asserts, because its cases index
// segments[2]. Payloads run from 0 to 199 bytes, so segments end at uneven record numbers and the
// tests ask firstOf(k) instead of assuming them.
constexpr std::uint64_t kSalvageRecords = 80;

// Records 1..kSalvageRecords, each synced on its own (so each proves the one
// before it durable), over several small segments.
struct SalvageLog {
  SalvageLog() {
    auto [wal, recovery] = dir.open(testing::kSmallSegments);
    for (std::uint64_t n = 1; n <= kSalvageRecords; ++n) {
      append(*wal, payloadOf(n));
      sync(*wal);
    }
    // Taken while the log is open; wal goes out of scope with the constructor, so the tests damage
    // a log that this fixture no longer holds open.
    segments = segmentFiles(*wal);
  }

  // Flips a bit of the payload of record number, which lies in segment k.
  void flipRecord(std::size_t k, std::uint64_t number) const {
    // Walks from the segment header over records first to number - 1, whose sizes payloadOf gives
    // again: with first 41 and number 43 it steps over 41 and 42. The number must lie in segment
    // k; a smaller one would hit the segment's first record instead.
    const std::uint64_t first = firstOf(k);
    std::uint64_t end = internal::kSegmentHeaderSize;
    for (auto n = first; n < number; ++n) {
      end = internal::recordEnd(internal::recordStart(end), payloadOf(n).size());
    }
    flip(segments[k], internal::recordStart(end) + 5);
  }
  // Const because only the shared memory layer changes. XOR with 4 toggles one bit, so the byte is
  // sure to differ (0x05 becomes 0x01), and a second flip at the same offset would undo the first.
  void flip(const std::string& file, std::uint64_t offset) const {
    const Bytes bytes = *dir.memory->contents(file);
    dir.memory->damage(file, offset, Bytes{static_cast<std::uint8_t>(bytes.at(offset) ^ 4U)});
  }
  // Takes the number from the remembered path, not from the disk, so it still answers after the
  // segment has been removed.
  std::uint64_t firstOf(std::size_t k) const {
    const std::string& path = segments.at(k);
    return *internal::parseSegmentFileName(path.substr(path.rfind('/') + 1));
  }

  LogDirectory dir{false};
  std::vector<std::string> segments;
};

// Covers the numbers first to first + count - 1; count is 0 when the damage costs no record. A
// test lists its runs in ascending order, since the expected trusted and intact records are
// derived from the gaps between them.
struct ExpectedRun {
  std::uint64_t first;
  std::uint64_t count;
  bool bytesKnown = true;
};

TEST(SalvageTest, KeepsWhatPrecedesTheDamageAndFindsWhatFollowsItWithoutChangingTheDisk) {
  struct Case {
    const char* name;
    // Damages the log; returns the damaged runs salvage must report.
    std::function<std::vector<ExpectedRun>(const SalvageLog&)> damage;
    bool tailTorn = false;
  };
  const Case cases[] = {
      {"a flipped bit in a record that later records follow",
       [](const SalvageLog& log) {
         // The second record of the last segment: the one before it stays trusted, and later ones
         // follow it. Without a successor the same flip would count as a torn tail.
         const auto k = log.segments.size() - 1;
         log.flipRecord(k, log.firstOf(k) + 1);
         return std::vector<ExpectedRun>{{log.firstOf(k) + 1, 1}};
       }},
      {"a flipped bit in the last record of an earlier segment",
       [](const SalvageLog& log) {
         log.flipRecord(0, log.firstOf(1) - 1);
         return std::vector<ExpectedRun>{{log.firstOf(1) - 1, 1}};
       }},
      {"two damaged records in two segments",
       [](const SalvageLog& log) {
         log.flipRecord(0, 3);
         log.flipRecord(2, log.firstOf(2));
         return std::vector<ExpectedRun>{{3, 1}, {log.firstOf(2), 1}};
       }},
      {"a damaged segment header: its records are still found, none is lost",
       [](const SalvageLog& log) {
         // Trust ends here although no record is lost: those from firstOf(1) on are expected in
         // intact, not in trusted.
         log.flip(log.segments[1], 17);
         return std::vector<ExpectedRun>{{log.firstOf(1), 0}};
       }},
      {"a missing segment: its size is unknown",
       [](const SalvageLog& log) {
         log.dir.memory->remove(log.segments[1]);
         // The first numbers of segments 1 and 2 give the count: if they were 41 and 70, records
         // 41 to 69 would be missing, 29 in all.
         return std::vector<ExpectedRun>{{log.firstOf(1), log.firstOf(2) - log.firstOf(1), false}};
       }},
      {"damage, then a torn last record: the tail is no damage",
       [](const SalvageLog& log) {
         const auto k = log.segments.size() - 1;
         log.flipRecord(k, log.firstOf(k) + 1);
         // This second flip adds no run; it shows only as tailTorn and as a last number of 79
         // instead of 80.
         log.flipRecord(k, kSalvageRecords);
         return std::vector<ExpectedRun>{{log.firstOf(k) + 1, 1}};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since both the damage and the later cut change the files.
    const SalvageLog log;
    ASSERT_GE(log.segments.size(), 3U);
    const std::vector<ExpectedRun> runs = c.damage(log);
    // Taken after the damage but before openWal, so the comparison below also fails if the refused
    // open writes anything.
    const auto before = filesIn(*log.dir.memory, log.dir.path);
    EXPECT_THROW(openWal(log.dir.path, {log.dir.memory, testing::kSmallSegments}), WalError);

    const SalvagedWal found = salvageWal(log.dir.path, {log.dir.memory});
    EXPECT_EQ(filesIn(*log.dir.memory, log.dir.path), before) << "salvage only reads";
    EXPECT_EQ(found.firstNumber, 1U);
    EXPECT_EQ(found.trusted, expectedRecords(1, runs.front().first - 1));
    ASSERT_EQ(found.damaged.size(), runs.size());
    std::vector<WalRecord> intact;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      EXPECT_EQ(found.damaged[k].firstNumber, runs[k].first);
      EXPECT_EQ(found.damaged[k].count, runs[k].count);
      EXPECT_EQ(found.damaged[k].bytes.has_value(), runs[k].bytesKnown);
      if (runs[k].bytesKnown) {
        EXPECT_GT(*found.damaged[k].bytes, 0U);
      }
      // The last intact number behind run k: the one before the next run, or the end of the log,
      // less a torn record. For runs at 3 and 60 with count 1, intact holds 4 to 59 and then 61 to
      // 80.
      const std::uint64_t until = k + 1 < runs.size() ? runs[k + 1].first - 1
                                  : c.tailTorn        ? kSalvageRecords - 1
                                                      : kSalvageRecords;
      for (const WalRecord& record : expectedRecords(runs[k].first + runs[k].count, until)) {
        intact.push_back(record);
      }
    }
    EXPECT_EQ(found.intact, intact);
    EXPECT_EQ(found.tailTorn, c.tailTorn);
    EXPECT_EQ(found.lastNumber(), c.tailTorn ? kSalvageRecords - 1 : kSalvageRecords);

    // The rewrite keeps the trusted records and goes on from the damage.
    auto [wal, recovery] =
        cutAtDamage(log.dir.path, found, {log.dir.memory, testing::kSmallSegments});
    EXPECT_EQ(readFrom(*wal, 1), found.trusted);
    // payloadOf(1000) is empty, as 37000 % 200 is 0, and the record takes its number from the
    // log's end, not from the payload.
    EXPECT_EQ(append(*wal, payloadOf(1000)), found.firstDamagedNumber());
    sync(*wal);
    wal.reset();
    // Opens the crash image instead of the live files, so the cut and the new record must both be
    // durable; the sync above is what entitles the test to expect the record there.
    const auto reopened =
        openWal(log.dir.path, {log.dir.memory->crashImage(), testing::kSmallSegments});
    // The new record is the last one, so no old record from behind the cut has come back.
    EXPECT_EQ(lastNumber(*reopened.wal), found.firstDamagedNumber());
  }
}

TEST(SalvageTest, ACleanLogOrATornTailIsAllTrusted) {
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn tail" : "clean");
    const SalvageLog log;
    if (torn) {
      // Nothing follows the last record to prove it was once durable, so the same flip that is
      // damage elsewhere means a torn tail here.
      log.flipRecord(log.segments.size() - 1, kSalvageRecords);
    }
    const SalvagedWal found = salvageWal(log.dir.path, {log.dir.memory});
    EXPECT_TRUE(found.damaged.empty());
    EXPECT_TRUE(found.intact.empty());
    EXPECT_EQ(found.tailTorn, torn);
    EXPECT_EQ(found.trusted, expectedRecords(1, torn ? kSalvageRecords - 1 : kSalvageRecords));
  }
}

TEST(SalvageTest, DamageInTheFirstRecordLeavesNothingTrustedAndTheCutLogStartsThere) {
  const SalvageLog log;
  log.flipRecord(0, 1);
  const SalvagedWal found = salvageWal(log.dir.path, {log.dir.memory});
  EXPECT_TRUE(found.trusted.empty());
  ASSERT_EQ(found.damaged.size(), 1U);
  EXPECT_EQ(found.damaged[0].firstNumber, 1U);
  EXPECT_EQ(found.damaged[0].file, log.segments[0]);
  // The run is placed where the first record's space begins, right behind the segment header, not
  // at the flipped byte.
  EXPECT_EQ(found.damaged[0].offset, internal::kSegmentHeaderSize);
  EXPECT_EQ(found.intact, expectedRecords(2, kSalvageRecords));
  auto [wal, recovery] = cutAtDamage(log.dir.path, found, {log.dir.memory});
  // The cut log begins at record 1 again, so its only segment has the name of the old first one,
  // and the later segments no longer belong to it.
  EXPECT_EQ(segmentFiles(*wal), std::vector<std::string>{log.segments[0]});
  EXPECT_EQ(append(*wal, payloadOf(1)), 1U);
}

}  // namespace
}  // namespace core::wal

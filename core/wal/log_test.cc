/*
 * Runs the log's public calls against generated payloads: the tests append, cut, drop and reopen,
 * then compare what readFrom returns with the records expectedRecords makes for the same numbers.
 * Where a test opens a log twice, the first holder leaves its scope or is reset before the second
 * open, so the second result comes from the files and not from memory. The fixture's parameter
 * picks the file layer, so every test body runs once on each.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/wal/internal/format.h"
#include "core/wal/testing/log_fixture.h"
#include "core/wal/wal.h"

namespace core::wal {
namespace {

using testing::appendUpTo;
using testing::expectedRecords;
using testing::LogDirectory;
using testing::payloadOf;

// Each test runs on the in-memory layer and on the real file system.
class LogTest : public ::testing::TestWithParam<bool> {
 protected:
  // GoogleTest builds a new fixture for each test and parameter, so no test sees another's files.
  LogDirectory dir{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Layers, LogTest, ::testing::Values(false, true),
                         [](const auto& layer) { return layer.param ? "Posix" : "Memory"; });

TEST_P(LogTest, RecordsReadBackInOrderAfterReopen) {
  {
    auto [wal, recovery] = dir.open();
    EXPECT_TRUE(recovery.created);
    EXPECT_EQ(firstNumber(*wal), 1U);
    EXPECT_EQ(lastNumber(*wal), 0U);
    EXPECT_TRUE(readFrom(*wal, 1).empty());
    EXPECT_EQ(append(*wal, Bytes{}), 1U);  // payloadOf(1) has 37 bytes; an empty one first
    // Gives number 1 back, so that appendUpTo starts at 1 again and record 1 has the payload
    // expectedRecords gives it.
    truncateSuffix(*wal, 1);
    appendUpTo(*wal, 5);
    // Nothing is synced yet, so the result is firstNumber - 1, which is 0 here.
    EXPECT_EQ(lastDurableNumber(*wal), 0U);
    sync(*wal);
    EXPECT_EQ(lastDurableNumber(*wal), 5U);
    EXPECT_EQ(readFrom(*wal, 1), expectedRecords(1, 5));
  }
  auto [wal, recovery] = dir.open();
  EXPECT_FALSE(recovery.created);
  EXPECT_FALSE(recovery.tailCut);
  EXPECT_EQ(recovery.recordsFound, 5U);
  EXPECT_EQ(readFrom(*wal, 3), expectedRecords(3, 5));
  // One past the last record is still a valid start and reads nothing; 7 would throw.
  EXPECT_TRUE(readFrom(*wal, 6).empty());
  EXPECT_EQ(append(*wal, payloadOf(6)), 6U);
  EXPECT_EQ(readFrom(*wal, 1), expectedRecords(1, 6));
}

TEST_P(LogTest, SegmentsAreCutAtTheSizeLimitAndReadAcross) {
  {
    auto [wal, recovery] = dir.open(4096);
    appendUpTo(*wal, 200);
    // A record larger than the limit fills a segment of its own.
    EXPECT_EQ(append(*wal, Bytes(10000, 7)), 201U);
    appendUpTo(*wal, 210);
    sync(*wal);
    const auto segments = segmentFiles(*wal);
    EXPECT_GT(segments.size(), 5U);
    for (const auto& path : segments) {
      const auto file = dir.files->openFile(path, fmRead);
      // A file either keeps to the limit or holds the oversized record, whose payload alone is
      // 10000 bytes; a size in between would mean that a segment grew past the limit with ordinary
      // records.
      EXPECT_TRUE(file->size() <= 4096 || file->size() > 10000) << path;
    }
  }
  auto [wal, recovery] = dir.open(4096);
  EXPECT_EQ(recovery.recordsFound, 210U);
  auto records = readFrom(*wal, 150);
  // Records 150 to 210 are 61, and record 201 sits at index 201 - 150 = 51.
  ASSERT_EQ(records.size(), 61U);
  EXPECT_EQ(records[51], (WalRecord{201, Bytes(10000, 7)}));
  // Record 201 has a payload of its own that expectedRecords would not produce, so it is checked
  // alone and taken out before the rest is compared.
  records.erase(records.begin() + 51);
  auto expected = expectedRecords(150, 200);
  const auto tail = expectedRecords(202, 210);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(records, expected);
}

TEST_P(LogTest, TruncateSuffixCutsDurablyAnywhere) {
  // Cut points: inside the last segment, at the first record of a segment,
  // deep in an earlier segment, the whole log, and nothing.
  for (const std::uint64_t from : {95U, 0U, 30U, 1U, 101U}) {
    SCOPED_TRACE(from);
    // Each cut changes the log for good, so each needs a directory of its own; the fixture's dir
    // stays unused here.
    LogDirectory fresh(GetParam());
    auto [wal, recovery] = fresh.open(4096);
    appendUpTo(*wal, 100);
    const auto segments = segmentFiles(*wal);
    // 0 stands for the first record of the last segment.
    const auto cut = from != 0 ? from
                               : *internal::parseSegmentFileName(
                                     segments.back().substr(segments.back().rfind('/') + 1));
    truncateSuffix(*wal, cut);
    EXPECT_EQ(lastNumber(*wal), cut - 1);
    // A cut at 101 removes nothing, and the 100 records were never synced, so nothing is asserted
    // about durability in that case.
    if (cut <= 100) {
      EXPECT_EQ(lastDurableNumber(*wal), cut - 1);
    }
    // Numbers go on from the cut, with new payloads.
    EXPECT_EQ(append(*wal, Bytes{1, 2, 3}), cut);
    sync(*wal);
    // Drops the only holder, which closes the files before the same directory is opened again.
    wal.reset();
    auto reopened = fresh.open(4096);
    auto expected = expectedRecords(1, cut - 1);
    expected.push_back({cut, Bytes{1, 2, 3}});
    EXPECT_EQ(readFrom(*reopened.wal, 1), expected);
  }
}

TEST_P(LogTest, DropPrefixRemovesWholeSegmentsBelowTheNumber) {
  {
    auto [wal, recovery] = dir.open(4096);
    appendUpTo(*wal, 100);
    sync(*wal);
    const auto before = segmentFiles(*wal).size();
    dropPrefix(*wal, 60);
    const auto first = firstNumber(*wal);
    EXPECT_GT(first, 1U);
    // The segment holding record 60 must stay whole, so the log may still start below 60 but never
    // above it.
    EXPECT_LE(first, 60U);
    EXPECT_LT(segmentFiles(*wal).size(), before);
    EXPECT_EQ(readFrom(*wal, first), expectedRecords(first, 100));
    EXPECT_THROW(readFrom(*wal, first - 1), ValueError);
    // The last segment stays, so the numbering goes on.
    dropPrefix(*wal, 1000);
    EXPECT_EQ(segmentFiles(*wal).size(), 1U);
    EXPECT_EQ(lastNumber(*wal), 100U);
  }
  auto [wal, recovery] = dir.open(4096);
  EXPECT_EQ(readFrom(*wal, firstNumber(*wal)), expectedRecords(firstNumber(*wal), 100));
}

TEST_P(LogTest, ANewLogStartsAtTheFirstNumberGiven) {
  {
    auto [wal, recovery] = dir.open(4096, 1000);
    EXPECT_EQ(firstNumber(*wal), 1000U);
    EXPECT_EQ(lastNumber(*wal), 999U);
    EXPECT_EQ(append(*wal, payloadOf(1000)), 1000U);
    sync(*wal);
  }
  // An existing log keeps its numbers, whatever the option says.
  auto [wal, recovery] = dir.open(4096, 1);
  EXPECT_EQ(readFrom(*wal, 1000), expectedRecords(1000, 1000));
}

TEST_P(LogTest, BadArgumentsAreRefusedAndChangeNothing) {
  EXPECT_THROW(dir.open(100), ValueError);
  auto [wal, recovery] = dir.open(4096);
  appendUpTo(*wal, 10);
  EXPECT_THROW(truncateSuffix(*wal, 12), ValueError);
  EXPECT_THROW(truncateSuffix(*wal, 0), ValueError);
  // 11 is a legal argument for truncateSuffix and readFrom (lastNumber + 1), but waitDurable needs
  // a record that exists.
  EXPECT_THROW(waitDurable(*wal, 11), ValueError);
  EXPECT_THROW(readFrom(*wal, 12), ValueError);
  EXPECT_EQ(readFrom(*wal, 1), expectedRecords(1, 10));
}

TEST_P(LogTest, ConcurrentAppendersGetDenseNumbersAndAllAreDurable) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  constexpr auto kRecords = std::uint64_t{kThreads} * kPerThread;
  std::vector<std::vector<std::uint64_t>> numbers(kThreads);
  {
    auto [wal, recovery] = dir.open(8192);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // Copying the shared pointer into the closure makes each thread a holder of the log. Thread
      // t writes only numbers[t], so the vectors need no lock.
      threads.emplace_back([&, t, log = wal] {
        for (int k = 0; k < kPerThread; ++k) {
          const auto n = appendAndWait(*log, Bytes(16, static_cast<std::uint8_t>(t)));
          // The durable number only grows during this test, so reading it after appendAndWait
          // returns can't give less than n, whatever the other threads do.
          EXPECT_LE(n, lastDurableNumber(*log));
          numbers[static_cast<std::size_t>(t)].push_back(n);
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(lastDurableNumber(*wal), kRecords);
  }
  auto [wal, recovery] = dir.open(8192);
  const auto records = readFrom(*wal, 1);
  // 8 threads with 40 records each give 320; with dense numbers from 1, record n is at index n -
  // 1.
  ASSERT_EQ(records.size(), kRecords);
  for (int t = 0; t < kThreads; ++t) {
    for (const auto n : numbers[static_cast<std::size_t>(t)]) {
      // The payload byte is the thread's index, so a number handed to the wrong caller in a shared
      // batch shows up here.
      EXPECT_EQ(records[n - 1].payload, Bytes(16, static_cast<std::uint8_t>(t)));
    }
  }
}

}  // namespace
}  // namespace core::wal

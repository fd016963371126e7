/*
 * Exercises the in-memory file layer directly, without the log on top. Each test builds its own
 * layer, works on it through an open file handle and then checks the outcome through contents,
 * pendingWrites, crash images or replays. Since those images and replays are separate layers, one
 * running layer can be examined at several points of a sequence.
 */
#include "core/wal/memory_file_layer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/wal/error.h"

namespace core::wal {
namespace {

Bytes filled(std::size_t size, std::uint8_t value) {
  Bytes bytes(size, value);
  return bytes;
}

TEST(MemoryFileLayerTest, ACrashKeepsOnlyWhatWasSynced) {
  MemoryFileLayer files;
  files.createDirectory("/d");
  auto file = files.openFile("/d/a", fmCreate);
  file->append(filled(10, 1));
  file->sync();
  // The file's bytes are durable, its name is not yet.
  EXPECT_FALSE(files.crashImage()->exists("/d/a"));
  // Both syncs are needed: the entry for /d lives in the root directory, the entry for the file in
  // /d.
  files.syncDirectory("/");
  files.syncDirectory("/d");
  file->append(filled(10, 2));
  EXPECT_EQ(files.crashImage()->contents("/d/a"), filled(10, 1));
  file->sync();
  EXPECT_EQ(files.crashImage()->contents("/d/a")->size(), 20U);
  // Until /d is synced, a crash still shows the old name; afterwards it shows only the new one.
  files.rename("/d/a", "/d/b");
  EXPECT_TRUE(files.crashImage()->exists("/d/a"));
  EXPECT_FALSE(files.crashImage()->exists("/d/b"));
  files.syncDirectory("/d");
  EXPECT_TRUE(files.crashImage()->exists("/d/b"));
  EXPECT_FALSE(files.crashImage()->exists("/d/a"));
}

TEST(MemoryFileLayerTest, APendingWriteCanBeLostKeptOrTornAtASector) {
  MemoryFileLayer files;
  auto file = files.openFile("/a", fmCreate);
  file->sync();
  files.syncDirectory("/");
  file->writeAt(0, filled(1000, 1));    // sectors 0 and 1
  // Bytes 1000 to 1099 cross the sector boundary at 1024, so a 100-byte write counts two sectors.
  file->writeAt(1000, filled(100, 2));  // sector 1 and 2
  const auto pending = files.pendingWrites();
  ASSERT_EQ(pending.size(), 2U);
  EXPECT_EQ(pending[0].sectors, 2U);
  EXPECT_EQ(pending[1].sectors, 2U);
  // The second survives, the first is torn after its first sector.
  const auto image = files.crashImage({{1, kWriteKept}, 0});
  // Bytes 0 to 511 come from the torn write, 512 to 999 read as zeros because its second sector
  // was lost, and 1000 to 1099 come from the kept write.
  Bytes expected(1100, 0);
  std::fill_n(expected.begin(), 512, 1);
  std::fill(expected.begin() + 1000, expected.end(), 2);
  EXPECT_EQ(image->contents("/a"), expected);
  EXPECT_EQ(files.crashImage({{kWriteLost, kWriteLost}, 0})->contents("/a"), Bytes{});
}

TEST(MemoryFileLayerTest, AFailedSyncLosesThePendingWritesForGood) {
  MemoryFileLayer files;
  auto file = files.openFile("/a", fmCreate);
  file->sync();
  files.syncDirectory("/");
  file->append(filled(8, 1));
  // The sync above ran before the injection, so it does not count; the very next one fails.
  files.failSync(EIO);
  try {
    file->sync();
    FAIL() << "the injected failure did not happen";
  } catch (const WalError& e) {
    EXPECT_EQ(e.kind(), wekIo);
    EXPECT_EQ(e.errorNumber(), EIO);
  }
  // The bytes are still readable, a second sync succeeds, and a crash
  // loses them all the same.
  EXPECT_EQ(files.contents("/a")->size(), 8U);
  file->sync();
  EXPECT_EQ(files.crashImage()->contents("/a"), Bytes{});
}

TEST(MemoryFileLayerTest, AWritePastTheSpaceLimitWritesWhatFitsAndFails) {
  MemoryFileLayer files;
  auto file = files.openFile("/a", fmCreate);
  files.setSpaceLimit(100);
  file->append(filled(60, 1));
  try {
    file->append(filled(60, 2));
    FAIL() << "no ENOSPC";
  } catch (const WalError& e) {
    EXPECT_EQ(e.kind(), wekNoSpace);
  }
  // Only 40 of the second 60 bytes fitted, and they stay in the file.
  EXPECT_EQ(files.contents("/a")->size(), 100U);
  // Takes off those 40 bytes, so the repeated append ends at 120 and not at 160.
  file->truncate(60);
  files.setSpaceLimit(std::nullopt);
  file->append(filled(60, 2));
  EXPECT_EQ(files.contents("/a")->size(), 120U);
}

TEST(MemoryFileLayerTest, ReplayRebuildsEachStepWithItsPendingWrites) {
  MemoryFileLayer files;
  // Recording starts before the file exists, so its creation is operation 1, followed by append,
  // sync and append.
  files.startRecording();
  auto file = files.openFile("/a", fmCreate);
  file->append(filled(4, 1));
  file->sync();
  file->append(filled(4, 2));
  ASSERT_EQ(files.recordedOperations(), 4U);
  EXPECT_FALSE(files.replay(0)->exists("/a"));
  EXPECT_EQ(files.replay(2)->contents("/a"), filled(4, 1));
  EXPECT_EQ(files.replay(2)->pendingWrites().size(), 1U);
  EXPECT_EQ(files.replay(3)->pendingWrites().size(), 0U);
  EXPECT_EQ(files.replay(4)->contents("/a")->size(), 8U);
  EXPECT_EQ(files.replay(4)->pendingWrites().size(), 1U);
}

}  // namespace
}  // namespace core::wal

/*
 * Exercises the atomic file on a real directory and on an in-memory disk. The in-memory tests
 * replay a recorded overwrite up to each operation and read back the possible crash images, and
 * flip a bit in each byte of a stored file in turn to see that the reader reports it.
 */
#include "core/wal/atomic_file.h"

#include <gtest/gtest.h>

#include "core/wal/error.h"
#include "core/wal/memory_file_layer.h"
#include "testsupport/temp_directory.h"

namespace core::wal {
namespace {

TEST(AtomicFileTest, ReadsBackWhatWasLastWrittenOnDisk) {
  const testsupport::TempDirectory dir("dbcore-wal");
  auto files = posixFileLayer();
  const auto path = dir.path() + "/state";
  EXPECT_EQ(readAtomicFile(*files, path), std::nullopt);
  writeAtomicFile(*files, path, bytesOf("term 3 vote n2"));
  // Shorter than the 14 bytes before it, so a leftover tail would fail the length check.
  writeAtomicFile(*files, path, bytesOf("term 4"));
  EXPECT_EQ(readAtomicFile(*files, path), bytesOf("term 4"));
  // An empty payload still has a header, so it reads back as empty bytes, not as a missing file.
  writeAtomicFile(*files, path, Bytes{});
  EXPECT_EQ(readAtomicFile(*files, path), Bytes{});
  EXPECT_FALSE(files->exists(path + ".tmp"));
}

TEST(AtomicFileTest, ACrashAtAnyPointLeavesTheOldBytesOrTheNew) {
  MemoryFileLayer files;
  files.createDirectory("/d");
  // Makes /d itself durable, so that crash images differ only in what happens to the file.
  files.syncDirectory("/");
  writeAtomicFile(files, "/d/state", bytesOf("old"));
  files.startRecording();
  writeAtomicFile(files, "/d/state", bytesOf("new contents"));
  const auto operations = files.recordedOperations();
  ASSERT_GT(operations, 3U);
  bool sawNew = false;
  for (std::size_t k = 0; k <= operations; ++k) {
    const auto replayed = files.replay(k);
    const auto pending = replayed->pendingWrites().size();
    // Every pending write kept or lost, with every prefix of the directory
    // operations.
    for (std::size_t mask = 0; mask < (std::size_t{1} << pending); ++mask) {
      // Bit w of mask decides write w: with two pending, mask 2 keeps only the second. The bound
      // is inclusive, so both no directory operation and all of them are tried.
      for (std::size_t dirOps = 0; dirOps <= replayed->pendingDirectoryOps(); ++dirOps) {
        CrashChoice choice;
        for (std::size_t w = 0; w < pending; ++w) {
          choice.writesKept.push_back((mask >> w) & 1U ? kWriteKept : kWriteLost);
        }
        choice.directoryOpsKept = dirOps;
        const auto image = replayed->crashImage(choice);
        const auto bytes = readAtomicFile(*image, "/d/state");
        ASSERT_TRUE(bytes == bytesOf("old") || bytes == bytesOf("new contents"))
            << "after operation " << k;
        sawNew = sawNew || bytes == bytesOf("new contents");
      }
    }
  }
  // Without this, images that all held the old bytes would pass.
  EXPECT_TRUE(sawNew);
  // Once the write has returned, the new bytes must survive a crash that loses whatever is still
  // pending.
  EXPECT_EQ(readAtomicFile(*files.crashImage(), "/d/state"), bytesOf("new contents"));
}

TEST(AtomicFileTest, DamageIsAnErrorNamingTheFile) {
  MemoryFileLayer files;
  writeAtomicFile(files, "/state", bytesOf("payload"));
  const auto original = *files.contents("/state");
  // Covers header and payload alike: 32 + 7 = 39 positions, each damaged in a fresh clone so that
  // one flipped bit must be enough.
  for (std::size_t at = 0; at < original.size(); ++at) {
    auto damaged = files.clone();
    damaged->damage("/state", at, Bytes{static_cast<std::uint8_t>(original[at] ^ 0x10U)});
    try {
      readAtomicFile(*damaged, "/state");
      ADD_FAILURE() << "damage at " << at << " went unseen";
    } catch (const WalError& e) {
      EXPECT_EQ(e.kind(), wekCorruption);
      EXPECT_EQ(e.file(), "/state");
    }
  }
}

}  // namespace
}  // namespace core::wal

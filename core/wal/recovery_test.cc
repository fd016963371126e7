#include <gtest/gtest.h>

#include "core/wal/internal/format.h"
#include "core/wal/testing/log_fixture.h"
#include "core/wal/wal.h"

namespace core::wal {
namespace {

using testing::appendUpTo;
using testing::expectedRecords;
using testing::LogDirectory;
using testing::payloadOf;

TEST(RecoveryTest, UnsyncedRecordsLostInACrashAreNotInvented) {
  LogDirectory dir(false);
  auto [wal, recovery] = dir.open();
  appendUpTo(*wal, 10);
  sync(*wal);
  appendUpTo(*wal, 15);
  auto image = dir.memory->crashImage();
  auto reopened = openWal(dir.path, {image, 4096});
  EXPECT_FALSE(reopened.recovery.tailCut);
  EXPECT_EQ(readFrom(*reopened.wal, 1), expectedRecords(1, 10));
}

}  // namespace
}  // namespace core::wal

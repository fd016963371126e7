// The records of the Raft storage: every kind decodes to what was encoded,
// and bytes that no encoder wrote are refused with StorageError, never
// read as something else.
#include "core/raft/internal/storage_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace core::raft::storage_records {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::vector<LogEntry> kEntries{
    LogEntry{.term = 1, .index = 1, .command = "set x 1", .data = core::bytesOf("1")},
    LogEntry{.term = 1ULL << 40, .index = 7, .command = "", .data = {0, 255, 10}}};

TEST(StorageRecordsTest, EveryKindReadsBackAsWritten) {
  EXPECT_EQ(std::get<FormatRecord>(decode(encodeFormat())).version, kFormatVersion);
  EXPECT_EQ(std::get<HardState>(decode(encodeHardState({9, "n2"}))), (HardState{9, "n2"}));
  EXPECT_EQ(std::get<HardState>(decode(encodeHardState({0, ""}))), HardState{});
  EXPECT_EQ(std::get<Truncation>(decode(encodeTruncation(12))).last, 12U);
  EXPECT_EQ(std::get<std::vector<LogEntry>>(decode(encodeEntries(kEntries))), kEntries);
  EXPECT_TRUE(std::get<std::vector<LogEntry>>(decode(encodeEntries({}))).empty());
}

TEST(StorageRecordsTest, ReplayAppliesCutsAndEntriesInOrder) {
  StoredState state;
  replay(state, decode(encodeEntries(kEntries)));
  replay(state, decode(encodeTruncation(1)));
  replay(state, decode(encodeHardState({3, "n1"})));
  EXPECT_EQ(state, (StoredState{.hardState = {3, "n1"}, .log = {kEntries[0]}}));
  EXPECT_THROW(replay(state, decode(encodeTruncation(2))), StorageError) << "beyond the end";
  EXPECT_THROW(replay(state, decode(encodeFormat())), StorageError);
}

TEST(StorageRecordsTest, BytesNoEncoderWroteAreRefused) {
  Bytes otherVersion = encodeFormat();
  otherVersion[9] = 2;
  Bytes badMagic = encodeFormat();
  badMagic[1] = 'X';
  Bytes entries = encodeEntries(kEntries);
  Bytes longer = encodeHardState({1, "n1"});
  longer.push_back(0);
  Bytes hugeCount = encodeEntries({});
  hugeCount[4] = 0x7F;
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"empty", {}},
      {"unknown kind", {9, 0, 0}},
      {"another format version", otherVersion},
      {"no magic", badMagic},
      {"entries cut short", Bytes(entries.begin(), entries.end() - 1)},
      {"bytes left over", longer},
      {"a count the record cannot hold", hugeCount},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_THROW(decode(bytes), StorageError) << what;
  }
}

}  // namespace
}  // namespace core::raft::storage_records

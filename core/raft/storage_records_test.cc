// The records of the Raft storage: every kind decodes to what was encoded,
// and bytes that no encoder wrote are refused with StorageError, never
// read as something else.
#include "core/raft/internal/storage_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace core::raft::storage_records {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The second entry holds the awkward values: a term above 32 bits, an empty command, and data with
// the bytes 0 and 255, which a text encoding would spoil.
const std::vector<LogEntry> kEntries{
    LogEntry{.term = 1, .index = 1, .command = "set x 1", .data = core::bytesOf("1")},
    LogEntry{.term = 1ULL << 40, .index = 7, .command = "", .data = {0, 255, 10}}};

TEST(StorageRecordsTest, EveryKindReadsBackAsWritten) {
  EXPECT_EQ(std::get<FormatRecord>(decode(encodeFormat())).version, kFormatVersion);
  EXPECT_EQ(std::get<HardState>(decode(encodeHardState({9, "n2"}))), (HardState{9, "n2"}));
  // An empty vote is a valid value and must read back as no vote instead of being refused.
  EXPECT_EQ(std::get<HardState>(decode(encodeHardState({0, ""}))), HardState{});
  EXPECT_EQ(std::get<Truncation>(decode(encodeTruncation(12))).last, 12U);
  EXPECT_EQ(std::get<std::vector<LogEntry>>(decode(encodeEntries(kEntries))), kEntries);
  // A record of no entries is valid, unlike the empty payload that decode refuses.
  EXPECT_TRUE(std::get<std::vector<LogEntry>>(decode(encodeEntries({}))).empty());
  const auto compaction =
      std::get<Compaction>(decode(encodeCompaction({7, 1}, {9, "n2"}, kEntries)));
  EXPECT_EQ(compaction.index, 7U);
  EXPECT_EQ(compaction.term, 1U);
  EXPECT_EQ(compaction.hardState, (HardState{9, "n2"}));
  EXPECT_EQ(compaction.log, kEntries);
  const RaftSnapshot snapshot{.index = 1ULL << 40, .term = 3, .data = {0, 255, 10}};
  EXPECT_EQ(decodeSnapshotFile(encodeSnapshotFile(snapshot)), snapshot);
  EXPECT_EQ(decodeSnapshotFile(encodeSnapshotFile({})), RaftSnapshot{});
}

TEST(StorageRecordsTest, ACompactionReplacesTheStateButTheSnapshotsBytes) {
  StoredState state{.hardState = {2, "n1"}, .log = kEntries};
  // A compaction restates the log in full, so the one entry passed here replaces both old ones.
  // The snapshot's byte {1} is absent from the expected state: the record carries index and term,
  // not the snapshot's data.
  replay(state, decode(encodeCompaction({.index = 5, .term = 1, .data = {1}}, {4, ""},
                                        std::span(kEntries).subspan(1))));
  EXPECT_EQ(state,
            (StoredState{
                .hardState = {4, ""}, .log = {kEntries[1]}, .snapshot = {.index = 5, .term = 1}}));
  // Cutting to 0 empties the log although the snapshot is at index 5, because the cut counts
  // positions after the snapshot and not log indexes.
  replay(state, decode(encodeTruncation(0)));
  EXPECT_TRUE(state.log.empty()) << "positions count from the snapshot";
}

TEST(StorageRecordsTest, ReplayAppliesCutsAndEntriesInOrder) {
  StoredState state;
  replay(state, decode(encodeEntries(kEntries)));
  // Of the two entries, a cut to 1 keeps position 0; the term and vote replayed next leave the log
  // alone.
  replay(state, decode(encodeTruncation(1)));
  replay(state, decode(encodeHardState({3, "n1"})));
  EXPECT_EQ(state, (StoredState{.hardState = {3, "n1"}, .log = {kEntries[0]}}));
  // One entry is left, so keeping two is impossible: replay throws instead of ignoring the cut.
  EXPECT_THROW(replay(state, decode(encodeTruncation(2))), StorageError) << "beyond the end";
  // A format record decodes without error, so this refusal comes from replay itself.
  EXPECT_THROW(replay(state, decode(encodeFormat())), StorageError);
}

TEST(StorageRecordsTest, BytesNoEncoderWroteAreRefused) {
  Bytes otherVersion = encodeFormat();
  // The version sits at byte 9 here but at byte 8 in a snapshot file, because a record begins with
  // its kind.
  otherVersion[9] = 2;
  Bytes badMagic = encodeFormat();
  badMagic[1] = 'X';
  Bytes entries = encodeEntries(kEntries);
  Bytes longer = encodeHardState({1, "n1"});
  longer.push_back(0);
  Bytes hugeCount = encodeEntries({});
  // No entries follow, so the altered count claims more than the remaining bytes can hold.
  hugeCount[4] = 0x7F;
  Bytes compactionVersion = encodeCompaction({}, {}, {});
  compactionVersion[9] = 3;
  Bytes compactionMagic = encodeCompaction({}, {}, {});
  compactionMagic[2] = 'X';
  const Bytes compaction = encodeCompaction({}, {}, kEntries);
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"empty", {}},
      {"unknown kind", {9, 0, 0}},
      {"another format version", otherVersion},
      {"no magic", badMagic},
      {"entries cut short", Bytes(entries.begin(), entries.end() - 1)},
      {"bytes left over", longer},
      {"a count the record cannot hold", hugeCount},
      {"a compaction of another version", compactionVersion},
      {"a compaction without the magic", compactionMagic},
      {"a compaction cut short", Bytes(compaction.begin(), compaction.end() - 1)},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_THROW(decode(bytes), StorageError) << what;
  }
}

TEST(StorageRecordsTest, ASnapshotFileNoEncoderWroteIsRefused) {
  const Bytes file = encodeSnapshotFile({.index = 4, .term = 2, .data = {1, 2, 3}});
  Bytes badMagic = file;
  badMagic[0] = 'X';
  Bytes otherVersion = file;
  otherVersion[8] = 2;
  // A complete file with one extra byte must fail too, so decoding has to account for every byte.
  Bytes longer = file;
  longer.push_back(0);
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"empty", {}},
      {"no magic", badMagic},
      {"another version", otherVersion},
      {"bytes cut short", Bytes(file.begin(), file.end() - 1)},
      {"bytes left over", longer},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_THROW(decodeSnapshotFile(bytes), StorageError) << what;
  }
}

}  // namespace
}  // namespace core::raft::storage_records

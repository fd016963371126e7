// WalStorage crashed at every point of a workload: every crash image opens
// to the state of some moment between two writes at or after the last
// sync, never a later write without the earlier ones; damage in the middle
// fails the open without touching the disk; a failed sync or a full disk
// stops the node and a reopen finds what was synced.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/raft/raft.h"
#include "core/wal/wal.h"

namespace core::raft {
namespace {

using core::wal::MemoryFileLayer;

const std::string kDirectory = "/n1";

std::unique_ptr<WalStorage> openOn(const std::shared_ptr<MemoryFileLayer>& disk) {
  // Small segments, so that the workload cuts several.
  return WalStorage::open(kDirectory, {.files = disk, .segmentSizeLimit = 4096});
}

LogEntry entry(Term term, LogIndex index, std::size_t size = 40) {
  return LogEntry{.term = term,
                  .index = index,
                  .command = "c" + std::to_string(index),
                  .data = core::Bytes(size, static_cast<std::uint8_t>(index))};
}

TEST(WalStorageTest, EveryCrashImageHoldsAPrefixOfTheWritesFromTheLastSyncOn) {
  auto disk = std::make_shared<MemoryFileLayer>();
  std::unique_ptr<WalStorage> storage = openOn(disk);
  disk->startRecording();
  std::vector<StoredState> states{StoredState{}};  // after each write
  // For each recorded operation of the disk, the writes that were synced
  // and the writes that were made once it had run.
  std::vector<std::pair<std::size_t, std::size_t>> atOperation;
  std::size_t synced = 0;
  const auto mark = [&] {
    while (atOperation.size() < disk->recordedOperations()) {
      atOperation.emplace_back(synced, states.size() - 1);
    }
  };
  const auto write = [&](auto&& change) {
    StoredState next = states.back();
    change(next);
    states.push_back(std::move(next));
    mark();
  };
  const auto sync = [&] {
    storage->sync();
    synced = states.size() - 1;
    mark();
  };
  for (Term term = 1; term <= 3; ++term) {
    const HardState vote{term, "n" + std::to_string(term)};
    storage->setHardState(vote);
    write([&](StoredState& s) { s.hardState = vote; });
    std::vector<LogEntry> batch;
    batch.reserve(12);
    for (int k = 0; k < 12; ++k) {
      batch.push_back(entry(term, states.back().log.size() + batch.size() + 1, 60 + k * 17));
    }
    storage->append(batch);
    write([&](StoredState& s) { s.log.insert(s.log.end(), batch.begin(), batch.end()); });
    sync();
    const LogIndex keep = states.back().log.size() - 5;
    storage->truncateAfter(keep);
    write([&](StoredState& s) { s.log.resize(keep); });
    const std::vector<LogEntry> replacement{entry(term + 10, keep + 1), entry(term + 10, keep + 2)};
    storage->append(replacement);
    write(
        [&](StoredState& s) { s.log.insert(s.log.end(), replacement.begin(), replacement.end()); });
    sync();
  }
  ASSERT_EQ(atOperation.size(), disk->recordedOperations());

  std::size_t images = 0;
  for (std::size_t k = 0; k <= disk->recordedOperations(); ++k) {
    const std::shared_ptr<MemoryFileLayer> at = disk->replay(k);
    const auto [syncedWrites, madeWrites] =
        k == 0 ? std::pair<std::size_t, std::size_t>{0, 0} : atOperation[k - 1];
    const std::size_t pending = at->pendingWrites().size();
    std::vector<core::wal::CrashChoice> choices{
        {},  // every pending write lost
        {.writesKept = std::vector<std::uint32_t>(pending, core::wal::kWriteKept),
         .directoryOpsKept = at->pendingDirectoryOps()},
        {.writesKept = std::vector<std::uint32_t>(pending, 1),
         .directoryOpsKept = at->pendingDirectoryOps()},
    };
    // Only the last pending write survives: reordered before the sync.
    if (pending > 1) {
      std::vector<std::uint32_t> lastOnly(pending, core::wal::kWriteLost);
      lastOnly.back() = core::wal::kWriteKept;
      choices.push_back({.writesKept = lastOnly, .directoryOpsKept = at->pendingDirectoryOps()});
    }
    for (const core::wal::CrashChoice& choice : choices) {
      const StoredState found = openOn(at->crashImage(choice))->state();
      bool allowed = false;
      for (std::size_t w = syncedWrites; w <= madeWrites && !allowed; ++w) {
        allowed = found == states[w];
      }
      EXPECT_TRUE(allowed) << "after operation " << k << ": term " << found.hardState.currentTerm
                           << ", " << found.log.size() << " entries; synced writes " << syncedWrites
                           << ", made " << madeWrites;
      ++images;
    }
  }
  EXPECT_GE(core::wal::segmentFiles(storage->wal()).size(), 2U) << "the workload cuts segments";
  RecordProperty("crashImages", static_cast<int>(images));
}

TEST(WalStorageTest, ADurableNodeComesBackFromItsCrashImageWithWhatItSent) {
  auto disk = std::make_shared<MemoryFileLayer>();
  auto node = std::make_unique<DurableNode>("n2", std::vector<NodeId>{"n1", "n3"}, openOn(disk));
  node->receive(RaftMessage{.kind = mkRequestVote, .term = 2, .senderId = "n1"});
  node->receive(RaftMessage{
      .kind = mkAppendEntries, .term = 2, .senderId = "n1", .entries = {entry(2, 1), entry(2, 2)}});
  EXPECT_EQ(openOn(disk->crashImage())->state(), StoredState{}) << "nothing synced yet";
  const std::vector<Outgoing> replies = node->flush();
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_TRUE(replies[0].message.success);
  EXPECT_TRUE(replies[1].message.success);

  node.reset();  // the process dies; only the crash image is left
  DurableNode reopened("n2", {"n1", "n3"}, openOn(disk->crashImage()));
  EXPECT_EQ(reopened.node().currentTerm, 2U);
  EXPECT_EQ(reopened.node().votedFor, "n1");
  EXPECT_EQ(reopened.node().log, (std::vector<LogEntry>{entry(2, 1), entry(2, 2)}));
  EXPECT_EQ(reopened.node().state, rsFollower);
  EXPECT_EQ(reopened.node().commitIndex, 0U);
}

TEST(WalStorageTest, DamageInTheMiddleFailsTheOpenAndChangesNothing) {
  auto disk = std::make_shared<MemoryFileLayer>();
  {
    std::unique_ptr<WalStorage> storage = openOn(disk);
    storage->setHardState({1, "n1"});
    storage->append(std::vector<LogEntry>{entry(1, 1), entry(1, 2)});
    storage->setHardState({2, "n3"});
    storage->sync();
  }
  const std::string segment = kDirectory + "/" + disk->listDirectory(kDirectory).front();
  core::Bytes bytes = *disk->contents(segment);
  // The first record (the format record) starts after the 32-byte segment
  // header; flip a bit of its payload, past its 24-byte frame header.
  const std::uint64_t offset = 32 + 24 + 3;
  disk->damage(segment, offset, {static_cast<std::uint8_t>(bytes[offset] ^ 0x10U)});
  const core::Bytes damaged = *disk->contents(segment);
  try {
    openOn(disk);
    FAIL() << "a damaged record that later records follow opened";
  } catch (const core::wal::WalError& error) {
    EXPECT_EQ(error.kind(), core::wal::wekCorruption) << error.what();
    EXPECT_EQ(error.file(), segment);
    EXPECT_EQ(error.recordNumber(), 1U);
  }
  EXPECT_EQ(*disk->contents(segment), damaged) << "the open changed the disk";
}

TEST(WalStorageTest, ALogOfAnotherFormatIsRefused) {
  auto disk = std::make_shared<MemoryFileLayer>();
  {
    auto opened = core::wal::openWal(kDirectory, {.files = disk});
    core::wal::append(*opened.wal, core::bytesOf("not a Raft record"));
    core::wal::sync(*opened.wal);
  }
  EXPECT_THROW(openOn(disk), StorageError);
}

TEST(WalStorageTest, AFailedSyncOrAFullDiskStopsTheNodeAndTheReopenHasWhatWasSynced) {
  for (const bool fullDisk : {false, true}) {
    SCOPED_TRACE(fullDisk ? "full disk" : "failed sync");
    auto disk = std::make_shared<MemoryFileLayer>();
    DurableNode node("n2", {"n1", "n3"}, openOn(disk));
    node.receive(RaftMessage{.kind = mkRequestVote, .term = 1, .senderId = "n1"});
    ASSERT_EQ(node.flush().size(), 1U);
    if (fullDisk) {
      disk->setSpaceLimit(0);
    } else {
      disk->failSync(EIO);
    }
    const RaftMessage append{
        .kind = mkAppendEntries, .term = 1, .senderId = "n1", .entries = {entry(1, 1, 5000)}};
    EXPECT_THROW(
        {
          node.receive(append);
          node.flush();
        },
        core::wal::WalError);
    EXPECT_TRUE(node.broken());
    EXPECT_EQ(node.pending(), 0U) << "the reply never leaves";
    EXPECT_THROW(node.flush(), StorageError);

    DurableNode reopened("n2", {"n1", "n3"}, openOn(disk->crashImage()));
    EXPECT_EQ(reopened.node().votedFor, "n1");
    EXPECT_TRUE(reopened.node().log.empty());
  }
}

}  // namespace
}  // namespace core::raft

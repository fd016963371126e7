// WalStorage crashed at every point of a workload: every crash image opens
// to the state of some moment between two writes at or after the last
// sync, never a later write without the earlier ones, and a compaction
// leaves its snapshot or the state before it; damage in the middle
// fails the open without touching the disk; a failed sync or a full disk
// stops the node and a reopen finds what was synced.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/raft/internal/storage_records.h"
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

// A workload on a storage over a recording disk: it tells the states its
// writes lead to, and for each operation of the disk which of them a crash
// right after it may leave (from the last sync on up to the last write
// made).
class CrashWorkload {
 public:
  CrashWorkload() : disk_(std::make_shared<MemoryFileLayer>()), storage_(openOn(disk_)) {
    disk_->startRecording();
  }

  WalStorage& storage() { return *storage_; }
  const StoredState& last() const { return states_.back(); }

  // The storage was written; change turns the last state into the new one.
  template <typename Change>
  void wrote(Change&& change) {
    StoredState next = states_.back();
    change(next);
    states_.push_back(std::move(next));
    mark();
  }
  void sync() {
    storage_->sync();
    synced_ = states_.size() - 1;
    mark();
  }
  // compact is durable when it returns; a crash inside it may leave the
  // state from the last sync on, or the compacted one.
  void compact(const RaftSnapshot& snapshot, const HardState& hardState,
               const std::vector<LogEntry>& log) {
    mark();
    storage_->compact(snapshot, hardState, log);
    states_.push_back(StoredState{.hardState = hardState, .log = log, .snapshot = snapshot});
    mark();
    synced_ = states_.size() - 1;
  }

  // Opens the crash image after every operation, with the pending writes
  // lost, kept, torn at their first sector, or only the last one kept
  // (reordered before the sync); each must open to an allowed state.
  // Returns how many images were opened.
  std::size_t checkEveryCrashImage() const {
    EXPECT_EQ(atOperation_.size(), disk_->recordedOperations());
    std::size_t images = 0;
    for (std::size_t k = 0; k <= disk_->recordedOperations(); ++k) {
      const std::shared_ptr<MemoryFileLayer> at = disk_->replay(k);
      const auto [syncedWrites, madeWrites] =
          k == 0 ? std::pair<std::size_t, std::size_t>{0, 0} : atOperation_[k - 1];
      const std::size_t pending = at->pendingWrites().size();
      std::vector<core::wal::CrashChoice> choices{
          {},  // every pending write lost
          {.writesKept = std::vector<std::uint32_t>(pending, core::wal::kWriteKept),
           .directoryOpsKept = at->pendingDirectoryOps()},
          {.writesKept = std::vector<std::uint32_t>(pending, 1),
           .directoryOpsKept = at->pendingDirectoryOps()},
      };
      if (pending > 1) {
        std::vector<std::uint32_t> lastOnly(pending, core::wal::kWriteLost);
        lastOnly.back() = core::wal::kWriteKept;
        choices.push_back({.writesKept = lastOnly, .directoryOpsKept = at->pendingDirectoryOps()});
      }
      for (const core::wal::CrashChoice& choice : choices) {
        StoredState found;
        try {
          found = openOn(at->crashImage(choice))->state();
        } catch (const core::Error& error) {
          ADD_FAILURE() << "the crash image after operation " << k
                        << " does not open: " << error.what();
          continue;
        }
        bool allowed = false;
        for (std::size_t w = syncedWrites; w <= madeWrites && !allowed; ++w) {
          allowed = found == states_[w];
        }
        EXPECT_TRUE(allowed) << "after operation " << k << ": term " << found.hardState.currentTerm
                             << ", snapshot at " << found.snapshot.index << ", " << found.log.size()
                             << " entries; synced writes " << syncedWrites << ", made "
                             << madeWrites;
        ++images;
      }
    }
    return images;
  }

 private:
  void mark() {
    while (atOperation_.size() < disk_->recordedOperations()) {
      atOperation_.emplace_back(synced_, states_.size() - 1);
    }
  }

  std::shared_ptr<MemoryFileLayer> disk_;
  std::unique_ptr<WalStorage> storage_;
  std::vector<StoredState> states_{StoredState{}};  // after each write
  // For each recorded operation of the disk, the writes that were synced
  // and the writes that were made once it had run.
  std::vector<std::pair<std::size_t, std::size_t>> atOperation_;
  std::size_t synced_ = 0;
};

TEST(WalStorageTest, EveryCrashImageHoldsAPrefixOfTheWritesFromTheLastSyncOn) {
  CrashWorkload workload;
  WalStorage& storage = workload.storage();
  for (Term term = 1; term <= 3; ++term) {
    const HardState vote{term, "n" + std::to_string(term)};
    storage.setHardState(vote);
    workload.wrote([&](StoredState& s) { s.hardState = vote; });
    std::vector<LogEntry> batch;
    batch.reserve(12);
    for (int k = 0; k < 12; ++k) {
      batch.push_back(entry(term, workload.last().log.size() + batch.size() + 1, 60 + k * 17));
    }
    storage.append(batch);
    workload.wrote([&](StoredState& s) { s.log.insert(s.log.end(), batch.begin(), batch.end()); });
    workload.sync();
    const LogIndex keep = workload.last().log.size() - 5;
    storage.truncateAfter(keep);
    workload.wrote([&](StoredState& s) { s.log.resize(keep); });
    const std::vector<LogEntry> replacement{entry(term + 10, keep + 1), entry(term + 10, keep + 2)};
    storage.append(replacement);
    workload.wrote(
        [&](StoredState& s) { s.log.insert(s.log.end(), replacement.begin(), replacement.end()); });
    workload.sync();
  }
  const std::size_t images = workload.checkEveryCrashImage();
  EXPECT_GE(core::wal::segmentFiles(storage.wal()).size(), 2U) << "the workload cuts segments";
  RecordProperty("crashImages", static_cast<int>(images));
}

// Take a snapshot, drop the prefix, append more, cut, install a leader's
// snapshot over a log it does not match: every crash image holds the
// snapshot or the state before it, never neither, and every synced entry
// that no snapshot covers.
TEST(WalStorageTest, EveryCrashImageOfACompactionHoldsTheSnapshotOrTheStateBeforeIt) {
  CrashWorkload workload;
  WalStorage& storage = workload.storage();
  const auto appendEntries = [&](Term term, std::size_t count) {
    std::vector<LogEntry> batch;
    const LogIndex next = workload.last().snapshot.index + workload.last().log.size() + 1;
    for (std::size_t k = 0; k < count; ++k) {
      batch.push_back(entry(term, next + k, 90 + (k % 5) * 31));
    }
    storage.append(batch);
    workload.wrote([&](StoredState& s) { s.log.insert(s.log.end(), batch.begin(), batch.end()); });
  };
  const auto setTerm = [&](Term term) {
    HardState hardState{term, "n1"};
    storage.setHardState(hardState);
    workload.wrote([&](StoredState& s) { s.hardState = hardState; });
    return hardState;
  };
  // What a node that takes a snapshot at index hands the storage: the log
  // after it.
  const auto takeSnapshot = [&](LogIndex index, std::size_t size) {
    const StoredState& now = workload.last();
    const auto covered = static_cast<std::ptrdiff_t>(index - now.snapshot.index);
    const RaftSnapshot snapshot{.index = index,
                                .term = now.log[static_cast<std::size_t>(covered - 1)].term,
                                .data = core::Bytes(size, static_cast<std::uint8_t>(index))};
    workload.compact(snapshot, now.hardState,
                     std::vector<LogEntry>(now.log.begin() + covered, now.log.end()));
  };

  setTerm(1);
  appendEntries(1, 30);
  workload.sync();
  takeSnapshot(20, 700);
  appendEntries(1, 10);
  workload.sync();
  setTerm(2);
  appendEntries(2, 10);
  workload.sync();
  takeSnapshot(45, 1500);  // drops the segment of the first compaction
  appendEntries(2, 4);
  storage.truncateAfter(6);  // positions count from the snapshot
  workload.wrote([&](StoredState& s) { s.log.resize(6); });
  appendEntries(2, 3);
  workload.sync();
  // A leader's snapshot past the log's end: the log is emptied.
  workload.compact(RaftSnapshot{.index = 80, .term = 3, .data = core::bytesOf("installed")},
                   setTerm(3), {});
  appendEntries(3, 5);
  workload.sync();

  const std::size_t images = workload.checkEveryCrashImage();
  EXPECT_GT(core::wal::firstNumber(storage.wal()), 1U) << "the log's prefix was dropped";
  EXPECT_EQ(storage.state(), workload.last());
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

// A node that takes a snapshot, then installs a leader's, comes back from
// each crash image with the snapshot, the log after it and its positions;
// the application receives an installed snapshot only after the flush.
TEST(WalStorageTest, ADurableNodeRestartsFromItsSnapshotAndTheLogAfterIt) {
  auto disk = std::make_shared<MemoryFileLayer>();
  auto node = std::make_unique<DurableNode>("n2", std::vector<NodeId>{"n1", "n3"}, openOn(disk));
  std::vector<LogEntry> entries;
  for (LogIndex i = 1; i <= 6; ++i) {
    entries.push_back(entry(2, i, 300));
  }
  node->receive(RaftMessage{
      .kind = mkAppendEntries, .term = 2, .senderId = "n1", .entries = entries, .leaderCommit = 4});
  node->flush();
  EXPECT_FALSE(node->takeSnapshot(5, core::bytesOf("too far"))) << "5 is not applied";
  ASSERT_TRUE(node->takeSnapshot(3, core::bytesOf("state at 3")));

  node.reset();  // the process dies; the next one runs on its crash image
  disk = disk->crashImage();
  node = std::make_unique<DurableNode>("n2", std::vector<NodeId>{"n1", "n3"}, openOn(disk));
  EXPECT_EQ(node->node().snapshot, (RaftSnapshot{3, 2, core::bytesOf("state at 3")}));
  EXPECT_EQ(node->node().log, std::vector<LogEntry>(entries.begin() + 3, entries.end()));
  EXPECT_EQ(node->node().commitIndex, 3U) << "the snapshot is committed and applied";
  EXPECT_EQ(node->node().lastApplied, 3U);
  EXPECT_EQ(lastLogIndex(node->node()), 6U);

  std::vector<RaftSnapshot> restored;
  node->setRestoreCallback([&](const RaftSnapshot& snapshot) { restored.push_back(snapshot); });
  node->receive(RaftMessage{.kind = mkInstallSnapshot,
                            .term = 3,
                            .senderId = "n1",
                            .snapshotIndex = 10,
                            .snapshotTerm = 3,
                            .data = core::bytesOf("state at 10"),
                            .done = true,
                            .totalSize = 11});
  EXPECT_TRUE(restored.empty()) << "handed on only by the flush";
  const RaftSnapshot installed{10, 3, core::bytesOf("state at 10")};
  EXPECT_EQ(openOn(disk->crashImage())->state().snapshot, installed)
      << "durable before the reply can leave";
  const std::vector<Outgoing> replies = node->flush();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].message.matchIndex, 10U);
  EXPECT_EQ(restored, std::vector<RaftSnapshot>{installed});

  node.reset();
  DurableNode reopened("n2", {"n1", "n3"}, openOn(disk->crashImage()), 2);
  EXPECT_EQ(reopened.node().snapshot, installed);
  EXPECT_TRUE(reopened.node().log.empty());
  EXPECT_EQ(reopened.node().currentTerm, 3U);
  EXPECT_EQ(reopened.node().commitIndex, 10U) << "an applied index below the snapshot's";
  EXPECT_THROW(DurableNode("n2", {"n1", "n3"}, openOn(disk->crashImage()), 11), StorageError);
}

// What the open refuses of a compacted log's snapshot file, changing
// nothing: it is missing, damaged, or older than the log's compaction.
TEST(WalStorageTest, ACompactedLogWithoutItsSnapshotFileIsRefused) {
  const std::string path = kDirectory + "/snapshot";
  const std::vector<std::pair<const char*, std::function<void(MemoryFileLayer&)>>> cases{
      {"missing", [&](MemoryFileLayer& disk) { disk.remove(path); }},
      {"damaged",
       [&](MemoryFileLayer& disk) {
         const core::Bytes bytes = *disk.contents(path);
         disk.damage(path, bytes.size() - 1, {static_cast<std::uint8_t>(bytes.back() ^ 1U)});
       }},
      {"older",
       [&](MemoryFileLayer& disk) {
         core::wal::writeAtomicFile(
             disk, path, storage_records::encodeSnapshotFile(RaftSnapshot{.index = 1, .term = 1}));
       }},
  };
  for (const auto& [what, spoil] : cases) {
    SCOPED_TRACE(what);
    auto disk = std::make_shared<MemoryFileLayer>();
    {
      std::unique_ptr<WalStorage> storage = openOn(disk);
      storage->append(std::vector<LogEntry>{entry(1, 1), entry(1, 2), entry(1, 3)});
      storage->compact(RaftSnapshot{.index = 2, .term = 1, .data = core::bytesOf("s")}, {1, "n1"},
                       std::vector<LogEntry>{entry(1, 3)});
    }
    spoil(*disk);
    const std::shared_ptr<MemoryFileLayer> before = disk->clone();
    EXPECT_THROW(openOn(disk), core::Error);
    for (const std::string& name : before->listDirectory(kDirectory)) {
      const std::string file = core::wal::joinPath(kDirectory, name);
      EXPECT_EQ(disk->contents(file), before->contents(file)) << name << " changed";
    }
  }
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

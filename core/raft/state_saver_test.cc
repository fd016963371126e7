// StateSaver: whatever a node's term, vote and log turn into, the storage
// holds the same after a save, and a save of an unchanged node writes
// nothing.
#include "core/raft/state_saver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "core/raft/memory_storage.h"
#include "core/raft/snapshot.h"

namespace core::raft {
namespace {

// A log of entries with these terms, each at its own index; the command
// names term and index, so entries that differ only in command differ.
std::vector<LogEntry> logOf(const std::vector<Term>& terms, const char* tag = "") {
  std::vector<LogEntry> log;
  for (Term term : terms) {
    const LogIndex index = log.size() + 1;
    log.push_back(LogEntry{.term = term,
                           .index = index,
                           .command = tag + std::to_string(term) + "/" + std::to_string(index)});
  }
  return log;
}

StoredState stateOf(const RaftNode& node) {
  return StoredState{.hardState = {node.currentTerm, node.votedFor}, .log = node.log};
}

struct LogChange {
  const char* rule;
  std::vector<Term> before;
  std::vector<Term> after;
};

void PrintTo(const LogChange& change, std::ostream* out) { *out << change.rule; }

class StateSaverTest : public testing::TestWithParam<LogChange> {};

TEST_P(StateSaverTest, TheStorageHoldsWhatTheNodeHolds) {
  MemoryStorage storage;
  RaftNode node;
  node.currentTerm = 2;
  node.votedFor = "n1";
  StateSaver saver(storage, StoredState{});
  node.log = logOf(GetParam().before, "old ");
  saver.save(node);
  saver.sync();
  ASSERT_EQ(storage.crashImage(), stateOf(node));

  std::vector<LogEntry> after = logOf(GetParam().after, "new ");
  // Entries of equal term and index are one entry in Raft: where the two
  // logs agree, the node still holds the old ones.
  for (std::size_t p = 0; p < after.size() && p < node.log.size(); ++p) {
    if (after[p].term != node.log[p].term) {
      break;
    }
    after[p] = node.log[p];
  }
  node.log = after;
  saver.save(node);
  EXPECT_EQ(storage.state(), stateOf(node));
  saver.sync();
  EXPECT_EQ(storage.crashImage(), stateOf(node));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StateSaverTest,
    testing::Values(LogChange{"an empty log grows", {}, {1, 1}},
                    LogChange{"entries are added at the end", {1, 1}, {1, 1, 2}},
                    LogChange{"a suffix is cut", {1, 1, 2}, {1}},
                    LogChange{"the whole log is cut", {1, 2}, {}},
                    LogChange{"a conflicting suffix is replaced", {1, 1, 1}, {1, 2, 2, 2}},
                    LogChange{"the first entry is replaced", {1, 1}, {3}},
                    LogChange{"nothing changes", {1, 2}, {1, 2}}),
    [](const testing::TestParamInfo<LogChange>& param) {
      std::string name = param.param.rule;
      std::ranges::replace(name, ' ', '_');
      return name;
    });

TEST(StateSaverTest, TermAndVoteAreSavedAndAnUnchangedNodeWritesNothing) {
  MemoryStorage storage;
  RaftNode node;
  StateSaver saver(storage, StoredState{});
  saver.save(node);
  EXPECT_FALSE(saver.unsynced());
  EXPECT_FALSE(storage.unsynced());

  node.currentTerm = 4;
  node.votedFor = "n3";
  saver.save(node);
  EXPECT_TRUE(saver.unsynced());
  EXPECT_EQ(storage.crashImage(), StoredState{}) << "not durable before the sync";
  saver.sync();
  EXPECT_EQ(storage.crashImage().hardState, (HardState{4, "n3"}));
  saver.save(node);
  EXPECT_FALSE(storage.unsynced());

  node.votedFor.clear();
  saver.save(node);
  saver.sync();
  EXPECT_EQ(storage.crashImage().hardState, (HardState{4, ""}));
}

// A follower keeps an entry by its own index field wherever it lands; the
// storage keeps the same fields.
TEST(StateSaverTest, EntriesAreStoredWithTheirOwnIndexFields) {
  MemoryStorage storage;
  RaftNode node;
  StateSaver saver(storage, StoredState{});
  node.log = {LogEntry{.term = 1, .index = 5, .command = "x"}};
  saver.save(node);
  saver.sync();
  EXPECT_EQ(storage.crashImage().log, node.log);
}

TEST(StateSaverTest, ASaverOpenedOnAFullStorageWritesOnlyWhatChanges) {
  const StoredState held{.hardState = {3, "n2"}, .log = logOf({1, 3})};
  MemoryStorage storage(held);
  StateSaver saver(storage, held);
  RaftNode node;
  node.currentTerm = 3;
  node.votedFor = "n2";
  node.log = held.log;
  saver.save(node);
  EXPECT_FALSE(storage.unsynced());
  node.log.push_back(LogEntry{.term = 3, .index = 3, .command = "c"});
  saver.save(node);
  saver.sync();
  EXPECT_EQ(storage.crashImage(), stateOf(node));
}

// A snapshot moves the positions: the storage takes it with the log after
// it in one durable step, and later saves count from it.
TEST(StateSaverTest, ANewSnapshotIsCompactedDurablyAndLaterEntriesFollowIt) {
  MemoryStorage storage;
  RaftNode node;
  node.currentTerm = 2;
  node.log = logOf({1, 1, 2, 2});
  node.commitIndex = node.lastApplied = 3;
  StateSaver saver(storage, StoredState{});
  saver.save(node);
  ASSERT_TRUE(takeSnapshot(node, 3, core::bytesOf("at 3")));
  saver.save(node);
  EXPECT_FALSE(saver.unsynced());
  const StoredState compacted{
      .hardState = {2, ""}, .log = node.log, .snapshot = {3, 2, core::bytesOf("at 3")}};
  EXPECT_EQ(storage.crashImage(), compacted) << "durable when the save returns";
  node.log.push_back(LogEntry{.term = 2, .index = 5, .command = "e"});
  saver.save(node);
  node.log.pop_back();  // a cut at position 1, counted from the snapshot
  node.log.push_back(LogEntry{.term = 3, .index = 5, .command = "f"});
  saver.save(node);
  saver.sync();
  EXPECT_EQ(storage.crashImage(),
            (StoredState{.hardState = {2, ""}, .log = node.log, .snapshot = compacted.snapshot}));
}

}  // namespace
}  // namespace core::raft

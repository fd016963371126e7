// Small schedules whose outcomes are known by heart: the model must predict
// them, and the manager beside it must agree at every step.
#include "tools/tla_explore/mvcc/snapshot_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/tla_explore/mvcc/mvcc_run.h"
#include "tools/tla_explore/mvcc/run_test_support.h"

namespace explore::mvcc {
namespace {

// Applies each line and checks the run after it.
void play(MvccRun& run, const std::vector<std::string>& lines) {
  // A failed ASSERT returns from play alone: the remaining lines are skipped, but the calling test
  // goes on to its own expectations.
  for (const std::string& line : lines) {
    ASSERT_TRUE(run.apply(line)) << line;
    ASSERT_EQ(run.check(), std::nullopt) << "after " << line;
  }
}

// Transactions are numbered from 1 in the order of their begins, so the begin played after the
// commit makes t3.
TEST(SnapshotModelTest, NoDirtyReadAndSnapshotsStayStableAcrossCommits) {
  MvccRun run;
  play(run, {"begin", "begin", "write t1 k1 v1"});
  const SnapshotModel& model = run.model();
  EXPECT_EQ(model.read(1, "k1"), "v1") << "own pending write";
  EXPECT_EQ(model.read(2, "k1"), std::nullopt) << "another's pending write";
  play(run, {"commit t1", "begin"});
  EXPECT_EQ(model.read(2, "k1"), std::nullopt) << "committed after t2 began";
  EXPECT_EQ(model.read(3, "k1"), "v1") << "committed before t3 began";
  EXPECT_EQ(model.read(1, "k1"), "v1") << "a committed transaction reads its own write";
  play(run, {"read t2 k1", "read t3 k1", "read t1 k1"});
}

TEST(SnapshotModelTest, NoLostUpdateTheSecondWriterIsRefusedAlsoAfterTheFirstCommits) {
  MvccRun run;
  // apply returns true for "write t2 k1 v2" although the write itself is refused: the result says
  // that the step could be taken, not that it changed a value.
  play(run, {"begin", "begin", "begin", "write t1 k1 v1", "write t2 k1 v2"});
  EXPECT_FALSE(run.model().txn(2).writes.contains("k1")) << "t1 holds k1";
  EXPECT_EQ(run.model().waits(), (std::vector<WaitEdge>{{2, 1}})) << "t2 waits for t1";
  play(run, {"commit t1"});
  EXPECT_TRUE(run.model().waits().empty()) << "the commit drops the edge";
  // The trial write goes to a copy, so its outcome can be examined while the run stays as it was
  // for the same write played below.
  SnapshotModel probe = run.model();
  // t3 began before t1 committed, so t1's k1 is outside its snapshot and the write is refused
  // though nobody holds k1 any more.
  const WriteOutcome late = probe.write(3, "k1", "v3");
  EXPECT_FALSE(late.accepted);
  EXPECT_TRUE(late.concurrentCommit) << "first committer wins";
  play(run, {"write t3 k1 v3", "commit t3", "begin", "read t4 k1"});
  EXPECT_EQ(run.model().latestCommitted("k1"), "v1");
}

// Each transaction reads both keys and writes a different one. No key has two writers, so neither
// write is refused and both commit, though each missed the other's write.
TEST(SnapshotModelTest, WriteSkewOnTwoKeysIsAllowed) {
  MvccRun run;
  play(run, {"begin", "begin", "read t1 k1", "read t1 k2", "read t2 k1", "read t2 k2",
             "write t1 k1 a", "write t2 k2 b", "commit t1", "commit t2", "begin"});
  EXPECT_EQ(run.model().read(3, "k1"), "a");
  EXPECT_EQ(run.model().read(3, "k2"), "b");
}

TEST(SnapshotModelTest, AnEmptyValueReadsAsAbsentAndRollbackPublishesNothing) {
  MvccRun run;
  play(run, {"begin", "write t1 k1 v1", "write t1 k1 \"\""});
  EXPECT_EQ(run.model().read(1, "k1"), std::nullopt);
  play(run, {"commit t1", "begin", "write t2 k2 gone", "rollback t2", "begin"});
  EXPECT_EQ(run.model().read(3, "k1"), std::nullopt);
  EXPECT_EQ(run.model().read(3, "k2"), std::nullopt);
  EXPECT_EQ(run.model().read(2, "k2"), "gone") << "the record keeps its write";
  // t2 is already rolled back here, yet reading through it and rolling it back once more still
  // count as steps that apply.
  play(run, {"read t3 k1", "read t3 k2", "read t2 k2", "write t3 k2 mine", "rollback t2"});
  EXPECT_FALSE(run.model().txn(2).state == mtRunning);
}

struct DeadlockSchedule {
  std::string name;
  std::vector<std::string> lines;  // the last write closes the cycle
  TxnId victim = 0;
  // Compared as a vector, so the order of the edges counts as well.
  std::vector<WaitEdge> waitsLeft;
};

// In the third schedule t1 waits for t2, t2 for t3 and t3 for t1, while t4 waits for t1. The
// victim is t3, not t4, which is larger but outside the cycle. Its end removes the edges 2 to 3
// and 3 to 1.
TEST(SnapshotModelTest, AWriteClosingACycleAbortsTheLargestIdentifierOfTheCycle) {
  const std::vector<DeadlockSchedule> schedules = {
      {"the writer is the victim",
       {"begin", "begin", "write t1 k1 a", "write t2 k2 b", "write t1 k2 a", "write t2 k1 b"},
       2,
       {}},
      {"the holder is the victim",
       {"begin", "begin", "write t1 k1 a", "write t2 k2 b", "write t2 k1 b", "write t1 k2 a"},
       2,
       {}},
      {"a third member is the victim, a waiter outside the cycle keeps its edge",
       {"begin", "begin", "begin", "begin", "write t1 k1 a", "write t2 k2 b", "write t3 k3 c",
        "write t4 k1 d", "write t2 k3 b", "write t3 k1 c", "write t1 k2 a"},
       3,
       {{4, 1}, {1, 2}}},
      {"repeated refusals leave duplicate edges until the victim goes",
       {"begin", "begin", "write t1 k1 a", "write t2 k2 b", "write t2 k1 b", "write t2 k1 b",
        "write t1 k2 a"},
       2,
       {}},
  };
  for (const DeadlockSchedule& schedule : schedules) {
    SCOPED_TRACE(schedule.name);
    MvccRun run;
    play(run, schedule.lines);
    const SnapshotModel& model = run.model();
    for (TxnId id = 1; id <= model.txnCount(); ++id) {
      EXPECT_EQ(model.txn(id).state, id == schedule.victim ? mtAborted : mtRunning) << "t" << id;
    }
    EXPECT_EQ(model.waits(), schedule.waitsLeft);
    EXPECT_FALSE(model.waitsHoldCycle());
  }
}

TEST(SnapshotModelTest, RollbackDropsTheWaitEdgesOfTheTransaction) {
  MvccRun run;
  play(run, {"begin", "begin", "begin", "write t1 k1 a", "write t2 k1 b", "write t3 k1 c"});
  EXPECT_EQ(run.model().waits(), (std::vector<WaitEdge>{{2, 1}, {3, 1}}));
  // Writing k2 makes t2 its holder, so t3's write adds an edge from 3 to 2. Rolling t2 back
  // removes that edge as well as 2 to 1.
  play(run, {"write t2 k2 b", "write t3 k2 c", "rollback t2"});
  EXPECT_EQ(run.model().waits(), (std::vector<WaitEdge>{{3, 1}})) << "3 waited for 2 too";
  // A rollback publishes nothing, so t3's repeated write meets no concurrent commit and goes
  // through.
  play(run, {"rollback t1", "write t3 k1 c", "commit t3", "begin", "read t4 k1"});
  EXPECT_EQ(run.model().latestCommitted("k1"), "c");
}

}  // namespace
}  // namespace explore::mvcc

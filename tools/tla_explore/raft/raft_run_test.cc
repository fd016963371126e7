// The Raft run's step language: what each step does to the cluster and the
// network, which steps are enabled, and which lines are not steps.
#include "tools/tla_explore/raft/raft_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace explore::raft {
namespace {

using Steps = std::vector<std::string>;

bool has(const Steps& steps, const std::string& step) {
  return std::ranges::find(steps, step) != steps.end();
}

// n1 wins term 1 with n2's vote; n3's request stays in flight.
void electN1(RaftRun& run) {
  ASSERT_TRUE(run.apply("elect n1"));
  ASSERT_TRUE(run.apply("deliver n1>n2 RequestVote t1 last=0/0"));
  ASSERT_TRUE(run.apply("deliver n2>n1 VoteReply t1 granted"));
}

TEST(RaftStepTest, AnElectionThroughTheNetworkMakesALeader) {
  RaftRun run(RaftBounds{});
  EXPECT_FALSE(run.apply("append n1 c1")) << "only a leader appends";
  EXPECT_FALSE(run.apply("send n1 n2")) << "only a leader sends";
  electN1(run);
  const Steps enabled = run.enabledSteps();
  EXPECT_TRUE(has(enabled, "append n1 c1"));
  EXPECT_TRUE(has(enabled, "send n1 n3"));
  EXPECT_TRUE(has(enabled, "deliver n1>n3 RequestVote t1 last=0/0"));
  EXPECT_FALSE(has(enabled, "append n2 c1"));
  ASSERT_TRUE(run.apply("append n1 c1"));
  ASSERT_TRUE(run.apply("send n1 n2"));
  EXPECT_TRUE(
      has(run.enabledSteps(), "deliver n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0"));
  ASSERT_TRUE(run.apply("deliver n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0"));
  ASSERT_TRUE(run.apply("deliver n2>n1 AppendReply t1 success match=1"));
  ASSERT_TRUE(run.apply("send n1 n2"));
  EXPECT_TRUE(has(run.enabledSteps(), "deliver n1>n2 AppendEntries t1 prev=1/1 entries=0 commit=1"))
      << "the leader committed c1 once n2 stored it";
  EXPECT_FALSE(run.check().has_value());
}

TEST(RaftStepTest, StepsThatDoNotApplyChangeNothing) {
  RaftRun run(RaftBounds{.maxTerm = 1});
  const std::string before = run.stateKey();
  EXPECT_FALSE(run.apply("deliver n1>n2 RequestVote t1 last=0/0")) << "no such message";
  EXPECT_FALSE(run.apply("heal")) << "no cut stands";
  EXPECT_EQ(run.stateKey(), before);
  ASSERT_TRUE(run.apply("elect n1"));
  EXPECT_FALSE(run.apply("elect n1")) << "term 2 is beyond the bound";
  EXPECT_FALSE(has(run.enabledSteps(), "elect n1"));
}

TEST(RaftStepTest, ARestartKeepsTermVoteAndLogAndLosesTheRest) {
  RaftRun run(RaftBounds{.maxRestarts = 1});
  electN1(run);
  ASSERT_TRUE(run.apply("append n1 c1"));
  ASSERT_TRUE(run.apply("send n1 n2"));
  ASSERT_TRUE(run.apply("deliver n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0"));
  ASSERT_TRUE(run.apply("deliver n2>n1 AppendReply t1 success match=1"));
  ASSERT_EQ(run.node(0).lastApplied, 1U);
  ASSERT_TRUE(has(run.enabledSteps(), "restart n1"));
  ASSERT_TRUE(run.apply("restart n1"));
  const core::raft::RaftNode& restarted = run.node(0);
  EXPECT_EQ(restarted.state, core::raft::rsFollower);
  EXPECT_EQ(restarted.currentTerm, 1U);
  EXPECT_EQ(restarted.votedFor, "n1");
  ASSERT_EQ(restarted.log.size(), 1U);
  EXPECT_EQ(restarted.commitIndex, 0U);
  EXPECT_EQ(restarted.lastApplied, 0U);
  EXPECT_TRUE(restarted.votesReceived.empty());
  EXPECT_TRUE(restarted.nextIndex.empty());
  EXPECT_FALSE(has(run.enabledSteps(), "restart n2")) << "one restart at most";
  EXPECT_TRUE(has(run.enabledSteps(), "deliver n1>n3 RequestVote t1 last=0/0"))
      << "the network keeps what was in flight";
  // Elected again in term 2, n1 commits and applies c1 anew at index 1:
  // the same command as before the restart.
  ASSERT_TRUE(run.apply("elect n1"));
  ASSERT_TRUE(run.apply("deliver n1>n2 RequestVote t2 last=1/1"));
  ASSERT_TRUE(run.apply("deliver n2>n1 VoteReply t2 granted"));
  ASSERT_TRUE(run.apply("append n1 c2"));
  ASSERT_TRUE(run.apply("send n1 n2"));
  ASSERT_TRUE(run.apply("deliver n1>n2 AppendEntries t2 prev=1/1 entries=1 commit=0"));
  ASSERT_TRUE(run.apply("deliver n2>n1 AppendReply t2 success match=2"));
  EXPECT_EQ(run.node(0).lastApplied, 2U);
  EXPECT_FALSE(run.check().has_value()) << run.check()->invariant << ": " << run.check()->detail;
}

// n2 applies c1 at index 1, then restarts: its log keeps c1, its applies
// start again from index 1.
void applyC1AndRestartN2(RaftRun& run) {
  electN1(run);
  ASSERT_TRUE(run.apply("append n1 c1"));
  ASSERT_TRUE(run.apply("send n1 n2"));
  ASSERT_TRUE(run.apply("deliver n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0"));
  ASSERT_TRUE(run.apply("deliver n2>n1 AppendReply t1 success match=1"));
  ASSERT_TRUE(run.apply("send n1 n2"));
  ASSERT_TRUE(run.apply("deliver n1>n2 AppendEntries t1 prev=1/1 entries=0 commit=1"));
  ASSERT_EQ(run.node(1).lastApplied, 1U) << "n2 applied c1";
  ASSERT_TRUE(run.apply("restart n2"));
  ASSERT_EQ(run.node(1).lastApplied, 0U);
}

// A restarted node is still checked: what it applies after the restart is
// compared with what every node applied before (StateMachineSafety). The
// node's apply callback is how the run sees its applies, so a restart that
// left the new node without it, or bound it to another node or run, would
// leave them unchecked.
TEST(RaftStepTest, ARestartedNodeIsStillChecked) {
  RaftRun again(RaftBounds{.maxRestarts = 1});
  applyC1AndRestartN2(again);
  // The protocol has n2 apply c1 at index 1 anew: the same command.
  ASSERT_TRUE(again.apply("send n1 n2"));
  ASSERT_TRUE(again.apply("deliver n1>n2 AppendEntries t1 prev=1/1 entries=0 commit=1"));
  EXPECT_EQ(again.node(1).lastApplied, 1U);
  EXPECT_FALSE(again.check().has_value()) << again.check()->detail;

  // Had it applied another command there, the run would say so.
  RaftRun other(RaftBounds{.maxRestarts = 1});
  applyC1AndRestartN2(other);
  ASSERT_TRUE(other.node(1).applyCallback) << "the restarted node reports its applies";
  other.node(1).applyCallback("c9", {});
  const std::optional<Violation> violation = other.check();
  ASSERT_TRUE(violation.has_value()) << "n2's apply after its restart went unchecked";
  EXPECT_EQ(violation->invariant, "StateMachineSafety") << violation->detail;
}

// n1 leads term 1, c1 and c2 are committed with n2's copy, n1 has taken
// its snapshot up to 2 and n3 holds nothing.
void compactOnN1(RaftRun& run) {
  electN1(run);
  ASSERT_TRUE(run.apply("append n1 c1"));
  ASSERT_TRUE(run.apply("append n1 c2"));
  ASSERT_TRUE(run.apply("send n1 n2"));
  ASSERT_TRUE(run.apply("deliver n1>n2 AppendEntries t1 prev=0/0 entries=2 commit=0"));
  ASSERT_TRUE(run.apply("deliver n2>n1 AppendReply t1 success match=2"));
  ASSERT_TRUE(has(run.enabledSteps(), "snapshot n1"));
  EXPECT_FALSE(has(run.enabledSteps(), "snapshot n2")) << "n2 applied nothing yet";
  ASSERT_TRUE(run.apply("snapshot n1"));
  ASSERT_EQ(run.node(0).snapshot.index, 2U);
  ASSERT_EQ(run.node(0).snapshot.data, core::bytesOf("c1 c2 "));
}

// The snapshot travels to n3 in chunks of kSnapshotChunkBytes, each a
// message of the network; its commands count as applied by n3.
TEST(RaftStepTest, ASnapshotStepCompactsAndTheInstallExchangeCarriesIt) {
  RaftRun run(RaftBounds{.maxSnapshots = 1});
  compactOnN1(run);
  EXPECT_FALSE(has(run.enabledSteps(), "snapshot n1")) << "one snapshot at most";
  ASSERT_TRUE(run.apply("send n1 n3"));
  ASSERT_TRUE(run.apply("deliver n1>n3 InstallSnapshot t1 snapshot=2/1 offset=0 bytes=4"));
  ASSERT_TRUE(run.apply("deliver n3>n1 InstallSnapshotReply t1 snapshot=2 offset=4"));
  ASSERT_TRUE(run.apply("send n1 n3"));
  ASSERT_TRUE(run.apply("deliver n1>n3 InstallSnapshot t1 snapshot=2/1 offset=4 bytes=2 done"));
  ASSERT_TRUE(run.apply("deliver n3>n1 InstallSnapshotReply t1 snapshot=2 installed match=2"));
  EXPECT_EQ(run.node(2).snapshot, run.node(0).snapshot);
  EXPECT_EQ(run.node(2).lastApplied, 2U);
  EXPECT_FALSE(run.check().has_value()) << run.check()->invariant << ": " << run.check()->detail;
  ASSERT_TRUE(run.apply("send n1 n3"));
  EXPECT_TRUE(
      has(run.enabledSteps(), "deliver n1>n3 AppendEntries t1 prev=2/1 entries=0 commit=2"));
  RaftRun copy(RaftBounds{.maxSnapshots = 1});
  copy.load(*run.save());
  EXPECT_EQ(copy.save(), run.save());
  EXPECT_EQ(copy.stateKey(), run.stateKey());
}

TEST(RaftStepTest, ARestartComesBackFromTheSnapshotAndTheLogAfterIt) {
  RaftRun run(RaftBounds{.maxRestarts = 1, .maxSnapshots = 1});
  compactOnN1(run);
  ASSERT_TRUE(run.apply("append n1 c3"));
  ASSERT_TRUE(run.apply("restart n1"));
  const core::raft::RaftNode& restarted = run.node(0);
  EXPECT_EQ(restarted.snapshot.index, 2U);
  EXPECT_EQ(lastLogIndex(restarted), 3U);
  EXPECT_EQ(restarted.commitIndex, 2U);
  EXPECT_EQ(restarted.lastApplied, 2U);
  EXPECT_FALSE(run.check().has_value()) << run.check()->invariant << ": " << run.check()->detail;
}

// The restart reads the node's disk, not its memory: what the node
// synced comes back, and a run rebuilt from its saved form has the same
// disks.
TEST(RaftStepTest, ARestartComesBackFromTheCrashImageOfTheNodesStorage) {
  RaftRun run(RaftBounds{.maxRestarts = 2});
  electN1(run);
  RaftRun rebuilt(RaftBounds{.maxRestarts = 2});
  rebuilt.load(*run.save());
  for (RaftRun* r : {&run, &rebuilt}) {
    ASSERT_TRUE(r->apply("restart n2"));
    EXPECT_EQ(r->node(1).currentTerm, 1U);
    EXPECT_EQ(r->node(1).votedFor, "n1") << "the vote n2 sent was synced first";
  }
  EXPECT_EQ(run.stateKey(), rebuilt.stateKey());
}

// A node whose disk is damaged in the middle of its log does not come
// back: the storage refuses to open, and the node stays down for good,
// taking no step and receiving nothing, while the others go on.
TEST(RaftStepTest, ANodeWhoseDiskIsDamagedStaysDown) {
  RaftRun run(RaftBounds{.maxCorruptions = 1});
  EXPECT_FALSE(has(run.enabledSteps(), "corrupt n2")) << "one record: damage would be a torn write";
  electN1(run);
  ASSERT_TRUE(run.apply("append n1 c1"));
  ASSERT_TRUE(run.apply("send n1 n2"));
  ASSERT_TRUE(has(run.enabledSteps(), "corrupt n2"));
  ASSERT_TRUE(run.apply("corrupt n2"));
  const Steps enabled = run.enabledSteps();
  EXPECT_FALSE(has(enabled, "elect n2"));
  EXPECT_FALSE(has(enabled, "deliver n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0"));
  EXPECT_TRUE(has(enabled, "drop n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0"));
  EXPECT_FALSE(run.apply("elect n2"));
  EXPECT_EQ(run.node(1).votedFor, "n1") << "the run keeps what the node told the others";
  EXPECT_FALSE(run.check().has_value()) << run.check()->invariant << ": " << run.check()->detail;
  // n1 and n3 still elect and commit.
  ASSERT_TRUE(run.apply("send n1 n3"));
  ASSERT_TRUE(run.apply("deliver n1>n3 AppendEntries t1 prev=0/0 entries=1 commit=0"));
  ASSERT_TRUE(run.apply("deliver n3>n1 AppendReply t1 success match=1"));
  EXPECT_EQ(run.node(0).commitIndex, 1U);
}

// With repair on, the damaged node comes back with its term and vote and
// no log, refuses a vote a plain node would grant, and leaves repairing
// once the leader has sent it the entry it had acknowledged.
TEST(RaftStepTest, WithRepairADamagedNodeComesBackRepairingAndFetchesItsLog) {
  RaftRun run(RaftBounds{.maxCorruptions = 1, .repair = true});
  electN1(run);
  for (const char* step :
       {"append n1 c1", "send n1 n2", "deliver n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0",
        "deliver n2>n1 AppendReply t1 success match=1", "corrupt n2"}) {
    ASSERT_TRUE(run.apply(step)) << step;
  }
  const core::raft::RaftNode& n2 = run.node(1);
  EXPECT_TRUE(core::raft::isRepairing(n2));
  EXPECT_TRUE(n2.log.empty());
  EXPECT_EQ(n2.votedFor, "n1");
  EXPECT_FALSE(has(run.enabledSteps(), "elect n2")) << "a repairing node does not stand";
  EXPECT_FALSE(has(run.enabledSteps(), "corrupt n1")) << "a majority votes";
  EXPECT_FALSE(run.check().has_value()) << run.check()->invariant << ": " << run.check()->detail;
  // n3, its log as empty as n2's, asks in term 2: refused.
  for (const char* step : {"elect n3", "elect n3", "deliver n3>n2 RequestVote t2 last=0/0"}) {
    ASSERT_TRUE(run.apply(step)) << step;
  }
  EXPECT_TRUE(has(run.enabledSteps(), "deliver n2>n3 VoteReply t2 refused"));
  // n1 wins term 3 with n3 and sends n2 its log again.
  for (const char* step : {"elect n1", "elect n1", "deliver n1>n3 RequestVote t3 last=1/1",
                           "deliver n3>n1 VoteReply t3 granted", "send n1 n2",
                           "deliver n1>n2 AppendEntries t3 prev=1/1 entries=0 commit=1",
                           "deliver n2>n1 AppendReply t3 refused", "send n1 n2"}) {
    ASSERT_TRUE(run.apply(step)) << step;
    ASSERT_FALSE(run.check().has_value()) << step << ": " << run.check()->detail;
  }
  EXPECT_TRUE(core::raft::isRepairing(run.node(1)));
  ASSERT_TRUE(run.apply("deliver n1>n2 AppendEntries t3 prev=0/0 entries=1 commit=1"));
  EXPECT_FALSE(core::raft::isRepairing(run.node(1)));
  EXPECT_EQ(run.node(1).log.size(), 1U);
  const Steps enabled = run.enabledSteps();
  EXPECT_TRUE(std::ranges::any_of(enabled, [](const std::string& step) {
    return step.starts_with("elect n2");
  })) << "repaired, it stands again";
  EXPECT_FALSE(run.check().has_value()) << run.check()->invariant << ": " << run.check()->detail;
}

TEST(RaftStepTest, LinesThatAreNotStepsAreRejected) {
  RaftRun run(RaftBounds{});
  for (const char* line : {"",
                           "fly n1",
                           "elect",
                           "elect n9",
                           "elect n1 n2",
                           "elect n1 only",
                           "append n1",
                           "send n1",
                           "deliver",
                           "deliver n1>n2 Gossip t1",
                           "drop n1>n7 VoteReply t1 granted",
                           "cut",
                           "cut n1 n1",
                           "cut n1 n2 n3",
                           "heal now",
                           "restart",
                           "restart n4",
                           "restart n1 n2",
                           "elect n01",
                           "snapshot",
                           "snapshot n1 n2"}) {
    EXPECT_THROW(run.apply(line), std::invalid_argument) << line;
  }
}

TEST(RaftStepTest, ACutHoldsMessagesBackUntilHealed) {
  RaftRun run(RaftBounds{});
  ASSERT_TRUE(run.apply("elect n1"));
  ASSERT_TRUE(run.apply("cut n1"));
  const std::string request = "n1>n2 RequestVote t1 last=0/0";
  EXPECT_FALSE(run.apply("deliver " + request));
  Steps enabled = run.enabledSteps();
  EXPECT_FALSE(has(enabled, "deliver " + request));
  EXPECT_TRUE(has(enabled, "drop " + request));
  EXPECT_TRUE(has(enabled, "heal"));
  EXPECT_FALSE(has(enabled, "cut n2"));
  ASSERT_TRUE(run.apply("heal"));
  EXPECT_TRUE(run.apply("deliver " + request));
}

TEST(RaftStepTest, TheNetworkDropsAndDuplicatesWithinItsBound) {
  RaftRun run(RaftBounds{.maxInFlight = 3});
  ASSERT_TRUE(run.apply("elect n1"));
  const std::string request = "n1>n2 RequestVote t1 last=0/0";
  ASSERT_TRUE(run.apply("duplicate " + request));
  EXPECT_FALSE(run.apply("duplicate " + request)) << "the network holds 3 at most";
  EXPECT_FALSE(has(run.enabledSteps(), "elect n2"));
  ASSERT_TRUE(run.apply("deliver " + request));
  ASSERT_TRUE(run.apply("deliver " + request)) << "the copy arrives too";
  ASSERT_TRUE(run.apply("drop n2>n1 VoteReply t1 granted"));
  EXPECT_TRUE(has(run.enabledSteps(), "deliver n2>n1 VoteReply t1 granted")) << "one reply left";
}

TEST(RaftStepTest, AnElectionWithoutRoomForEveryRequestReachesSomePeers) {
  RaftRun run(RaftBounds{.maxInFlight = 1});
  const Steps enabled = run.enabledSteps();
  EXPECT_FALSE(has(enabled, "elect n1"));
  EXPECT_TRUE(has(enabled, "elect n1 only n2"));
  EXPECT_TRUE(has(enabled, "elect n1 only n3"));
  ASSERT_TRUE(run.apply("elect n1 only n3"));
  EXPECT_TRUE(has(run.enabledSteps(), "deliver n1>n3 RequestVote t1 last=0/0"));
  EXPECT_FALSE(run.apply("elect n2 only n3")) << "no room left";
}

TEST(RaftStateKeyTest, StatesThatDifferOnlyByNodeNamesAreOne) {
  RaftRun first(RaftBounds{});
  RaftRun second(RaftBounds{});
  ASSERT_TRUE(first.apply("elect n1"));
  ASSERT_TRUE(second.apply("elect n3"));
  EXPECT_EQ(first.stateKey(), second.stateKey());
  ASSERT_TRUE(first.apply("deliver n1>n2 RequestVote t1 last=0/0"));
  ASSERT_TRUE(second.apply("deliver n3>n2 RequestVote t1 last=0/0"));
  EXPECT_EQ(first.stateKey(), second.stateKey());
  ASSERT_TRUE(second.apply("drop n2>n3 VoteReply t1 granted"));
  EXPECT_NE(first.stateKey(), second.stateKey());
}

TEST(RaftStateKeyTest, ASavedRunLoadsBackIntoAnEqualIndependentOne) {
  RaftRun run(RaftBounds{});
  electN1(run);
  ASSERT_TRUE(run.apply("append n1 c1"));
  ASSERT_TRUE(run.apply("send n1 n2"));
  RaftRun copy(RaftBounds{});
  copy.load(*run.save());
  EXPECT_EQ(copy.stateKey(), run.stateKey());
  EXPECT_EQ(copy.save(), run.save());
  ASSERT_TRUE(copy.apply("deliver n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0"));
  EXPECT_NE(copy.stateKey(), run.stateKey());
  ASSERT_TRUE(run.apply("deliver n1>n2 AppendEntries t1 prev=0/0 entries=1 commit=0"));
  EXPECT_EQ(copy.stateKey(), run.stateKey());
  EXPECT_THROW(copy.load(run.save()->substr(1)), std::invalid_argument);
}

// The search takes each state into runs that held other states before
// (reload, copyFrom): such a run must behave as one built afresh from the
// saved form, whatever it held and did before, its cached saved form and
// remembered ElectionProgress verdicts included.
TEST(RaftStateKeyTest, ARunTakingAStateInPlaceBehavesAsAFreshOne) {
  const RaftBounds bounds{.maxRestarts = 1, .maxSnapshots = 1, .conflictHints = true};
  RaftRun walker(bounds);
  RaftRun reloaded(bounds);
  RaftRun copied(bounds);
  std::mt19937_64 random(11);
  for (int k = 0; k < 40; ++k) {
    const std::string step = walker.chooseStep(random);
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(walker.apply(step));
    const std::string saved = *walker.save();
    RaftRun fresh(bounds);
    fresh.load(saved);
    // In any order: a copy keeps the network in the order of sending.
    const auto sorted = [](Steps steps) {
      std::ranges::sort(steps);
      return steps;
    };
    const Steps enabled = sorted(fresh.enabledSteps());
    ASSERT_TRUE(reloaded.reload(saved));
    ASSERT_TRUE(copied.copyFrom(walker));
    for (const RaftRun* run : {&reloaded, &copied}) {
      EXPECT_EQ(run->save(), fresh.save()) << "after " << step;
      EXPECT_EQ(run->stateKey(), fresh.stateKey()) << "after " << step;
      EXPECT_EQ(sorted(run->enabledSteps()), enabled) << "after " << step;
    }
    for (const std::string& next : enabled) {
      RaftRun rebuilt(bounds);
      rebuilt.load(saved);
      ASSERT_TRUE(copied.copyFrom(walker));
      ASSERT_TRUE(rebuilt.apply(next));
      ASSERT_TRUE(copied.apply(next));
      EXPECT_EQ(copied.save(), rebuilt.save()) << next;
      EXPECT_EQ(copied.check().has_value(), rebuilt.check().has_value()) << next;
    }
    // The reloaded run moves on before it takes the next state.
    ASSERT_TRUE(reloaded.apply(enabled.back()));
  }
  EXPECT_FALSE(copied.copyFrom(RaftRun(RaftBounds{}))) << "a run of other bounds";
}

}  // namespace
}  // namespace explore::raft

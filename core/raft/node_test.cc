// Node state, log queries, role transitions and the leader's append.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/raft/raft.h"

namespace core::raft {
namespace {

// Exercises nodes in isolation: construction, role changes, log queries, the leader's append and
// the enumerations' text forms. Each test builds its nodes through newRaftNode and then calls the
// transitions directly or assigns fields, so no messages or elections are needed to reach a state.
// Expected terms and indexes follow from the number of candidacies and from the entries placed in
// the log.
TEST(RaftNodeTest, NewNodeIsAFollowerInTermZeroWithAnEmptyLog) {
  int handle = 0;
  const auto node = newRaftNode("n1", {"n2", "n3"}, &handle);
  EXPECT_EQ(node->id, "n1");
  EXPECT_EQ(node->state, rsFollower);
  EXPECT_EQ(node->currentTerm, 0U);
  EXPECT_FALSE(isLeader(*node));
  EXPECT_EQ(lastLogIndex(*node), 0U);
  EXPECT_EQ(lastLogTerm(*node), 0U);
  EXPECT_EQ(node->votedFor, "");
  EXPECT_EQ(node->leaderId, "");
  EXPECT_EQ(node->commitIndex, 0U);
  EXPECT_EQ(node->lastApplied, 0U);
  EXPECT_FALSE(node->applyCallback);
  EXPECT_TRUE(node->nextIndex.empty());
  EXPECT_TRUE(node->matchIndex.empty());
  EXPECT_TRUE(node->votesReceived.empty());
  EXPECT_EQ(node->peers, (std::vector<NodeId>{"n2", "n3"}));
  EXPECT_GE(node->electionTimeout, 150);
  EXPECT_LE(node->electionTimeout, 300);
  EXPECT_EQ(node->heartbeatInterval, 50);
  EXPECT_EQ(node->userHandle, &handle);
}

TEST(RaftNodeTest, ElectionTimeoutsStayInRangeAndVary) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    // Each construction reseeds the shared generator, so this loop checks variation across seeds,
    // not along one random sequence.
    const auto node = newRaftNode("n", {});
    ASSERT_GE(node->electionTimeout, 150);
    ASSERT_LE(node->electionTimeout, 300);
    seen.insert(node->electionTimeout);
  }
  // 200 uniform draws from 151 values all landing on one is beyond chance.
  EXPECT_GT(seen.size(), 1U);
}

TEST(RaftNodeTest, AppendLogOnlyOnALeader) {
  struct Case {
    void (*makeRole)(RaftNode&);
    bool appends;
  };
  const Case cases[] = {
      {[](RaftNode&) {}, false},
      {[](RaftNode& n) { becomeCandidate(n); }, false},
      {[](RaftNode& n) {
         // The candidacy moves the term from 0 to 1, which is why the entries expected below carry
         // term 1; becomeLeader alone would leave it at 0.
         becomeCandidate(n);
         becomeLeader(n);
       },
       true},
  };
  for (const Case& c : cases) {
    const auto node = newRaftNode("n1", {"n2"});
    c.makeRole(*node);
    // Names the role in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(toString(node->state));
    const LogEntry first = appendLog(*node, "cmd1", bytesOf("a"));
    const LogEntry second = appendLog(*node, "cmd2", {});
    if (c.appends) {
      EXPECT_EQ(first, (LogEntry{1, 1, "cmd1", bytesOf("a")}));
      EXPECT_EQ(second, (LogEntry{1, 2, "cmd2", {}}));
      EXPECT_EQ(node->log, (std::vector<LogEntry>{first, second}));
      // Appending alone commits nothing, even on the leader.
      EXPECT_EQ(node->commitIndex, 0U);
    } else {
      // A refused append returns a default entry, whose index 0 is no valid log position.
      EXPECT_EQ(first, LogEntry{});
      EXPECT_TRUE(node->log.empty());
    }
  }
}

TEST(RaftNodeTest, BecomeCandidateOpensANewTermVotingForItself) {
  const auto node = newRaftNode("n1", {"n2", "n3"});
  becomeCandidate(*node);
  // Standing again without winning takes the term from 1 to 2 and starts the vote set over, so it
  // still holds only the node itself.
  becomeCandidate(*node);
  EXPECT_EQ(node->state, rsCandidate);
  EXPECT_EQ(node->currentTerm, 2U);
  EXPECT_EQ(node->votedFor, "n1");
  EXPECT_EQ(node->votesReceived, (std::unordered_set<NodeId>{"n1"}));
}

TEST(RaftNodeTest, TermArithmeticWraps) {
  const auto node = newRaftNode("n1", {});
  // The term is unsigned, so adding one to its maximum gives 0 with defined behaviour.
  node->currentTerm = std::numeric_limits<Term>::max();
  becomeCandidate(*node);
  EXPECT_EQ(node->currentTerm, 0U);
}

TEST(RaftNodeTest, BecomeFollowerSetsTheTermAndKeepsLeadershipTraces) {
  // The candidacy below raises the term from 3 to 4, so 5 steps down into a higher term and 1 into
  // a lower one.
  for (const Term term : {Term{5}, Term{1}}) {
    const auto node = newRaftNode("n1", {"n2", "n3"});
    node->currentTerm = 3;
    becomeCandidate(*node);
    becomeLeader(*node);
    becomeFollower(*node, term);
    EXPECT_EQ(node->state, rsFollower);
    EXPECT_EQ(node->currentTerm, term);  // lowered as well as raised
    EXPECT_EQ(node->votedFor, "");
    EXPECT_TRUE(node->votesReceived.empty());
    // Stepping down leaves leaderId as it was, so it still names this node although it no longer
    // leads.
    EXPECT_EQ(node->leaderId, "n1");
    // The log is empty, so becomeLeader set nextIndex to 0 + 1, and stepping down did not erase
    // it.
    EXPECT_EQ(node->nextIndex.at("n2"), 1U);
    EXPECT_EQ(node->matchIndex.at("n3"), 0U);
  }
}

TEST(RaftNodeTest, BecomeLeaderResetsProgressOfEveryPeer) {
  const auto node = newRaftNode("n1", {"n2", "n3"});
  node->nextIndex["gone"] = 4;
  // A stale value that taking leadership has to bring back to 0; n3 has no entry yet and must gain
  // one.
  node->matchIndex["n2"] = 9;
  // Called on a follower that never stood: the transition does not require a candidacy.
  becomeLeader(*node);
  EXPECT_EQ(node->state, rsLeader);
  EXPECT_EQ(node->leaderId, "n1");
  EXPECT_EQ(node->nextIndex.at("n2"), 1U);
  EXPECT_EQ(node->nextIndex.at("n3"), 1U);
  EXPECT_EQ(node->matchIndex.at("n2"), 0U);
  EXPECT_EQ(node->matchIndex.at("n3"), 0U);
  EXPECT_EQ(node->nextIndex.at("gone"), 4U);  // not a peer: left alone

  // A single entry carrying index 7 tells the entry's own field from the log's size: nextIndex
  // must be 7 + 1 = 8, where counting entries would give 2.
  node->log = {LogEntry{1, 7, "x", {}}};
  becomeLeader(*node);
  EXPECT_EQ(node->nextIndex.at("n2"), 8U);
}

TEST(RaftNodeTest, LastLogQueriesReadTheLastEntrysOwnFields) {
  const auto node = newRaftNode("n1", {});
  // The indexes jump from 1 to 9 on purpose, so a query that used the log's size would answer 2
  // instead of 9.
  node->log = {LogEntry{2, 1, "a", {}}, LogEntry{4, 9, "b", {}}};
  EXPECT_EQ(lastLogIndex(*node), 9U);
  EXPECT_EQ(lastLogTerm(*node), 4U);
}

TEST(RaftNodeTest, EnumerationsHaveTextForms) {
  EXPECT_EQ(toString(rsFollower), "rsFollower");
  EXPECT_EQ(toString(rsCandidate), "rsCandidate");
  EXPECT_EQ(toString(rsLeader), "rsLeader");
  // 3 is one past rsLeader. The enumeration has a fixed underlying type, so the cast is well
  // defined and reaches the fallback after the switch.
  EXPECT_EQ(toString(static_cast<RaftState>(3)), "");
  EXPECT_EQ(toString(mkRequestVote), "mkRequestVote");
  EXPECT_EQ(toString(mkVoteReply), "mkVoteReply");
  EXPECT_EQ(toString(mkAppendEntries), "mkAppendEntries");
  EXPECT_EQ(toString(mkAppendReply), "mkAppendReply");
  EXPECT_EQ(toString(mkInstallSnapshot), "mkInstallSnapshot");
  EXPECT_EQ(toString(mkInstallSnapshotReply), "mkInstallSnapshotReply");
  EXPECT_EQ(toString(static_cast<RaftMessageKind>(6)), "");
}

}  // namespace
}  // namespace core::raft

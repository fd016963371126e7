// Leader election: vote requests, the voter's decision, the candidate's count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/raft/raft.h"
#include "core/raft/testing/test_cluster.h"

namespace core::raft {
namespace {

using testkit::canvass;
using testkit::makeCluster;
using testkit::replicate;

TEST(ElectionTest, FirstCandidateOfThreeWinsOnItsFirstGrantedVote) {
  const auto cluster = makeCluster(3);
  auto& n1 = *cluster->nodes.at("n1");
  auto& n2 = *cluster->nodes.at("n2");
  auto& n3 = *cluster->nodes.at("n3");
  becomeCandidate(n1);
  const std::vector<RaftMessage> requests = requestVote(n1);
  ASSERT_EQ(requests.size(), 2U);
  for (const RaftMessage& request : requests) {
    // Fields left out take their defaults, so this also checks that an empty log is announced as
    // last index 0 and last term 0.
    EXPECT_EQ(request, (RaftMessage{.kind = mkRequestVote, .term = 1, .senderId = "n1"}));
  }

  const RaftMessage reply = handleRequestVote(n2, requests[0]);
  EXPECT_EQ(reply,
            (RaftMessage{.kind = mkVoteReply, .term = 1, .senderId = "n2", .success = true}));
  EXPECT_EQ(n2.state, rsFollower);
  EXPECT_EQ(n2.currentTerm, 1U);
  EXPECT_EQ(n2.votedFor, "n1");

  // With two peers the count must exceed (2 + 1) / 2 = 1, so n1's own vote and n2's make 2 and
  // complete the majority.
  handleVoteReply(n1, reply);
  EXPECT_TRUE(isLeader(n1));
  EXPECT_EQ(n1.leaderId, "n1");

  // n3 does grant here, its vote for term 1 being free, so it is the role check in handleVoteReply
  // that keeps the count at 2, not a refusal.
  handleVoteReply(n1, handleRequestVote(n3, requests[1]));
  EXPECT_TRUE(isLeader(n1));
  EXPECT_EQ(n1.votesReceived.size(), 2U);  // a leader counts no further votes
}

// Each row sets up a voter by hand and sends it a single request, so a row can reach states, such
// as a vote without an election, that a message sequence would make tedious.
TEST(ElectionTest, VoteIsGrantedByTermVoteAndLogFreshness) {
  struct Case {
    const char* rule;
    Term voterTerm;
    NodeId voterVotedFor;
    Term voterLastTerm;  // 0: empty log; else one entry at voterLastIndex
    LogIndex voterLastIndex;
    RaftMessage request;
    bool granted;
    // Differs from voterTermAfter when a request of a higher term is refused: the reply is filled
    // in before the voter steps up, and only a grant refreshes its term. In the row "equal last
    // term, lower index" the voter moves from term 1 to 2 but answers with 1.
    Term replyTerm;
    Term voterTermAfter;
    // Stepping up to a higher term clears the old vote, so after such a refusal this is empty and
    // the voter can still vote for another candidate of the new term.
    NodeId votedForAfter;
  };
  // The last term comes before the last index, the order in which the voter compares them:
  // request(5, "n1", 1, 4) loses to a log ending in term 2 at index 1, although it is longer.
  auto request = [](Term term, const char* sender, Term lastTerm, LogIndex lastIndex) {
    return RaftMessage{.kind = mkRequestVote,
                       .term = term,
                       .senderId = sender,
                       .lastLogIndex = lastIndex,
                       .lastLogTerm = lastTerm};
  };
  const Case cases[] = {
      {"fresh voter grants a higher term", 0, "", 0, 0, request(1, "n1", 0, 0), true, 1, 1, "n1"},
      {"one vote per term", 1, "n1", 0, 0, request(1, "n3", 0, 0), false, 1, 1, "n1"},
      {"a higher term frees the vote", 1, "n1", 0, 0, request(2, "n3", 0, 0), true, 2, 2, "n3"},
      {"the same candidate again", 1, "n1", 0, 0, request(1, "n1", 0, 0), true, 1, 1, "n1"},
      {"a candidate's own request", 1, "n2", 0, 0, request(1, "n2", 0, 0), true, 1, 1, "n2"},
      {"stale term refused unchanged", 3, "n2", 0, 0, request(2, "n1", 0, 0), false, 3, 3, "n2"},
      {"older last term refused after stepping up", 0, "", 2, 1, request(5, "n1", 1, 4), false, 0,
       5, ""},
      {"equal last term, equal index", 1, "", 1, 3, request(2, "n1", 1, 3), true, 2, 2, "n1"},
      {"equal last term, lower index", 1, "", 1, 3, request(2, "n1", 1, 2), false, 1, 2, ""},
      {"higher last term, lower index", 1, "", 1, 3, request(2, "n1", 2, 1), true, 2, 2, "n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto voter = newRaftNode("n2", {"n1", "n3"});
    voter->currentTerm = c.voterTerm;
    voter->votedFor = c.voterVotedFor;
    if (c.voterLastTerm != 0) {
      // The log holds one entry, yet its last index is the one the entry carries. With index 3
      // here a request ending at index 2 must be refused; judged by the log's length of 1 it would
      // be granted.
      voter->log = {LogEntry{c.voterLastTerm, c.voterLastIndex, "x", {}}};
    }
    const RaftMessage reply = handleRequestVote(*voter, c.request);
    EXPECT_EQ(reply.kind, mkVoteReply);
    EXPECT_EQ(reply.senderId, "n2");
    EXPECT_EQ(reply.success, c.granted);
    EXPECT_EQ(reply.term, c.replyTerm);
    EXPECT_EQ(voter->currentTerm, c.voterTermAfter);
    EXPECT_EQ(voter->votedFor, c.votedForAfter);
  }
}

TEST(ElectionTest, MajorityCountsTheCandidateAndEachVoterOnce) {
  struct Case {
    int clusterSize;
    // Follows from votes > (peers + 1) / 2 with the candidate's own vote counted. Three members
    // need 2 votes, so 1 grant; four need 3, since 2 is only half, so 2 grants; five also need 3,
    // so 2 grants.
    std::size_t grantsToWin;  // granted replies besides the candidate's own vote
  };
  for (const Case c : {Case{3, 1}, Case{4, 2}, Case{5, 2}}) {
    SCOPED_TRACE(c.clusterSize);
    const auto cluster = makeCluster(c.clusterSize);
    auto& candidate = *cluster->nodes.at("n1");
    becomeCandidate(candidate);
    const auto grant = [&](const NodeId& voter) {
      handleVoteReply(candidate, RaftMessage{.kind = mkVoteReply,
                                             .term = candidate.currentTerm,
                                             .senderId = voter,
                                             .success = true});
    };
    // Stops one grant short of the majority. For three members the loop does not run; for four and
    // five it runs once, and counting the repeated reply twice would give 3 votes and a leader too
    // early.
    for (std::size_t k = 0; k + 1 < c.grantsToWin; ++k) {
      grant(candidate.peers[k]);
      grant(candidate.peers[k]);  // a repeated reply is one vote
      EXPECT_EQ(candidate.state, rsCandidate);
    }
    grant(candidate.peers[c.grantsToWin - 1]);
    EXPECT_EQ(candidate.state, rsLeader);
  }
}

TEST(ElectionTest, RefusedAndStaleRepliesChangeNothing) {
  const auto cluster = makeCluster(3);
  auto& candidate = *cluster->nodes.at("n1");
  candidate.currentTerm = 2;
  // Raises the term from 2 to 3, so the first reply below is a refusal of the current term and the
  // second one of an older term. Neither may add to the candidate's own vote or move its term.
  becomeCandidate(candidate);
  handleVoteReply(candidate,
                  RaftMessage{.kind = mkVoteReply, .term = 3, .senderId = "n2", .success = false});
  handleVoteReply(candidate,
                  RaftMessage{.kind = mkVoteReply, .term = 1, .senderId = "n3", .success = false});
  EXPECT_EQ(candidate.state, rsCandidate);
  EXPECT_EQ(candidate.currentTerm, 3U);
  EXPECT_EQ(candidate.votesReceived.size(), 1U);
}

// The term check in handleVoteReply comes before the checks of role and outcome, so even a leader,
// and even a granted reply, ends in the follower branch.
TEST(ElectionTest, HigherTermReplyMakesAFollowerWhateverItsOutcome) {
  for (const bool success : {true, false}) {
    for (const bool leading : {false, true}) {
      const auto node = newRaftNode("n1", {"n2", "n3"});
      becomeCandidate(*node);
      if (leading) {
        // Called directly, without collecting votes, because only the role matters to this case.
        becomeLeader(*node);
      }
      handleVoteReply(
          *node, RaftMessage{.kind = mkVoteReply, .term = 4, .senderId = "n2", .success = success});
      EXPECT_EQ(node->state, rsFollower);
      EXPECT_EQ(node->currentTerm, 4U);
      // The vote of term 1 must not carry over into term 4, where the node has not voted yet.
      EXPECT_EQ(node->votedFor, "");
      EXPECT_TRUE(node->votesReceived.empty());
    }
  }
}

// n2 votes for n1 in term 2 and then follows n1's leadership of that term;
// n3, a candidate of the same term, must not get n2's vote as well.
TEST(ElectionTest, AVoteLastsForTheWholeTermAcrossAppends) {
  const auto cluster = makeCluster(3);
  auto& n1 = *cluster->nodes.at("n1");
  auto& n2 = *cluster->nodes.at("n2");
  auto& n3 = *cluster->nodes.at("n3");
  // Starting everyone at term 1 puts both candidacies below in term 2, so n1 and n3 compete for
  // the same vote of n2.
  for (const auto& [id, node] : cluster->nodes) {
    node->currentTerm = 1;
  }
  becomeCandidate(n1);
  becomeCandidate(n3);
  // The requests of one candidate are all equal, so the first one can be handed to n2 whatever its
  // place among the peers.
  handleVoteReply(n1, handleRequestVote(n2, requestVote(n1)[0]));
  ASSERT_TRUE(isLeader(n1));

  // n2 handles the append as a follower of a term it is already in, which must leave votedFor
  // alone. No command was proposed, so n3's log is as up to date as n2's and only the recorded
  // vote can refuse n3 below.
  const RaftMessage reply = replicate(*cluster, n1, "n2");
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(n2.state, rsFollower);
  EXPECT_EQ(n2.leaderId, "n1");
  EXPECT_EQ(n2.votedFor, "n1");

  const RaftMessage refusal = handleRequestVote(n2, requestVote(n3)[0]);
  EXPECT_FALSE(refusal.success);
  EXPECT_EQ(refusal.term, 2U);
  // n1 has voted for itself and n2 for n1, so n3 is left with its own vote, 1 of the 2 it needs.
  canvass(*cluster, n3);
  EXPECT_EQ(n3.state, rsCandidate);
  EXPECT_TRUE(isLeader(n1));
}

TEST(ElectionTest, AnAppendOfTheSameTermEndsACandidacyAndKeepsItsVote) {
  const auto node = newRaftNode("n2", {"n1", "n3"});
  becomeCandidate(*node);
  const RaftMessage reply =
      handleAppendEntries(*node, RaftMessage{.kind = mkAppendEntries, .term = 1, .senderId = "n1"});
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(node->state, rsFollower);
  EXPECT_EQ(node->currentTerm, 1U);
  // The term has not changed, so the vote must stay. Were it cleared, n2 could vote a second time
  // in term 1, for some other candidate.
  EXPECT_EQ(node->votedFor, "n2");
  EXPECT_TRUE(node->votesReceived.empty());
  EXPECT_EQ(node->leaderId, "n1");
}

// n1's term-2 candidacy got n2's vote, but the grant arrives only after n1
// has moved on to term 3, where n2 has already voted n3 into leadership.
TEST(ElectionTest, OnlyVotesOfTheCurrentCandidacyCount) {
  const auto cluster = makeCluster(3);
  auto& n1 = *cluster->nodes.at("n1");
  auto& n2 = *cluster->nodes.at("n2");
  auto& n3 = *cluster->nodes.at("n3");
  n1.currentTerm = 1;
  becomeCandidate(n1);
  // n2 steps up from term 0 to 2 to grant this; the reply keeps term 2 however far the nodes move
  // on afterwards.
  const RaftMessage lateGrant = handleRequestVote(n2, requestVote(n1)[0]);
  ASSERT_TRUE(lateGrant.success);
  ASSERT_EQ(lateGrant.term, 2U);

  becomeCandidate(n1);
  // Set to 2 so that n3's candidacy falls in term 3, the same as n1's second one. Its request then
  // frees n2's vote of term 2.
  n3.currentTerm = 2;
  becomeCandidate(n3);
  handleVoteReply(n3, handleRequestVote(n2, requestVote(n3)[0]));
  ASSERT_TRUE(isLeader(n3));
  ASSERT_EQ(n3.currentTerm, 3U);

  // The grant's term 2 is below n1's 3. Counted anyway, it would give n1 2 votes of 3 and make it
  // a second leader in term 3.
  handleVoteReply(n1, lateGrant);
  EXPECT_EQ(n1.state, rsCandidate);
  EXPECT_EQ(n1.currentTerm, 3U);
  EXPECT_EQ(n1.votesReceived, (std::unordered_set<NodeId>{"n1"}));
}

}  // namespace
}  // namespace core::raft

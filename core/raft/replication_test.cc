// Log replication: append requests, the follower's log repair, the leader's
// progress and majority commit, and the hand-over to the apply callback.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/raft/raft.h"
#include "core/raft/testing/test_cluster.h"

namespace core::raft {
namespace {

using testkit::makeCluster;
using testkit::replicate;

// Entries with the given terms at indexes 1, 2, ...; commands "c1", "c2", ...
std::vector<LogEntry> logOfTerms(const std::vector<Term>& terms, LogIndex firstIndex = 1) {
  std::vector<LogEntry> log;
  log.reserve(terms.size());
  for (const Term term : terms) {
    const LogIndex index = firstIndex + log.size();
    log.push_back(LogEntry{term, index, "c" + std::to_string(index), {}});
  }
  return log;
}

std::vector<Term> termsOf(const std::vector<LogEntry>& log) {
  std::vector<Term> terms;
  terms.reserve(log.size());
  for (const LogEntry& entry : log) {
    terms.push_back(entry.term);
  }
  return terms;
}

// Makes node the leader of term with the given log.
void lead(RaftNode& node, Term term, const std::vector<Term>& logTerms) {
  node.currentTerm = term;
  node.log = logOfTerms(logTerms);
  becomeLeader(node);
}

RaftMessage successReply(Term term, LogIndex matchIndex) {
  return RaftMessage{
      .kind = mkAppendReply, .term = term, .success = true, .matchIndex = matchIndex};
}

RaftMessage refusal(Term term) {
  return RaftMessage{.kind = mkAppendReply, .term = term, .success = false};
}

TEST(ReplicationTest, FirstExchangeReplicatesCommitsAndApplies) {
  const auto cluster = makeCluster(3);
  auto& n1 = *cluster->nodes.at("n1");
  auto& n2 = *cluster->nodes.at("n2");
  std::vector<std::string> applied;
  n1.applyCallback = [&applied](const std::string& command, const Bytes&) {
    applied.push_back(command);
  };
  becomeCandidate(n1);
  becomeLeader(n1);
  appendLog(n1, "cmd1", {});
  appendLog(n1, "cmd2", bytesOf("x"));

  const RaftMessage request = appendEntries(n1, "n2");
  EXPECT_EQ(request, (RaftMessage{.kind = mkAppendEntries,
                                  .term = 1,
                                  .senderId = "n1",
                                  .prevLogIndex = 0,
                                  .prevLogTerm = 0,
                                  .entries = n1.log,
                                  .leaderCommit = 0}));

  const RaftMessage reply = handleAppendEntries(n2, request);
  EXPECT_EQ(
      reply,
      (RaftMessage{
          .kind = mkAppendReply, .term = 1, .senderId = "n2", .success = true, .matchIndex = 2}));
  EXPECT_EQ(n2.state, rsFollower);
  EXPECT_EQ(n2.currentTerm, 1U);
  EXPECT_EQ(n2.leaderId, "n1");
  EXPECT_EQ(n2.log, n1.log);

  handleAppendReply(n1, "n2", reply);
  EXPECT_EQ(n1.matchIndex.at("n2"), 2U);
  EXPECT_EQ(n1.nextIndex.at("n2"), 3U);
  EXPECT_EQ(n1.commitIndex, 2U);
  EXPECT_EQ(n1.lastApplied, 2U);
  EXPECT_EQ(applied, (std::vector<std::string>{"cmd1", "cmd2"}));

  // The next request carries nothing new and tells n2 what is committed.
  replicate(*cluster, n1, "n2");
  EXPECT_EQ(n2.commitIndex, 2U);
  EXPECT_EQ(n2.lastApplied, 2U);
}

TEST(ReplicationTest, AppendRequestStartsAtThePeersNextIndex) {
  const auto node = newRaftNode("n1", {"n2"});
  lead(*node, 2, {1, 1, 2});
  node->commitIndex = 1;
  struct Case {
    LogIndex next;
    LogIndex prevLogIndex;
    Term prevLogTerm;
    std::vector<Term> entryTerms;
  };
  const Case cases[] = {
      {1, 0, 0, {1, 1, 2}},
      {3, 2, 1, {2}},
      {4, 3, 2, {}},
      {9, 8, 0, {}},             // beyond the log: no term, no entries
      {0, ~LogIndex{0}, 0, {}},  // the previous index wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    node->nextIndex.insert_or_assign("n2", c.next);
    const RaftMessage request = appendEntries(*node, "n2");
    EXPECT_EQ(request.prevLogIndex, c.prevLogIndex);
    EXPECT_EQ(request.prevLogTerm, c.prevLogTerm);
    EXPECT_EQ(termsOf(request.entries), c.entryTerms);
    EXPECT_EQ(request.leaderCommit, 1U);
  }
  // Without progress for the peer the request starts after the last entry.
  const RaftMessage unknown = appendEntries(*node, "n9");
  EXPECT_EQ(unknown.prevLogIndex, 3U);
  EXPECT_EQ(unknown.prevLogTerm, 2U);
  EXPECT_TRUE(unknown.entries.empty());
}

TEST(ReplicationTest, FollowerAcceptsRefusesAndRepairsItsLog) {
  struct Case {
    const char* rule;
    Term followerTerm;
    std::vector<Term> followerLog;
    LogIndex followerCommit;
    Term requestTerm;
    LogIndex prevLogIndex;
    Term prevLogTerm;
    std::vector<Term> entryTerms;  // at prevLogIndex + 1, ...
    LogIndex leaderCommit;
    bool success;
    std::vector<Term> logAfter;
    LogIndex commitAfter;
    LogIndex matchIndex;
  };
  const Case cases[] = {
      {"lower term refused unchanged", 3, {1}, 0, 2, 0, 0, {2}, 1, false, {1}, 0, 0},
      {"missing previous entry refused", 1, {1}, 0, 2, 3, 2, {2}, 0, false, {1}, 0, 0},
      {"conflicting previous entry cut", 1, {1, 1, 1}, 0, 2, 2, 2, {2}, 0, false, {1}, 0, 0},
      {"new entries appended", 1, {1}, 0, 2, 1, 1, {2, 2}, 0, true, {1, 2, 2}, 0, 3},
      {"held entry kept, not doubled", 2, {1, 2}, 0, 2, 0, 0, {1, 2}, 0, true, {1, 2}, 0, 2},
      {"conflicting entry and its suffix replaced",
       2,
       {1, 1, 1},
       0,
       3,
       1,
       1,
       {3},
       0,
       true,
       {1, 3},
       0,
       2},
      {"commit capped at the last index", 1, {1}, 0, 1, 1, 1, {1}, 9, true, {1, 1}, 2, 2},
      {"commit moves back to a shorter log", 1, {1, 1}, 5, 1, 2, 1, {}, 7, true, {1, 1}, 2, 2},
      {"heartbeat matches up to the previous entry",
       1,
       {1, 1},
       0,
       1,
       2,
       1,
       {},
       0,
       true,
       {1, 1},
       0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto follower = newRaftNode("n2", {"n1"});
    follower->currentTerm = c.followerTerm;
    follower->log = logOfTerms(c.followerLog);
    follower->commitIndex = c.followerCommit;
    follower->lastApplied = c.followerCommit;
    const RaftMessage reply = handleAppendEntries(
        *follower, RaftMessage{.kind = mkAppendEntries,
                               .term = c.requestTerm,
                               .senderId = "n1",
                               .prevLogIndex = c.prevLogIndex,
                               .prevLogTerm = c.prevLogTerm,
                               .entries = logOfTerms(c.entryTerms, c.prevLogIndex + 1),
                               .leaderCommit = c.leaderCommit});
    EXPECT_EQ(reply.kind, mkAppendReply);
    EXPECT_EQ(reply.senderId, "n2");
    EXPECT_EQ(reply.success, c.success);
    EXPECT_EQ(reply.matchIndex, c.matchIndex);
    EXPECT_EQ(termsOf(follower->log), c.logAfter);
    EXPECT_EQ(follower->commitIndex, c.commitAfter);
    const bool stale = c.requestTerm < c.followerTerm;
    EXPECT_EQ(reply.term, stale ? c.followerTerm : c.requestTerm);
    EXPECT_EQ(follower->currentTerm, stale ? c.followerTerm : c.requestTerm);
    EXPECT_EQ(follower->leaderId, stale ? "" : "n1");
  }
}

TEST(ReplicationTest, OnlyEntriesOfTheLeadersTermAreCommittedByCounting) {
  const auto cluster = makeCluster(3);
  auto& leader = *cluster->nodes.at("n1");
  lead(leader, 3, {2});
  handleAppendReply(leader, "n2", successReply(3, 1));
  EXPECT_EQ(leader.commitIndex, 0U);  // index 1 is on a majority, but of term 2

  appendLog(leader, "own", {});
  handleAppendReply(leader, "n2", successReply(3, 2));
  EXPECT_EQ(leader.commitIndex, 2U);  // the term-2 entry is committed with it
  EXPECT_EQ(leader.lastApplied, 2U);
}

// A follower places a carried entry by its own index, so a log can end on an
// index beyond its length (here one entry, of index 5). When a majority
// reaches that index, the entry to judge lies past the log's end: the leader
// commits nothing rather than read beyond it.
TEST(ReplicationTest, AMajorityIndexPastTheLogsEndCommitsNothing) {
  const auto cluster = makeCluster(3);
  auto& leader = *cluster->nodes.at("n1");
  leader.currentTerm = 2;
  leader.log = logOfTerms({2}, 5);
  becomeLeader(leader);
  ASSERT_EQ(lastLogIndex(leader), 5U);
  handleAppendReply(leader, "n2", successReply(2, 5));
  handleAppendReply(leader, "n3", successReply(2, 5));
  EXPECT_EQ(leader.commitIndex, 0U);
  EXPECT_EQ(leader.lastApplied, 0U);
}

TEST(ReplicationTest, CommitNeedsAMajorityOfFour) {
  const auto cluster = makeCluster(4);
  auto& leader = *cluster->nodes.at("n1");
  lead(leader, 1, {1, 1, 1, 1, 1});
  handleAppendReply(leader, leader.peers[0], successReply(1, 5));
  EXPECT_EQ(leader.commitIndex, 0U);  // values 0, 0, 5, 5
  handleAppendReply(leader, leader.peers[1], successReply(1, 5));
  EXPECT_EQ(leader.commitIndex, 5U);  // values 0, 5, 5, 5
}

TEST(ReplicationTest, RefusalsWalkTheNextIndexBackDownToOne) {
  const auto node = newRaftNode("n1", {"n2"});
  lead(*node, 1, {1, 1});
  ASSERT_EQ(node->nextIndex.at("n2"), 3U);
  for (const LogIndex expected : {2U, 1U, 1U}) {
    handleAppendReply(*node, "n2", refusal(1));
    EXPECT_EQ(node->nextIndex.at("n2"), expected);
  }
  EXPECT_EQ(node->matchIndex.at("n2"), 0U);
}

TEST(ReplicationTest, RepeatedExchangesRepairADivergentFollower) {
  const auto cluster = makeCluster(3);
  auto& leader = *cluster->nodes.at("n1");
  auto& follower = *cluster->nodes.at("n2");
  lead(leader, 3, {1, 3, 3, 3});
  follower.currentTerm = 2;
  follower.log = logOfTerms({1, 2, 2, 2, 2, 2});
  int exchanges = 0;
  while (!replicate(*cluster, leader, "n2").success) {
    ++exchanges;
    ASSERT_LT(exchanges, 10);
  }
  EXPECT_EQ(exchanges, 3);  // one entry back per refusal, from next index 5 to 2
  EXPECT_EQ(follower.log, leader.log);
  EXPECT_EQ(leader.matchIndex.at("n2"), 4U);
  EXPECT_EQ(leader.commitIndex, 4U);
}

TEST(ReplicationTest, RefusalFromAPeerWithoutProgressRaisesKeyError) {
  const auto node = newRaftNode("n1", {"n2"});
  lead(*node, 1, {1});
  try {
    handleAppendReply(*node, "n9", refusal(1));
    FAIL() << "expected KeyError";
  } catch (const core::KeyError& error) {
    EXPECT_STREQ(error.what(), "key not found: n9");
  }
  EXPECT_FALSE(node->nextIndex.contains("n9"));
  EXPECT_EQ(node->nextIndex.at("n2"), 2U);
}

TEST(ReplicationTest, HigherTermReplyMakesTheLeaderAFollowerAndNothingElse) {
  const auto node = newRaftNode("n1", {"n2", "n3"});
  lead(*node, 2, {2, 2});
  handleAppendReply(*node, "n2", successReply(5, 2));
  EXPECT_EQ(node->state, rsFollower);
  EXPECT_EQ(node->currentTerm, 5U);
  EXPECT_EQ(node->matchIndex.at("n2"), 0U);
  EXPECT_EQ(node->nextIndex.at("n2"), 3U);
  EXPECT_EQ(node->commitIndex, 0U);
}

TEST(ReplicationTest, RepliesToANonLeaderAreIgnored) {
  const auto node = newRaftNode("n1", {"n2", "n3"});
  node->currentTerm = 1;
  node->log = logOfTerms({1});
  handleAppendReply(*node, "n2", successReply(1, 1));
  handleAppendReply(*node, "n9", refusal(1));
  EXPECT_TRUE(node->matchIndex.empty());
  EXPECT_EQ(node->commitIndex, 0U);
}

struct ApplyFixture : ::testing::Test {
  std::shared_ptr<RaftNode> node = newRaftNode("n1", {});
  std::vector<std::string> applied;
  bool failOnThird = false;

  void SetUp() override {
    node->log = logOfTerms({1, 1, 1, 1});
    node->applyCallback = [this](const std::string& command, const Bytes&) {
      if (command == "c3" && failOnThird) {
        throw std::runtime_error("apply failed");
      }
      applied.push_back(command);
    };
  }
};

TEST_F(ApplyFixture, AppliesCommittedEntriesInLogOrderOnce) {
  node->lastApplied = 1;
  node->commitIndex = 3;
  applyCommitted(*node);
  applyCommitted(*node);
  EXPECT_EQ(applied, (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(node->lastApplied, 3U);
}

TEST_F(ApplyFixture, WithoutCallbackOnlyTheApplyPositionMoves) {
  node->applyCallback = nullptr;
  node->commitIndex = 6;  // beyond the log: skipped, not retried
  applyCommitted(*node);
  EXPECT_EQ(node->lastApplied, 6U);
}

TEST_F(ApplyFixture, CallbackErrorLeavesTheFailingEntryToBeOfferedAgain) {
  failOnThird = true;
  node->commitIndex = 4;
  EXPECT_THROW(applyCommitted(*node), std::runtime_error);
  EXPECT_EQ(node->lastApplied, 2U);
  EXPECT_EQ(node->commitIndex, 4U);

  failOnThird = false;
  applyCommitted(*node);
  EXPECT_EQ(applied, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  EXPECT_EQ(node->lastApplied, 4U);
}

TEST_F(ApplyFixture, CallbackErrorPropagatesOutOfTheFollowersHandler) {
  failOnThird = true;
  node->currentTerm = 1;
  EXPECT_THROW(handleAppendEntries(*node, RaftMessage{.kind = mkAppendEntries,
                                                      .term = 1,
                                                      .senderId = "n2",
                                                      .prevLogIndex = 4,
                                                      .prevLogTerm = 1,
                                                      .leaderCommit = 4}),
               std::runtime_error);
  EXPECT_EQ(node->commitIndex, 4U);
  EXPECT_EQ(node->lastApplied, 2U);
}

// n2 still holds an entry of an old term-2 leader at index 3. n1, leader of
// term 3, has only two entries when it asks; n2 shares those two, and the
// reply must say so rather than claim index 3.
TEST(ReplicationTest, ReplyReportsOnlyThePrefixSharedWithTheLeader) {
  const auto cluster = makeCluster(3);
  auto& n1 = *cluster->nodes.at("n1");
  auto& n2 = *cluster->nodes.at("n2");
  lead(n1, 3, {1, 1});
  n2.currentTerm = 2;
  n2.log = logOfTerms({1, 1, 2});

  const RaftMessage reply = handleAppendEntries(n2, appendEntries(n1, "n2"));
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.matchIndex, 2U);
  EXPECT_EQ(reply.term, 3U);

  // n1's own index 3 is stored by n1 alone; n2's index 3 is another entry.
  appendLog(n1, "own", {});
  handleAppendReply(n1, "n2", reply);
  EXPECT_EQ(n1.matchIndex.at("n2"), 2U);
  EXPECT_EQ(n1.commitIndex, 0U);

  replicate(*cluster, n1, "n2");
  EXPECT_EQ(n2.log, n1.log);
  EXPECT_EQ(n1.commitIndex, 3U);
}

// n3 accepted n1's two entries of term 1, but its reply is delayed. Meanwhile
// n2, leading terms 2 and 3, cuts n1's second entry; n1 then leads term 4 and
// puts its own entry at index 2, which only n1 stores. The old reply must not
// count for that entry.
TEST(ReplicationTest, LeaderIgnoresRepliesOfAnEarlierTerm) {
  const auto cluster = makeCluster(3);
  auto& n1 = *cluster->nodes.at("n1");
  auto& n2 = *cluster->nodes.at("n2");
  becomeCandidate(n1);
  becomeLeader(n1);
  appendLog(n1, "a", {});
  replicate(*cluster, n1, "n2");
  appendLog(n1, "b", {});
  const RaftMessage delayed =
      handleAppendEntries(*cluster->nodes.at("n3"), appendEntries(n1, "n3"));
  ASSERT_EQ(delayed.matchIndex, 2U);
  ASSERT_EQ(delayed.term, 1U);

  becomeCandidate(n2);
  becomeLeader(n2);
  appendLog(n2, "c", {});
  becomeCandidate(n2);
  becomeLeader(n2);
  EXPECT_FALSE(replicate(*cluster, n2, "n1").success);
  ASSERT_EQ(termsOf(n1.log), (std::vector<Term>{1}));

  becomeCandidate(n1);
  becomeLeader(n1);
  appendLog(n1, "d", {});
  ASSERT_EQ(termsOf(n1.log), (std::vector<Term>{1, 4}));
  ASSERT_EQ(n1.commitIndex, 1U);
  handleAppendReply(n1, "n3", delayed);
  EXPECT_EQ(n1.matchIndex.at("n3"), 0U);
  EXPECT_EQ(n1.nextIndex.at("n3"), 2U);
  EXPECT_EQ(n1.commitIndex, 1U);
}

// A request handed over has its entries moved into the log; the follower and
// the reply must come out exactly as when the caller keeps the request.
TEST(ReplicationTest, HandedOverRequestLeavesTheSameFollowerAsAKeptOne) {
  struct Case {
    const char* rule;
    std::vector<Term> followerLog;
    LogIndex prevLogIndex;
    Term prevLogTerm;
    std::vector<Term> entryTerms;  // at prevLogIndex + 1, ...
  };
  const Case cases[] = {
      {"appended to an empty log", {}, 0, 0, {2, 2}},
      {"held entry kept, suffix appended", {1, 2}, 0, 0, {1, 2, 2}},
      {"conflicting suffix replaced", {1, 1, 1}, 1, 1, {2, 2}},
      {"conflicting previous entry cut", {1, 1, 1}, 2, 2, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<std::string> appliedKept;
    std::vector<std::string> appliedHanded;
    const auto follower = [&c](std::vector<std::string>& applied) {
      auto node = newRaftNode("n2", {"n1"});
      node->currentTerm = 1;
      node->log = logOfTerms(c.followerLog);
      node->applyCallback = [&applied](const std::string& command, const core::Bytes&) {
        applied.push_back(command);
      };
      return node;
    };
    const auto kept = follower(appliedKept);
    const auto handed = follower(appliedHanded);
    const RaftMessage request{.kind = mkAppendEntries,
                              .term = 2,
                              .senderId = "n1",
                              .prevLogIndex = c.prevLogIndex,
                              .prevLogTerm = c.prevLogTerm,
                              .entries = logOfTerms(c.entryTerms, c.prevLogIndex + 1),
                              .leaderCommit = 2};
    const RaftMessage keptReply = handleAppendEntries(*kept, request);
    RaftMessage copy = request;
    const RaftMessage handedReply = handleAppendEntries(*handed, std::move(copy));
    EXPECT_EQ(handedReply, keptReply);
    EXPECT_EQ(handed->log, kept->log);
    EXPECT_EQ(handed->commitIndex, kept->commitIndex);
    EXPECT_EQ(handed->lastApplied, kept->lastApplied);
    EXPECT_EQ(appliedHanded, appliedKept);
    EXPECT_EQ(handed->currentTerm, kept->currentTerm);
    EXPECT_EQ(handed->leaderId, kept->leaderId);
  }
}

// Entries carried out of order (no leader sends them, but a request is
// outside input) are taken one at a time as they come: a held entry of the
// same term is kept, one of another term cuts the log, anything else goes
// to the end.
TEST(ReplicationTest, EntriesCarriedOutOfOrderAreTakenOneAtATime) {
  const auto follower = newRaftNode("n2", {"n1"});
  follower->currentTerm = 1;
  follower->log = logOfTerms({1});
  std::vector<LogEntry> entries = logOfTerms({2, 2}, 2);  // 2 and 3 of term 2
  entries.push_back(entries[0]);                          // 2 again: held, kept
  const std::vector<LogEntry> rewritten = logOfTerms({3, 3}, 2);
  entries.insert(entries.end(), rewritten.begin(), rewritten.end());  // 2 and 3 of term 3
  const RaftMessage reply = handleAppendEntries(*follower, RaftMessage{.kind = mkAppendEntries,
                                                                       .term = 3,
                                                                       .senderId = "n1",
                                                                       .prevLogIndex = 1,
                                                                       .prevLogTerm = 1,
                                                                       .entries = entries});
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(follower->log, (std::vector<LogEntry>{logOfTerms({1})[0], rewritten[0], rewritten[1]}));
}

// A follower that reads the carried entries from its leader's log ends, over
// a whole catch-up, exactly as one that receives them in requests: the same
// replies, follower and leader.
TEST(ReplicationTest, AppendFromTheLeaderLeavesTheSameNodesAsARequest) {
  struct Case {
    const char* rule;
    Term leaderTerm;
    RaftSnapshot leaderSnapshot;
    std::vector<Term> leaderLog;  // after the snapshot
    LogIndex leaderCommit;
    Term followerTerm;
    std::vector<Term> followerLog;
    bool hints;
    LogIndex nextIndex;  // the leader's for the follower; 0 for none
  };
  const RaftSnapshot none{};
  const RaftSnapshot atTwo{.index = 2, .term = 1, .data = bytesOf("state")};
  const Case cases[] = {
      {"an empty follower takes everything", 2, none, {1, 1, 2}, 3, 1, {}, false, 1},
      {"a short log refuses, walked back", 3, none, {1, 2, 2, 3, 3}, 4, 1, {1}, false, 6},
      {"a short log refuses with a hint", 3, none, {1, 2, 2, 3, 3}, 4, 1, {1}, true, 6},
      {"a conflicting suffix is cut", 3, none, {1, 2, 3, 3}, 4, 2, {1, 2, 2, 2, 2}, true, 5},
      {"an up-to-date follower gets a heartbeat", 2, none, {1, 2}, 2, 2, {1, 2}, false, 3},
      {"a stale leader is refused", 1, none, {1, 1}, 1, 3, {1}, true, 3},
      {"no progress entry: from the end", 2, none, {1, 2}, 1, 1, {1, 2}, false, 0},
      {"behind the snapshot: installed", 2, atTwo, {2, 2}, 4, 1, {}, false, 1},
      {"at the snapshot's index: installed", 2, atTwo, {2, 2}, 4, 1, {1}, false, 2},
      {"after the snapshot: entries", 2, atTwo, {2, 2}, 4, 1, {1, 1}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto leader = newRaftNode("n1", {"n2"});
    leader->snapshot = c.leaderSnapshot;
    leader->commitIndex = c.leaderCommit;
    leader->lastApplied = c.leaderCommit;
    lead(*leader, c.leaderTerm, {});
    leader->log = logOfTerms(c.leaderLog, c.leaderSnapshot.index + 1);
    leader->snapshotChunkSize = 2;  // the install takes several exchanges
    if (c.nextIndex == 0) {
      leader->nextIndex.erase("n2");
    } else {
      leader->nextIndex.insert_or_assign("n2", c.nextIndex);
    }
    auto follower = newRaftNode("n2", {"n1"});
    follower->currentTerm = c.followerTerm;
    follower->log = logOfTerms(c.followerLog);
    follower->conflictHints = c.hints;

    struct Side {
      RaftNode leader;
      RaftNode follower;
      std::vector<std::string> applied;
      std::vector<RaftMessage> replies;
    };
    Side byRequest{*leader, *follower, {}, {}};
    Side fromLeader{*leader, *follower, {}, {}};
    for (Side* side : {&byRequest, &fromLeader}) {
      side->follower.applyCallback = [side](const std::string& command, const Bytes&) {
        side->applied.push_back(command);
      };
      side->follower.restoreCallback = [side](const RaftSnapshot& snapshot) {
        side->applied.push_back("restore " + std::to_string(snapshot.index));
      };
    }
    for (int round = 0; round < 8; ++round) {
      byRequest.replies.push_back(
          handleAppendEntries(byRequest.follower, appendEntries(byRequest.leader, "n2")));
      const RaftNode leaderBefore = fromLeader.leader;
      fromLeader.replies.push_back(handleAppendEntriesFrom(fromLeader.follower, fromLeader.leader));
      EXPECT_EQ(fromLeader.leader.log, leaderBefore.log) << "the leader is not changed";
      for (Side* side : {&byRequest, &fromLeader}) {
        if (side->leader.nextIndex.contains("n2") || side->replies.back().success) {
          handleAppendReply(side->leader, "n2", side->replies.back());
        }
      }
    }
    EXPECT_EQ(fromLeader.replies, byRequest.replies);
    EXPECT_EQ(fromLeader.applied, byRequest.applied);
    for (const auto& [a, b] : {std::pair{&fromLeader.follower, &byRequest.follower},
                               std::pair{&fromLeader.leader, &byRequest.leader}}) {
      EXPECT_EQ(a->log, b->log) << a->id;
      EXPECT_EQ(a->snapshot, b->snapshot) << a->id;
      EXPECT_EQ(a->incomingSnapshot, b->incomingSnapshot) << a->id;
      EXPECT_EQ(a->commitIndex, b->commitIndex) << a->id;
      EXPECT_EQ(a->lastApplied, b->lastApplied) << a->id;
      EXPECT_EQ(a->currentTerm, b->currentTerm) << a->id;
      EXPECT_EQ(a->state, b->state) << a->id;
      EXPECT_EQ(a->leaderId, b->leaderId) << a->id;
      EXPECT_EQ(a->nextIndex, b->nextIndex) << a->id;
      EXPECT_EQ(a->matchIndex, b->matchIndex) << a->id;
      EXPECT_EQ(a->snapshotOffset, b->snapshotOffset) << a->id;
    }
    if (c.leaderTerm >= c.followerTerm) {
      EXPECT_EQ(lastLogIndex(fromLeader.follower), lastLogIndex(*leader)) << "caught up";
    }
  }
}

// A node handed itself as its leader reads from the log it writes; it goes
// through a request instead, with the same result.
TEST(ReplicationTest, AppendFromItselfGoesThroughARequest) {
  auto node = newRaftNode("n1", {"n2"});
  lead(*node, 2, {1, 2, 2});
  node->nextIndex.insert_or_assign("n1", 2);
  RaftNode copy = *node;
  const RaftMessage reply = handleAppendEntriesFrom(*node, *node);
  EXPECT_EQ(reply, handleAppendEntries(copy, appendEntries(copy, "n1")));
  EXPECT_EQ(node->log, copy.log);
  EXPECT_EQ(node->state, copy.state);
}

// Large clusters count their match values apart from small ones; the
// majority is the same rule: 11 of 20 members.
TEST(ReplicationTest, CommitNeedsAMajorityOfTwenty) {
  const auto cluster = makeCluster(20);
  auto& leader = *cluster->nodes.at("n1");
  lead(leader, 1, {1, 1, 1});
  for (std::size_t k = 0; k < 9; ++k) {
    handleAppendReply(leader, leader.peers[k], successReply(1, 3));
  }
  EXPECT_EQ(leader.commitIndex, 0U);  // ten members store index 3
  handleAppendReply(leader, leader.peers[9], successReply(1, 2));
  EXPECT_EQ(leader.commitIndex, 2U);  // eleven store index 2
  handleAppendReply(leader, leader.peers[10], successReply(1, 3));
  EXPECT_EQ(leader.commitIndex, 3U);  // eleven store index 3
}

}  // namespace
}  // namespace core::raft

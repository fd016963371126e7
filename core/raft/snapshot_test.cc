// Snapshots: every log query across the compaction boundary, the leader's
// choice between entries and its snapshot, chunked installs and the
// follower's rules for what it installs, and the conflict hint.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/raft/raft.h"
#include "core/raft/testing/test_cluster.h"

namespace core::raft {
namespace {

using testkit::makeCluster;
using testkit::replicate;

// The terms of a six-entry log, index 1 first.
const std::vector<Term> kTerms = {1, 1, 2, 2, 3, 3};

// A leader of term 3 over kTerms with everything committed and applied,
// its peers n2 and n3 at nextIndex next.
RaftNode committedLeader() {
  RaftNode node;
  node.id = "n1";
  node.peers = {"n2", "n3"};
  node.currentTerm = 3;
  for (const Term term : kTerms) {
    // The index is taken from the size before the push, so position p holds index p + 1: the first
    // pass stores term 1 at index 1 as "c1", the last term 3 at index 6 as "c6".
    node.log.push_back(
        LogEntry{term, node.log.size() + 1, "c" + std::to_string(node.log.size() + 1), {}});
  }
  // takeSnapshot refuses an index above lastApplied, so everything must count as applied here for
  // the tests to compact at any point up to 6.
  node.commitIndex = node.lastApplied = node.log.size();
  becomeLeader(node);
  return node;
}

// Every query of the log, answered by a node that compacted up to k, must
// be what the node without compaction answers, wherever the compacted one
// still knows the answer.
TEST(SnapshotTest, EveryLogQueryAnswersAcrossTheBoundaryAsWithoutCompaction) {
  const RaftNode whole = committedLeader();
  // The cuts fall at different places in the terms: 1 and 2 inside and at the end of term 1, 3 and
  // 5 on the first entry of terms 2 and 3, and 6 on the last entry, which leaves the log empty.
  for (const LogIndex k : {LogIndex{1}, LogIndex{2}, LogIndex{3}, LogIndex{5}, LogIndex{6}}) {
    SCOPED_TRACE("compacted up to " + std::to_string(k));
    RaftNode compacted = committedLeader();
    ASSERT_TRUE(takeSnapshot(compacted, k, bytesOf("state")));
    EXPECT_EQ(compacted.snapshot, (RaftSnapshot{k, kTerms[k - 1], bytesOf("state")}));
    EXPECT_EQ(compacted.log.size(), kTerms.size() - k);
    EXPECT_EQ(firstLogIndex(compacted), k + 1);
    EXPECT_EQ(lastLogIndex(compacted), lastLogIndex(whole));
    EXPECT_EQ(lastLogTerm(compacted), lastLogTerm(whole));
    for (LogIndex i = 0; i <= kTerms.size() + 1; ++i) {
      // The snapshot keeps the term of its own index and of nothing below it. With k = 3 the terms
      // at 0 and from 3 on agree with the whole log, while 1 and 2 are unknown. Index 7, past the
      // end, must also get the same answer from both nodes.
      if (i == 0 || i >= k) {
        EXPECT_EQ(termAt(compacted, i), termAt(whole, i)) << "term at " << i;
      } else {
        EXPECT_EQ(termAt(compacted, i), std::nullopt) << "term at " << i;
      }
      // Index k is excluded although its term is still known: the entry itself went into the
      // snapshot.
      if (i > k && i <= kTerms.size()) {
        ASSERT_NE(entryAt(compacted, i), nullptr);
        EXPECT_EQ(*entryAt(compacted, i), *entryAt(whole, i));
      } else {
        EXPECT_EQ(entryAt(compacted, i), nullptr) << "entry at " << i;
      }
    }
    // The entry before a request's entries, and the entries, from every
    // start the compacted log can still serve.
    for (LogIndex next = k + 1; next <= kTerms.size() + 1; ++next) {
      RaftNode a = whole;
      RaftNode b = compacted;
      a.nextIndex["n2"] = b.nextIndex["n2"] = next;
      EXPECT_EQ(appendEntries(b, "n2"), appendEntries(a, "n2")) << "next " << next;
    }
    // The up-to-date check of a vote, from both sides.
    EXPECT_EQ(requestVote(compacted), requestVote(whole));
    // Against a log ending at 6 of term 3, the candidates are equally long, shorter in the same
    // term, longer but of an older last term, and ending exactly at the snapshot. With k = 6 the
    // compacted node has no entries, so its side of the comparison comes from the snapshot.
    for (const auto& [lastIndex, lastTerm] :
         std::vector<std::pair<LogIndex, Term>>{{6, 3}, {5, 3}, {7, 2}, {k, kTerms[k - 1]}}) {
      // Each candidate meets fresh copies, because handling a vote request can change a node's
      // term and vote, which would then influence the answer to the next candidate.
      RaftNode a = whole;
      RaftNode b = compacted;
      const RaftMessage request{.kind = mkRequestVote,
                                .term = 4,
                                .senderId = "n2",
                                .lastLogIndex = lastIndex,
                                .lastLogTerm = lastTerm};
      EXPECT_EQ(handleRequestVote(b, request).success, handleRequestVote(a, request).success)
          << "candidate at " << lastIndex << "/" << lastTerm;
    }
  }
}

TEST(SnapshotTest, AnEmptyLogAfterCompactionEndsAtTheSnapshot) {
  RaftNode node = committedLeader();
  ASSERT_TRUE(takeSnapshot(node, 6, {}));
  EXPECT_TRUE(node.log.empty());
  EXPECT_EQ(lastLogIndex(node), 6U);
  EXPECT_EQ(lastLogTerm(node), 3U);
  // The new index must follow the snapshot: counting from the empty log alone would give 1 instead
  // of 7. entryAt then has to map index 7 back to the first position of the log.
  const LogEntry appended = appendLog(node, "c7", {});
  EXPECT_EQ(appended.index, 7U);
  EXPECT_EQ(entryAt(node, 7)->command, "c7");
}

TEST(SnapshotTest, ASnapshotIsTakenOnlyOfAppliedEntriesTheLogHolds) {
  struct Case {
    const char* why;
    LogIndex snapshotFirst;  // 0: none before
    LogIndex lastApplied;
    LogIndex index;
    bool taken;
  };
  const Case cases[] = {
      {"an applied entry", 0, 6, 4, true},
      {"the last applied entry", 0, 4, 4, true},
      {"past lastApplied, though committed", 0, 3, 4, false},
      {"past the end of the log", 0, 6, 7, false},
      {"index 0", 0, 6, 0, false},
      {"the present snapshot's index", 3, 6, 3, false},
      {"below the present snapshot", 3, 6, 2, false},
      {"above the present snapshot", 3, 6, 5, true},
  };
  for (const Case& c : cases) {
    RaftNode node = committedLeader();
    // The earlier snapshot is taken while lastApplied is still 6; the case's own lastApplied is
    // set only afterwards, so it affects just the call under test.
    if (c.snapshotFirst != 0) {
      ASSERT_TRUE(takeSnapshot(node, c.snapshotFirst, bytesOf("old")));
    }
    node.lastApplied = c.lastApplied;
    // The copy includes any earlier snapshot, so a refused call at 3 or 2 must leave the bytes
    // "old" in place as well as the index and the log.
    const RaftNode before = node;
    EXPECT_EQ(takeSnapshot(node, c.index, bytesOf("new")), c.taken) << c.why;
    if (!c.taken) {
      EXPECT_EQ(node.log, before.log) << c.why;
      EXPECT_EQ(node.snapshot, before.snapshot) << c.why;
    }
  }
}

// A follower compacted up to 3 judges requests only by what follows its
// snapshot: entries up to it are committed and match any current leader.
TEST(SnapshotTest, AFollowerChecksOnlyTheLogAfterItsSnapshot) {
  struct Case {
    LogIndex prevLogIndex;
    Term prevLogTerm;
    bool success;
    LogIndex matchIndex;
  };
  // Entries 0 to 3 lie at or below the snapshot, 4 is the first one still in the log and 6 the
  // last. Entry 4 fails with term 9 because the log holds it with term 2, and 7 fails because the
  // log ends at 6.
  const Case cases[] = {
      {0, 0, true, 6}, {1, 1, true, 6},  {2, 1, true, 6}, {3, 2, true, 6},
      {4, 2, true, 6}, {4, 9, false, 0}, {6, 3, true, 6}, {7, 3, false, 0},
  };
  const RaftNode leader = committedLeader();
  for (const Case& c : cases) {
    SCOPED_TRACE("prev " + std::to_string(c.prevLogIndex) + "/" + std::to_string(c.prevLogTerm));
    RaftNode follower = committedLeader();
    follower.id = "n2";
    becomeFollower(follower, 3);
    ASSERT_TRUE(takeSnapshot(follower, 3, {}));
    RaftMessage request{.kind = mkAppendEntries,
                        .term = 3,
                        .senderId = "n1",
                        .prevLogIndex = c.prevLogIndex,
                        .prevLogTerm = c.prevLogTerm,
                        .leaderCommit = 6};
    // For a prevLogIndex of 1 the request carries entries 2 to 6, so 2 and 3 overlap the snapshot
    // and must not be put into the log again. For 6 and 7 the loop adds nothing.
    for (LogIndex i = c.prevLogIndex + 1; i <= 6; ++i) {
      request.entries.push_back(*entryAt(leader, i));
    }
    const RaftMessage reply = handleAppendEntries(follower, request);
    EXPECT_EQ(reply.success, c.success);
    EXPECT_EQ(reply.matchIndex, c.matchIndex);
    EXPECT_EQ(follower.snapshot.index, 3U) << "the snapshot is never cut";
    if (c.success) {
      // The leader is not compacted, so its position 3 is index 4, the first entry after the
      // follower's snapshot.
      EXPECT_EQ(follower.log, std::vector<LogEntry>(leader.log.begin() + 3, leader.log.end()));
    }
  }
}

// A leader compacted up to 4 of a cluster of 3: n2 is up to date, n3 has
// only entry 1 and is brought up by the snapshot, in chunks of 2 bytes.
struct CatchUpCluster {
  // The cluster is declared before the references because members are initialized in declaration
  // order and the references bind to nodes it owns.
  std::shared_ptr<RaftCluster> cluster = makeCluster(3);
  RaftNode& n1 = *cluster->nodes.at("n1");
  RaftNode& n2 = *cluster->nodes.at("n2");
  RaftNode& n3 = *cluster->nodes.at("n3");
  std::vector<RaftSnapshot> restored;  // what n3's restore callback received

  // The restore callback stored in n3 captures this, so the object must stay where it was built
  // and not be copied or moved while n3 can still install.
  CatchUpCluster() {
    becomeCandidate(n1);
    testkit::canvass(*cluster, n1);
    for (const char* command : {"c1", "c2", "c3", "c4", "c5"}) {
      appendLog(n1, command, {});
      replicate(*cluster, n1, "n2");
      // n3 is served after n2, when entry 1 already has its majority of n1 and n2. The request
      // therefore carries that commit, and n3 starts every test with commitIndex 1.
      if (lastLogIndex(n1) == 1) {
        replicate(*cluster, n1, "n3");
      }
    }
    replicate(*cluster, n1, "n2");  // n2 learns the commit of 5
    n1.snapshotChunkSize = 2;
    n3.restoreCallback = [this](const RaftSnapshot& snapshot) { restored.push_back(snapshot); };
    // 2 lies at or below the snapshot index 4, so appendEntries for n3 returns an install request
    // instead of entries.
    n1.nextIndex["n3"] = 2;
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. Afterwards n1's log holds entry 5 alone.
    EXPECT_TRUE(takeSnapshot(n1, 4, bytesOf("state")));
  }
};

TEST(SnapshotTest, ALeaderSendsItsSnapshotInChunksToAPeerBelowIt) {
  CatchUpCluster c;
  std::vector<RaftMessage> requests;
  // Building a request does not advance the offset; the handled reply does. The request recorded
  // here is thus the same one that replicate builds and delivers next.
  for (int exchange = 0; exchange < 3; ++exchange) {
    requests.push_back(appendEntries(c.n1, "n3"));
    replicate(*c.cluster, c.n1, "n3");
  }
  ASSERT_EQ(requests.size(), 3U);
  // The 5 bytes of "state" in chunks of 2 start at offsets 0, 2 and 4; the third holds the single
  // byte "e" and is the one marked done.
  for (std::size_t k = 0; k < requests.size(); ++k) {
    EXPECT_EQ(requests[k].kind, mkInstallSnapshot);
    EXPECT_EQ(requests[k].snapshotIndex, 4U);
    EXPECT_EQ(requests[k].snapshotTerm, 1U);
    EXPECT_EQ(requests[k].offset, 2 * k);
    EXPECT_EQ(requests[k].done, k == 2);
  }
  EXPECT_EQ(requests[2].data, bytesOf("e"));
  ASSERT_EQ(c.restored.size(), 1U);
  EXPECT_EQ(c.restored[0], c.n1.snapshot);
  EXPECT_EQ(c.n3.snapshot, c.n1.snapshot);
  EXPECT_TRUE(c.n3.log.empty()) << "entry 1 alone does not reach the snapshot's index";
  EXPECT_EQ(c.n3.commitIndex, 4U);
  EXPECT_EQ(c.n3.lastApplied, 4U);
  EXPECT_EQ(c.n1.matchIndex.at("n3"), 4U);
  EXPECT_EQ(c.n1.nextIndex.at("n3"), 5U);
  // The next exchange carries the entry after the snapshot as an append.
  const RaftMessage next = appendEntries(c.n1, "n3");
  EXPECT_EQ(next.kind, mkAppendEntries);
  EXPECT_EQ(next.prevLogIndex, 4U);
  EXPECT_EQ(next.prevLogTerm, 1U);
  // One exchange both stores and commits entry 5, since n1 had committed it with n2 before and
  // sends that commit index along.
  replicate(*c.cluster, c.n1, "n3");
  EXPECT_EQ(lastLogIndex(c.n3), 5U);
  EXPECT_EQ(c.n3.commitIndex, 5U);
}

TEST(SnapshotTest, AFollowerKeepsTheLogAfterTheSnapshotOnlyWhenItMatches) {
  for (const bool matches : {true, false}) {
    CatchUpCluster c;
    // n3 holds entries 1 to 5, with entry 4 of its own term or another.
    c.n3.log = c.n2.log;
    if (!matches) {
      // Position 3 is index 4, as n3 has no snapshot yet. Term 7 differs from the snapshot's term
      // 1 at that index.
      c.n3.log[3].term = 7;
    }
    // 100 exceeds the 5 bytes of the snapshot, so a single exchange installs it.
    c.n1.snapshotChunkSize = 100;
    replicate(*c.cluster, c.n1, "n3");
    EXPECT_EQ(c.n3.snapshot.index, 4U);
    // In the conflicting case entry 5 goes too, although its own term is unchanged: it follows an
    // entry that is not the snapshot's.
    EXPECT_EQ(c.n3.log.size(), matches ? 1U : 0U) << (matches ? "matching" : "conflicting");
    EXPECT_EQ(lastLogIndex(c.n3), matches ? 5U : 4U);
  }
}

TEST(SnapshotTest, AFollowerNeverInstallsASnapshotAtOrBelowItsCommitIndex) {
  CatchUpCluster c;
  c.n1.snapshotChunkSize = 100;
  // Captured before n3 has anything of the snapshot, this request holds all of it in one chunk, so
  // only the commit index check can keep it from being installed later.
  const RaftMessage stale = appendEntries(c.n1, "n3");
  replicate(*c.cluster, c.n1, "n3");
  replicate(*c.cluster, c.n1, "n3");  // entry 5, committed
  ASSERT_EQ(c.n3.commitIndex, 5U);
  ASSERT_TRUE(takeSnapshot(c.n3, 5, bytesOf("newer")));
  const RaftNode before = c.n3;
  // The same snapshot again (a duplicate on the network), and one below.
  for (LogIndex index : {LogIndex{4}, LogIndex{3}}) {
    RaftMessage request = stale;
    request.snapshotIndex = index;
    const RaftMessage reply = handleInstallSnapshot(c.n3, request);
    EXPECT_TRUE(reply.success);
    // The reply reports the index of the request, not n3's commitIndex of 5, so the leader learns
    // no more than what that snapshot covers.
    EXPECT_EQ(reply.matchIndex, index);
    EXPECT_EQ(c.n3.snapshot, before.snapshot);
    EXPECT_EQ(c.n3.log, before.log);
    EXPECT_EQ(c.n3.commitIndex, 5U);
    EXPECT_EQ(c.n3.lastApplied, before.lastApplied);
  }
  EXPECT_EQ(c.restored.size(), 1U) << "the restore ran for the first install only";
}

TEST(SnapshotTest, AChunkThatDoesNotFollowOnIsNotTakenAndTheReplySaysWhereToResume) {
  CatchUpCluster c;
  replicate(*c.cluster, c.n1, "n3");  // bytes 0 and 1 arrive
  RaftMessage skipped = appendEntries(c.n1, "n3");
  // n3 holds bytes 0 and 1, so a chunk at 4 would leave a gap at 2 and 3.
  skipped.offset = 4;
  const RaftMessage reply = handleInstallSnapshot(c.n3, skipped);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.offset, 2U);
  RaftMessage otherSnapshot = appendEntries(c.n1, "n3");
  // Index 5 is above n3's commitIndex of 1, so the request is not answered as already covered. It
  // names a snapshot of which nothing has arrived, hence offset 0, and the two bytes of the first
  // one stay.
  otherSnapshot.snapshotIndex = 5;
  EXPECT_EQ(handleInstallSnapshot(c.n3, otherSnapshot).offset, 0U);
  EXPECT_EQ(c.n3.incomingSnapshot.data, bytesOf("st"));
  handleInstallSnapshotReply(c.n1, "n3", reply);
  EXPECT_EQ(installSnapshot(c.n1, "n3").offset, 2U);
}

TEST(SnapshotTest, AFailingRestoreInstallsNothingAndTheNextTryInstalls) {
  CatchUpCluster c;
  c.n1.snapshotChunkSize = 100;
  bool fail = true;
  c.n3.restoreCallback = [&](const RaftSnapshot&) {
    if (fail) {
      throw std::runtime_error("disk full");
    }
  };
  const RaftMessage request = appendEntries(c.n1, "n3");
  // The request is an lvalue, so the copying overload runs and the same request can be delivered
  // again below.
  EXPECT_THROW(handleInstallSnapshot(c.n3, request), std::runtime_error);
  EXPECT_EQ(c.n3.snapshot.index, 0U);
  // This is the commit of entry 1 from the setup; a failed restore must not move it to 4.
  EXPECT_EQ(c.n3.commitIndex, 1U);
  fail = false;
  EXPECT_TRUE(handleInstallSnapshot(c.n3, request).success);
  EXPECT_EQ(c.n3.snapshot.index, 4U);
}

TEST(SnapshotTest, InstallRequestsOfALowerTermAreRefusedUnchanged) {
  CatchUpCluster c;
  RaftMessage request = appendEntries(c.n1, "n3");
  c.n3.currentTerm = 5;
  const RaftNode before = c.n3;
  const RaftMessage reply = handleInstallSnapshot(c.n3, request);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.term, 5U);
  EXPECT_EQ(c.n3.incomingSnapshot, before.incomingSnapshot);
  // The refusal carries term 5, above the leader's own term, so handling it makes n1 a follower of
  // that term.
  handleInstallSnapshotReply(c.n1, "n3", reply);
  EXPECT_EQ(c.n1.state, rsFollower);
  EXPECT_EQ(c.n1.currentTerm, 5U);
}

// A leader of term 4 and a follower whose log ends elsewhere; the round
// trips until the follower accepts, with and without the hint.
struct ConflictCase {
  const char* why;
  std::vector<Term> leader;
  std::vector<Term> follower;
  bool hints;
  int roundTrips;
};

TEST(SnapshotTest, AConflictHintSkipsAWholeTermPerRoundTrip) {
  const std::vector<Term> third = {1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 4};
  const std::vector<Term> secondAndThird = {1, 1, 1, 2, 2, 3, 3, 3, 3, 3, 4};
  const std::vector<Term> tailOfTwo = {1, 1, 1, 2, 2, 2, 2, 2};
  const std::vector<Term> longTailOfTwo = {1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  // The first request checks entry 11. With hints, an 8-entry follower sends the leader to check
  // entry 8, where term 2 meets 3; the hint then names term 2 from index 4, and the third trip
  // succeeds. Without hints the checks run 11, 10, down to 3, which is 9 trips. A follower of 2
  // entries needs 2 trips or 10, and the 14-entry one conflicts at 11 at once, so it needs 2.
  const ConflictCase cases[] = {
      {"a shorter conflicting tail, hints", third, tailOfTwo, true, 3},
      {"a shorter conflicting tail, no hints", third, tailOfTwo, false, 9},
      {"a shorter log, hints", third, {1, 1}, true, 2},
      {"a shorter log, no hints", third, {1, 1}, false, 10},
      {"a longer conflicting tail, hints", third, longTailOfTwo, true, 2},
      {"the leader holds the follower's term, hints", secondAndThird, tailOfTwo, true, 3},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.why);
    const auto cluster = makeCluster(3);
    RaftNode& n1 = *cluster->nodes.at("n1");
    RaftNode& n2 = *cluster->nodes.at("n2");
    n2.conflictHints = c.hints;
    n1.currentTerm = 4;
    for (const Term term : c.leader) {
      n1.log.push_back(LogEntry{term, n1.log.size() + 1, "l" + std::to_string(term), {}});
    }
    for (const Term term : c.follower) {
      n2.log.push_back(LogEntry{term, n2.log.size() + 1, "l" + std::to_string(term), {}});
    }
    // This must follow the filling of the log: the peers start just past its end, which makes the
    // first request check entry 11 and fixes the expected trip counts.
    becomeLeader(n1);
    int trips = 0;
    RaftMessage reply;
    // The cap of 20 lies above the largest expected count, 10, so a search that never converges
    // fails the checks below instead of looping forever.
    do {
      reply = replicate(*cluster, n1, "n2");
      ++trips;
      if (!c.hints) {
        EXPECT_EQ(reply.conflictIndex, 0U);
        EXPECT_EQ(reply.conflictTerm, 0U);
      }
    } while (!reply.success && trips < 20);
    EXPECT_EQ(trips, c.roundTrips);
    EXPECT_EQ(n2.log, n1.log);
  }
}

TEST(SnapshotTest, TheHintNamesTheConflictingTermAndItsFirstIndex) {
  const auto cluster = makeCluster(2);
  RaftNode& n2 = *cluster->nodes.at("n2");
  n2.conflictHints = true;
  for (const Term term : {1, 2, 2, 2}) {
    n2.log.push_back(LogEntry{Term(term), n2.log.size() + 1, "f", {}});
  }
  // Entry 4 has term 2, not 3. Term 2 begins at index 2, so the hint skips all three of its
  // entries at once.
  const RaftMessage mismatch = handleAppendEntries(
      n2, RaftMessage{.kind = mkAppendEntries, .term = 3, .prevLogIndex = 4, .prevLogTerm = 3});
  EXPECT_EQ(mismatch.conflictTerm, 2U);
  EXPECT_EQ(mismatch.conflictIndex, 2U);
  // Nothing exists at index 9, so there is no term to name; the hint gives term 0 and the index
  // just past the end of the log.
  const RaftMessage shorter = handleAppendEntries(
      n2, RaftMessage{.kind = mkAppendEntries, .term = 3, .prevLogIndex = 9, .prevLogTerm = 3});
  EXPECT_EQ(shorter.conflictTerm, 0U);
  EXPECT_EQ(shorter.conflictIndex, 4U) << "the log was cut to 3 entries by the mismatch";
}

}  // namespace
}  // namespace core::raft

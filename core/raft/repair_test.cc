// Repairing mode: a node whose log was damaged in the middle keeps its term
// and vote, grants no vote and does not stand until it holds the leader's
// log again; the storage's repairing open, what it refuses, and its crashes.
#include "core/raft/repair.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/raft/raft.h"
#include "core/wal/internal/format.h"
#include "core/wal/salvage.h"
#include "core/wal/wal.h"

namespace core::raft {
namespace {

using core::wal::MemoryFileLayer;

constexpr const char* kRepairDirectory = "/n2";
constexpr std::uint8_t kEntriesRecord = 4;  // docs/raft-storage-format.md
constexpr std::uint8_t kHardStateRecord = 2;

// Flips a bit in the payload of the first record of the storage's log whose
// kind is `kind` and returns its number.
std::uint64_t damageFirstRecordOf(MemoryFileLayer& files, std::uint8_t kind) {
  const auto opened = core::wal::openWal(kRepairDirectory, {.files = files.clone()});
  const std::string segment = core::wal::segmentFiles(*opened.wal).front();
  std::uint64_t end = core::wal::internal::kSegmentHeaderSize;
  for (const core::wal::WalRecord& record : core::wal::readFrom(*opened.wal, 1)) {
    const std::uint64_t start = core::wal::internal::recordStart(end);
    if (record.payload.at(0) == kind) {
      const std::uint64_t at = start + core::wal::internal::kRecordHeaderSize + 1;
      files.damage(segment, at, {static_cast<std::uint8_t>(files.contents(segment)->at(at) ^ 1U)});
      return record.number;
    }
    end = core::wal::internal::recordEnd(start, record.payload.size());
  }
  ADD_FAILURE() << "no record of kind " << int{kind};
  return 0;
}

// The reply a durable node hands out for one request.
RaftMessage replyOf(DurableNode& node, const RaftMessage& request) {
  node.receive(request);
  std::vector<Outgoing> out = node.flush();
  EXPECT_EQ(out.size(), 1U);
  return out.at(0).message;
}

// n1 leads term 1 and commits entry 1 ("x") with n2, which then moves to
// term 2 on n3's vote request (refused: n3's log is empty). n2 is durable;
// its disk, crashed, with the record holding entry 1 damaged, is returned.
struct CommittedThenDamaged {
  CommittedThenDamaged() {
    auto n2 = std::make_unique<DurableNode>("n2", std::vector<NodeId>{"n1", "n3"},
                                            WalStorage::open(kRepairDirectory, {.files = disk}));
    becomeCandidate(*n1);
    handleVoteReply(*n1, replyOf(*n2, requestVote(*n1)[0]));
    EXPECT_TRUE(isLeader(*n1));
    appendLog(*n1, "x", {});
    handleAppendReply(*n1, "n2", replyOf(*n2, appendEntries(*n1, "n2")));
    EXPECT_EQ(n1->commitIndex, 1U);
    n3->currentTerm = 1;
    becomeCandidate(*n3);
    EXPECT_FALSE(replyOf(*n2, requestVote(*n3)[1]).success);
    n2.reset();
    disk = disk->crashImage();
    damageFirstRecordOf(*disk, kEntriesRecord);
  }

  // n3 stands again and asks voter; true if it wins.
  bool n3WinsWith(DurableNode& voter) const {
    becomeCandidate(*n3);
    handleVoteReply(*n3, replyOf(voter, requestVote(*n3)[1]));
    return isLeader(*n3);
  }

  std::shared_ptr<RaftNode> n1 = newRaftNode("n1", {"n2", "n3"});
  std::shared_ptr<RaftNode> n3 = newRaftNode("n3", {"n1", "n2"});
  std::shared_ptr<MemoryFileLayer> disk = std::make_shared<MemoryFileLayer>();
};

TEST(RepairTest, ATruncatedNodeElectsALeaderWithoutACommittedEntryARepairingOneDoesNot) {
  const CommittedThenDamaged cluster;
  EXPECT_THROW(WalStorage::open(kRepairDirectory, {.files = cluster.disk->clone()}),
               core::wal::WalError)
      << "without the repair option the damage still fails the open";

  // Truncation at the damage, carrying on as if the rest never existed.
  {
    const CommittedThenDamaged naive;
    const auto salvaged = core::wal::salvageWal(kRepairDirectory, {.files = naive.disk});
    core::wal::cutAtDamage(kRepairDirectory, salvaged, {.files = naive.disk});
    DurableNode n2("n2", {"n1", "n3"}, WalStorage::open(kRepairDirectory, {.files = naive.disk}));
    ASSERT_TRUE(naive.n3WinsWith(n2));
    EXPECT_EQ(lastLogIndex(*naive.n3), 0U) << "a leader without the committed entry 1";
  }

  DurableNode n2("n2", {"n1", "n3"},
                 WalStorage::openRepairing(kRepairDirectory, {.files = cluster.disk}));
  EXPECT_TRUE(isRepairing(n2.node()));
  EXPECT_GE(n2.node().repairingUntil, 1U) << "it had acknowledged entry 1";
  EXPECT_EQ(n2.node().currentTerm, 2U) << "the term of the intact record after the damage";
  EXPECT_TRUE(n2.node().log.empty());
  EXPECT_FALSE(cluster.n3WinsWith(n2));
  EXPECT_EQ(n2.node().currentTerm, 3U) << "a refused request still moves it to its term";
  n2.campaign();
  EXPECT_EQ(n2.pending(), 0U) << "a repairing node does not stand";
  EXPECT_EQ(n2.node().currentTerm, 3U);

  // n1 wins term 4 with n3, and fetches n2's log back to it.
  RaftNode& n1 = *cluster.n1;
  n1.currentTerm = 3;
  becomeCandidate(n1);
  const std::vector<RaftMessage> requests = requestVote(n1);
  EXPECT_FALSE(replyOf(n2, requests[0]).success);
  handleVoteReply(n1, handleRequestVote(*cluster.n3, requests[1]));
  ASSERT_TRUE(isLeader(n1));
  for (int round = 0; round < 20 && isRepairing(n2.node()); ++round) {
    if (n1.matchIndex.at("n2") == lastLogIndex(n1)) {
      EXPECT_GE(n2.node().repairingUntil, lastLogIndex(n1) + 1) << "repairing past what it holds";
      appendLog(n1, "more", {});
    }
    handleAppendReply(n1, "n2", replyOf(n2, appendEntries(n1, "n2")));
  }
  ASSERT_FALSE(isRepairing(n2.node()));
  ASSERT_NE(entryAt(n2.node(), 1), nullptr);
  EXPECT_EQ(entryAt(n2.node(), 1)->command, "x");
  EXPECT_FALSE(cluster.disk->exists(std::string(kRepairDirectory) + "/repair"));
  const StoredState reopened =
      WalStorage::open(kRepairDirectory, {.files = cluster.disk->crashImage()})->state();
  EXPECT_EQ(reopened.repairingUntil, 0U);
  EXPECT_EQ(reopened.log.at(0).command, "x");

  // Repaired, it votes again for a candidate as up to date as it is.
  RaftMessage request = requestVote(n1)[0];
  request.term = 9;
  request.senderId = "n3";
  EXPECT_TRUE(replyOf(n2, request).success);
}

TEST(RepairTest, ARepairingStorageStaysRepairingAcrossCrashesUntilItEnds) {
  const CommittedThenDamaged cluster;
  cluster.disk->startRecording();
  const StoredState repairing =
      WalStorage::openRepairing(kRepairDirectory, {.files = cluster.disk})->state();
  ASSERT_NE(repairing.repairingUntil, 0U);
  ASSERT_GE(cluster.disk->recordedOperations(), 5U) << "the repair file, the cut, the term again";
  // A crash at every point of the repairing open: the storage opens (with
  // the repair option where the damage is still there) with the term and
  // vote it had, and repairing or with the damage untouched.
  for (std::size_t k = 0; k <= cluster.disk->recordedOperations(); ++k) {
    SCOPED_TRACE("crash after operation " + std::to_string(k));
    const auto image = cluster.disk->replay(k)->crashImage();
    const StoredState state =
        WalStorage::openRepairing(kRepairDirectory, {.files = image})->state();
    EXPECT_EQ(state.hardState, repairing.hardState);
    EXPECT_EQ(state.repairingUntil, repairing.repairingUntil);
    EXPECT_TRUE(state.log.empty());
    // Opened once, the plain open goes on repairing too.
    EXPECT_EQ(WalStorage::open(kRepairDirectory, {.files = image->crashImage()})->state(), state);
  }
}

TEST(RepairTest, TheRepairingOpenRefusesDamageThatMayHoldTheVoteAndChangesNothing) {
  // n2 votes for n1 in term 1 and takes entry 1: the entries record is the
  // last, so its damage is a torn tail; the hard state's damage with the
  // entries after it may be the latest vote.
  auto disk = std::make_shared<MemoryFileLayer>();
  {
    auto n1 = newRaftNode("n1", {"n2", "n3"});
    DurableNode n2("n2", {"n1", "n3"}, WalStorage::open(kRepairDirectory, {.files = disk}));
    becomeCandidate(*n1);
    handleVoteReply(*n1, replyOf(n2, requestVote(*n1)[0]));
    appendLog(*n1, "x", {});
    replyOf(n2, appendEntries(*n1, "n2"));
  }
  damageFirstRecordOf(*disk, kHardStateRecord);
  const auto before = disk->clone();
  try {
    WalStorage::openRepairing(kRepairDirectory, {.files = disk});
    ADD_FAILURE() << "the open succeeded";
  } catch (const StorageError& error) {
    EXPECT_NE(std::string(error.what()).find("could vote twice"), std::string::npos)
        << error.what();
  }
  for (const std::string& name : before->listDirectory(kRepairDirectory)) {
    const std::string path = std::string(kRepairDirectory) + "/" + name;
    EXPECT_EQ(disk->contents(path), before->contents(path)) << path;
  }
  EXPECT_FALSE(disk->exists(std::string(kRepairDirectory) + "/repair"));
}

TEST(RepairTest, ARepairingNodeLeavesTheModeOnlyWhenItSharesTheLeadersLogUpToItsBound) {
  auto leader = newRaftNode("n1", {"n2"});
  auto follower = newRaftNode("n2", {"n1"});
  becomeCandidate(*leader);
  becomeLeader(*leader);
  appendLog(*leader, "a", {});
  appendLog(*leader, "b", {});
  follower->repairingUntil = 2;
  // The request carries entry 1 only: shared up to 1, still repairing.
  RaftMessage request = appendEntries(*leader, "n2");
  request.entries.resize(1);
  RaftMessage reply = handleAppendEntries(*follower, request);
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.matchIndex, 1U);
  EXPECT_TRUE(isRepairing(*follower));
  becomeCandidate(*follower);
  EXPECT_EQ(follower->state, rsFollower);
  reply = handleAppendEntries(*follower, appendEntries(*leader, "n2"));
  EXPECT_EQ(reply.matchIndex, 2U);
  EXPECT_FALSE(isRepairing(*follower));
}

}  // namespace
}  // namespace core::raft

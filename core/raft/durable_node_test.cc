// DurableNode: nothing leaves a node before the state it speaks for is
// durable, a crash loses only what no message spoke for, and a failed sync
// stops the node for good.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/raft/raft.h"

namespace core::raft {
namespace {

const std::vector<NodeId> kMembers{"n1", "n2", "n3"};

std::vector<NodeId> peersOf(const NodeId& id) {
  std::vector<NodeId> peers;
  for (const NodeId& member : kMembers) {
    if (member != id) {
      peers.push_back(member);
    }
  }
  return peers;
}

// Three durable members on memory storages that can be crashed: a crash
// reopens the member from what its storage had synced.
class Cluster {
 public:
  Cluster() {
    for (const NodeId& id : kMembers) {
      open(id, StoredState{});
    }
  }

  DurableNode& operator[](const NodeId& id) { return *nodes_.at(index(id)); }
  MemoryStorage& storageOf(const NodeId& id) { return *storages_.at(index(id)); }

  void crash(const NodeId& id) { open(id, storageOf(id).crashImage()); }

  // Flushes the member and hands its messages to their addressees.
  void deliverFrom(const NodeId& id) {
    for (const Outgoing& out : (*this)[id].flush()) {
      (*this)[out.to].receive(out.message);
    }
  }

 private:
  static std::size_t index(const NodeId& id) { return static_cast<std::size_t>(id[1] - '1'); }

  void open(const NodeId& id, StoredState image) {
    auto storage = std::make_unique<MemoryStorage>(std::move(image));
    const std::size_t k = index(id);
    storages_.resize(kMembers.size());
    nodes_.resize(kMembers.size());
    storages_[k] = storage.get();
    nodes_[k] = std::make_unique<DurableNode>(id, peersOf(id), std::move(storage));
  }

  std::vector<MemoryStorage*> storages_;
  std::vector<std::unique_ptr<DurableNode>> nodes_;
};

void elect(Cluster& cluster, const NodeId& id) {
  cluster[id].campaign();
  cluster.deliverFrom(id);
  for (const NodeId& peer : peersOf(id)) {
    cluster.deliverFrom(peer);
  }
}

TEST(DurableNodeTest, ATermAndVoteAreDurableBeforeTheRequestOrTheVoteLeaves) {
  Cluster cluster;
  cluster["n1"].campaign();
  EXPECT_EQ(cluster["n1"].pending(), 2U);
  EXPECT_EQ(cluster.storageOf("n1").crashImage().hardState, HardState{})
      << "not durable before the flush";
  const std::vector<Outgoing> requests = cluster["n1"].flush();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(cluster.storageOf("n1").crashImage().hardState, (HardState{1, "n1"}));

  cluster["n2"].receive(requests[0].message);
  EXPECT_EQ(cluster.storageOf("n2").crashImage().hardState, HardState{});
  // A crash now loses the vote, and the vote never left: n2 may vote
  // afresh in term 1, which is safe because nobody counted the first one.
  cluster.crash("n2");
  EXPECT_EQ(cluster["n2"].node().currentTerm, 0U);
  EXPECT_EQ(cluster["n2"].pending(), 0U);

  cluster["n2"].receive(requests[0].message);
  const std::vector<Outgoing> votes = cluster["n2"].flush();
  ASSERT_EQ(votes.size(), 1U);
  EXPECT_TRUE(votes[0].message.success);
  EXPECT_EQ(cluster.storageOf("n2").crashImage().hardState, (HardState{1, "n1"}));
  cluster.crash("n2");
  EXPECT_EQ(cluster["n2"].node().votedFor, "n1") << "a vote that left survives a crash";
  EXPECT_EQ(cluster["n2"].node().state, rsFollower);
}

TEST(DurableNodeTest, EntriesAreDurableBeforeTheSuccessLeavesAndAppliedOnlyAfterTheFlush) {
  Cluster cluster;
  elect(cluster, "n1");
  ASSERT_TRUE(isLeader(cluster["n1"].node()));
  std::vector<std::string> applied;
  cluster["n2"].setApplyCallback(
      [&applied](const std::string& command, const core::Bytes&) { applied.push_back(command); });

  cluster["n1"].propose("set x 1", core::bytesOf("1"));
  cluster["n1"].replicate("n2");
  EXPECT_TRUE(cluster.storageOf("n1").crashImage().log.empty());
  std::vector<Outgoing> requests = cluster["n1"].flush();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(cluster.storageOf("n1").crashImage().log.size(), 1U)
      << "a leader's entries are durable before they are sent";

  cluster["n2"].receive(requests[0].message);
  EXPECT_TRUE(cluster.storageOf("n2").crashImage().log.empty());
  cluster.deliverFrom("n2");
  EXPECT_EQ(cluster.storageOf("n2").crashImage().log, cluster["n1"].node().log);
  EXPECT_EQ(cluster["n1"].node().commitIndex, 1U);

  // The next request carries the commit; n2 applies only once the request's
  // changes are durable.
  cluster["n1"].replicate("n2");
  requests = cluster["n1"].flush();
  cluster["n2"].receive(requests[0].message);
  EXPECT_EQ(cluster["n2"].node().commitIndex, 1U);
  EXPECT_TRUE(applied.empty());
  cluster.deliverFrom("n2");
  EXPECT_EQ(applied, std::vector<std::string>{"set x 1"});
}

// Every message a member hands out is backed by what a crash of that
// member at that moment would keep: its term, a granted vote, the entries a
// success reply reports, the entries a request carries. Checked on every
// message of random schedules with crashes.
TEST(DurableNodeTest, EveryMessageIsBackedByTheSendersCrashImage) {
  std::mt19937_64 random(7);
  std::size_t checked = 0;
  for (int schedule = 0; schedule < 20; ++schedule) {
    Cluster cluster;
    std::vector<Outgoing> network;
    for (int step = 0; step < 150; ++step) {
      const NodeId& id = kMembers[random() % kMembers.size()];
      switch (random() % 8) {
        case 0:
          cluster[id].campaign();
          break;
        case 1:
          cluster[id].propose("c" + std::to_string(step), {});
          cluster[id].replicateToAll();
          break;
        case 2:
          cluster.crash(id);
          break;
        case 3:
          if (!network.empty()) {
            network.erase(network.begin() + static_cast<std::ptrdiff_t>(random() % network.size()));
          }
          break;
        default:
          if (!network.empty()) {
            const std::size_t k = random() % network.size();
            const Outgoing out = network[k];
            network.erase(network.begin() + static_cast<std::ptrdiff_t>(k));
            cluster[out.to].receive(out.message);
          }
          break;
      }
      for (const Outgoing& out : cluster[id].flush()) {
        const StoredState& image = cluster.storageOf(id).crashImage();
        const RaftMessage& m = out.message;
        ASSERT_LE(m.term, image.hardState.currentTerm);
        // What a message says holds for its term; a later term that a
        // batch reached durably supersedes it.
        if (image.hardState.currentTerm > m.term) {
          network.push_back(out);
          continue;
        }
        if (m.kind == mkVoteReply && m.success) {
          EXPECT_EQ(image.hardState.votedFor, out.to);
        }
        if (m.kind == mkRequestVote) {
          EXPECT_EQ(image.hardState.votedFor, id);
        }
        if (m.kind == mkAppendReply && m.success) {
          EXPECT_GE(image.log.size(), m.matchIndex);
        }
        if (m.kind == mkAppendEntries && !m.entries.empty()) {
          ASSERT_GE(image.log.size(), m.entries.back().index);
          EXPECT_EQ(image.log[m.entries.back().index - 1], m.entries.back());
        }
        ++checked;
        network.push_back(out);
      }
    }
  }
  EXPECT_GT(checked, 500U);
}

// A storage whose sync fails when told to, as a disk whose fsync reports
// an error.
class FailingStorage final : public RaftStorage {
 public:
  StoredState state() const override { return inner_.state(); }
  void setHardState(const HardState& hardState) override { inner_.setHardState(hardState); }
  void truncateAfter(LogIndex last) override { inner_.truncateAfter(last); }
  void append(std::span<const LogEntry> entries) override { inner_.append(entries); }
  void compact(const RaftSnapshot& snapshot, const HardState& hardState,
               std::span<const LogEntry> log) override {
    inner_.compact(snapshot, hardState, log);
  }
  void sync() override {
    if (failSync) {
      throw StorageError("sync failed: input/output error");
    }
    inner_.sync();
  }

  bool failSync = false;

 private:
  MemoryStorage inner_;
};

TEST(DurableNodeTest, AFailedSyncSendsNothingAndBreaksTheNode) {
  auto owned = std::make_unique<FailingStorage>();
  FailingStorage& storage = *owned;
  DurableNode node("n1", peersOf("n1"), std::move(owned));
  node.campaign();
  storage.failSync = true;
  EXPECT_THROW(node.flush(), StorageError);
  EXPECT_TRUE(node.broken());
  EXPECT_EQ(node.pending(), 0U) << "the requests are never handed out";
  storage.failSync = false;
  EXPECT_THROW(node.flush(), StorageError) << "a later sync is not trusted either";
  EXPECT_THROW(node.campaign(), StorageError);
  EXPECT_THROW(node.receive(RaftMessage{.kind = mkRequestVote, .term = 9, .senderId = "n2"}),
               StorageError);
}

TEST(DurableNodeTest, AReopenedNodeIsAFollowerAtTheApplicationsAppliedIndex) {
  const StoredState stored{.hardState = {4, "n3"},
                           .log = {LogEntry{.term = 1, .index = 1, .command = "a"},
                                   LogEntry{.term = 4, .index = 2, .command = "b"}}};
  DurableNode node("n2", peersOf("n2"), std::make_unique<MemoryStorage>(stored), 1);
  EXPECT_EQ(node.node().state, rsFollower);
  EXPECT_EQ(node.node().currentTerm, 4U);
  EXPECT_EQ(node.node().votedFor, "n3");
  EXPECT_EQ(node.node().log, stored.log);
  EXPECT_EQ(node.node().commitIndex, 1U);
  EXPECT_EQ(node.node().lastApplied, 1U);
  EXPECT_EQ(node.storage().state(), stored);

  EXPECT_THROW(DurableNode("n2", peersOf("n2"), std::make_unique<MemoryStorage>(stored), 3),
               StorageError);
}

}  // namespace
}  // namespace core::raft

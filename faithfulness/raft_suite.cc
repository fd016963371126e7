#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/raft/raft.h"
#include "faithfulness/runner/check.h"
#include "faithfulness/suites.h"

namespace faithfulness {
namespace {

using core::raft::NodeId;
using core::raft::RaftCluster;
using core::raft::RaftMessage;
using core::raft::Term;

std::shared_ptr<RaftCluster> clusterOfThree() {
  auto cluster = core::raft::newRaftCluster();
  core::raft::addNode(*cluster, "n1");
  core::raft::addNode(*cluster, "n2");
  core::raft::addNode(*cluster, "n3");
  return cluster;
}

// Every follower or candidate stands in turn, in map order, and collects the
// votes that the registered peers grant; then no term may have two leaders.
void electionSafety() {
  const auto cluster = clusterOfThree();
  for (int scenario = 0; scenario < 50; ++scenario) {
    for (const auto& [id, node] : cluster->nodes) {
      if (scenario % 3 != 0 || isLeader(*node)) {
        continue;
      }
      becomeCandidate(*node);
      const std::vector<RaftMessage> req = requestVote(*node);
      for (std::size_t k = 0; k < req.size(); ++k) {
        const RaftMessage& r = req[k];
        const NodeId& peer = node->peers[k];
        if (!cluster->nodes.contains(peer)) {
          continue;
        }
        const RaftMessage reply = handleRequestVote(*cluster->nodes.at(peer), r);
        if (reply.success) {
          handleVoteReply(*node, reply);
        }
      }
    }
    std::unordered_map<Term, std::vector<NodeId>> leadersPerTerm;
    for (const auto& [id, node] : cluster->nodes) {
      if (isLeader(*node)) {
        const Term t = node->currentTerm;
        leadersPerTerm[t].push_back(id);
      }
    }
    for (const auto& [term, leaders] : leadersPerTerm) {
      CHECK(leaders.size() <= 1);
    }
  }
}

// A follower that accepts a leader's entries holds the same prefix wherever
// an entry of both logs has the same index and term.
void logMatching() {
  const auto cluster = clusterOfThree();
  const auto n1 = cluster->nodes.at("n1");
  const auto n2 = cluster->nodes.at("n2");
  becomeCandidate(*n1);
  n1->currentTerm = 1;
  becomeLeader(*n1);
  appendLog(*n1, "cmd1", {});
  appendLog(*n1, "cmd2", {});
  const RaftMessage msg = appendEntries(*n1, "n2");
  const RaftMessage reply = handleAppendEntries(*n2, msg);
  CHECK(reply.success);
  handleAppendReply(*n1, "n2", reply);
  const std::size_t minLen = std::min(n1->log.size(), n2->log.size());
  for (std::size_t idx = 0; idx < minLen; ++idx) {
    if (n1->log[idx].term != n2->log[idx].term || n1->log[idx].index != n2->log[idx].index) {
      continue;
    }
    for (std::size_t k = 0; k <= idx; ++k) {
      CHECK(n1->log[k].term == n2->log[k].term);
    }
  }
}

// Appending to a leader's log never lets its commit index pass the log's end.
void committedIndexValid() {
  const auto cluster = clusterOfThree();
  const auto n1 = cluster->nodes.at("n1");
  becomeCandidate(*n1);
  n1->currentTerm = 1;
  becomeLeader(*n1);
  for (int i = 0; i < 10; ++i) {
    appendLog(*n1, "cmd" + std::to_string(i), {});
    CHECK(n1->commitIndex <= n1->log.size());
  }
}

}  // namespace

void raftSuite() {
  runSuite("Raft TLA+ Faithfulness", [] {
    runTest("ElectionSafety: at most one leader per term", electionSafety);
    runTest("LogMatching: matching index+term implies matching prefix", logMatching);
    runTest("CommittedIndexValid: commitIndex never exceeds log length", committedIndexValid);
  });
}

}  // namespace faithfulness

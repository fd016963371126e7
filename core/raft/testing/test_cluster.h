// Helpers of the component's tests: clusters of a given size and the
// exchanges that a driver of the nodes performs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/raft/raft.h"

namespace core::raft::testkit {

// A cluster of the members "n1" to "n<size>", added in that order.
inline std::shared_ptr<RaftCluster> makeCluster(int size) {
  auto cluster = newRaftCluster();
  for (int i = 1; i <= size; ++i) {
    addNode(*cluster, "n" + std::to_string(i));
  }
  return cluster;
}

// One replication exchange from leader to the member follower; returns the
// follower's reply after the leader has handled it.
inline RaftMessage replicate(RaftCluster& cluster, RaftNode& leader, const NodeId& follower) {
  const RaftMessage reply =
      handleAppendEntries(*cluster.nodes.at(follower), appendEntries(leader, follower));
  handleAppendReply(leader, follower, reply);
  return reply;
}

// Asks every peer of candidate for its vote and hands every reply back.
inline void canvass(RaftCluster& cluster, RaftNode& candidate) {
  const std::vector<RaftMessage> requests = requestVote(candidate);
  for (std::size_t k = 0; k < requests.size(); ++k) {
    handleVoteReply(candidate,
                    handleRequestVote(*cluster.nodes.at(candidate.peers[k]), requests[k]));
  }
}

}  // namespace core::raft::testkit

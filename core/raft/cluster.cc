/*
 * Creates clusters and adds members, keeping the peer lists of both sides in step.
 */
#include "core/raft/cluster.h"

#include <vector>

namespace core::raft {

std::shared_ptr<RaftCluster> newRaftCluster() {
  auto cluster = std::make_shared<RaftCluster>();
  cluster->nodes.reserve(32);
  return cluster;
}

void addNode(RaftCluster& cluster, const NodeId& id) {
  std::vector<NodeId> peers;
  for (const auto& [existingId, existing] : cluster.nodes) {
    peers.push_back(existingId);
    existing->peers.push_back(id);
  }
  // Registered after the loop, so a new identifier is not its own peer.
  cluster.nodes.insert_or_assign(id, newRaftNode(id, peers));
}

}  // namespace core::raft

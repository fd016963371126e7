// RaftCluster: an in-process group of nodes registered under their
// identifiers.
//
// Its only logic is membership: a new node learns every present member as a
// peer and every present member learns the new one. The cluster delivers no
// messages and takes no part in elections or replication; callers look nodes
// up and carry messages between them.
#pragma once

#include <deque>
#include <memory>

#include "core/raft/message.h"
#include "core/raft/node.h"
#include "core/raft/node_map.h"

namespace core::raft {

struct RaftCluster {
  // The members; nodes.at(id) throws core::KeyError for an unknown id.
  NodeMap<std::shared_ptr<RaftNode>> nodes;
  // Free for callers that queue messages between members; no operation of
  // the component uses it.
  std::deque<RaftMessage> messages;
};

// An empty cluster.
std::shared_ptr<RaftCluster> newRaftCluster();

// Creates a follower under id whose peers are the present members (in map
// order), appends id to every present member's peers, and registers the node,
// replacing one already registered under id.
void addNode(RaftCluster& cluster, const NodeId& id);

}  // namespace core::raft

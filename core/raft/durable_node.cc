#include "core/raft/durable_node.h"

#include <utility>

#include "core/raft/election.h"
#include "core/raft/replication.h"
#include "core/raft/snapshot.h"

namespace core::raft {
namespace {

std::shared_ptr<RaftNode> openedNode(const NodeId& id, const std::vector<NodeId>& peers,
                                     StoredState stored, LogIndex applied) {
  if (applied > stored.log.size()) {
    throw StorageError("applied index " + std::to_string(applied) + " lies beyond the " +
                       std::to_string(stored.log.size()) + " stored entries of " + id);
  }
  std::shared_ptr<RaftNode> node = newRaftNode(id, peers);
  node->currentTerm = stored.hardState.currentTerm;
  node->votedFor = stored.hardState.votedFor;
  node->log = std::move(stored.log);
  node->commitIndex = applied;
  node->lastApplied = applied;
  return node;
}

}  // namespace

DurableNode::DurableNode(const NodeId& id, const std::vector<NodeId>& peers,
                         std::unique_ptr<RaftStorage> storage, LogIndex applied)
    : storage_(std::move(storage)),
      node_(openedNode(id, peers, storage_->state(), applied)),
      saver_(*storage_,
             StoredState{.hardState = {node_->currentTerm, node_->votedFor}, .log = node_->log}) {
  // The node applies inside its handlers, before the batch is synced; the
  // entries wait here for the flush.
  node_->applyCallback = [this](const std::string& command, const core::Bytes& data) {
    committed_.push_back(Committed{command, data});
  };
}

void DurableNode::requireUsable() const {
  if (broken_) {
    throw StorageError("node " + node_->id +
                       " is broken: a write or sync of its storage failed; reopen it");
  }
}

void DurableNode::save() {
  try {
    saver_.save(*node_);
  } catch (...) {
    broken_ = true;
    outbox_.clear();
    throw;
  }
}

void DurableNode::campaign() {
  requireUsable();
  becomeCandidate(*node_);
  save();
  std::vector<RaftMessage> requests = requestVote(*node_);
  for (std::size_t k = 0; k < requests.size(); ++k) {
    outbox_.push_back(Outgoing{node_->peers[k], std::move(requests[k])});
  }
}

LogEntry DurableNode::propose(const std::string& command, const core::Bytes& data) {
  requireUsable();
  LogEntry entry = appendLog(*node_, command, data);
  save();
  return entry;
}

void DurableNode::replicate(const NodeId& peer) {
  requireUsable();
  outbox_.push_back(Outgoing{peer, appendEntries(*node_, peer)});
}

void DurableNode::replicateToAll() {
  for (const NodeId& peer : node_->peers) {
    replicate(peer);
  }
}

void DurableNode::receive(const RaftMessage& message) {
  requireUsable();
  switch (message.kind) {
    case mkRequestVote: {
      RaftMessage reply = handleRequestVote(*node_, message);
      save();
      outbox_.push_back(Outgoing{message.senderId, std::move(reply)});
      break;
    }
    case mkAppendEntries: {
      RaftMessage reply = handleAppendEntries(*node_, message);
      save();
      outbox_.push_back(Outgoing{message.senderId, std::move(reply)});
      break;
    }
    case mkVoteReply:
      handleVoteReply(*node_, message);
      save();
      break;
    case mkAppendReply:
      handleAppendReply(*node_, message.senderId, message);
      save();
      break;
    case mkInstallSnapshot: {
      RaftMessage reply = handleInstallSnapshot(*node_, message);
      save();
      outbox_.push_back(Outgoing{message.senderId, std::move(reply)});
      break;
    }
    case mkInstallSnapshotReply:
      handleInstallSnapshotReply(*node_, message.senderId, message);
      save();
      break;
  }
}

std::vector<Outgoing> DurableNode::flush() {
  requireUsable();
  try {
    saver_.sync();
  } catch (...) {
    broken_ = true;
    outbox_.clear();
    committed_.clear();
    throw;
  }
  while (!committed_.empty()) {
    if (apply_) {
      apply_(committed_.front().command, committed_.front().data);
    }
    committed_.pop_front();
  }
  return std::exchange(outbox_, {});
}

}  // namespace core::raft

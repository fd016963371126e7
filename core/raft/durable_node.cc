/*
 * Puts a save between the node's handlers and the outbox, and a sync between the outbox and the
 * caller. An operation that changes the node lets the handler work in memory, saves the difference
 * and only then queues a message. Entries and snapshots that the node applies on the way collect
 * in a queue of their own, which flush drains after the sync.
 */
#include "core/raft/durable_node.h"

#include <algorithm>
#include <utility>

#include "core/raft/election.h"
#include "core/raft/repair.h"
#include "core/raft/replication.h"
#include "core/raft/snapshot.h"

namespace core::raft {
namespace {

std::shared_ptr<RaftNode> openedNode(const NodeId& id, const std::vector<NodeId>& peers,
                                     StoredState stored, LogIndex applied) {
  // The log holds only entries after the snapshot: a snapshot at 10 with 5 entries ends at 15. An
  // applied index of 16 then throws, 12 is taken as it is, and 4 is raised to 10.
  const LogIndex last = stored.snapshot.index + stored.log.size();
  if (applied > last) {
    throw StorageError("applied index " + std::to_string(applied) +
                       " lies beyond the stored log of " + id + ", which ends at index " +
                       std::to_string(last));
  }
  std::shared_ptr<RaftNode> node = newRaftNode(id, peers);
  node->currentTerm = stored.hardState.currentTerm;
  node->votedFor = stored.hardState.votedFor;
  node->log = std::move(stored.log);
  node->snapshot = std::move(stored.snapshot);
  // Reads the node's snapshot, so it must come after the move above.
  node->commitIndex = std::max(applied, node->snapshot.index);
  node->lastApplied = node->commitIndex;
  node->repairingUntil = stored.repairingUntil;
  return node;
}

}  // namespace

// Members are initialised in the order the class declares them: the storage must be in place
// before its state is read, and both storage and node before the saver.
DurableNode::DurableNode(const NodeId& id, const std::vector<NodeId>& peers,
                         std::unique_ptr<RaftStorage> storage, LogIndex applied)
    : storage_(std::move(storage)),
      node_(openedNode(id, peers, storage_->state(), applied)),
      saver_(*storage_, *node_) {
  // The node applies inside its handlers, before the batch is synced; the
  // entries and snapshots wait here for the flush.
  node_->applyCallback = [this](const std::string& command, const core::Bytes& data) {
    committed_.emplace_back(Entry{command, data});
  };
  node_->restoreCallback = [this](const RaftSnapshot& snapshot) {
    committed_.emplace_back(snapshot);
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
    // The queued messages may speak of state that never reached the disk.
    outbox_.clear();
    throw;
  }
}

void DurableNode::campaign() {
  requireUsable();
  if (isRepairing(*node_)) {
    return;
  }
  becomeCandidate(*node_);
  save();
  std::vector<RaftMessage> requests = requestVote(*node_);
  for (std::size_t k = 0; k < requests.size(); ++k) {
    // Pairs by position: the k-th request goes to the k-th peer.
    outbox_.push_back(Outgoing{node_->peers[k], std::move(requests[k])});
  }
}

bool DurableNode::takeSnapshot(LogIndex index, core::Bytes data) {
  requireUsable();
  // Qualified, because the plain name would find this member function.
  if (!core::raft::takeSnapshot(*node_, index, std::move(data))) {
    return false;
  }
  save();
  return true;
}

LogEntry DurableNode::propose(const std::string& command, const core::Bytes& data) {
  requireUsable();
  // The entry is written on return but not yet synced; that waits for the next flush.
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
      // Saved before the reply is queued, so a failing write leaves no reply behind.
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
    if (const auto* entry = std::get_if<Entry>(&committed_.front())) {
      // Without a callback the entry is dropped from the queue unseen.
      if (apply_) {
        apply_(entry->command, entry->data);
      }
    } else if (restore_) {
      restore_(std::get<RaftSnapshot>(committed_.front()));
    }
    // Removed only after the callback has returned; one that throws leaves its entry at the front.
    committed_.pop_front();
  }
  return std::exchange(outbox_, {});
}

}  // namespace core::raft

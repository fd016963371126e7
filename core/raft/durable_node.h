// DurableNode: a RaftNode driven on a storage, so that what the node
// promised survives a crash.
//
// The rules it keeps:
// - a new term and vote are durable before the vote requests or the vote
//   that follow from them leave;
// - entries are durable before a follower's success reply leaves, and
//   before a leader's append requests for them leave;
// - a cut of the log is written before the entries that replace it, and a
//   crash keeps a prefix of the writes, so no crash leaves new entries
//   after an old suffix;
// - a committed entry reaches the application only once it is durable
//   here;
// - a snapshot, taken or installed, is durable (snapshot file, then the
//   log's prefix dropped) before the operation that made it returns, so
//   before the install's reply leaves and before the application's restore
//   callback receives it.
// Every operation hands the node to its handler at once and writes what
// changed (StateSaver), unsynced; whatever it produces for other members
// waits in the outbox. flush() syncs once and only then hands out the
// outbox: there is no way to get a message before the sync that covers the
// state it speaks for, and one sync covers every message of a batch.
//
// A leader counts its own log towards a majority in handleAppendReply, also
// entries it appended after the last flush. That is safe: a commit needs
// the leader and at least one follower at the index, a follower matches
// only entries the leader sent it, and the leader sends only after the
// sync that made them durable; a leader never cuts its own log.
//
// Restart: a DurableNode opened on a storage starts as a follower with the
// stored term, vote, snapshot and log; the commit and apply positions start
// at the application's applied index (0 when it keeps nothing), or at the
// snapshot's index when that is higher, and the rest is learnt from the
// leader. An application whose applied index lies below node().snapshot's
// restores its state from node().snapshot first.
//
// Repair: a node opened on a storage that repairs a damaged log
// (WalStorage::openRepairing) starts in repairing mode (repair.h): it votes
// for nobody and does not stand until it holds the leader's log again up to
// every index it may have acknowledged; the flush after that ends the
// storage's repair.
//
// Failures: an error of the storage propagates. Once a write or sync has
// failed, what is durable is unknown: the node is broken, hands out no
// message ever again and every later operation throws StorageError; only
// a new open of what is on disk recovers. An error of the apply callback
// propagates out of flush() after the sync; the entry is offered again by
// the next flush, and the outbox is kept for it.
//
// Thread safety: one thread at a time, as the node.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/common/bytes.h"
#include "core/raft/message.h"
#include "core/raft/node.h"
#include "core/raft/state_saver.h"
#include "core/raft/storage.h"

namespace core::raft {

// A message and the member it is meant for.
struct Outgoing {
  NodeId to{};
  RaftMessage message{};

  bool operator==(const Outgoing&) const = default;
};

class DurableNode {
 public:
  // Opens the member id with these peers from what storage holds.
  // applied is the highest index the application has applied and kept;
  // the node takes it (or the stored snapshot's index, if higher) as
  // committed and applied. Throws StorageError when applied lies beyond
  // the stored log.
  DurableNode(const NodeId& id, const std::vector<NodeId>& peers,
              std::unique_ptr<RaftStorage> storage, LogIndex applied = 0);
  // The node's apply callback refers to this driver, which therefore stays
  // where it was built.
  DurableNode(const DurableNode&) = delete;
  DurableNode& operator=(const DurableNode&) = delete;
  ~DurableNode() = default;

  // The node, for reading. It changes only through the operations below.
  const RaftNode& node() const { return *node_; }
  RaftStorage& storage() { return *storage_; }
  // Receives each committed entry after the flush that made it durable.
  void setApplyCallback(ApplyCallback callback) { apply_ = std::move(callback); }
  // Receives each snapshot the node installs from a leader, in the flush
  // after it, in order with the committed entries.
  void setRestoreCallback(RestoreCallback callback) { restore_ = std::move(callback); }

  // Stands for election: becomeCandidate, and a vote request for every
  // peer into the outbox. A repairing node (repair.h) does not stand.
  void campaign();
  // appendLog on a leader; returns the entry (all zero on a non-leader).
  LogEntry propose(const std::string& command, const core::Bytes& data);
  // The append request for peer into the outbox.
  void replicate(const NodeId& peer);
  // The append request for every peer into the outbox.
  void replicateToAll();
  // takeSnapshot on the node with the application's snapshot of every
  // entry up to index (at most what the application was handed), made
  // durable before it returns: false, changing nothing, where takeSnapshot
  // refuses.
  bool takeSnapshot(LogIndex index, core::Bytes data);
  // Hands a message of any kind to its handler; a request's reply goes
  // into the outbox, addressed to the sender. An append reply is taken as
  // coming from its senderId.
  void receive(const RaftMessage& message);

  // Syncs every change since the last flush, applies what became
  // committed, and hands out the outbox in the order it was filled.
  std::vector<Outgoing> flush();

  // Messages waiting for the next flush.
  std::size_t pending() const { return outbox_.size(); }
  bool broken() const { return broken_; }

 private:
  struct Entry {
    std::string command;
    core::Bytes data;
  };
  // What the node applied or installed, for the application.
  using Committed = std::variant<Entry, RaftSnapshot>;

  // Writes what the last operation changed; marks the node broken when the
  // storage throws.
  void save();
  void requireUsable() const;

  std::unique_ptr<RaftStorage> storage_;
  std::shared_ptr<RaftNode> node_;
  StateSaver saver_;
  std::vector<Outgoing> outbox_;
  std::deque<Committed> committed_;  // applied by the node, not yet handed on
  ApplyCallback apply_;
  RestoreCallback restore_;
  bool broken_ = false;
};

}  // namespace core::raft

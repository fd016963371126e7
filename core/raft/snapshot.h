// Snapshots: the application's snapshot of its state machine compacts the
// log, and a leader installs its snapshot on a follower whose next entry it
// no longer holds.
//
// An application hands takeSnapshot the bytes of its state at an index it
// has applied; the node keeps them with that index and its entry's term and
// drops the log up to it. Every log query answers across that boundary as
// if the entries were still there (node.h). A leader whose peer's
// nextIndex lies at or below its snapshot's index sends the snapshot
// instead of entries: appendEntries returns the install request then, in
// chunks of snapshotChunkSize bytes, one per exchange, and the append
// handlers pass the install kinds on to the handlers below, so a caller
// that carries append requests and replies carries installs too.
//
// Calling order for one chunk: installSnapshot (or appendEntries) on the
// leader for peer p, handleInstallSnapshot on p, handleInstallSnapshotReply
// on the leader with p and the reply.
//
// Invariants: a node's snapshot covers only entries it has applied
// (snapshot.index <= lastApplied <= commitIndex), so it never holds an
// entry that a later leader could overwrite; a follower installs a
// snapshot only when it is newer than everything it has committed, so an
// install never loses a committed entry.
#pragma once

#include "core/common/bytes.h"
#include "core/raft/message.h"
#include "core/raft/node.h"

namespace core::raft {

// Takes the application's snapshot of every entry up to index: the log
// drops its entries up to index and the snapshot keeps index, its entry's
// term and data. Returns false, changing nothing, unless index is above the
// present snapshot's, at most lastApplied, and an entry the log holds.
bool takeSnapshot(RaftNode& node, LogIndex index, core::Bytes data);

// The install-snapshot request for peer: the chunk of the node's snapshot
// that starts where the peer's last reply left off (snapshotOffset), at
// most snapshotChunkSize bytes (at least one byte of a non-empty snapshot),
// done on the last one. The node's role is not examined and the node is not
// changed.
RaftMessage installSnapshot(const RaftNode& node, const NodeId& peer);

// The follower's processing of an install-snapshot request; returns the
// reply. A request of a lower term is refused unchanged. Otherwise the node
// follows the sender (as for an append of that term) and:
// - a snapshot at or below commitIndex is not installed: the node already
//   holds what it covers, and installing it could drop newer committed
//   entries; the reply reports the snapshot's index as matched;
// - a chunk that does not continue what arrived of that snapshot is not
//   taken; the reply says where the next chunk must start;
// - the last chunk installs the snapshot: restoreCallback receives it, the
//   log keeps the entries after its index when it holds that entry with
//   the snapshot's term and is emptied otherwise, and commitIndex and
//   lastApplied move up to its index. The reply reports its index as
//   matched.
// An error of restoreCallback propagates; the snapshot is then not
// installed, and the chunks stay for the next try.
RaftMessage handleInstallSnapshot(RaftNode& node, const RaftMessage& request);
// The same for a request the caller hands over: the chunk is moved, not
// copied, when it starts the snapshot.
RaftMessage handleInstallSnapshot(RaftNode& node, RaftMessage&& request);

// The leader's processing of the reply that peer returned to an install
// request. A reply of a higher term makes the node a follower; one of a
// lower term, or any reply to a non-leader, is ignored. An installed
// snapshot records the peer's progress up to its index and commits what a
// majority then stores; otherwise the next chunk starts where the reply
// says (from the start when the reply speaks of another snapshot). An
// error of the apply callback propagates.
void handleInstallSnapshotReply(RaftNode& node, const NodeId& peer, const RaftMessage& reply);

}  // namespace core::raft

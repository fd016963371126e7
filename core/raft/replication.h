// Log replication and commit: a leader's append request for one peer, the
// follower's processing of it, the leader's processing of the reply, and the
// hand-over of committed entries to the apply callback.
//
// Calling order for one exchange: appendEntries on the leader for peer p,
// handleAppendEntries on p, handleAppendReply on the leader with p and the
// reply. Entries are applied strictly in log order, each once.
#pragma once

#include "core/raft/message.h"
#include "core/raft/node.h"

namespace core::raft {

// The append request for peer: every entry from the peer's nextIndex (or
// lastLogIndex + 1 without one) to the end, the entry before them and the
// leader's commit index. When the node has compacted the entries from the
// peer's nextIndex, the install-snapshot request for the peer instead
// (installSnapshot). The node's role is not examined and the node is not
// changed.
RaftMessage appendEntries(const RaftNode& node, const NodeId& peer);

// The follower's processing of an append request; returns the reply. A
// request of a lower term is refused unchanged. Otherwise the node follows
// the sender, checks the entry before the carried ones (refusing, and cutting
// a conflicting suffix, when it does not match), repairs its log with the
// carried entries, adopts the leader's commit index up to its own last index
// and applies what became committed. The reply carries the node's term after
// the request and, on success, matchIndex = prevLogIndex + the number of
// carried entries. A node that gives hints (conflictHints) says in a
// refusal where its log conflicts. Entries up to the node's snapshot are
// taken as matching: they are committed. An install-snapshot request is
// passed on to handleInstallSnapshot (snapshot.h). An error of the apply
// callback propagates.
RaftMessage handleAppendEntries(RaftNode& node, const RaftMessage& request);
// The same for a request the caller hands over (a temporary, or one given
// with std::move): the carried entries are moved into the log instead of
// copied. Node and reply are exactly as above; the request is left valid but
// its entries unspecified.
RaftMessage handleAppendEntries(RaftNode& node, RaftMessage&& request);
// For a leader and a follower in the same process: the follower's
// processing of the request the leader would send it, with exactly the node
// and the reply of handleAppendEntries(follower, appendEntries(leader,
// follower.id)), install-snapshot requests included. The carried entries
// are copied once, from the leader's log straight into the follower's: no
// request holds a copy of them, which for a follower far behind is as large
// as everything it missed. The leader is not changed; hand the reply to
// handleAppendReply(leader, follower.id, reply). A node handed itself as
// leader gets the same result through a request.
RaftMessage handleAppendEntriesFrom(RaftNode& follower, const RaftNode& leader);

// The leader's processing of the reply that peer returned (the peer is named
// by the caller). A reply of a higher term makes the node a follower of that
// term; one of a lower term, or any reply to a non-leader, is ignored. A
// success records the peer's progress and commits the highest index that a
// majority stores, if that entry is of the leader's term; a refusal walks the
// peer's nextIndex back by one, down to 1, or, when it carries a conflict
// hint, past the whole conflicting term at once (never forward, never below
// 1). An install-snapshot reply is passed on to handleInstallSnapshotReply
// (snapshot.h). Throws core::KeyError when a
// refused reply names a peer without a nextIndex entry; the node is then
// unchanged. An error of the apply callback propagates.
void handleAppendReply(RaftNode& node, const NodeId& peer, const RaftMessage& reply);

// Hands every committed but not yet applied entry to applyCallback, in log
// order; an index beyond the end of the log is skipped. When the callback
// throws, lastApplied stays before the failing entry, so the next call
// offers it again; commitIndex is unchanged.
void applyCommitted(RaftNode& node);

}  // namespace core::raft

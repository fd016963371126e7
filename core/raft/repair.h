// Repairing mode: the rules of a node that lost part of its log to damage
// on disk and fetches it again from the leader.
//
// A node whose storage found damage in the middle of its log (a record that
// later records prove was synced) keeps its term and vote, which must be
// intact, and the log up to the last entry before the damage; everything
// from the damage on is unknown. It may have acknowledged entries past the
// damage to a leader that counted it towards a majority, so until it holds
// the leader's log again up to every index it may have acknowledged
// (RaftNode::repairingUntil, a bound the storage works out), it:
// - grants no vote: it cannot tell whether a candidate's log holds what it
//   acknowledged. A vote request of a higher term still moves it to that
//   term (as any refused request would), and is refused;
// - does not stand for election (becomeCandidate changes nothing): it could
//   win with a log that lacks committed entries;
// - acknowledges only entries it holds again: its log ends before the
//   damage, so an append reply's match never reaches into what it lost.
// It leaves repairing mode once an append or install reply of its own says
// it shares the leader's log up to repairingUntil or beyond: a leader whose
// term is at least the node's holds every committed entry, so the node then
// holds every committed entry it had acknowledged. The node's driver must
// make the fetched entries durable before the node counts as repaired on
// disk (StateSaver does: it ends the storage's repair only after a sync).
//
// Thread safety: plain functions on a node, used as the node is.
#pragma once

#include "core/raft/message.h"
#include "core/raft/node.h"

namespace core::raft {

inline bool isRepairing(const RaftNode& node) { return node.repairingUntil != 0; }

// The vote reply of a repairing node: refused, in the request's term when
// that is higher (the node steps down into it).
RaftMessage refuseVoteWhileRepairing(RaftNode& node, const RaftMessage& request);

// Ends repairing mode when reply, the node's own successful append or
// install reply, shows it shares the leader's log up to repairingUntil.
void noteRepairProgress(RaftNode& node, const RaftMessage& reply);

}  // namespace core::raft

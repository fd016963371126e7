// Leader election: a candidate's vote requests, a voter's decision and the
// candidate's count of the replies.
//
// Calling order for one election: becomeCandidate on the candidate,
// requestVote on it, handleRequestVote on the peer each request is meant
// for, handleVoteReply on the candidate with each reply.
#pragma once

#include <vector>

#include "core/raft/message.h"
#include "core/raft/node.h"

namespace core::raft {

// One vote request per peer, the k-th meant for the k-th of node.peers, each
// carrying currentTerm and the node's last log index and term. The node's
// role is not examined and the node is not changed.
std::vector<RaftMessage> requestVote(const RaftNode& node);

// Decides on a vote. A higher request term first makes the node a follower of
// that term. The vote is granted when the node has not voted in its term (or
// voted for this sender) and the candidate's log is at least as up to date;
// a granted reply carries the node's term after the request, a refusal the
// term it had when the request arrived.
RaftMessage handleRequestVote(RaftNode& node, const RaftMessage& request);

// Counts one reply on a candidate: a higher reply term makes it a follower;
// a granted reply of its current term adds the voter, and more than half of
// the cluster (peers + 1) makes it leader.
void handleVoteReply(RaftNode& node, const RaftMessage& reply);

}  // namespace core::raft

#include "core/raft/election.h"

#include "core/raft/repair.h"

namespace core::raft {

std::vector<RaftMessage> requestVote(const RaftNode& node) {
  std::vector<RaftMessage> requests;
  requests.reserve(node.peers.size());
  for (std::size_t k = 0; k < node.peers.size(); ++k) {
    requests.push_back(RaftMessage{.kind = mkRequestVote,
                                   .term = node.currentTerm,
                                   .senderId = node.id,
                                   .lastLogIndex = lastLogIndex(node),
                                   .lastLogTerm = lastLogTerm(node)});
  }
  return requests;
}

RaftMessage handleRequestVote(RaftNode& node, const RaftMessage& request) {
  if (isRepairing(node)) {
    return refuseVoteWhileRepairing(node, request);
  }
  RaftMessage reply{.kind = mkVoteReply, .term = node.currentTerm, .senderId = node.id};
  if (request.term < node.currentTerm) {
    return reply;
  }
  if (request.term > node.currentTerm) {
    becomeFollower(node, request.term);
  }
  const bool mayVote = node.votedFor.empty() || node.votedFor == request.senderId;
  const bool candidateUpToDate =
      request.lastLogTerm > lastLogTerm(node) ||
      (request.lastLogTerm == lastLogTerm(node) && request.lastLogIndex >= lastLogIndex(node));
  if (mayVote && candidateUpToDate) {
    node.votedFor = request.senderId;
    reply.success = true;
    reply.term = node.currentTerm;
  }
  return reply;
}

void handleVoteReply(RaftNode& node, const RaftMessage& reply) {
  if (reply.term > node.currentTerm) {
    becomeFollower(node, reply.term);
    return;
  }
  if (node.state != rsCandidate) {
    return;
  }
  // Only a vote of this candidacy counts: a grant left over from an earlier
  // term was given to another candidacy, and counting it could complete a
  // majority that never voted in this term, beside a leader that did win it.
  if (reply.success && reply.term == node.currentTerm) {
    node.votesReceived.insert(reply.senderId);
    if (node.votesReceived.size() > (node.peers.size() + 1) / 2) {
      becomeLeader(node);
    }
  }
}

}  // namespace core::raft

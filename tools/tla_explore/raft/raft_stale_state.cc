#include "tools/tla_explore/raft/raft_stale_state.h"

#include <algorithm>
#include <limits>

namespace explore::raft {

using core::raft::RaftMessage;
using core::raft::RaftNode;

bool replyChangesNothing(const InFlight& inFlight, const RaftNode& addressee) {
  const RaftMessage& reply = inFlight.message;
  if (reply.kind != core::raft::mkVoteReply && reply.kind != core::raft::mkAppendReply) {
    return false;
  }
  if (reply.term != addressee.currentTerm) {
    // A higher term makes the addressee follow it; a lower one is ignored.
    return reply.term < addressee.currentTerm;
  }
  if (reply.kind == core::raft::mkVoteReply) {
    // Counted only by a candidate of this term, once per voter; a node
    // stands in a term once.
    return addressee.state != core::raft::rsCandidate || !reply.success ||
           addressee.votesReceived.contains(reply.senderId);
  }
  // Read only by a leader of this term. A candidate of it may still win and
  // then read the reply (a refusal of a stale request, answered in this
  // term), a follower of it never leads it.
  return addressee.state == core::raft::rsFollower;
}

bool requestChangesNothing(const InFlight& inFlight, const RaftNode& sender,
                           const RaftNode& addressee, core::raft::Term maxTerm) {
  const RaftMessage& request = inFlight.message;
  if (sender.currentTerm < maxTerm) {
    return false;  // a refusal of a higher term may still make it follow
  }
  if (request.kind == core::raft::mkRequestVote) {
    // A vote lasts for its term, and a higher term makes the request stale.
    // A vote given to the sender is given again, which counts only for a
    // candidate of that term that has not counted it yet.
    const bool countable = request.term == sender.currentTerm &&
                           sender.state == core::raft::rsCandidate &&
                           !sender.votesReceived.contains(addressee.id);
    return request.term < addressee.currentTerm ||
           (request.term == addressee.currentTerm && !addressee.votedFor.empty() &&
            (addressee.votedFor != request.senderId || !countable));
  }
  // The refusal reaches a follower of its own term or one of a higher term.
  return request.kind == core::raft::mkAppendEntries && request.term < addressee.currentTerm &&
         sender.state == core::raft::rsFollower;
}

bool staleRequest(const InFlight& inFlight, const RaftNode& sender, const RaftNode& addressee) {
  const RaftMessage& request = inFlight.message;
  return (request.kind == core::raft::mkRequestVote ||
          request.kind == core::raft::mkAppendEntries) &&
         request.term < addressee.currentTerm && request.term < sender.currentTerm;
}

bool voteSpent(const RaftNode& node, const std::vector<RaftNode>& nodes,
               const std::vector<InFlight>& network,
               const std::vector<StaleMarks::Message>& messages) {
  if (node.state != core::raft::rsFollower || node.votedFor.empty()) {
    return false;
  }
  const core::raft::Term term = node.currentTerm;
  if (std::ranges::any_of(nodes, [&](const RaftNode& n) { return n.currentTerm < term; })) {
    return false;
  }
  for (std::size_t k = 0; k < network.size(); ++k) {
    const RaftMessage& request = network[k].message;
    if (messages[k] != StaleMarks::kLeftOut && network[k].to == node.id &&
        request.kind == core::raft::mkRequestVote && request.term == term &&
        request.senderId != node.votedFor) {
      return false;
    }
  }
  return true;
}

bool termSettled(core::raft::Term term, const std::vector<RaftNode>& nodes) {
  return std::ranges::none_of(nodes, [&](const RaftNode& n) {
    return n.currentTerm < term || (n.currentTerm == term && n.state == core::raft::rsCandidate);
  });
}

core::raft::Term leastLeaderTerm(const std::vector<RaftNode>& nodes) {
  core::raft::Term least = std::numeric_limits<core::raft::Term>::max();
  for (const RaftNode& n : nodes) {
    least = std::min(least, n.currentTerm + (n.state == core::raft::rsFollower ? 1 : 0));
  }
  return least;
}

}  // namespace explore::raft

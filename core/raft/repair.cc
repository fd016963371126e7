/*
 * Refuses votes, and zeroes repairingUntil once a successful reply reaches it.
 */
#include "core/raft/repair.h"

namespace core::raft {

RaftMessage refuseVoteWhileRepairing(RaftNode& node, const RaftMessage& request) {
  if (request.term > node.currentTerm) {
    becomeFollower(node, request.term);
  }
  // Built after the step-down, so it carries a raised term.
  return RaftMessage{.kind = mkVoteReply, .term = node.currentTerm, .senderId = node.id};
}

void noteRepairProgress(RaftNode& node, const RaftMessage& reply) {
  // With a bound of 2, match 1 keeps repairing and 2 ends it.
  if (isRepairing(node) && reply.success && reply.matchIndex >= node.repairingUntil) {
    node.repairingUntil = 0;
  }
}

}  // namespace core::raft

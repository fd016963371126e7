// What a Raft state holds that no later step and no invariant can read any
// more: the parts that the state key leaves out when the search runs with
// --stale-state 0. Two states that differ only in them have the same
// steps, successors that differ only in them, and the same verdicts.
//
// Each judgement rests on what the real nodes do: a node's term never falls
// (every step syncs term and vote before anything it produced is sent, and
// a restart reads them back), a node stands only by raising its term, and
// a node leads only the term in which it stood. A variant of the run that
// breaks these (a planted fault) may lose states to the reduction; the
// tests check that every planted fault is still found with it.
//
//   - A reply whose delivery changes nothing, now or later: a vote reply
//     of a term below its addressee's, or of the addressee's term when the
//     addressee no longer stands in it, or a refusal or a vote it already
//     counted; an append reply of a term below its addressee's, or of its
//     term when the addressee follows in it (it can lead only a later
//     term). Delivering or dropping it leaves the state as it is without
//     it, so it counts only where the network has a bound on its size.
//   - A request that its addressee can only refuse, changing nothing, sent
//     by a node that no refusal can change any more: a vote request of a
//     term below its addressee's, or of its addressee's term when the
//     addressee voted in it for another node, or for the sender where the
//     sender can no longer count that vote, from a node at the highest
//     term (no reply can carry a term above it, and a refusal of its own
//     term counts for nothing); an append request of a term below its
//     addressee's from a follower at the highest term (which never stands
//     again, so never leads). Like a reply that changes nothing, it counts
//     only where the network has a bound on its size.
//   - The contents of a stale request: a vote or append request whose term
//     is below both its sender's and its addressee's. The addressee answers
//     it with a refusal of its own term whatever it carries, and its sender
//     sends no request of that term again, so no new request can be the same
//     message; only its route and kind matter. This needs the network to
//     keep any number of copies or one: under another bound, which
//     contents are equal decides what is duplicated.
//   - A spent vote: a follower's vote in its term once no node holds a
//     lower term and no vote request of that term from another node than
//     the one it voted for is on its way to it (beside those left out). No
//     such request can reach it any more, one from the node it voted for
//     is granted or refused alike whether the vote is kept or not, and a
//     request of a later term clears the vote before it is read.
//   - The leaders recorded for a term that no node can lead any more: no
//     node holds a lower term and none stands in it. ElectionSafety compares
//     a new leader of the term with them, and there can be none.
//   - The term in which an entry was seen committed, where it lies below
//     the term of every leader there can still be: LeaderCompleteness asks
//     only whether a leader's term lies above it.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <cstdint>
#include <vector>

#include "core/raft/raft.h"
#include "tools/tla_explore/raft/raft_steps.h"

namespace explore::raft {

// What the state key leaves out of one state, worked out once for all the
// renamings that the key tries.
struct StaleMarks {
  enum Message : std::uint8_t { kKept, kLeftOut, kContentsStale };
  std::vector<Message> messages{};  // one per message of the network, in its order
  std::uint32_t spentVotes = 0;     // a bit per node
  core::raft::Term leastLeaderTerm = 0;
};

// Whether delivering inFlight, a reply, to addressee changes nothing now or
// in any later state; false for every request.
bool replyChangesNothing(const InFlight& inFlight, const core::raft::RaftNode& addressee);

// Whether inFlight is a request that addressee can only refuse without
// changing, from a sender whom no refusal changes: see above. maxTerm is
// the highest term any node can hold.
bool requestChangesNothing(const InFlight& inFlight, const core::raft::RaftNode& sender,
                           const core::raft::RaftNode& addressee, core::raft::Term maxTerm);

// Whether inFlight is a vote or append request whose term lies below both
// its sender's and its addressee's.
bool staleRequest(const InFlight& inFlight, const core::raft::RaftNode& sender,
                  const core::raft::RaftNode& addressee);

// Whether node's vote can no longer be read: node follows in its term, no
// node of nodes holds a lower term, and no vote request of that term from
// another node than the one it voted for is addressed to it in network,
// apart from those that messages marks as left out.
bool voteSpent(const core::raft::RaftNode& node, const std::vector<core::raft::RaftNode>& nodes,
               const std::vector<InFlight>& network,
               const std::vector<StaleMarks::Message>& messages);

// Whether no node can become leader of term any more: none of nodes holds
// a lower term or stands in it.
bool termSettled(core::raft::Term term, const std::vector<core::raft::RaftNode>& nodes);

// The least term that any of nodes can lead from now on: a candidate's or a
// leader's own term, a follower's term plus one.
core::raft::Term leastLeaderTerm(const std::vector<core::raft::RaftNode>& nodes);

}  // namespace explore::raft

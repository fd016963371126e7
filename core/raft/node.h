// RaftNode: the whole state of one participant, its log queries, its role
// transitions and the leader's append of a new command.
//
// A node performs no input or output, keeps no clock and never calls another
// node; election.h and replication.h produce and handle the messages that a
// caller carries between nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/bytes.h"
#include "core/raft/message.h"
#include "core/raft/node_map.h"

namespace core::raft {

enum RaftState : std::uint8_t {
  rsFollower = 0,
  rsCandidate = 1,
  rsLeader = 2,
};

// The member's name ("rsLeader"), or "" for a value outside the enumeration.
std::string_view toString(RaftState state);

// Receives one committed entry's command and data. An error it throws
// propagates to the caller of the operation that applied the entry.
using ApplyCallback = std::function<void(const std::string& command, const core::Bytes& data)>;

struct RaftNode {
  NodeId id;  // never changes
  RaftState state = rsFollower;
  Term currentTerm = 0;  // callers may assign it directly
  // The candidate this node voted for in currentTerm; empty for none. Once
  // set it holds for the rest of the term (see handleAppendEntries).
  NodeId votedFor;
  std::vector<LogEntry> log;  // entry at position p carries index p + 1
  LogIndex commitIndex = 0;   // highest index known to be committed
  // Highest index handed to applyCallback. Invariant: lastApplied <=
  // commitIndex once applyCommitted has returned normally.
  LogIndex lastApplied = 0;
  ApplyCallback applyCallback;  // unset unless the user sets it
  NodeMap<LogIndex> nextIndex;  // leader: next index to send to each peer
  // Leader: highest index each peer is known to share with this leader's log.
  NodeMap<LogIndex> matchIndex;
  std::vector<NodeId> peers;         // the other members, in a fixed order
  NodeId leaderId;                   // the leader followed, or id while leading
  std::int64_t electionTimeout = 0;  // drawn from [150, 300] at construction
  std::int64_t heartbeatInterval = 50;
  // Voters of the current candidacy, this node included.
  std::unordered_set<NodeId> votesReceived;
  // Free for the user; no operation of the component reads it.
  std::unordered_map<std::string, std::pair<std::string, std::int64_t>> auxMap;
  void* userHandle = nullptr;  // stored unchanged, not owned
};

// A follower in term 0 with an empty log. Reseeds the process-wide
// pseudo-random generator and draws electionTimeout from it.
std::shared_ptr<RaftNode> newRaftNode(const NodeId& id, const std::vector<NodeId>& peers,
                                      void* userHandle = nullptr);

// The last entry's own index field; 0 for an empty log.
LogIndex lastLogIndex(const RaftNode& node);
// The last entry's term; 0 for an empty log.
Term lastLogTerm(const RaftNode& node);
bool isLeader(const RaftNode& node);

// Steps down into term (even a lower one) with no vote and no collected votes.
// leaderId, the log, the commit and apply positions and the per-peer progress
// are kept.
void becomeFollower(RaftNode& node, Term term);
// Opens a candidacy in currentTerm + 1, voting for itself. No guard: a leader
// that is told to stand does so.
void becomeCandidate(RaftNode& node);
// Takes leadership in the current term: for every peer, nextIndex becomes
// lastLogIndex + 1 and matchIndex 0. Entries of identifiers that are not
// peers stay. No precondition.
void becomeLeader(RaftNode& node);
// On a leader, appends a new entry of currentTerm at lastLogIndex + 1 and
// returns it; on any other node returns an all-zero entry and changes nothing.
LogEntry appendLog(RaftNode& node, const std::string& command, const core::Bytes& data);

}  // namespace core::raft

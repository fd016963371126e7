// RaftNode: the whole state of one participant, its log queries, its role
// transitions and the leader's append of a new command.
//
// A node performs no input or output, keeps no clock and never calls another
// node; election.h and replication.h produce and handle the messages that a
// caller carries between nodes, snapshot.h compacts the log and installs a
// leader's snapshot.
//
// The log holds the entries after the snapshot: the entry at position p
// carries index snapshot.index + p + 1 (p + 1 while no snapshot was taken).
// Read it through the queries below, which answer across the snapshot's
// boundary as if the compacted entries were still there (the term at the
// last included index is the snapshot's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
// Receives a leader's snapshot that the node installs in place of its
// state: the application replaces its state machine with it. An error it
// throws propagates, and the node then has not installed the snapshot.
using RestoreCallback = std::function<void(const RaftSnapshot& snapshot)>;

// The chunk size of an install-snapshot request, unless a node sets its own.
inline constexpr std::size_t kDefaultSnapshotChunkSize = std::size_t{1} << 20;

struct RaftNode {
  NodeId id;  // never changes
  RaftState state = rsFollower;
  Term currentTerm = 0;  // callers may assign it directly
  // The candidate this node voted for in currentTerm; empty for none. Once
  // set it holds for the rest of the term (see handleAppendEntries).
  NodeId votedFor;
  // The entries after the snapshot: position p carries index
  // snapshot.index + p + 1.
  std::vector<LogEntry> log;
  LogIndex commitIndex = 0;  // highest index known to be committed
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

  // The application's latest snapshot; the log starts after its index.
  // Invariant: snapshot.index <= lastApplied <= commitIndex.
  RaftSnapshot snapshot;
  RestoreCallback restoreCallback;  // unset unless the user sets it
  // Whether a refused append reply of this node carries a conflict hint,
  // which lets a leader skip a whole term per round trip. Off: the reply is
  // exactly as without hints and the leader walks back by one entry.
  bool conflictHints = false;
  std::size_t snapshotChunkSize = kDefaultSnapshotChunkSize;  // bytes per install request
  // Leader: where the next install-snapshot chunk for a peer starts.
  NodeMap<std::uint64_t> snapshotOffset;
  // Follower: the leader's snapshot as far as its chunks have arrived.
  RaftSnapshot incomingSnapshot;
  // Repairing (repair.h): the highest index the node may have acknowledged
  // before its log was damaged on disk. Until it shares the leader's log
  // up to there it grants no vote and does not stand. 0: not repairing.
  LogIndex repairingUntil = 0;
};

// A follower in term 0 with an empty log. Reseeds the process-wide
// pseudo-random generator and draws electionTimeout from it.
std::shared_ptr<RaftNode> newRaftNode(const NodeId& id, const std::vector<NodeId>& peers,
                                      void* userHandle = nullptr);

// The last entry's own index field; for an empty log the snapshot's index
// (0 without a snapshot).
LogIndex lastLogIndex(const RaftNode& node);
// The last entry's term; for an empty log the snapshot's term (0 without).
Term lastLogTerm(const RaftNode& node);
// The index of the first entry the log holds: snapshot.index + 1.
inline LogIndex firstLogIndex(const RaftNode& node) { return node.snapshot.index + 1; }
// The entry of the log at index, or nullptr when the log holds none there
// (at or below the snapshot's index, or past the end). Inline: replication
// reads the log through it on every exchange.
inline const LogEntry* entryAt(const RaftNode& node, LogIndex index) {
  if (index <= node.snapshot.index || index - node.snapshot.index > node.log.size()) {
    return nullptr;
  }
  return &node.log[index - node.snapshot.index - 1];
}
// The term of the entry at index: 0 at index 0, the snapshot's term at its
// index, the entry's term within the log; nothing for an index that the
// snapshot compacted away or that lies past the end.
inline std::optional<Term> termAt(const RaftNode& node, LogIndex index) {
  if (index == node.snapshot.index) {
    return node.snapshot.term;
  }
  if (index == 0) {
    return Term{0};
  }
  const LogEntry* entry = entryAt(node, index);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return entry->term;
}
bool isLeader(const RaftNode& node);

// Steps down into term (even a lower one) with no vote and no collected votes.
// leaderId, the log, the commit and apply positions and the per-peer progress
// are kept.
void becomeFollower(RaftNode& node, Term term);
// Opens a candidacy in currentTerm + 1, voting for itself. No guard: a leader
// that is told to stand does so. A repairing node (repair.h) does not stand:
// nothing changes.
void becomeCandidate(RaftNode& node);
// Takes leadership in the current term: for every peer, nextIndex becomes
// lastLogIndex + 1 and matchIndex 0. Entries of identifiers that are not
// peers stay; installs of the snapshot start again from its first byte. No
// precondition.
void becomeLeader(RaftNode& node);
// On a leader, appends a new entry of currentTerm at lastLogIndex + 1 and
// returns it; on any other node returns an all-zero entry and changes nothing.
LogEntry appendLog(RaftNode& node, const std::string& command, const core::Bytes& data);

}  // namespace core::raft

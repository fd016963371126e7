// The value records that Raft nodes exchange: log entries, snapshots and
// messages.
//
// Both are plain values, copied wherever they are stored, sent or returned.
// Terms and indexes are unsigned 64-bit numbers; arithmetic on them wraps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/bytes.h"

namespace core::raft {

// A leader's term; 0 is the term before any election.
using Term = std::uint64_t;
// A 1-based log position; 0 stands for no entry (empty log, nothing committed).
using LogIndex = std::uint64_t;
// A node's identifier; the empty text stands for no node.
using NodeId = std::string;

// One command in the replicated log.
struct LogEntry {
  Term term = 0;          // the term of the leader that created the entry
  LogIndex index = 0;     // the entry's position in the log, counted from 1
  std::string command{};  // the client command
  core::Bytes data{};     // opaque payload that travels with the command

  bool operator==(const LogEntry&) const = default;
};

// An application's snapshot of its state machine: every entry up to index
// applied, index's entry of the given term. index 0 is no snapshot.
struct RaftSnapshot {
  LogIndex index = 0;  // the last entry the snapshot includes
  Term term = 0;       // that entry's term
  core::Bytes data{};  // opaque to the node

  bool operator==(const RaftSnapshot&) const = default;
};

enum RaftMessageKind : std::uint8_t {
  mkRequestVote = 0,
  mkVoteReply = 1,
  mkAppendEntries = 2,
  mkAppendReply = 3,
  mkInstallSnapshot = 4,
  mkInstallSnapshotReply = 5,
};

// The member's name ("mkVoteReply"), or "" for a value outside the enumeration.
std::string_view toString(RaftMessageKind kind);

// One layout for all kinds. A producer fills only the fields its kind uses;
// the others stay zero, false or empty. A message names no destination:
// whoever carries it decides which handler receives it.
struct RaftMessage {
  RaftMessageKind kind = mkRequestVote;
  Term term = 0;
  NodeId senderId{};                // candidate, voter, leader or follower
  LogIndex lastLogIndex = 0;        // vote request: the candidate's last log index
  Term lastLogTerm = 0;             // vote request: the candidate's last log term
  LogIndex prevLogIndex = 0;        // append request: the entry before the carried ones
  Term prevLogTerm = 0;             // append request: that entry's term
  std::vector<LogEntry> entries{};  // append request: carried entries, in log order
  LogIndex leaderCommit = 0;        // append request: the leader's commit index
  bool success = false;             // vote granted / entries accepted
  LogIndex matchIndex = 0;          // append reply: how far the follower shares the leader's log
  // Refused append reply of a node that gives hints (RaftNode::conflictHints):
  // the term of the follower's entry at prevLogIndex and the first index it
  // holds of that term, or term 0 and the follower's lastLogIndex + 1 when
  // its log is too short. Both 0 for no hint: the leader then walks back by
  // one entry.
  Term conflictTerm = 0;
  LogIndex conflictIndex = 0;
  // Install-snapshot request and reply: the snapshot's last included index;
  // request: that entry's term.
  LogIndex snapshotIndex = 0;
  Term snapshotTerm = 0;
  // Install-snapshot request: where the chunk starts in the snapshot's
  // bytes; reply: how many bytes of it the follower holds, so where the
  // next chunk must start.
  std::uint64_t offset = 0;
  core::Bytes data{};           // install-snapshot request: the chunk
  bool done = false;            // install-snapshot request: the chunk is the last
  std::uint64_t totalSize = 0;  // install-snapshot request: the snapshot's size in bytes

  bool operator==(const RaftMessage&) const = default;
};

}  // namespace core::raft

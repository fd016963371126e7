// The value records that Raft nodes exchange: log entries and messages.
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

enum RaftMessageKind : std::uint8_t {
  mkRequestVote = 0,
  mkVoteReply = 1,
  mkAppendEntries = 2,
  mkAppendReply = 3,
};

// The member's name ("mkVoteReply"), or "" for a value outside the enumeration.
std::string_view toString(RaftMessageKind kind);

// One layout for all four kinds. A producer fills only the fields its kind
// uses; the others stay zero, false or empty. A message names no
// destination: whoever carries it decides which handler receives it.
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

  bool operator==(const RaftMessage&) const = default;
};

}  // namespace core::raft

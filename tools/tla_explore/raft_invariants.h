// The safety invariants of Raft, checked on a cluster's nodes together with
// what was observed of them so far.
//
// Some invariants speak of the whole history (one leader per term ever, an
// entry once committed, a leader's log during its term), so the explorer
// calls observe() after every step to record what the step changed, then
// checkRaft() for the first invariant that no longer holds. The records are
// plain values: a copy of them travels with a copy of the cluster.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/raft/raft.h"
#include "tools/tla_explore/component.h"

namespace explore {

// An entry seen committed, with the term of the node that held it committed
// at the time. That node learnt the commit from a leader of that term or an
// earlier one, so every leader of a later term must hold the entry.
struct CommittedEntry {
  core::raft::LogEntry entry{};
  core::raft::Term seenInTerm = 0;
};

// A leader's log as last seen during its term.
struct LeaderLog {
  core::raft::Term term = 0;
  std::vector<core::raft::LogEntry> log{};
};

struct RaftObservations {
  std::map<core::raft::Term, std::set<core::raft::NodeId>> leadersOfTerm{};
  // Keys are 1 to the highest index seen committed: every node commits a
  // prefix of its log.
  std::map<core::raft::LogIndex, CommittedEntry> committed{};
  std::map<core::raft::NodeId, LeaderLog> leaderLogs{};  // present leaders only
  // What each node's apply callback received: index -> command.
  std::map<core::raft::NodeId, std::map<core::raft::LogIndex, std::string>> applied{};
  // The first change between two observations that broke an invariant.
  std::optional<Violation> broken{};
};

using RaftNodes = std::vector<const core::raft::RaftNode*>;

// Records the present leaders, commits and leader logs; notes in broken a
// leader whose log lost or changed an entry within its term.
void observe(RaftObservations& observations, const RaftNodes& nodes);

// The first invariant that fails, in the order ElectionSafety, LogMatching,
// LeaderCompleteness, StateMachineSafety, LeaderAppendOnly, CommitWithinLog,
// AppliedWithinCommit; or nothing.
std::optional<Violation> checkRaft(const RaftObservations& observations, const RaftNodes& nodes);

}  // namespace explore

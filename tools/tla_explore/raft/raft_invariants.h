// The safety invariants of Raft, checked on a cluster's nodes together with
// what was observed of them so far.
//
// Some invariants speak of the whole history (one leader per term ever, an
// entry once committed, a leader's log during its term, what was applied at
// each index, across restarts too), so the explorer calls observe() after
// every step to record what the step changed, and recordApply() for every
// entry a node applies, then checkRaft() for the first invariant that no
// longer holds. The records are plain values.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/raft/raft.h"
#include "tools/tla_explore/component.h"

namespace explore::raft {

// An entry seen committed, with the term of the node that held it committed
// at the time. That node learnt the commit from a leader of that term or an
// earlier one, so every leader of a later term must hold the entry.
struct CommittedEntry {
  core::raft::LogEntry entry{};
  core::raft::Term seenInTerm = 0;
};

// A leader's log as last seen during its term: the entries after its
// snapshot's index base.
struct LeaderLog {
  core::raft::Term term = 0;
  std::vector<core::raft::LogEntry> log{};
  core::raft::LogIndex base = 0;
};

struct RaftObservations {
  std::map<core::raft::Term, std::set<core::raft::NodeId>> leadersOfTerm{};
  // Keys are 1 to the highest index seen committed: every node commits a
  // prefix of its log.
  std::map<core::raft::LogIndex, CommittedEntry> committed{};
  std::map<core::raft::NodeId, LeaderLog> leaderLogs{};  // present leaders only
  // What the nodes' apply callbacks received, over the whole history:
  // index -> command.
  std::map<core::raft::LogIndex, std::string> applied{};
  // The first change between two observations that broke an invariant.
  std::optional<Violation> broken{};
};

using RaftNodes = std::vector<const core::raft::RaftNode*>;

// The commands of a snapshot's bytes in a run (each followed by a blank),
// in index order from 1.
std::vector<std::string> snapshotCommands(const core::Bytes& data);

// Records the present leaders, commits and leader logs; notes in broken a
// leader whose log lost or changed an entry within its term.
void observe(RaftObservations& observations, const RaftNodes& nodes);

// Records that node applied command at index; notes in broken a command
// other than the one applied at that index before, by any node
// (StateMachineSafety).
void recordApply(RaftObservations& observations, const core::raft::NodeId& node,
                 core::raft::LogIndex index, const std::string& command);

// Whether node could win an election now: its log is at least as up to
// date as those of a majority of the nodes (itself included), so each of
// them would grant it a vote in a term above all of theirs. A node that
// repairs its log (core/raft/repair.h) neither stands nor grants a vote, so
// it cannot win and its vote does not count.
bool couldWinElection(const core::raft::RaftNode& node, const RaftNodes& nodes);

// The first invariant that fails, in the order ElectionSafety, LogMatching,
// LeaderCompleteness, ElectableHoldCommitted (every node that could still
// win an election holds every committed entry, so an unsafe commit shows
// when it happens, not when a later leader overwrites it), then what broken
// recorded (StateMachineSafety, LeaderAppendOnly), CommitWithinLog,
// AppliedWithinCommit, SnapshotWithinApplied (a snapshot covers only what
// its node applied, so no later leader can overwrite what it holds); or
// nothing. Entries a snapshot compacted are judged by its commands (the
// run's snapshots hold the commands they cover) and its last term.
std::optional<Violation> checkRaft(const RaftObservations& observations, const RaftNodes& nodes);

}  // namespace explore::raft

#include "tools/tla_explore/raft/raft_invariants.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace explore::raft {
namespace {

using core::raft::LogEntry;
using core::raft::LogIndex;
using core::raft::RaftNode;

std::string describe(const LogEntry& entry) {
  return "entry " + std::to_string(entry.index) + " (term " + std::to_string(entry.term) + ", " +
         entry.command + ")";
}

bool isPrefix(const std::vector<LogEntry>& prefix, const std::vector<LogEntry>& log) {
  return prefix.size() <= log.size() && std::equal(prefix.begin(), prefix.end(), log.begin());
}

std::optional<Violation> electionSafety(const RaftObservations& observations) {
  for (const auto& [term, leaders] : observations.leadersOfTerm) {
    if (leaders.size() > 1) {
      return Violation{"ElectionSafety", *leaders.begin() + " and " + *std::next(leaders.begin()) +
                                             " both lead term " + std::to_string(term)};
    }
  }
  return std::nullopt;
}

// Two logs that hold an entry of the same term at one index hold the same
// entries up to it; checking the highest such index covers the lower ones.
std::optional<Violation> logMatching(const RaftNodes& nodes) {
  for (std::size_t a = 0; a < nodes.size(); ++a) {
    for (std::size_t b = a + 1; b < nodes.size(); ++b) {
      const auto& left = nodes[a]->log;
      const auto& right = nodes[b]->log;
      std::size_t agreed = std::min(left.size(), right.size());
      while (agreed > 0 && left[agreed - 1].term != right[agreed - 1].term) {
        --agreed;
      }
      for (std::size_t p = 0; p < agreed; ++p) {
        if (left[p] != right[p]) {
          return Violation{"LogMatching", nodes[a]->id + " and " + nodes[b]->id + " share term " +
                                              std::to_string(left[agreed - 1].term) + " at index " +
                                              std::to_string(agreed) + " but differ at index " +
                                              std::to_string(p + 1) + ": " + describe(left[p]) +
                                              " vs " + describe(right[p])};
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<Violation> leaderCompleteness(const RaftObservations& observations,
                                            const RaftNodes& nodes) {
  for (const RaftNode* leader : nodes) {
    if (!isLeader(*leader)) {
      continue;
    }
    for (const auto& [index, committed] : observations.committed) {
      if (committed.seenInTerm >= leader->currentTerm) {
        continue;
      }
      if (index > leader->log.size() || leader->log[index - 1] != committed.entry) {
        return Violation{"LeaderCompleteness", describe(committed.entry) + ", committed in term " +
                                                   std::to_string(committed.seenInTerm) +
                                                   ", is missing from " + leader->id +
                                                   ", leader of term " +
                                                   std::to_string(leader->currentTerm)};
      }
    }
  }
  return std::nullopt;
}

// Leader Completeness seen one step sooner: a node that a majority would
// elect becomes a leader lacking the entry as soon as it stands.
std::optional<Violation> electableHoldCommitted(const RaftObservations& observations,
                                                const RaftNodes& nodes) {
  for (const RaftNode* node : nodes) {
    if (observations.committed.empty() || !couldWinElection(*node, nodes)) {
      continue;
    }
    for (const auto& [index, committed] : observations.committed) {
      if (index > node->log.size() || node->log[index - 1] != committed.entry) {
        return Violation{"ElectableHoldCommitted",
                         describe(committed.entry) + ", committed in term " +
                             std::to_string(committed.seenInTerm) + ", is missing from " +
                             node->id + ", whose log is as up to date as a majority's"};
      }
    }
  }
  return std::nullopt;
}

std::optional<Violation> indexBounds(const RaftNodes& nodes) {
  for (const RaftNode* node : nodes) {
    if (node->commitIndex > lastLogIndex(*node)) {
      return Violation{"CommitWithinLog",
                       node->id + " has commitIndex " + std::to_string(node->commitIndex) +
                           " above lastLogIndex " + std::to_string(lastLogIndex(*node))};
    }
  }
  for (const RaftNode* node : nodes) {
    if (node->lastApplied > node->commitIndex) {
      return Violation{"AppliedWithinCommit",
                       node->id + " has lastApplied " + std::to_string(node->lastApplied) +
                           " above commitIndex " + std::to_string(node->commitIndex)};
    }
  }
  return std::nullopt;
}

}  // namespace

void observe(RaftObservations& observations, const RaftNodes& nodes) {
  for (const RaftNode* node : nodes) {
    if (!isLeader(*node)) {
      observations.leaderLogs.erase(node->id);
      continue;
    }
    observations.leadersOfTerm[node->currentTerm].insert(node->id);
    const auto last = observations.leaderLogs.find(node->id);
    if (last != observations.leaderLogs.end() && last->second.term == node->currentTerm &&
        !isPrefix(last->second.log, node->log) && !observations.broken) {
      observations.broken = Violation{
          "LeaderAppendOnly", node->id + ", leader of term " + std::to_string(node->currentTerm) +
                                  ", had " + std::to_string(last->second.log.size()) +
                                  " entries that its log no longer starts with"};
    }
    observations.leaderLogs.insert_or_assign(node->id, LeaderLog{node->currentTerm, node->log});
  }
  for (const RaftNode* node : nodes) {
    const LogIndex known = std::min<LogIndex>(node->commitIndex, node->log.size());
    for (LogIndex index = observations.committed.size() + 1; index <= known; ++index) {
      observations.committed.emplace(index,
                                     CommittedEntry{node->log[index - 1], node->currentTerm});
    }
  }
}

void recordApply(RaftObservations& observations, const core::raft::NodeId& node,
                 core::raft::LogIndex index, const std::string& command) {
  const auto [before, inserted] = observations.applied.try_emplace(index, command);
  if (!inserted && before->second != command && !observations.broken) {
    observations.broken = Violation{
        "StateMachineSafety", node + " applied " + command + " at index " + std::to_string(index) +
                                  ", where " + before->second + " was applied before"};
  }
}

bool couldWinElection(const RaftNode& node, const RaftNodes& nodes) {
  std::size_t voters = 0;
  for (const RaftNode* other : nodes) {
    const bool upToDate =
        lastLogTerm(node) > lastLogTerm(*other) ||
        (lastLogTerm(node) == lastLogTerm(*other) && lastLogIndex(node) >= lastLogIndex(*other));
    voters += upToDate ? 1 : 0;
  }
  return voters * 2 > nodes.size();
}

std::optional<Violation> checkRaft(const RaftObservations& observations, const RaftNodes& nodes) {
  if (auto found = electionSafety(observations)) return found;
  if (auto found = logMatching(nodes)) return found;
  if (auto found = leaderCompleteness(observations, nodes)) return found;
  if (auto found = electableHoldCommitted(observations, nodes)) return found;
  if (observations.broken) return observations.broken;
  return indexBounds(nodes);
}

}  // namespace explore::raft

/*
 * Builds a history from successive views of the nodes, then tests it and the present nodes against
 * a fixed sequence of predicates. observe() and recordApply() write RaftObservations; the
 * predicates only read it and return a Violation with a readable detail, or nullopt. Two breaches
 * show only when a new value is compared with an earlier one, so they are caught while recording,
 * kept in broken and reported later by checkRaft(). observe() must run after a step and before
 * checkRaft(), or the leader and commit records lag behind the nodes.
 */
#include "tools/tla_explore/raft/raft_invariants.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace explore::raft {
namespace {

using core::raft::LogEntry;
using core::raft::LogIndex;
using core::raft::RaftNode;

std::string describe(const LogEntry& entry) {
  return "entry " + std::to_string(entry.index) + " (term " + std::to_string(entry.term) + ", " +
         entry.command + ")";
}

// One past the last position the node holds, as an index: snapshot and
// log together.
LogIndex heldEnd(const RaftNode& node) { return node.snapshot.index + node.log.size(); }

// Whether node holds the committed entry at index: in its log, or in its
// snapshot's commands (and its last term, at the snapshot's own index).
bool holdsCommitted(const RaftNode& node, LogIndex index, const LogEntry& committed) {
  if (index > node.snapshot.index) {
    const LogEntry* entry = core::raft::entryAt(node, index);
    return entry != nullptr && *entry == committed;
  }
  // At the snapshot's own index the term is still known, so an equal command of another term does
  // not count. Below that index only the command can be compared.
  if (index == node.snapshot.index && node.snapshot.term != committed.term) {
    return false;
  }
  // Committed keys start at 1, so index - 1 cannot wrap. Data "a b " gives a and b, and index 2
  // reads commands[1], which is b.
  const std::vector<std::string> commands = snapshotCommands(node.snapshot.data);
  return index <= commands.size() && commands[index - 1] == committed.command;
}

std::optional<Violation> electionSafety(const RaftObservations& observations) {
  // The leaders of a term are a set, so one node observed leading over many steps counts once.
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
// Where a snapshot compacted an index only the term at the snapshot's own
// index is known, and compared.
std::optional<Violation> logMatching(const RaftNodes& nodes) {
  for (std::size_t a = 0; a < nodes.size(); ++a) {
    for (std::size_t b = a + 1; b < nodes.size(); ++b) {
      const RaftNode& left = *nodes[a];
      const RaftNode& right = *nodes[b];
      // Above the smaller of the two ends one node has nothing to compare. A node with a snapshot
      // at 3 and two log entries holds up to index 5.
      LogIndex agreed = std::min(heldEnd(left), heldEnd(right));
      for (; agreed > 0; --agreed) {
        const std::optional<core::raft::Term> l = core::raft::termAt(left, agreed);
        // l is tested first because two empty optionals compare equal, which would stop the search
        // at an index whose term neither node knows. If no term is shared, agreed ends at 0 and
        // the next loop does not run.
        if (l && l == core::raft::termAt(right, agreed)) {
          break;
        }
      }
      // The range includes agreed itself, so two entries of the same term and index with different
      // commands are caught as well as a differing prefix.
      for (LogIndex i = 1; i <= agreed; ++i) {
        const LogEntry* l = core::raft::entryAt(left, i);
        const LogEntry* r = core::raft::entryAt(right, i);
        const std::optional<core::raft::Term> lt = core::raft::termAt(left, i);
        const std::optional<core::raft::Term> rt = core::raft::termAt(right, i);
        // Whole entries are compared when both logs have them, otherwise terms, and only if both
        // are known. An index compacted away on either side is passed over.
        const bool differ = (l != nullptr && r != nullptr) ? *l != *r : (lt && rt && lt != rt);
        if (differ) {
          // Dereferencing term is valid here: differ is true only if both entries exist or both
          // terms are known.
          const auto side = [i](const LogEntry* entry, std::optional<core::raft::Term> term) {
            return entry != nullptr ? describe(*entry)
                                    : "the snapshot's term " + std::to_string(*term) +
                                          " at index " + std::to_string(i);
          };
          return Violation{"LogMatching", left.id + " and " + right.id + " share term " +
                                              std::to_string(*core::raft::termAt(left, agreed)) +
                                              " at index " + std::to_string(agreed) +
                                              " but differ at index " + std::to_string(i) + ": " +
                                              side(l, lt) + " vs " + side(r, rt)};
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
      // A leader of an older term may still believe it leads and need not hold what was committed
      // after it: a leader of term 2 is not judged by an entry seen in term 3.
      if (committed.seenInTerm >= leader->currentTerm) {
        continue;
      }
      if (!holdsCommitted(*leader, index, committed.entry)) {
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
      // No term is compared here, unlike in leaderCompleteness: the node would stand in a term
      // above those of its voters, so every committed entry counts.
      if (!holdsCommitted(*node, index, committed.entry)) {
        return Violation{"ElectableHoldCommitted",
                         describe(committed.entry) + ", committed in term " +
                             std::to_string(committed.seenInTerm) + ", is missing from " +
                             node->id + ", whose log is as up to date as a majority's"};
      }
    }
  }
  return std::nullopt;
}

// Checks snapshot.index <= lastApplied <= commitIndex <= lastLogIndex. Each bound has its own loop
// over the nodes, so the reported name follows the order of the bounds, not that of the nodes.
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
  for (const RaftNode* node : nodes) {
    if (node->snapshot.index > node->lastApplied) {
      return Violation{"SnapshotWithinApplied", node->id + " holds a snapshot up to index " +
                                                    std::to_string(node->snapshot.index) +
                                                    " above lastApplied " +
                                                    std::to_string(node->lastApplied)};
    }
  }
  return std::nullopt;
}

// Whether the leader's log still holds every entry it held before at the
// same index, apart from those its snapshot has since compacted.
bool keptBy(const LeaderLog& before, const RaftNode& leader) {
  for (std::size_t p = 0; p < before.log.size(); ++p) {
    // With base 3, the entry at position 0 has index 4. The present log may start elsewhere, so
    // entries are matched by index rather than position.
    const LogIndex index = before.base + p + 1;
    if (index <= leader.snapshot.index) {
      continue;
    }
    const LogEntry* entry = core::raft::entryAt(leader, index);
    if (entry == nullptr || *entry != before.log[p]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> snapshotCommands(const core::Bytes& data) {
  std::vector<std::string> commands;
  std::string command;
  for (const std::uint8_t byte : data) {
    if (byte == ' ') {
      // The moved-from string has an unspecified value, so it is cleared before reuse. A command
      // must not contain a blank itself, or it splits in two and shifts the index of each command
      // after it.
      commands.push_back(std::move(command));
      command.clear();
    } else {
      command.push_back(static_cast<char>(byte));
    }
  }
  return commands;
}

void observe(RaftObservations& observations, const RaftNodes& nodes) {
  for (const RaftNode* node : nodes) {
    if (!isLeader(*node)) {
      // Once a node stops leading its log may be rewritten, so the saved copy is dropped.
      // leadersOfTerm keeps its entry, since that record covers the whole history.
      observations.leaderLogs.erase(node->id);
      continue;
    }
    observations.leadersOfTerm[node->currentTerm].insert(node->id);
    // The comparison must come before the saved log is replaced below. It applies only within one
    // term, and an earlier breach in broken is not overwritten.
    const auto last = observations.leaderLogs.find(node->id);
    if (last != observations.leaderLogs.end() && last->second.term == node->currentTerm &&
        !keptBy(last->second, *node) && !observations.broken) {
      observations.broken = Violation{
          "LeaderAppendOnly", node->id + ", leader of term " + std::to_string(node->currentTerm) +
                                  ", had " + std::to_string(last->second.log.size()) +
                                  " entries that its log no longer starts with"};
    }
    observations.leaderLogs.insert_or_assign(
        node->id, LeaderLog{node->currentTerm, node->log, node->snapshot.index});
  }
  for (const RaftNode* node : nodes) {
    // A commitIndex beyond what the node holds is cut off here, leaving indexBounds to report it.
    const LogIndex known = std::min<LogIndex>(node->commitIndex, heldEnd(*node));
    // Keys run from 1 without gaps, so size() + 1 is the next index to record: with 2 recorded and
    // known at 4, indexes 3 and 4 are added. Stopping at a compacted index keeps it so. The first
    // node to show an index fixes its entry and term.
    for (LogIndex index = observations.committed.size() + 1; index <= known; ++index) {
      const LogEntry* entry = core::raft::entryAt(*node, index);
      if (entry == nullptr) {
        break;  // compacted: it was seen committed before, or another node shows it
      }
      observations.committed.emplace(index, CommittedEntry{*entry, node->currentTerm});
    }
  }
}

void recordApply(RaftObservations& observations, const core::raft::NodeId& node,
                 core::raft::LogIndex index, const std::string& command) {
  // try_emplace leaves an existing command in place, so before refers to the first one applied.
  // Applying the same command again, as after a restart, passes.
  const auto [before, inserted] = observations.applied.try_emplace(index, command);
  if (!inserted && before->second != command && !observations.broken) {
    observations.broken = Violation{
        "StateMachineSafety", node + " applied " + command + " at index " + std::to_string(index) +
                                  ", where " + before->second + " was applied before"};
  }
}

bool couldWinElection(const RaftNode& node, const RaftNodes& nodes) {
  if (core::raft::isRepairing(node)) {
    return false;
  }
  std::size_t voters = 0;
  for (const RaftNode* other : nodes) {
    // A skipped node still counts in nodes.size() below, so with one of three repairing, both
    // others are needed.
    if (core::raft::isRepairing(*other)) {
      continue;
    }
    // The last term decides and length only breaks a tie: a log ending in term 2 at index 1 beats
    // one ending in term 1 at index 5. Compared with itself the node qualifies, which is its own
    // vote.
    const bool upToDate =
        lastLogTerm(node) > lastLogTerm(*other) ||
        (lastLogTerm(node) == lastLogTerm(*other) && lastLogIndex(node) >= lastLogIndex(*other));
    voters += upToDate ? 1 : 0;
  }
  // A strict majority: 2 of 3 passes as 4 > 3, while 2 of 4 fails as 4 > 4.
  return voters * 2 > nodes.size();
}

std::optional<Violation> checkRaft(const RaftObservations& observations, const RaftNodes& nodes) {
  // The first hit decides the name when a state breaks several invariants: a later leader lacking
  // a committed entry is reported as LeaderCompleteness even if it is electable too.
  if (auto found = electionSafety(observations)) return found;
  if (auto found = logMatching(nodes)) return found;
  if (auto found = leaderCompleteness(observations, nodes)) return found;
  if (auto found = electableHoldCommitted(observations, nodes)) return found;
  if (observations.broken) return observations.broken;
  return indexBounds(nodes);
}

}  // namespace explore::raft

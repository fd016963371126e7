// The state key of a Raft run. Nodes are interchangeable (each knows the
// others only by name, and every invariant treats all alike), so states
// that differ only by a renaming of the nodes are one state: on clusters of
// up to kSymmetricUpTo nodes the key is the least over every renaming.
#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "tools/tla_explore/raft_explore.h"

namespace explore {
namespace {

using core::raft::NodeId;

constexpr std::size_t kSymmetricUpTo = 4;

// Writes each node name as one letter of a renaming.
class Renamer {
 public:
  Renamer(const std::vector<NodeId>& ids, const std::vector<char>& renaming)
      : ids_(ids), renaming_(renaming) {}

  char operator()(const NodeId& id) const {
    const auto found = std::ranges::find(ids_, id);
    return found == ids_.end() ? '-' : renaming_[static_cast<std::size_t>(found - ids_.begin())];
  }

  template <typename Range>
  std::string set(const Range& ids) const {
    std::string letters;
    for (const NodeId& id : ids) {
      letters += (*this)(id);
    }
    std::ranges::sort(letters);
    return letters;
  }

 private:
  const std::vector<NodeId>& ids_;
  const std::vector<char>& renaming_;
};

// The key is only hashed and compared, never read: a small number takes one
// byte, any other a marker byte and its eight bytes.
void appendNumber(std::string& key, std::uint64_t value) {
  constexpr std::uint64_t kMarker = 0xFF;
  if (value < kMarker) {
    key.push_back(static_cast<char>(value));
    return;
  }
  key.push_back(static_cast<char>(kMarker));
  for (int shift = 0; shift < 64; shift += 8) {
    key.push_back(static_cast<char>((value >> shift) & kMarker));
  }
}

void appendLog(std::string& key, const std::vector<core::raft::LogEntry>& log) {
  for (const auto& entry : log) {
    appendNumber(key, entry.index);
    appendNumber(key, entry.term);
    key += entry.command + ' ';
  }
}

std::string encode(const InFlight& inFlight, const Renamer& rename) {
  const core::raft::RaftMessage& m = inFlight.message;
  std::string key{rename(m.senderId), rename(inFlight.to)};
  for (std::uint64_t field :
       {std::uint64_t{m.kind}, m.term, m.lastLogIndex, m.lastLogTerm, m.prevLogIndex, m.prevLogTerm,
        m.leaderCommit, std::uint64_t{m.success}, m.matchIndex}) {
    appendNumber(key, field);
  }
  appendLog(key, m.entries);
  return key;
}

}  // namespace

// Leaves out what no later step reads: the followed leader, election
// timeouts, collected votes outside a candidacy, and per-peer progress
// outside leadership (becoming candidate or leader resets them). The
// leaders' logs of the observations equal their present logs, and the
// per-node applies matter only through what each index was applied as.
std::string RaftRun::keyUnder(const std::vector<char>& renaming) const {
  const Renamer rename(ids_, renaming);
  std::vector<std::size_t> order(ids_.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::sort(order, {}, [&](std::size_t k) { return renaming[k]; });
  std::string key;
  key.reserve(256);
  for (std::size_t k : order) {
    const core::raft::RaftNode& n = node(ids_[k]);
    appendNumber(key, n.state);
    appendNumber(key, n.currentTerm);
    key += rename(n.votedFor);
    appendNumber(key, n.commitIndex);
    appendNumber(key, n.lastApplied);
    appendLog(key, n.log);
    if (n.state == core::raft::rsCandidate) {
      key += rename.set(n.votesReceived);
    }
    if (isLeader(n)) {
      std::map<char, std::pair<core::raft::LogIndex, core::raft::LogIndex>> progress;
      for (const auto& [peer, next] : n.nextIndex) {
        progress[rename(peer)].first = next;
      }
      for (const auto& [peer, match] : n.matchIndex) {
        progress[rename(peer)].second = match;
      }
      for (const auto& [peer, indexes] : progress) {
        key += peer;
        appendNumber(key, indexes.first);
        appendNumber(key, indexes.second);
      }
    }
    key += '|';
  }
  std::vector<std::string> messages;
  messages.reserve(network_.size());
  for (const InFlight& inFlight : network_) {
    messages.push_back(encode(inFlight, rename));
  }
  std::ranges::sort(messages);
  for (const std::string& message : messages) {
    key += message + ';';
  }
  key += '|';
  appendNumber(key, commands_);
  key += rename.set(cut_) + '|';
  for (const auto& [term, leaders] : observations_.leadersOfTerm) {
    appendNumber(key, term);
    key += rename.set(leaders);
  }
  key += '|';
  for (const auto& [index, committed] : observations_.committed) {
    appendNumber(key, committed.entry.term);
    appendNumber(key, committed.seenInTerm);
    key += committed.entry.command + ' ';
  }
  key += '|';
  std::map<core::raft::LogIndex, std::string> applied;
  for (const auto& [id, commands] : observations_.applied) {
    applied.insert(commands.begin(), commands.end());
  }
  for (const auto& [index, command] : applied) {
    appendNumber(key, index);
    key += command + ' ';
  }
  return key;
}

std::string RaftRun::stateKey() const {
  std::vector<char> renaming(ids_.size());
  std::iota(renaming.begin(), renaming.end(), 'a');
  if (ids_.size() > kSymmetricUpTo) {
    return keyUnder(renaming);
  }
  std::string least = keyUnder(renaming);
  while (std::ranges::next_permutation(renaming).found) {
    least = std::min(least, keyUnder(renaming));
  }
  return least;
}

}  // namespace explore

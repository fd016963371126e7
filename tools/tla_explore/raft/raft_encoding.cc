// The bytes of a Raft run: its state key and its saved form are one
// encoding. Nodes are interchangeable (each knows the others only by name,
// and every invariant treats all alike), so states that differ only by a
// renaming of the nodes are one state: the key is the least encoding over
// the renamings that list the nodes in the order of what they hold apart
// from names (role, term, positions, log; for nodes that tie on those, also
// their vote and the messages from and to them, with names replaced by
// "itself" and "another"), trying every order only among nodes that still
// hold the same. The saved form is the encoding under the names the run
// has.
//
// Left out, because no later step or invariant reads them: the followed
// leader, election timeouts, collected votes outside a candidacy, per-peer
// progress outside leadership (becoming candidate or leader resets them),
// and the leaders' logs of the observations, which equal the present logs
// of the present leaders, and the nodes' disks, which hold each node's
// term, vote and log once a step has ended. The network is a multiset: its messages are
// written in the order of their encodings.
//
// With the stale state left out (RaftBounds::staleState false), the key also
// leaves out what raft_stale_state.h shows no later step or invariant
// reads: replies and requests that change nothing, the contents of stale requests (written
// as their route and kind with term 0, which no message has), spent votes,
// the leaders of terms no node can lead any more, and the terms of commits
// seen below every leader's term there can still be. The saved form keeps
// everything, so a state taken up again is the state that was reached.
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/tla_explore/raft/raft_run.h"

namespace explore::raft {
namespace {

using core::raft::LogEntry;
using core::raft::NodeId;
using core::raft::RaftMessage;
using core::raft::RaftNode;

constexpr std::uint8_t kNoNode = 0xFF;

void putNumber(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void putText(std::string& out, const std::string& text) {
  putNumber(out, text.size());
  out += text;
}

void putEntries(std::string& out, const std::vector<LogEntry>& entries);

void putBytes(std::string& out, const core::Bytes& bytes) {
  putNumber(out, bytes.size());
  out.append(bytes.begin(), bytes.end());
}

void putSnapshot(std::string& out, const core::raft::RaftSnapshot& snapshot) {
  putNumber(out, snapshot.index);
  putNumber(out, snapshot.term);
  putBytes(out, snapshot.data);
}

// What a node holds apart from the names of others; renaming the nodes
// does not change it.
void putProfile(std::string& out, const RaftNode& n, bool repair) {
  putNumber(out, n.state);
  putNumber(out, n.currentTerm);
  putNumber(out, n.commitIndex);
  putNumber(out, n.lastApplied);
  putEntries(out, n.log);
  putSnapshot(out, n.snapshot);
  putSnapshot(out, n.incomingSnapshot);
  if (repair) {
    putNumber(out, n.repairingUntil);
  }
}

void putEntries(std::string& out, const std::vector<LogEntry>& entries) {
  putNumber(out, entries.size());
  for (const LogEntry& entry : entries) {
    putNumber(out, entry.term);
    putNumber(out, entry.index);
    putText(out, entry.command);
  }
}

// Reads what the put functions wrote; throws std::invalid_argument past
// the end or on a value out of range.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t number() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(take(1)[0]);
      value |= std::uint64_t{byte & 0x7FU} << shift;
      if ((byte & 0x80U) == 0) {
        return value;
      }
    }
    throw std::invalid_argument("not a saved Raft run: a number runs on");
  }
  std::size_t below(std::size_t limit) {
    const std::uint64_t value = number();
    if (value >= limit) {
      throw std::invalid_argument("not a saved Raft run: a value out of range");
    }
    return static_cast<std::size_t>(value);
  }
  std::string text() { return std::string(view()); }
  std::string_view view() { return take(below(bytes_.size() + 1)); }
  void bytesInto(core::Bytes& read) {
    const std::string_view bytes = view();
    read.assign(bytes.begin(), bytes.end());
  }
  void snapshotInto(core::raft::RaftSnapshot& read) {
    read.index = number();
    read.term = number();
    bytesInto(read.data);
  }
  // Into entries as they are, so that their room is used again.
  void entriesInto(std::vector<LogEntry>& read) {
    read.resize(below(bytes_.size() + 1));
    for (LogEntry& entry : read) {
      entry.term = number();
      entry.index = number();
      const std::string_view command = view();
      entry.command.assign(command);
      entry.data.assign(command.begin(), command.end());
    }
  }
  std::vector<LogEntry> entries() {
    std::vector<LogEntry> read;
    entriesInto(read);
    return read;
  }
  bool done() const { return bytes_.empty(); }

 private:
  std::string_view take(std::size_t count) {
    if (count > bytes_.size()) {
      throw std::invalid_argument("not a saved Raft run: it ends early");
    }
    const std::string_view taken = bytes_.substr(0, count);
    bytes_.remove_prefix(count);
    return taken;
  }

  std::string_view bytes_;
};

// Node names under a renaming: position k is written as renaming[k].
class Renamer {
 public:
  Renamer(const std::vector<RaftNode>& nodes, const std::vector<std::uint8_t>& renaming)
      : nodes_(nodes), renaming_(renaming) {}

  std::uint8_t operator()(const NodeId& id) const {
    // Nodes are n1, n2, ... in order: try the position the name gives first.
    if (id.size() == 2 && id[0] == 'n') {
      const auto k = static_cast<std::size_t>(id[1] - '1');
      if (k < nodes_.size() && nodes_[k].id == id) {
        return renaming_[k];
      }
    }
    for (std::size_t k = 0; k < nodes_.size(); ++k) {
      if (nodes_[k].id == id) {
        return renaming_[k];
      }
    }
    return kNoNode;
  }
  template <typename Range>
  std::uint64_t set(const Range& ids) const {
    std::uint64_t bits = 0;
    for (const NodeId& id : ids) {
      bits |= std::uint64_t{1} << (*this)(id);
    }
    return bits;
  }
  std::uint64_t bits(std::uint32_t positions) const {
    std::uint64_t renamed = 0;
    for (std::size_t k = 0; k < nodes_.size(); ++k) {
      if ((positions >> k) & 1U) {
        renamed |= std::uint64_t{1} << renaming_[k];
      }
    }
    return renamed;
  }

 private:
  const std::vector<RaftNode>& nodes_;
  const std::vector<std::uint8_t>& renaming_;
};

// Appends the message's encoding to out: only its route and kind, with
// term 0, where its contents are stale.
void encodeMessage(std::string& out, const InFlight& inFlight, const Renamer& rename,
                   bool contentsStale) {
  const RaftMessage& m = inFlight.message;
  putNumber(out, rename(m.senderId));
  putNumber(out, rename(inFlight.to));
  if (contentsStale) {
    putNumber(out, m.kind);
    putNumber(out, 0);
    return;
  }
  for (std::uint64_t field :
       {std::uint64_t{m.kind}, m.term, m.lastLogIndex, m.lastLogTerm, m.prevLogIndex, m.prevLogTerm,
        m.leaderCommit, std::uint64_t{m.success}, m.matchIndex, m.conflictTerm, m.conflictIndex,
        m.snapshotIndex, m.snapshotTerm, m.offset, std::uint64_t{m.done}, m.totalSize}) {
    putNumber(out, field);
  }
  putEntries(out, m.entries);
  putBytes(out, m.data);
}

// The messages of network that chosen picks and marks keeps, as a list of
// texts in the order of their encodings (the network is a multiset). Each
// is encoded into one buffer first, so that sorting them allocates nothing.
template <typename Chosen>
void putMessages(std::string& out, const std::vector<InFlight>& network, const Renamer& rename,
                 const StaleMarks* marks, const Chosen& chosen) {
  thread_local std::string encodings;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, size
  encodings.clear();
  spans.clear();
  for (std::size_t k = 0; k < network.size(); ++k) {
    const StaleMarks::Message mark = marks != nullptr ? marks->messages[k] : StaleMarks::kKept;
    if (mark != StaleMarks::kLeftOut && chosen(network[k])) {
      const std::size_t start = encodings.size();
      encodeMessage(encodings, network[k], rename, mark == StaleMarks::kContentsStale);
      spans.emplace_back(start, encodings.size() - start);
    }
  }
  const std::string_view all = encodings;
  std::ranges::sort(spans, {}, [&](const std::pair<std::size_t, std::size_t>& span) {
    return all.substr(span.first, span.second);
  });
  putNumber(out, spans.size());
  for (const auto& [start, size] : spans) {
    putNumber(out, size);
    out.append(all.substr(start, size));
  }
}

}  // namespace

std::string RaftRun::encode(const std::vector<std::uint8_t>& renaming) const {
  std::string out;
  out.reserve(160);
  encodeInto(out, renaming);
  return out;
}

void RaftRun::encodeInto(std::string& out, const std::vector<std::uint8_t>& renaming,
                         const StaleMarks* marks) const {
  const Renamer rename(nodes_, renaming);
  thread_local std::vector<std::size_t> order;  // original positions by new name
  order.resize(nodes_.size());
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    order[renaming[k]] = k;
  }
  out.clear();
  for (std::size_t k : order) {
    const RaftNode& n = nodes_[k];
    putProfile(out, n, bounds_.repair);
    const bool spent = marks != nullptr && ((marks->spentVotes >> k) & 1U) != 0;
    putNumber(out, spent ? kNoNode : rename(n.votedFor));
    if (n.state == core::raft::rsCandidate) {
      putNumber(out, rename.set(n.votesReceived));
    }
    if (isLeader(n)) {
      for (std::size_t peer : order) {
        if (peer == k) {
          continue;
        }
        const auto next = n.nextIndex.find(nodes_[peer].id);
        const auto match = n.matchIndex.find(nodes_[peer].id);
        const auto offset = n.snapshotOffset.find(nodes_[peer].id);
        putNumber(out, next == n.nextIndex.end() ? 0 : next->second);
        putNumber(out, match == n.matchIndex.end() ? 0 : match->second);
        putNumber(out, offset == n.snapshotOffset.end() ? 0 : offset->second);
      }
    }
  }
  putMessages(out, network_, rename, marks, [](const InFlight&) { return true; });
  putNumber(out, commands_);
  putNumber(out, restarts_);
  putNumber(out, snapshots_);
  putNumber(out, rename.bits(cut_));
  putNumber(out, corruptions_);
  putNumber(out, rename.bits(down_));
  const auto settled = [&](core::raft::Term term) {
    return marks != nullptr && termSettled(term, nodes_);
  };
  putNumber(out, static_cast<std::uint64_t>(std::ranges::count_if(
                     observations_.leadersOfTerm,
                     [&](const auto& leaders) { return !settled(leaders.first); })));
  for (const auto& [term, leaders] : observations_.leadersOfTerm) {
    if (!settled(term)) {
      putNumber(out, term);
      putNumber(out, rename.set(leaders));
    }
  }
  putNumber(out, observations_.committed.size());
  for (const auto& [index, committed] : observations_.committed) {
    // As putEntries writes a list of the one entry.
    putNumber(out, 1);
    putNumber(out, committed.entry.term);
    putNumber(out, committed.entry.index);
    putText(out, committed.entry.command);
    const bool belowEveryLeader = marks != nullptr && committed.seenInTerm < marks->leastLeaderTerm;
    putNumber(out, belowEveryLeader ? 0 : committed.seenInTerm);
  }
  putNumber(out, observations_.applied.size());
  for (const auto& [index, command] : observations_.applied) {
    putNumber(out, index);
    putText(out, command);
  }
}

const StaleMarks* RaftRun::staleMarks() const {
  if (bounds_.staleState) {
    return nullptr;
  }
  thread_local StaleMarks marks;
  markStale(marks);
  return &marks;
}

void RaftRun::markStale(StaleMarks& marks) const {
  // Messages left out would count for the network's bound on its size,
  // and equal contents for its bound on copies above one.
  const bool leaveOut = bounds_.maxInFlight == 0;
  const bool staleContents = bounds_.maxCopies <= 1;
  marks.messages.assign(network_.size(), StaleMarks::kKept);
  for (std::size_t k = 0; k < network_.size(); ++k) {
    const InFlight& inFlight = network_[k];
    const RaftNode& addressee = nodes_[indexOf(inFlight.to)];
    const RaftNode& sender = nodes_[indexOf(inFlight.message.senderId)];
    if (leaveOut && (replyChangesNothing(inFlight, addressee) ||
                     requestChangesNothing(inFlight, sender, addressee, bounds_.maxTerm))) {
      marks.messages[k] = StaleMarks::kLeftOut;
    } else if (staleContents && staleRequest(inFlight, sender, addressee)) {
      marks.messages[k] = StaleMarks::kContentsStale;
    }
  }
  marks.spentVotes = 0;
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    if (voteSpent(nodes_[k], nodes_, network_, marks.messages)) {
      marks.spentVotes |= std::uint32_t{1} << k;
    }
  }
  marks.leastLeaderTerm = leastLeaderTerm(nodes_);
}

std::string RaftRun::savedWithoutStaleState() const {
  StaleMarks marks;
  markStale(marks);
  RaftRun cleared(bounds_);
  cleared.load(savedForm());
  std::vector<InFlight> kept;
  for (std::size_t k = 0; k < network_.size(); ++k) {
    if (marks.messages[k] == StaleMarks::kContentsStale) {
      const RaftMessage& stale = network_[k].message;
      kept.push_back(InFlight{
          network_[k].to, RaftMessage{.kind = stale.kind, .term = 1, .senderId = stale.senderId}});
    } else if (marks.messages[k] == StaleMarks::kKept) {
      kept.push_back(network_[k]);
    }
  }
  cleared.network_ = std::move(kept);
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    if (((marks.spentVotes >> k) & 1U) != 0) {
      cleared.nodes_[k].votedFor.clear();
    }
  }
  std::erase_if(cleared.observations_.leadersOfTerm,
                [&](const auto& leaders) { return termSettled(leaders.first, nodes_); });
  for (auto& [index, committed] : cleared.observations_.committed) {
    if (committed.seenInTerm < marks.leastLeaderTerm) {
      committed.seenInTerm = 0;
    }
  }
  cleared.saved_.clear();
  return cleared.savedForm();
}

std::string RaftRun::stateKey() const {
  const StaleMarks* marks = staleMarks();
  const auto asNamed = [&]() -> std::string {
    if (marks == nullptr) {
      return savedForm();
    }
    std::vector<std::uint8_t> identity(nodes_.size());
    std::iota(identity.begin(), identity.end(), std::uint8_t{0});
    std::string key;
    encodeInto(key, identity, marks);
    return key;
  };
  if (!bounds_.symmetry) {
    return asNamed();
  }
  const std::size_t size = nodes_.size();
  std::vector<std::string> profiles(size);
  for (std::size_t k = 0; k < size; ++k) {
    putProfile(profiles[k], nodes_[k], bounds_.repair);
  }
  std::vector<std::size_t> order(size);  // the node at each new position
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, {}, [&](std::size_t k) { return profiles[k]; });
  // Runs of nodes with equal profiles: [start, end) of order.
  std::vector<std::pair<std::size_t, std::size_t>> ties;
  const auto findTies = [&] {
    ties.clear();
    for (std::size_t start = 0; start < size;) {
      std::size_t end = start + 1;
      while (end < size && profiles[order[end]] == profiles[order[start]]) {
        ++end;
      }
      if (end - start > 1) {
        ties.emplace_back(start, end);
      }
      start = end;
    }
  };
  findTies();
  if (!ties.empty()) {
    // Tied nodes are told apart, where they can be, by what else they hold
    // that a renaming keeps (putSurroundings). Profiles are self-delimiting,
    // so what is added orders only nodes that were tied.
    for (const auto& [start, end] : ties) {
      for (std::size_t j = start; j < end; ++j) {
        putSurroundings(profiles[order[j]], order[j], marks);
      }
      const auto first = order.begin() + static_cast<std::ptrdiff_t>(start);
      const auto last = order.begin() + static_cast<std::ptrdiff_t>(end);
      std::sort(first, last,
                [&](std::size_t a, std::size_t b) { return profiles[a] < profiles[b]; });
    }
    findTies();
  }
  if (ties.empty() && std::ranges::is_sorted(order)) {
    return asNamed();  // the names the run has are the canonical ones
  }
  std::vector<std::uint8_t> renaming(size);
  std::string least;
  thread_local std::string key;
  // Every order within the runs of ties, as an odometer of permutations.
  while (true) {
    for (std::size_t j = 0; j < size; ++j) {
      renaming[order[j]] = static_cast<std::uint8_t>(j);
    }
    encodeInto(key, renaming, marks);
    if (least.empty() || key < least) {
      least = key;
    }
    std::size_t turned = 0;
    for (; turned < ties.size(); ++turned) {
      const auto first = order.begin() + static_cast<std::ptrdiff_t>(ties[turned].first);
      const auto last = order.begin() + static_cast<std::ptrdiff_t>(ties[turned].second);
      if (std::next_permutation(first, last)) {
        break;
      }
    }
    if (turned == ties.size()) {
      return least;
    }
  }
}

// What node k holds beside its profile that a renaming keeps: its vote
// (none, itself or another node) and the messages from and to it, each
// written with the node as 0 and every other node as 1, in the order of
// those encodings.
void RaftRun::putSurroundings(std::string& out, std::size_t k, const StaleMarks* marks) const {
  thread_local std::vector<std::uint8_t> relative;
  relative.assign(nodes_.size(), 1);
  relative[k] = 0;
  const Renamer rename(nodes_, relative);
  const bool spent = marks != nullptr && ((marks->spentVotes >> k) & 1U) != 0;
  putNumber(out, spent ? kNoNode : rename(nodes_[k].votedFor));
  const NodeId& id = nodes_[k].id;
  putMessages(out, network_, rename, marks, [&](const InFlight& inFlight) {
    return inFlight.to == id || inFlight.message.senderId == id;
  });
}

const std::string& RaftRun::savedForm() const {
  if (saved_.empty()) {
    thread_local std::vector<std::uint8_t> identity;
    identity.resize(nodes_.size());
    std::iota(identity.begin(), identity.end(), std::uint8_t{0});
    encodeInto(saved_, identity);
  }
  return saved_;
}

std::optional<std::string> RaftRun::save() const {
  // A repairing node's disk holds its repair file, which a disk rebuilt
  // from the saved form would lack: with repair on, the search replays
  // runs from their steps.
  if (bounds_.repair) {
    return std::nullopt;
  }
  return savedForm();
}

void RaftRun::load(std::string_view saved) {
  saved_.clear();
  Reader in(saved);
  const std::size_t size = nodes_.size();
  const auto nodeId = [&](std::size_t position) -> NodeId {
    return position == kNoNode ? NodeId{} : nodes_[position].id;
  };
  const auto idSet = [&](std::uint64_t bits) {
    std::vector<NodeId> ids;
    for (std::size_t k = 0; k < size; ++k) {
      if ((bits >> k) & 1U) {
        ids.push_back(nodes_[k].id);
      }
    }
    return ids;
  };
  for (std::size_t k = 0; k < size; ++k) {
    RaftNode& n = nodes_[k];
    n.state = static_cast<core::raft::RaftState>(in.below(3));
    n.currentTerm = in.number();
    n.commitIndex = in.number();
    n.lastApplied = in.number();
    in.entriesInto(n.log);
    in.snapshotInto(n.snapshot);
    in.snapshotInto(n.incomingSnapshot);
    n.repairingUntil = bounds_.repair ? in.number() : 0;
    const std::size_t voted = in.below(256);
    if (voted != kNoNode && voted >= size) {
      throw std::invalid_argument("not a saved Raft run: a vote for no node");
    }
    n.votedFor = nodeId(voted);
    n.leaderId.clear();
    n.votesReceived.clear();
    n.nextIndex.clear();
    n.matchIndex.clear();
    n.snapshotOffset.clear();
    if (n.state == core::raft::rsCandidate) {
      for (const NodeId& voter : idSet(in.number())) {
        n.votesReceived.insert(voter);
      }
    }
    if (isLeader(n)) {
      n.leaderId = n.id;
      for (std::size_t peer = 0; peer < size; ++peer) {
        if (peer != k) {
          n.nextIndex.insert_or_assign(nodes_[peer].id, in.number());
          n.matchIndex.insert_or_assign(nodes_[peer].id, in.number());
          if (const std::uint64_t offset = in.number(); offset != 0) {
            n.snapshotOffset.insert_or_assign(nodes_[peer].id, offset);
          }
        }
      }
    }
  }
  network_.resize(in.below(saved.size() + 1));
  for (InFlight& inFlight : network_) {
    Reader message(in.view());
    RaftMessage& m = inFlight.message;
    const auto node = [&] {
      const std::size_t position = message.below(size);
      return nodes_[position].id;
    };
    m.senderId = node();
    inFlight.to = node();
    m.kind = static_cast<core::raft::RaftMessageKind>(message.below(6));
    m.term = message.number();
    m.lastLogIndex = message.number();
    m.lastLogTerm = message.number();
    m.prevLogIndex = message.number();
    m.prevLogTerm = message.number();
    m.leaderCommit = message.number();
    m.success = message.below(2) == 1;
    m.matchIndex = message.number();
    m.conflictTerm = message.number();
    m.conflictIndex = message.number();
    m.snapshotIndex = message.number();
    m.snapshotTerm = message.number();
    m.offset = message.number();
    m.done = message.below(2) == 1;
    m.totalSize = message.number();
    message.entriesInto(m.entries);
    message.bytesInto(m.data);
  }
  commands_ = in.number();
  restarts_ = in.number();
  snapshots_ = in.number();
  cut_ = static_cast<std::uint32_t>(in.below(std::size_t{1} << size));
  corruptions_ = in.number();
  down_ = static_cast<std::uint32_t>(in.below(std::size_t{1} << size));
  observations_ = RaftObservations{};
  for (std::size_t count = in.below(saved.size() + 1); count > 0; --count) {
    const core::raft::Term term = in.number();
    for (const NodeId& leader : idSet(in.number())) {
      observations_.leadersOfTerm[term].insert(leader);
    }
  }
  for (std::size_t count = in.below(saved.size() + 1); count > 0; --count) {
    std::vector<LogEntry> entry = in.entries();
    if (entry.size() != 1) {
      throw std::invalid_argument("not a saved Raft run: a committed entry");
    }
    const core::raft::Term seenInTerm = in.number();
    observations_.committed.emplace(observations_.committed.size() + 1,
                                    CommittedEntry{std::move(entry.front()), seenInTerm});
  }
  for (std::size_t count = in.below(saved.size() + 1); count > 0; --count) {
    const core::raft::LogIndex index = in.number();
    observations_.applied.insert_or_assign(index, in.text());
  }
  for (const RaftNode& n : nodes_) {
    if (isLeader(n)) {
      observations_.leaderLogs.insert_or_assign(n.id,
                                                LeaderLog{n.currentTerm, n.log, n.snapshot.index});
    }
  }
  if (!in.done()) {
    throw std::invalid_argument("not a saved Raft run: bytes left over");
  }
  // A saved run's disks held what its nodes hold: every step syncs.
  for (std::size_t k = 0; k < disks_.size(); ++k) {
    disks_[k] = NodeDisk(nodes_[k]);
  }
}

}  // namespace explore::raft

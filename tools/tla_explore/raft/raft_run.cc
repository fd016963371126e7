#include "tools/tla_explore/raft/raft_run.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "tools/tla_explore/step_words.h"

namespace explore::raft {
namespace {

using core::raft::NodeId;
using core::raft::RaftMessage;
using core::raft::RaftNode;

// How often each kind of step is chosen, relative to the others, among the
// kinds that are enabled. Deliveries dominate so that elections complete and
// entries get replicated; loss, duplication, cuts and restarts stay rare
// enough that progress is still made between them.
constexpr std::array<std::pair<std::string_view, unsigned>, 11> kStepWeights{{
    {"deliver", 50},
    {"send", 14},
    {"append", 6},
    {"elect", 5},
    {"drop", 4},
    {"duplicate", 3},
    {"cut", 2},
    {"heal", 4},
    {"restart", 3},
    {"snapshot", 3},
    {"corrupt", 1},
}};

// Every subset of exactly size members of positions, in their order.
std::vector<std::vector<std::size_t>> subsetsOf(const std::vector<std::size_t>& positions,
                                                std::size_t size) {
  std::vector<std::vector<std::size_t>> subsets;
  for (std::size_t mask = 0; mask < (std::size_t{1} << positions.size()); ++mask) {
    if (static_cast<std::size_t>(std::popcount(mask)) != size) {
      continue;
    }
    std::vector<std::size_t> subset;
    for (std::size_t k = 0; k < positions.size(); ++k) {
      if ((mask >> k) & 1U) {
        subset.push_back(positions[k]);
      }
    }
    subsets.push_back(std::move(subset));
  }
  return subsets;
}

std::string namesOf(const std::vector<std::size_t>& positions) {
  std::string names;
  for (std::size_t k : positions) {
    names += ' ' + nodeName(k);
  }
  return names;
}

bool atLeastAsUpToDate(const RaftNode& candidate, const RaftNode& voter) {
  return lastLogTerm(candidate) > lastLogTerm(voter) ||
         (lastLogTerm(candidate) == lastLogTerm(voter) &&
          lastLogIndex(candidate) >= lastLogIndex(voter));
}

// The nodes n1 to n<size> as a RaftCluster wires them. Each thread keeps
// its own copy; the cluster is built under a lock, because node
// construction draws from a process-wide generator that two threads must
// not use at once.
const std::vector<RaftNode>& freshNodes(std::size_t size) {
  thread_local std::map<std::size_t, std::vector<RaftNode>> bySize;
  auto [found, inserted] = bySize.try_emplace(size);
  if (inserted) {
    static std::mutex lock;
    const std::scoped_lock locked(lock);
    const std::shared_ptr<core::raft::RaftCluster> cluster = core::raft::newRaftCluster();
    for (std::size_t k = 0; k < size; ++k) {
      core::raft::addNode(*cluster, nodeName(k));
    }
    for (std::size_t k = 0; k < size; ++k) {
      const RaftNode& added = *cluster->nodes.at(nodeName(k));
      RaftNode node;
      node.id = added.id;
      node.peers = added.peers;
      node.electionTimeout = added.electionTimeout;
      found->second.push_back(std::move(node));
    }
  }
  return found->second;
}

// What an election reads of a node: role, term, vote and log (without the
// commands' data), and the peers it sends to.
RaftNode voterCopy(const RaftNode& node) {
  RaftNode copy;
  copy.id = node.id;
  copy.peers = node.peers;
  copy.state = node.state;
  copy.currentTerm = node.currentTerm;
  copy.votedFor = node.votedFor;
  copy.repairingUntil = node.repairingUntil;
  copy.snapshot.index = node.snapshot.index;
  copy.snapshot.term = node.snapshot.term;
  copy.log.reserve(node.log.size());
  for (const core::raft::LogEntry& entry : node.log) {
    copy.log.push_back(core::raft::LogEntry{.term = entry.term, .index = entry.index});
  }
  return copy;
}

}  // namespace

std::string snapshotData(const RaftNode& node, core::raft::LogIndex index) {
  std::string data(node.snapshot.data.begin(), node.snapshot.data.end());
  for (core::raft::LogIndex i = node.snapshot.index + 1; i <= index; ++i) {
    if (const core::raft::LogEntry* entry = core::raft::entryAt(node, i)) {
      data += entry->command + ' ';
    }
  }
  return data;
}

// The run keeps its own copies of the nodes so that it can save, rebuild
// and restart them.
RaftRun::RaftRun(const RaftBounds& bounds)
    : bounds_(bounds), nodes_(freshNodes(bounds.clusterSize)) {
  for (RaftNode& node : nodes_) {
    node.conflictHints = bounds.conflictHints;
    node.snapshotChunkSize = kSnapshotChunkBytes;
  }
  if (bounds_.maxRestarts > 0 || bounds_.maxCorruptions > 0) {
    disks_.resize(nodes_.size());
  }
  bindApplies();
}

// Each node's callbacks record into this run's observations: an applied
// entry, and every command of a restored snapshot, applied again.
void RaftRun::bindApplies() {
  // By index, not by reference: the callback finds its node in nodes_ as
  // it is when it runs.
  // NOLINTNEXTLINE(modernize-loop-convert)
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    nodes_[k].applyCallback = [this, k](const std::string& command, const core::Bytes&) {
      recordApply(observations_, nodes_[k].id, nodes_[k].lastApplied + 1, command);
    };
    nodes_[k].restoreCallback = [this, k](const core::raft::RaftSnapshot& snapshot) {
      const std::vector<std::string> commands = snapshotCommands(snapshot.data);
      for (std::size_t i = 0; i < commands.size(); ++i) {
        recordApply(observations_, nodes_[k].id, i + 1, commands[i]);
      }
    };
  }
}

bool RaftRun::copyFrom(const Run& other) {
  const auto* run = dynamic_cast<const RaftRun*>(&other);
  // With repair on, a disk holds a repair file that nodes cannot rebuild.
  if (run == nullptr || typeid(*run) != typeid(*this) || run->bounds_ != bounds_ ||
      bounds_.repair) {
    return false;
  }
  // Copied field by field into what this run holds, so that its room is
  // used again; each node keeps the callbacks bound to this run.
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    core::raft::ApplyCallback applied = std::move(nodes_[k].applyCallback);
    core::raft::RestoreCallback restored = std::move(nodes_[k].restoreCallback);
    nodes_[k] = run->nodes_[k];
    nodes_[k].applyCallback = std::move(applied);
    nodes_[k].restoreCallback = std::move(restored);
  }
  network_ = run->network_;
  commands_ = run->commands_;
  restarts_ = run->restarts_;
  snapshots_ = run->snapshots_;
  cut_ = run->cut_;
  corruptions_ = run->corruptions_;
  down_ = run->down_;
  observations_ = run->observations_;
  // As after load(): every step syncs, so the disks hold what the nodes do.
  for (std::size_t k = 0; k < disks_.size(); ++k) {
    disks_[k] = NodeDisk(nodes_[k]);
  }
  saved_ = run->saved_;
  return true;
}

std::size_t RaftRun::indexOf(const NodeId& id) const {
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    if (nodes_[k].id == id) {
      return k;
    }
  }
  throw std::logic_error("no node " + id);
}

RaftNodes RaftRun::nodePointers() const {
  RaftNodes all;
  all.reserve(nodes_.size());
  for (const RaftNode& node : nodes_) {
    all.push_back(&node);
  }
  return all;
}

bool RaftRun::blocked(const InFlight& inFlight) const {
  if (down(indexOf(inFlight.to))) {
    return true;
  }
  const auto onCutSide = [this](const NodeId& id) { return ((cut_ >> indexOf(id)) & 1U) != 0; };
  return cut_ != 0 && onCutSide(inFlight.message.senderId) != onCutSide(inFlight.to);
}

std::size_t RaftRun::room() const {
  if (bounds_.maxInFlight == 0) {
    return nodes_.size() * 64;  // no bound: more than any one step sends
  }
  return bounds_.maxInFlight - std::min(network_.size(), bounds_.maxInFlight);
}

std::size_t RaftRun::copiesOf(const InFlight& inFlight) const {
  return static_cast<std::size_t>(std::ranges::count(network_, inFlight));
}

void RaftRun::send(InFlight inFlight) {
  if (bounds_.maxCopies == 0 || copiesOf(inFlight) < bounds_.maxCopies) {
    network_.push_back(std::move(inFlight));
  }
}

std::vector<std::string> RaftRun::enabledSteps() const {
  std::vector<std::string> steps;
  const std::size_t free = room();
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    const RaftNode& n = nodes_[k];
    const std::string name = nodeName(k);
    if (down(k)) {
      continue;
    }
    if (core::raft::isRepairing(n)) {
      // It does not stand.
    } else if (n.currentTerm < bounds_.maxTerm && free >= n.peers.size()) {
      steps.push_back("elect " + name);
    } else if (n.currentTerm < bounds_.maxTerm && free > 0) {
      // Fewer requests would be an election followed by a drop, which the
      // search reaches anyway.
      std::vector<std::size_t> peers;
      for (const NodeId& peer : n.peers) {
        peers.push_back(indexOf(peer));
      }
      for (const std::vector<std::size_t>& reached : subsetsOf(peers, free)) {
        steps.push_back("elect " + name + " only" + namesOf(reached));
      }
    }
    if (restarts_ < bounds_.maxRestarts) {
      steps.push_back("restart " + name);
    }
    if (snapshots_ < bounds_.maxSnapshots && n.lastApplied > n.snapshot.index) {
      steps.push_back("snapshot " + name);
    }
    // A majority stays up, so that the cluster can still elect.
    if (corruptions_ < bounds_.maxCorruptions && (notVoting() + 1) * 2 < nodes_.size() &&
        disks_[k].damageable()) {
      steps.push_back("corrupt " + name);
    }
    if (!isLeader(n)) {
      continue;
    }
    if (commands_ < bounds_.maxCommands) {
      steps.push_back("append " + name + " c" + std::to_string(commands_ + 1));
    }
    if (free > 0) {
      for (std::size_t peer = 0; peer < nodes_.size(); ++peer) {
        if (peer == k) {
          continue;
        }
        const InFlight request{nodeName(peer), core::raft::appendEntries(n, nodeName(peer))};
        // With a bound on copies, a request the network already holds as
        // often as allowed would change nothing.
        if (bounds_.maxCopies == 0 || copiesOf(request) < bounds_.maxCopies) {
          steps.push_back("send " + name + ' ' + nodeName(peer));
        }
      }
    }
  }
  std::vector<std::string> labels;
  for (const InFlight& inFlight : network_) {
    std::string label = labelOf(inFlight);
    if (std::ranges::find(labels, label) != labels.end()) {
      continue;
    }
    if (!blocked(inFlight)) {
      steps.push_back("deliver " + label);
    }
    steps.push_back("drop " + label);
    if (free > 0 && (bounds_.maxCopies == 0 || copiesOf(inFlight) < bounds_.maxCopies)) {
      steps.push_back("duplicate " + label);
    }
    labels.push_back(std::move(label));
  }
  if (bounds_.partitions) {
    if (cut_ != 0) {
      steps.emplace_back("heal");
    } else {
      // Every side of at most half the nodes: the other side is the rest.
      std::vector<std::size_t> all(nodes_.size());
      for (std::size_t k = 0; k < all.size(); ++k) {
        all[k] = k;
      }
      for (std::size_t size = 1; size * 2 <= nodes_.size(); ++size) {
        for (const std::vector<std::size_t>& side : subsetsOf(all, size)) {
          steps.push_back("cut" + namesOf(side));
        }
      }
    }
  }
  return steps;
}

std::string RaftRun::chooseStep(std::mt19937_64& random) {
  const std::vector<std::string> steps = enabledSteps();
  if (steps.empty()) {
    return {};
  }
  std::map<std::string_view, std::vector<std::size_t>> byVerb;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    byVerb[firstWord(steps[k])].push_back(k);
  }
  std::vector<const std::vector<std::size_t>*> groups;
  std::vector<unsigned> weights;
  for (const auto& [verb, weight] : kStepWeights) {
    const auto group = byVerb.find(verb);
    if (group != byVerb.end()) {
      groups.push_back(&group->second);
      weights.push_back(weight);
    }
  }
  std::discrete_distribution<std::size_t> pickGroup(weights.begin(), weights.end());
  const std::vector<std::size_t>& group = *groups[pickGroup(random)];
  std::uniform_int_distribution<std::size_t> pick(0, group.size() - 1);
  return steps[group[pick(random)]];
}

std::optional<std::size_t> RaftRun::findMessage(std::string_view label) const {
  // A label starts with its route ("n1>n2 "): only messages on that route
  // need their whole label written out.
  const auto onRoute = [label](const InFlight& inFlight) {
    const std::string& from = inFlight.message.senderId;
    const std::string& to = inFlight.to;
    return label.size() > from.size() + to.size() + 1 && label.starts_with(from) &&
           label[from.size()] == '>' && label.substr(from.size() + 1).starts_with(to) &&
           label[from.size() + 1 + to.size()] == ' ';
  };
  for (std::size_t k = 0; k < network_.size(); ++k) {
    if (onRoute(network_[k]) && labelOf(network_[k]) == label) {
      return k;
    }
  }
  return std::nullopt;
}

bool RaftRun::apply(std::string_view line) {
  const RaftStep step = parseRaftStep(line, nodes_.size());
  saved_.clear();
  if (step.verb != svDeliver && step.verb != svDrop && step.verb != svDuplicate &&
      step.verb != svCut && step.verb != svHeal && down(step.node)) {
    return false;
  }
  switch (step.verb) {
    case svElect: {
      RaftNode& candidate = nodes_[step.node];
      std::vector<NodeId> reached = candidate.peers;
      if (step.only) {
        reached.clear();
        for (std::size_t k : step.nodes) {
          reached.push_back(nodeName(k));
        }
      }
      if (candidate.currentTerm >= bounds_.maxTerm || room() < reached.size() ||
          core::raft::isRepairing(candidate)) {
        return false;
      }
      core::raft::becomeCandidate(candidate);
      persist(step.node);
      std::vector<RaftMessage> requests = core::raft::requestVote(candidate);
      for (std::size_t k = 0; k < requests.size(); ++k) {
        if (std::ranges::find(reached, candidate.peers[k]) != reached.end()) {
          send(InFlight{candidate.peers[k], std::move(requests[k])});
        }
      }
      break;
    }
    case svAppend: {
      RaftNode& leader = nodes_[step.node];
      if (!isLeader(leader) || commands_ >= bounds_.maxCommands) {
        return false;
      }
      core::raft::appendLog(leader, step.command, core::bytesOf(step.command));
      persist(step.node);
      ++commands_;
      break;
    }
    case svSend: {
      const RaftNode& leader = nodes_[step.node];
      const std::size_t peer = step.nodes.front();
      if (!isLeader(leader) || peer == step.node || room() == 0) {
        return false;
      }
      InFlight request{nodeName(peer), core::raft::appendEntries(leader, nodeName(peer))};
      if (bounds_.maxCopies != 0 && copiesOf(request) >= bounds_.maxCopies) {
        return false;
      }
      send(std::move(request));
      break;
    }
    case svDeliver:
    case svDrop:
    case svDuplicate: {
      const std::optional<std::size_t> found = findMessage(step.label);
      if (!found || (step.verb == svDeliver && blocked(network_[*found])) ||
          (step.verb == svDuplicate &&
           (room() == 0 ||
            (bounds_.maxCopies != 0 && copiesOf(network_[*found]) >= bounds_.maxCopies)))) {
        return false;
      }
      if (step.verb == svDeliver) {
        deliver(*found);
      } else if (step.verb == svDrop) {
        network_.erase(network_.begin() + static_cast<std::ptrdiff_t>(*found));
      } else {
        network_.push_back(network_[*found]);
      }
      break;
    }
    case svCut: {
      if (!bounds_.partitions || cut_ != 0) {
        return false;
      }
      for (std::size_t k : step.nodes) {
        cut_ |= std::uint32_t{1} << k;
      }
      break;
    }
    case svHeal:
      if (cut_ == 0) {
        return false;
      }
      cut_ = 0;
      break;
    case svRestart:
      if (restarts_ >= bounds_.maxRestarts) {
        return false;
      }
      restart(step.node);
      ++restarts_;
      break;
    case svSnapshot:
      if (snapshots_ >= bounds_.maxSnapshots ||
          nodes_[step.node].lastApplied <= nodes_[step.node].snapshot.index ||
          !snapshot(nodes_[step.node])) {
        return false;
      }
      persist(step.node);
      ++snapshots_;
      break;
    case svCorrupt:
      if (corruptions_ >= bounds_.maxCorruptions || (notVoting() + 1) * 2 >= nodes_.size() ||
          !disks_[step.node].damageable()) {
        return false;
      }
      corrupt(step.node);
      ++corruptions_;
      break;
  }
  observe(observations_, nodePointers());
  return true;
}

void RaftRun::deliver(std::size_t position) {
  const InFlight inFlight = std::move(network_[position]);
  network_.erase(network_.begin() + static_cast<std::ptrdiff_t>(position));
  const std::size_t k = indexOf(inFlight.to);
  RaftNode& to = nodes_[k];
  const RaftMessage& message = inFlight.message;
  switch (message.kind) {
    case core::raft::mkRequestVote: {
      RaftMessage reply = deliverRequestVote(to, message);
      persist(k);
      send(InFlight{message.senderId, std::move(reply)});
      break;
    }
    case core::raft::mkVoteReply:
      deliverVoteReply(to, message);
      persist(k);
      break;
    case core::raft::mkAppendEntries: {
      RaftMessage reply = deliverAppendEntries(to, message);
      persist(k);
      send(InFlight{message.senderId, std::move(reply)});
      break;
    }
    case core::raft::mkAppendReply:
      deliverAppendReply(to, message.senderId, message);
      persist(k);
      break;
    case core::raft::mkInstallSnapshot: {
      RaftMessage reply = deliverInstallSnapshot(to, message);
      persist(k);
      send(InFlight{message.senderId, std::move(reply)});
      break;
    }
    case core::raft::mkInstallSnapshotReply:
      deliverInstallSnapshotReply(to, message.senderId, message);
      persist(k);
      break;
  }
}

void RaftRun::persist(std::size_t k) {
  if (hasDisks()) {
    disks_[k].save(nodes_[k]);
    disks_[k].sync();
  }
}

// Only what the disk kept survives: term, vote, snapshot and log. Role,
// votes, leader and progress are rebuilt by the protocol, and the state
// machine starts again from the snapshot, so commit and apply positions
// start at its index.
void RaftRun::restart(std::size_t k) {
  const core::raft::StoredState kept = disks_[k].crash();
  RaftNode fresh = restarted(nodes_[k], kept);
  fresh.applyCallback = std::move(nodes_[k].applyCallback);
  fresh.restoreCallback = std::move(nodes_[k].restoreCallback);
  nodes_[k] = std::move(fresh);
  if (nodes_[k].snapshot.index > 0) {
    nodes_[k].restoreCallback(nodes_[k].snapshot);
  }
}

void RaftRun::corrupt(std::size_t k) {
  const std::optional<core::raft::StoredState> kept = reopenDamaged(k);
  if (!kept) {
    down_ |= std::uint32_t{1} << k;
    return;
  }
  RaftNode fresh = restarted(nodes_[k], *kept);
  fresh.applyCallback = std::move(nodes_[k].applyCallback);
  fresh.restoreCallback = std::move(nodes_[k].restoreCallback);
  nodes_[k] = std::move(fresh);
  if (nodes_[k].snapshot.index > 0) {
    nodes_[k].restoreCallback(nodes_[k].snapshot);
  }
}

std::optional<core::raft::StoredState> RaftRun::reopenDamaged(std::size_t k) {
  disks_[k].crashAndDamage();
  try {
    return disks_[k].open();
  } catch (const core::wal::WalError& error) {
    if (error.kind() != core::wal::wekCorruption) {
      throw;
    }
    if (!bounds_.repair) {
      return std::nullopt;
    }
  }
  try {
    return disks_[k].openRepairing();
  } catch (const core::raft::StorageError&) {
    return std::nullopt;  // its term and vote may be in the damage: it stays down
  }
}

std::size_t RaftRun::notVoting() const {
  std::size_t count = 0;
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    count += down(k) || core::raft::isRepairing(nodes_[k]) ? 1 : 0;
  }
  return count;
}

RaftNode RaftRun::restarted(const RaftNode& crashed, const core::raft::StoredState& kept) const {
  RaftNode fresh;
  fresh.id = crashed.id;
  fresh.peers = crashed.peers;
  fresh.electionTimeout = crashed.electionTimeout;
  fresh.conflictHints = crashed.conflictHints;
  fresh.snapshotChunkSize = crashed.snapshotChunkSize;
  fresh.currentTerm = kept.hardState.currentTerm;
  fresh.votedFor = kept.hardState.votedFor;
  // The storage's snapshot file and the log after it.
  fresh.snapshot = kept.snapshot;
  fresh.log = kept.log;
  fresh.commitIndex = fresh.lastApplied = kept.snapshot.index;
  fresh.repairingUntil = kept.repairingUntil;
  return fresh;
}

bool RaftRun::snapshot(RaftNode& node) const {
  return core::raft::takeSnapshot(node, node.lastApplied,
                                  core::bytesOf(snapshotData(node, node.lastApplied)));
}

RaftMessage RaftRun::deliverRequestVote(RaftNode& voter, const RaftMessage& request) const {
  return core::raft::handleRequestVote(voter, request);
}

RaftMessage RaftRun::deliverAppendEntries(RaftNode& follower, const RaftMessage& request) const {
  return core::raft::handleAppendEntries(follower, request);
}

void RaftRun::deliverVoteReply(RaftNode& candidate, const RaftMessage& reply) const {
  core::raft::handleVoteReply(candidate, reply);
}

void RaftRun::deliverAppendReply(RaftNode& leader, const NodeId& follower,
                                 const RaftMessage& reply) const {
  core::raft::handleAppendReply(leader, follower, reply);
}

RaftMessage RaftRun::deliverInstallSnapshot(RaftNode& follower, const RaftMessage& request) const {
  return core::raft::handleInstallSnapshot(follower, request);
}

void RaftRun::deliverInstallSnapshotReply(RaftNode& leader, const NodeId& follower,
                                          const RaftMessage& reply) const {
  core::raft::handleInstallSnapshotReply(leader, follower, reply);
}

// On copies of the nodes, beside the explored state: the node with the most
// up-to-date log stands until its term is above every other node's, and
// every request and reply of that election is delivered. Each voter's log
// is no more up to date than the candidate's and its term is lower, so
// every rule of Raft lets it vote and the candidate must win.
std::optional<Violation> RaftRun::electionProgress() const {
  // What the check reads: which nodes are down, and each node's role, term,
  // vote, log terms and repair.
  thread_local std::string inputs;
  inputs.clear();
  const auto put = [](std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) {
      inputs.push_back(static_cast<char>((value & 0x7F) | 0x80));
    }
    inputs.push_back(static_cast<char>(value));
  };
  put(down_);
  for (const RaftNode& node : nodes_) {
    put(node.state);
    put(node.currentTerm);
    put(node.votedFor.size());
    inputs.append(node.votedFor);
    put(node.snapshot.index);
    put(node.snapshot.term);
    put(node.log.size());
    for (const core::raft::LogEntry& entry : node.log) {
      put(entry.term);
    }
    put(node.repairingUntil);
  }
  if (progressPassed_.contains(inputs)) {
    return std::nullopt;
  }
  std::optional<Violation> found = electionProgressOnCopies();
  if (!found) {
    constexpr std::size_t kRemembered = std::size_t{1} << 15;
    if (progressPassed_.size() >= kRemembered) {
      progressPassed_.clear();
    }
    progressPassed_.insert(inputs);
  }
  return found;
}

std::optional<Violation> RaftRun::electionProgressOnCopies() const {
  // A repairing node neither stands nor votes: the others elect without it.
  const auto votes = [this](std::size_t k) {
    return !down(k) && !core::raft::isRepairing(nodes_[k]);
  };
  std::size_t best = 0;
  while (!votes(best)) {
    ++best;
  }
  for (std::size_t k = best + 1; k < nodes_.size(); ++k) {
    if (votes(k) && !atLeastAsUpToDate(nodes_[best], nodes_[k])) {
      best = k;
    }
  }
  std::vector<RaftNode> copies;
  copies.reserve(nodes_.size());
  core::raft::Term highest = 0;
  for (const RaftNode& node : nodes_) {
    copies.push_back(voterCopy(node));
    highest = std::max(highest, node.currentTerm);
  }
  RaftNode& candidate = copies[best];
  do {
    core::raft::becomeCandidate(candidate);
  } while (candidate.currentTerm <= highest);
  std::vector<RaftMessage> requests = core::raft::requestVote(candidate);
  for (std::size_t k = 0; k < requests.size() && candidate.state == core::raft::rsCandidate; ++k) {
    const std::size_t voter = indexOf(candidate.peers[k]);
    if (down(voter)) {
      continue;
    }
    const RaftMessage reply = deliverRequestVote(copies[voter], requests[k]);
    deliverVoteReply(candidate, reply);
  }
  if (isLeader(candidate)) {
    return std::nullopt;
  }
  return Violation{"ElectionProgress",
                   candidate.id + ", whose log is as up to date as every other's, stood in term " +
                       std::to_string(candidate.currentTerm) +
                       " above every node's term and did not win with every vote delivered"};
}

std::optional<Violation> RaftRun::check() const {
  if (std::optional<Violation> found = checkRaft(observations_, nodePointers())) {
    return found;
  }
  return electionProgress();
}

}  // namespace explore::raft

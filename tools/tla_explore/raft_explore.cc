/*
 * Simulates a Raft cluster whose whole progress is a sequence of text steps, so that a run can be
 * searched, chosen at random or repeated from its lines. The enabled steps are listed from the
 * nodes' roles and terms, the messages in flight and the bounds in the options; one line is then
 * applied, which drives the real core::raft operations and adds or removes messages. A delivered
 * request puts its reply back into the network, where it waits for a step of its own. After each
 * applied step the nodes are observed, and the invariant check reads that record together with the
 * present nodes. Copies get node objects of their own, so that branches of a search do not disturb
 * each other.
 */
#include "tools/tla_explore/raft_explore.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <iterator>
#include <map>
#include <stdexcept>
#include <utility>

#include "tools/tla_explore/step_words.h"

namespace explore {
namespace {

using core::raft::NodeId;
using core::raft::RaftMessage;
using core::raft::RaftNode;

std::string_view kindName(core::raft::RaftMessageKind kind) {
  switch (kind) {
    case core::raft::mkRequestVote:
      return "RequestVote";
    case core::raft::mkVoteReply:
      return "VoteReply";
    case core::raft::mkAppendEntries:
      return "AppendEntries";
    case core::raft::mkAppendReply:
      return "AppendReply";
  }
  // Reached only for a value that is none of the four kinds.
  return "";
}

// How often each kind of step is chosen, relative to the others, among the
// kinds that are enabled. Deliveries dominate so that elections complete and
// entries get replicated; loss, duplication and cuts stay rare enough that
// progress is still made between them.
constexpr std::array<std::pair<std::string_view, unsigned>, 8> kStepWeights{{
    {"deliver", 50},
    {"send", 14},
    {"append", 6},
    {"elect", 5},
    {"drop", 4},
    {"duplicate", 3},
    {"cut", 2},
    {"heal", 4},
}};

// Every subset of exactly size members of ids, members in the order of ids.
std::vector<std::vector<NodeId>> subsetsOf(const std::vector<NodeId>& ids, std::size_t size) {
  std::vector<std::vector<NodeId>> subsets;
  // Bit k of the mask stands for ids[k]. For n1, n2, n3 and size 2 the masks 3, 5 and 6 pass,
  // giving {n1,n2}, {n1,n3} and {n2,n3}. The loop runs 2^n times, so ids must stay short, and well
  // below the bit width of size_t.
  for (std::size_t mask = 0; mask < (std::size_t{1} << ids.size()); ++mask) {
    if (static_cast<std::size_t>(std::popcount(mask)) != size) {
      continue;
    }
    std::vector<NodeId> subset;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if ((mask >> k) & 1U) {
        subset.push_back(ids[k]);
      }
    }
    subsets.push_back(std::move(subset));
  }
  return subsets;
}

}  // namespace

// findMessage compares whole labels and also checks the leading words (sender>addressee, then
// kind, then at least one more), so a change of format here must be matched there. A vote request
// of n1 to n2 in term 2, whose last entry is 3 of term 1, reads "n1>n2 RequestVote t2 last=3/1".
std::string labelOf(const InFlight& inFlight) {
  const RaftMessage& m = inFlight.message;
  std::string label = m.senderId + '>' + inFlight.to + ' ' + std::string(kindName(m.kind)) + " t" +
                      std::to_string(m.term);
  switch (m.kind) {
    case core::raft::mkRequestVote:
      label += " last=" + std::to_string(m.lastLogIndex) + '/' + std::to_string(m.lastLogTerm);
      break;
    case core::raft::mkVoteReply:
      label += m.success ? " granted" : " refused";
      break;
    case core::raft::mkAppendEntries:
      label += " prev=" + std::to_string(m.prevLogIndex) + '/' + std::to_string(m.prevLogTerm) +
               " entries=" + std::to_string(m.entries.size()) +
               " commit=" + std::to_string(m.leaderCommit);
      break;
    case core::raft::mkAppendReply:
      label += m.success ? " success match=" + std::to_string(m.matchIndex) : " refused";
      break;
  }
  return label;
}

RaftRun::RaftRun(const Options& options)
    : options_(options), cluster_(core::raft::newRaftCluster()) {
  for (std::size_t k = 1; k <= options.clusterSize; ++k) {
    ids_.push_back("n" + std::to_string(k));
    core::raft::addNode(*cluster_, ids_.back());
  }
  // Must follow the loop: it looks up every id in the cluster, and the lookup throws for a node
  // not yet added.
  recordApplies();
}

RaftRun::RaftRun(const RaftRun& other)
    : Run(other),
      options_(other.options_),
      cluster_(core::raft::newRaftCluster()),
      ids_(other.ids_),
      network_(other.network_),
      commands_(other.commands_),
      cut_(other.cut_),
      observations_(other.observations_) {
  // Copying the cluster pointer instead would let both runs step the same nodes.
  for (const NodeId& id : ids_) {
    cluster_->nodes.insert_or_assign(id, std::make_shared<RaftNode>(other.node(id)));
  }
  // The copied nodes still carry callbacks that record into the other run; this replaces them.
  recordApplies();
}

// Each node's callback records into this run's observations, so a copy of
// the run binds its own.
void RaftRun::recordApplies() {
  for (const NodeId& id : ids_) {
    RaftNode* applying = &node(id);
    // The index is taken as lastApplied + 1, which relies on the node calling back before it
    // advances lastApplied: with lastApplied at 4 the command is filed under 5. The lambda keeps
    // raw pointers to the run and the node, so neither may move; the run's move operations are
    // deleted.
    applying->applyCallback = [this, applying](const std::string& command, const core::Bytes&) {
      observations_.applied[applying->id][applying->lastApplied + 1] = command;
    };
  }
}

// Hands out a mutable node even from const methods, since constness stops at the cluster pointer.
// Throws std::out_of_range for an unknown id, so names read from text go through isNode first.
RaftNode& RaftRun::node(const NodeId& id) const { return *cluster_->nodes.at(id); }

RaftNodes RaftRun::nodes() const {
  RaftNodes all;
  for (const NodeId& id : ids_) {
    all.push_back(&node(id));
  }
  return all;
}

bool RaftRun::isNode(std::string_view id) const {
  return std::ranges::find(ids_, id) != ids_.end();
}

// A message is held back only when its ends lie on different sides. With n1 cut off from n2 and
// n3, n1>n2 is blocked and n2>n3 is not; storing {n2,n3} as the side would give the same answers.
bool RaftRun::blocked(const InFlight& inFlight) const {
  const auto onCutSide = [this](const NodeId& id) {
    return std::ranges::find(cut_, id) != cut_.end();
  };
  return !cut_.empty() && onCutSide(inFlight.message.senderId) != onCutSide(inFlight.to);
}

bool RaftRun::roomFor(std::size_t messages) const {
  return network_.size() + messages <= options_.maxInFlight;
}

// Everything listed here is accepted by apply in the same state, so the conditions of the two must
// change together. The reverse does not hold: apply also takes an election reaching fewer peers
// than there is room for.
std::vector<std::string> RaftRun::enabledSteps() const {
  std::vector<std::string> steps;
  // The min keeps the unsigned subtraction from wrapping to a huge number if the network ever
  // exceeded its bound.
  const std::size_t room = options_.maxInFlight - std::min(network_.size(), options_.maxInFlight);
  for (const NodeId& id : ids_) {
    const RaftNode& n = node(id);
    if (n.currentTerm < options_.maxTerm && room >= n.peers.size()) {
      steps.push_back("elect " + id);
    } else if (n.currentTerm < options_.maxTerm && room > 0) {
      // Fewer requests would be an election followed by a drop, which the
      // search reaches anyway.
      for (const std::vector<NodeId>& reached : subsetsOf(n.peers, room)) {
        std::string step = "elect " + id + " only";
        for (const NodeId& peer : reached) {
          step += ' ' + peer;
        }
        steps.push_back(std::move(step));
      }
    }
    if (!isLeader(n)) {
      continue;
    }
    // commands_ counts appends across the whole cluster, so two leaders are never offered the same
    // command name.
    if (commands_ < options_.maxCommands) {
      steps.push_back("append " + id + " c" + std::to_string(commands_ + 1));
    }
    if (roomFor(1)) {
      for (const NodeId& peer : ids_) {
        if (peer != id) {
          std::string step = "send " + id;
          step += ' ' + peer;
          steps.push_back(std::move(step));
        }
      }
    }
  }
  std::vector<std::string> labels;
  for (const InFlight& inFlight : network_) {
    std::string label = labelOf(inFlight);
    // Steps find messages by label and take the oldest match, so a second message with the same
    // label would only repeat the same steps.
    if (std::ranges::find(labels, label) != labels.end()) {
      continue;
    }
    // Needs no room check: a delivered message leaves the network before its reply enters, so the
    // network does not grow.
    if (!blocked(inFlight)) {
      steps.push_back("deliver " + label);
    }
    steps.push_back("drop " + label);
    if (roomFor(1)) {
      steps.push_back("duplicate " + label);
    }
    labels.push_back(std::move(label));
  }
  if (options_.partitions) {
    if (!cut_.empty()) {
      steps.emplace_back("heal");
    } else {
      // Every side of at most half the nodes: the other side is the rest.
      for (std::size_t size = 1; size * 2 <= ids_.size(); ++size) {
        // For three nodes only size 1 passes the bound, which gives the cuts n1, n2 and n3.
        for (const std::vector<NodeId>& side : subsetsOf(ids_, size)) {
          std::string step = "cut";
          for (const NodeId& id : side) {
            step += ' ' + id;
          }
          steps.push_back(std::move(step));
        }
      }
    }
  }
  return steps;
}

// Draws a verb by weight first, then one of its steps evenly, so many steps of one kind do not
// crowd out the others. If only deliveries and drops are enabled, a delivery is chosen 50 times in
// 54 on average, however many messages wait. Returns an empty string when nothing is enabled.
std::string RaftRun::chooseStep(std::mt19937_64& random) {
  const std::vector<std::string> steps = enabledSteps();
  if (steps.empty()) {
    return {};
  }
  // The keys are views, so steps must stay unchanged while the map is in use.
  std::map<std::string_view, std::vector<std::size_t>> byVerb;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    byVerb[firstWord(steps[k])].push_back(k);
  }
  std::vector<const std::vector<std::size_t>*> groups;
  std::vector<unsigned> weights;
  // Each verb that enabledSteps can produce needs a weight: one without would never be chosen, and
  // if it were the only one enabled, groups would be empty and the pick below would index past its
  // end.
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

// Separates two failures: text that cannot be a label throws, while a well-formed label that
// matches nothing in flight gives nullopt, which apply reports as a step not enabled. The scan
// runs in order of sending, so the first match is the oldest.
std::optional<std::size_t> RaftRun::findMessage(std::string_view label) const {
  const std::vector<std::string_view> words = splitWords(label);
  const std::size_t arrow = words.empty() ? std::string_view::npos : words[0].find('>');
  if (words.size() < 3 || arrow == std::string_view::npos || !isNode(words[0].substr(0, arrow)) ||
      !isNode(words[0].substr(arrow + 1)) ||
      (words[1] != "RequestVote" && words[1] != "VoteReply" && words[1] != "AppendEntries" &&
       words[1] != "AppendReply")) {
    throw std::invalid_argument("not a Raft message: " + std::string(label));
  }
  for (std::size_t k = 0; k < network_.size(); ++k) {
    if (labelOf(network_[k]) == label) {
      return k;
    }
  }
  return std::nullopt;
}

// Throws for a line that is not a step and returns false for one that is well formed but not
// possible now. Each branch makes these checks before its first change, so a refused step leaves
// the run as it was.
bool RaftRun::apply(std::string_view step) {
  const std::vector<std::string_view> words = splitWords(step);
  const std::string_view verb = words.empty() ? std::string_view{} : words[0];
  const auto nodeArgument = [&](std::size_t k) -> RaftNode& {
    if (k >= words.size() || !isNode(words[k])) {
      throw std::invalid_argument("not a Raft step: " + std::string(step));
    }
    return node(std::string(words[k]));
  };
  const auto expectWords = [&](std::size_t count) {
    if (words.size() != count) {
      throw std::invalid_argument("not a Raft step: " + std::string(step));
    }
  };
  if (verb == "elect") {
    RaftNode& candidate = nodeArgument(1);
    std::vector<NodeId> reached = candidate.peers;
    if (words.size() > 2) {
      if (words[2] != "only" || words.size() == 3) {
        throw std::invalid_argument("not a Raft step: " + std::string(step));
      }
      reached.clear();
      for (std::size_t k = 3; k < words.size(); ++k) {
        reached.push_back(nodeArgument(k).id);
      }
    }
    // Room is needed only for the requests that will enter, which is what lets a partial election
    // go ahead in a nearly full network.
    if (candidate.currentTerm >= options_.maxTerm || !roomFor(reached.size())) {
      return false;
    }
    core::raft::becomeCandidate(candidate);
    std::vector<RaftMessage> requests = core::raft::requestVote(candidate);
    // Pairs requests[k] with peers[k], so it depends on requestVote returning one request per peer
    // in the order of peers.
    for (std::size_t k = 0; k < requests.size(); ++k) {
      if (std::ranges::find(reached, candidate.peers[k]) != reached.end()) {
        network_.push_back(InFlight{candidate.peers[k], std::move(requests[k])});
      }
    }
  } else if (verb == "append") {
    expectWords(3);
    RaftNode& leader = nodeArgument(1);
    if (!isLeader(leader) || commands_ >= options_.maxCommands) {
      return false;
    }
    const std::string command(words[2]);
    core::raft::appendLog(leader, command, core::bytesOf(command));
    ++commands_;
  } else if (verb == "send") {
    expectWords(3);
    RaftNode& leader = nodeArgument(1);
    const RaftNode& peer = nodeArgument(2);
    if (!isLeader(leader) || &peer == &leader || !roomFor(1)) {
      return false;
    }
    network_.push_back(InFlight{peer.id, core::raft::appendEntries(leader, peer.id)});
  } else if (verb == "deliver" || verb == "drop" || verb == "duplicate") {
    if (words.size() < 2) {
      throw std::invalid_argument("not a Raft step: " + std::string(step));
    }
    // A label contains spaces, so it is cut from the step itself, from the second word to the end.
    // The pointer difference is that word's offset, 8 for "deliver n1>n2 ...", and is valid only
    // because the words are views into step.
    const std::optional<std::size_t> found =
        findMessage(step.substr(static_cast<std::size_t>(words[1].data() - step.data())));
    if (!found || (verb == "deliver" && blocked(network_[*found])) ||
        (verb == "duplicate" && !roomFor(1))) {
      return false;
    }
    if (verb == "deliver") {
      deliver(*found);
    } else if (verb == "drop") {
      network_.erase(network_.begin() + static_cast<std::ptrdiff_t>(*found));
    } else {
      // The copy joins the end as the youngest message. Pushing an element of the same vector is
      // allowed even when the vector reallocates.
      network_.push_back(network_[*found]);
    }
  } else if (verb == "cut") {
    std::vector<NodeId> side;
    for (std::size_t k = 1; k < words.size(); ++k) {
      side.push_back(nodeArgument(k).id);
    }
    // Sorting brings repeated names together for adjacent_find: n2 n1 n2 becomes n1 n2 n2. With
    // repeats ruled out, a side as large as the cluster must name every node.
    std::ranges::sort(side);
    if (side.empty() || std::ranges::adjacent_find(side) != side.end() ||
        side.size() == ids_.size()) {
      throw std::invalid_argument("not a cut of the cluster: " + std::string(step));
    }
    if (!cut_.empty()) {
      return false;
    }
    cut_ = std::move(side);
  } else if (verb == "heal") {
    expectWords(1);
    if (cut_.empty()) {
      return false;
    }
    cut_.clear();
  } else {
    throw std::invalid_argument("not a Raft step: " + std::string(step));
  }
  // Reached only by steps that took effect. The history invariants depend on seeing every such
  // step, so a new branch must fall through to here and not return true by itself.
  observe(observations_, nodes());
  return true;
}

void RaftRun::deliver(std::size_t position) {
  // Copied, because the erase below would leave a reference pointing at another message or past
  // the end.
  const InFlight inFlight = network_[position];
  network_.erase(network_.begin() + static_cast<std::ptrdiff_t>(position));
  RaftNode& to = node(inFlight.to);
  const RaftMessage& message = inFlight.message;
  switch (message.kind) {
    case core::raft::mkRequestVote:
      network_.push_back(InFlight{message.senderId, core::raft::handleRequestVote(to, message)});
      break;
    case core::raft::mkVoteReply:
      deliverVoteReply(to, message);
      break;
    case core::raft::mkAppendEntries:
      network_.push_back(InFlight{message.senderId, deliverAppendEntries(to, message)});
      break;
    case core::raft::mkAppendReply:
      deliverAppendReply(to, message.senderId, message);
      break;
  }
}

// The result is what enters the network, so an override can alter the reply, or the follower,
// after the real handler has run.
RaftMessage RaftRun::deliverAppendEntries(RaftNode& follower, const RaftMessage& request) {
  return core::raft::handleAppendEntries(follower, request);
}

void RaftRun::deliverVoteReply(RaftNode& candidate, const RaftMessage& reply) {
  core::raft::handleVoteReply(candidate, reply);
}

void RaftRun::deliverAppendReply(RaftNode& leader, const NodeId& follower,
                                 const RaftMessage& reply) {
  core::raft::handleAppendReply(leader, follower, reply);
}

// Judges the state as of the last applied step; before the first one the observations are still
// empty.
std::optional<Violation> RaftRun::check() const { return checkRaft(observations_, nodes()); }

// A derived run must override this too, or its clones would be plain RaftRun objects without its
// delivery rules.
std::unique_ptr<Run> RaftRun::clone() const { return std::make_unique<RaftRun>(*this); }

std::unique_ptr<Run> RaftComponent::start(const Options& options) const {
  return std::make_unique<RaftRun>(options);
}

}  // namespace explore

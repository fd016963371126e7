/*
 * Converts between the text of a step and its structured form. labelOf writes a message in flight
 * as a label of route, kind, term and the fields that matter for its kind; parseRaftStep reads a
 * line into a RaftStep, keeping such a label as text for the steps that act on a message. Nodes
 * are written from 1 and held as positions from 0. Nothing is kept between calls, and a line that
 * does not parse throws std::invalid_argument.
 */
#include "tools/tla_explore/raft/raft_steps.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "tools/tla_explore/numbers.h"
#include "tools/tla_explore/step_words.h"

namespace explore::raft {
namespace {

using core::raft::RaftMessage;

// wellFormedLabel spells out the same six words, so a new or renamed kind has to change in both
// places, or labels written here are refused when read back.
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
    case core::raft::mkInstallSnapshot:
      return "InstallSnapshot";
    case core::raft::mkInstallSnapshotReply:
      return "InstallSnapshotReply";
  }
  return "";
}

// The position of the node that word names ("n2" is 1), if it is one.
std::optional<std::size_t> nodeOf(std::string_view word, std::size_t clusterSize) {
  // Refusing a leading zero gives each node a single spelling: "n01" is no node. In a cluster of
  // 3, "n3" gives 2 and "n4" gives nothing.
  if (word.size() < 2 || word[0] != 'n' || word[1] == '0') {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> number = parseNumber(word.substr(1));
  if (!number || *number == 0 || *number > clusterSize) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*number - 1);
}

// Needs a route, a kind and at least one word more, counted from first. Only the route and the
// kind are checked; the term and what follows pass as they are.
bool wellFormedLabel(const std::vector<std::string_view>& words, std::size_t first,
                     std::size_t clusterSize) {
  if (words.size() < first + 3) {
    return false;
  }
  const std::string_view route = words[first];
  const std::size_t arrow = route.find('>');
  return arrow != std::string_view::npos && nodeOf(route.substr(0, arrow), clusterSize) &&
         nodeOf(route.substr(arrow + 1), clusterSize) &&
         (words[first + 1] == "RequestVote" || words[first + 1] == "VoteReply" ||
          words[first + 1] == "AppendEntries" || words[first + 1] == "AppendReply" ||
          words[first + 1] == "InstallSnapshot" || words[first + 1] == "InstallSnapshotReply");
}

}  // namespace

std::string nodeName(std::size_t k) { return "n" + std::to_string(k + 1); }

// Entries and snapshot data appear only by their size, so messages that differ just in those
// contents get the same label. An append may read "n1>n2 AppendEntries t1 prev=0/0 entries=1
// commit=0".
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
      // A conflictIndex of 0 stands for no hint, and the label then leaves it out.
      if (m.conflictIndex != 0) {
        label += " hint=" + std::to_string(m.conflictIndex) + '/' + std::to_string(m.conflictTerm);
      }
      break;
    case core::raft::mkInstallSnapshot:
      label += " snapshot=" + std::to_string(m.snapshotIndex) + '/' +
               std::to_string(m.snapshotTerm) + " offset=" + std::to_string(m.offset) +
               " bytes=" + std::to_string(m.data.size()) + (m.done ? " done" : "");
      break;
    case core::raft::mkInstallSnapshotReply:
      label += " snapshot=" + std::to_string(m.snapshotIndex) +
               (m.success ? " installed match=" + std::to_string(m.matchIndex)
                          : " offset=" + std::to_string(m.offset));
      break;
  }
  return label;
}

RaftStep parseRaftStep(std::string_view line, std::size_t clusterSize) {
  const std::vector<std::string_view> words = splitWords(line);
  const auto notAStep = [&] {
    return std::invalid_argument("not a Raft step: " + std::string(line));
  };
  // Checks that word k exists before reading it, so a line that ends too early throws like one
  // with a bad node name.
  const auto node = [&](std::size_t k) {
    if (k >= words.size()) {
      throw notAStep();
    }
    const std::optional<std::size_t> found = nodeOf(words[k], clusterSize);
    if (!found) {
      throw notAStep();
    }
    return *found;
  };
  // The count includes the verb, and being exact it also refuses surplus words.
  const auto expectWords = [&](std::size_t count) {
    if (words.size() != count) {
      throw notAStep();
    }
  };
  RaftStep step;
  // An empty line gets an empty verb, which matches no branch and ends in the final throw.
  const std::string_view verb = words.empty() ? std::string_view{} : words[0];
  if (verb == "elect") {
    step.verb = svElect;
    step.node = node(1);
    if (words.size() > 2) {
      // "only" must be followed by at least one node: "elect n1 only n2" gives nodes {1}, while
      // "elect n1 only" throws.
      if (words[2] != "only" || words.size() == 3) {
        throw notAStep();
      }
      step.only = true;
      for (std::size_t k = 3; k < words.size(); ++k) {
        step.nodes.push_back(node(k));
      }
    }
  } else if (verb == "append") {
    expectWords(3);
    step.verb = svAppend;
    step.node = node(1);
    step.command = std::string(words[2]);
  } else if (verb == "send") {
    expectWords(3);
    step.verb = svSend;
    step.node = node(1);
    step.nodes.push_back(node(2));
  } else if (verb == "restart" || verb == "corrupt" || verb == "snapshot") {
    expectWords(2);
    step.verb = verb == "restart" ? svRestart : verb == "corrupt" ? svCorrupt : svSnapshot;
    step.node = node(1);
  } else if (verb == "deliver" || verb == "drop" || verb == "duplicate") {
    if (!wellFormedLabel(words, 1, clusterSize)) {
      throw notAStep();
    }
    step.verb = verb == "deliver" ? svDeliver : verb == "drop" ? svDrop : svDuplicate;
    // words[1] points into line, so the pointer difference is the label's offset, 8 after "deliver
    // ". The label keeps its inner spacing as written; only spaces at the end are trimmed.
    step.label = std::string(line.substr(static_cast<std::size_t>(words[1].data() - line.data())));
    while (!step.label.empty() && step.label.back() == ' ') {
      step.label.pop_back();
    }
  } else if (verb == "cut") {
    step.verb = svCut;
    for (std::size_t k = 1; k < words.size(); ++k) {
      step.nodes.push_back(node(k));
    }
    // Sorting gives a cut one form whatever the order of its words ("cut n3 n1" becomes {0, 2})
    // and puts repeats side by side, where adjacent_find can see them.
    std::ranges::sort(step.nodes);
    // With repeats ruled out first, a size equal to clusterSize means that every node is named,
    // which leaves no other side to cut from.
    if (step.nodes.empty() || std::ranges::adjacent_find(step.nodes) != step.nodes.end() ||
        step.nodes.size() == clusterSize) {
      throw std::invalid_argument("not a cut of the cluster: " + std::string(line));
    }
  } else if (verb == "heal") {
    expectWords(1);
    step.verb = svHeal;
  } else {
    throw notAStep();
  }
  return step;
}

}  // namespace explore::raft

// The cycle search and the choice of a victim.
//
// The search is a depth-first search from every root in increasing
// identifier order, visiting each node's holders in array order. Its path
// lives in an explicit stack of frames rather than in recursion, so the
// depth of a wait chain is bounded by memory, not by the thread's stack.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace core::deadlock {
namespace {

// What the search knows of a node, by the node's position among the sorted
// nodes; dense positions keep the search free of per-node allocations.
struct NodeMark {
  bool entered = false;
  bool onPath = false;
  std::size_t depth = 0;  // its index in the path while onPath
};

// A node on the search path and how far its holders have been gone through.
// Each frame was entered from the frame below it, so the path is also the
// chain of parents that a cycle is read back along.
struct Frame {
  std::size_t position = 0;
  const std::vector<TxnId>* holders = nullptr;  // nullptr: no outgoing edge
  std::size_t next = 0;
};

class CycleSearch {
 public:
  explicit CycleSearch(const DeadlockDetector& detector)
      : detector_(detector),
        nodes_(detector.knownTxns.begin(), detector.knownTxns.end()),
        marks_(nodes_.size()) {
    std::sort(nodes_.data(), nodes_.data() + nodes_.size());
  }

  // Searches from every node not yet entered, in increasing order; returns
  // the first cycle found, or an empty array.
  std::vector<TxnId> run() {
    for (std::size_t root = 0; root < nodes_.size(); ++root) {
      if (marks_[root].entered) {
        continue;
      }
      std::vector<TxnId> cycle = from(root);
      if (!cycle.empty()) {
        return cycle;
      }
    }
    return {};
  }

 private:
  // Searches from one root; returns the first cycle closed along the path,
  // or an empty array.
  std::vector<TxnId> from(std::size_t root) {
    enter(root);
    while (!path_.empty()) {
      Frame& top = path_.back();
      if (top.holders == nullptr || top.next == top.holders->size()) {
        marks_[top.position].onPath = false;
        path_.pop_back();
        continue;
      }
      const std::size_t neighbour = positionOf((*top.holders)[top.next++]);
      if (!marks_[neighbour].entered) {
        enter(neighbour);
      } else if (marks_[neighbour].onPath) {
        return cycleClosedAt(neighbour);
      }
    }
    return {};
  }

  // Every holder is a node (the detector's first invariant), so the search
  // always lands on it.
  [[nodiscard]] std::size_t positionOf(TxnId txn) const {
    const TxnId* first = nodes_.data();
    return static_cast<std::size_t>(std::lower_bound(first, first + nodes_.size(), txn) - first);
  }

  void enter(std::size_t position) {
    marks_[position] = NodeMark{true, true, path_.size()};
    const auto holders = detector_.waitingFor.find(nodes_[position]);
    path_.push_back(
        {position, holders == detector_.waitingFor.end() ? nullptr : &holders->second, 0});
  }

  // The cycle that the edge from the top of the path to neighbour closes:
  // the nodes entered after neighbour, down to the top, then neighbour
  // itself. A node waiting for itself gives itself twice.
  [[nodiscard]] std::vector<TxnId> cycleClosedAt(std::size_t neighbour) const {
    std::vector<TxnId> cycle;
    const std::size_t first = marks_[neighbour].depth + 1;
    if (first == path_.size()) {
      cycle.push_back(nodes_[neighbour]);
    }
    cycle.reserve(path_.size() - first + 1);
    for (std::size_t depth = first; depth < path_.size(); ++depth) {
      cycle.push_back(nodes_[path_[depth].position]);
    }
    cycle.push_back(nodes_[neighbour]);
    return cycle;
  }

  const DeadlockDetector& detector_;
  std::vector<TxnId> nodes_;     // increasing
  std::vector<NodeMark> marks_;  // by position in nodes_
  std::vector<Frame> path_;      // root first
};

}  // namespace

std::vector<TxnId> detectCycle(const DeadlockDetector& detector) {
  return CycleSearch(detector).run();
}

bool hasDeadlock(const DeadlockDetector& detector) { return !detectCycle(detector).empty(); }

TxnId findDeadlockVictim(const DeadlockDetector& detector) {
  const std::vector<TxnId> cycle = detectCycle(detector);
  return cycle.empty() ? 0 : *std::max_element(cycle.begin(), cycle.end());
}

}  // namespace core::deadlock

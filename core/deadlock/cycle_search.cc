// The cycle search and the choice of a victim.
//
// The search is a depth-first search from every root in increasing
// identifier order, visiting each node's holders in array order. Its path
// lives in an explicit stack of frames rather than in recursion, so the
// depth of a wait chain is bounded by memory, not by the thread's stack.
//
// Its cost is linear in the graph: the nodes are put in order by a radix
// sort and found again through a hash table of their positions, not by a
// comparison sort and binary searches.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace core::deadlock {
namespace {

// Sorts identifiers in increasing order, one byte per pass from the lowest,
// with as many passes as the largest identifier has bytes.
void radixSort(std::vector<TxnId>& ids) {
  constexpr std::size_t kDigitBits = 8;
  constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
  const TxnId largest = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
  std::vector<TxnId> scratch(ids.size());
  for (std::size_t shift = 0; shift < std::bit_width(largest); shift += kDigitBits) {
    std::array<std::size_t, kDigits + 1> starts{};
    for (const TxnId id : ids) {
      ++starts[((id >> shift) & (kDigits - 1)) + 1];
    }
    for (std::size_t digit = 1; digit <= kDigits; ++digit) {
      starts[digit] += starts[digit - 1];
    }
    for (const TxnId id : ids) {
      scratch[starts[(id >> shift) & (kDigits - 1)]++] = id;
    }
    ids.swap(scratch);
  }
}

// The position of each node among the sorted nodes, by identifier: open
// addressing with linear probing in a table of at least twice as many
// slots as nodes, so a lookup takes expected constant time.
class PositionIndex {
 public:
  explicit PositionIndex(const std::vector<TxnId>& nodes)
      : bits_(std::bit_width(std::max<std::size_t>(2 * nodes.size(), 2) - 1)),
        slots_(std::size_t{1} << bits_) {
    for (std::size_t position = 0; position < nodes.size(); ++position) {
      std::size_t slot = home(nodes[position]);
      while (slots_[slot].positionPlusOne != 0) {
        slot = next(slot);
      }
      slots_[slot] = {nodes[position], position + 1};
    }
  }

  // REQUIRES: txn is one of the nodes.
  [[nodiscard]] std::size_t at(TxnId txn) const {
    std::size_t slot = home(txn);
    while (slots_[slot].txn != txn || slots_[slot].positionPlusOne == 0) {
      slot = next(slot);
    }
    return slots_[slot].positionPlusOne - 1;
  }

 private:
  struct Slot {
    TxnId txn = 0;
    std::size_t positionPlusOne = 0;  // 0: empty
  };

  // Fibonacci hashing: the top bits of the identifier times 2^64 / phi.
  [[nodiscard]] std::size_t home(TxnId txn) const {
    return static_cast<std::size_t>((txn * 0x9E3779B97F4A7C15ULL) >> (64 - bits_));
  }
  [[nodiscard]] std::size_t next(std::size_t slot) const {
    return (slot + 1) & (slots_.size() - 1);
  }

  std::size_t bits_;
  std::vector<Slot> slots_;
};

// The nodes in increasing order and the position of each among them.
// Identifiers handed out one after another are dense: a table indexed by
// identifier then orders them in one pass and finds each with one look-up
// near the last. Sparse identifiers are radix-sorted and found through a
// hash table.
class NodeOrder {
 public:
  explicit NodeOrder(const std::unordered_set<TxnId>& known) : nodes_(known.begin(), known.end()) {
    if (nodes_.empty()) {
      return;
    }
    const auto [lowest, highest] = std::minmax_element(nodes_.begin(), nodes_.end());
    lowest_ = *lowest;
    const TxnId span = *highest - lowest_;
    if (span / kDenseSlotsPerNode < nodes_.size()) {
      orderDensely(static_cast<std::size_t>(span) + 1);
    } else {
      radixSort(nodes_);
      hashed_.emplace(nodes_);
    }
  }

  [[nodiscard]] const std::vector<TxnId>& nodes() const { return nodes_; }

  // REQUIRES: txn is a node.
  [[nodiscard]] std::size_t positionOf(TxnId txn) const {
    return hashed_ ? hashed_->at(txn) : dense_[static_cast<std::size_t>(txn - lowest_)];
  }

 private:
  // How many table slots per node the dense table may take at most.
  static constexpr TxnId kDenseSlotsPerNode = 4;

  void orderDensely(std::size_t slots) {
    dense_.assign(slots, 0);
    for (const TxnId txn : nodes_) {
      dense_[static_cast<std::size_t>(txn - lowest_)] = 1;
    }
    nodes_.clear();
    for (std::size_t slot = 0; slot < slots; ++slot) {
      if (dense_[slot] != 0) {
        dense_[slot] = nodes_.size();
        nodes_.push_back(lowest_ + slot);
      }
    }
  }

  std::vector<TxnId> nodes_;        // increasing once constructed
  TxnId lowest_ = 0;                // the smallest node
  std::vector<std::size_t> dense_;  // by identifier - lowest_: the position
  std::optional<PositionIndex> hashed_;
};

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
      : order_(detector.knownTxns),
        nodes_(order_.nodes()),
        holders_(nodes_.size()),
        marks_(nodes_.size()) {
    // One pass over the waiters instead of a look-up per node.
    for (const auto& [waiter, holders] : detector.waitingFor) {
      holders_[order_.positionOf(waiter)] = &holders;
    }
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

  // Every holder and waiter is a node (the detector's first invariant), so
  // the order always holds it.
  [[nodiscard]] std::size_t positionOf(TxnId txn) const { return order_.positionOf(txn); }

  void enter(std::size_t position) {
    marks_[position] = NodeMark{true, true, path_.size()};
    path_.push_back({position, holders_[position], 0});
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

  NodeOrder order_;
  const std::vector<TxnId>& nodes_;                 // increasing
  std::vector<const std::vector<TxnId>*> holders_;  // by position; nullptr: no key
  std::vector<NodeMark> marks_;                     // by position in nodes_
  std::vector<Frame> path_;                         // root first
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

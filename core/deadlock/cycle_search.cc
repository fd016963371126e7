// The cycle search, the choice of a victim, and what the detector knows of
// its cycles between changes.
//
// The full search is a depth-first search from every root in increasing
// identifier order, following each node's arcs in the order first added.
// Its path lives in an explicit stack of frames rather than in recursion, so
// the depth of a wait chain is bounded by memory, not by the thread's stack.
// A repeated wait is left out of it: the first time the search follows an
// arc it either closes a cycle or finishes the holder, so following the arc
// again would change nothing.
//
// Knowledge kept between changes: whether the graph is acyclic apart from
// the arcs added since (a new arc w -> h closes a cycle only if h reaches
// w), whether it surely holds a cycle, and the last full answer until the
// next change. A repeated wait changes none of them; a removal keeps a
// graph acyclic.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/deadlock/wait_for_graph.h"

namespace core::deadlock {
namespace {

// Sorts (identifier, slot) pairs by identifier minus `lowest`, one byte per
// pass from the lowest, with as many passes as the span has bytes.
void radixSort(std::vector<std::pair<TxnId, Slot>>& items,
               std::vector<std::pair<TxnId, Slot>>& spare, TxnId lowest, TxnId span) {
  constexpr std::size_t kDigitBits = 8;
  constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
  spare.resize(items.size());
  for (std::size_t shift = 0; shift < std::bit_width(span); shift += kDigitBits) {
    std::array<std::size_t, kDigits + 1> starts{};
    for (const auto& item : items) {
      ++starts[(((item.first - lowest) >> shift) & (kDigits - 1)) + 1];
    }
    for (std::size_t digit = 1; digit <= kDigits; ++digit) {
      starts[digit] += starts[digit - 1];
    }
    for (const auto& item : items) {
      spare[starts[((item.first - lowest) >> shift) & (kDigits - 1)]++] = item;
    }
    items.swap(spare);
  }
}

}  // namespace

void SearchScratch::begin(std::size_t nodes) {
  if (marks.size() < nodes) {
    marks.resize(nodes);
  }
  if (++epoch == 0) {
    std::fill(marks.begin(), marks.end(), Mark{});
    epoch = 1;
  }
}

void WaitForGraph::noteNewArc(Slot waiter, Slot holder) {
  cycleKnown_ = false;
  if (knowledge_ != Knowledge::kAcyclicBesidesPending) {
    return;
  }
  if (pendingCount_ == kMaxPending) {
    knowledge_ = Knowledge::kUnknown;
    pendingCount_ = 0;
    return;
  }
  pending_[pendingCount_++] = {waiter, holder};
}

void WaitForGraph::noteRemoval(Slot node) {
  const auto names = [node](const PendingArc& arc) {
    return arc.waiter == node || arc.holder == node;
  };
  pendingCount_ = static_cast<std::size_t>(
      std::remove_if(pending_.begin(),
                     pending_.begin() + static_cast<std::ptrdiff_t>(pendingCount_), names) -
      pending_.begin());
  // A cycle that the removed node is not on survives it.
  const bool knownCycleSurvives =
      cycleKnown_ && !cycle_.empty() &&
      std::find(cycle_.begin(), cycle_.end(), nodes_[node].id) == cycle_.end();
  if (knowledge_ == Knowledge::kCyclic && !knownCycleSurvives) {
    knowledge_ = Knowledge::kUnknown;
  }
  cycleKnown_ = false;
}

bool WaitForGraph::reaches(Slot from, Slot target) const {
  if (from == target) {
    return true;
  }
  SearchScratch& s = scratch_;
  s.begin(nodes_.size());
  s.stack.clear();
  s.marks[from].stamp = s.epoch;
  s.stack.push_back(from);
  while (!s.stack.empty()) {
    const Slot node = s.stack.back();
    s.stack.pop_back();
    for (Slot arc = nodes_[node].firstArc; arc != kNone; arc = arcs_[arc].nextOut) {
      const Slot holder = arcs_[arc].holder;
      if (holder == target) {
        return true;
      }
      if (s.marks[holder].stamp != s.epoch) {
        s.marks[holder].stamp = s.epoch;
        s.stack.push_back(holder);
      }
    }
  }
  return false;
}

bool WaitForGraph::pendingArcClosesACycle() const {
  const std::size_t count = pendingCount_;
  pendingCount_ = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (reaches(pending_[i].holder, pending_[i].waiter)) {
      return true;
    }
  }
  return false;
}

bool WaitForGraph::hasCycle() const {
  if (cycleKnown_) {
    return !cycle_.empty();
  }
  if (knowledge_ == Knowledge::kAcyclicBesidesPending) {
    if (!pendingArcClosesACycle()) {
      cycle_.clear();
      cycleKnown_ = true;
      return false;
    }
    knowledge_ = Knowledge::kCyclic;
  }
  return knowledge_ == Knowledge::kCyclic || !cycle().empty();
}

const std::vector<TxnId>& WaitForGraph::cycle() const {
  if (!cycleKnown_ && knowledge_ == Knowledge::kAcyclicBesidesPending) {
    static_cast<void>(hasCycle());
  }
  if (!cycleKnown_) {
    cycle_ = fullSearch();
    cycleKnown_ = true;
    knowledge_ = cycle_.empty() ? Knowledge::kAcyclicBesidesPending : Knowledge::kCyclic;
    pendingCount_ = 0;
  }
  return cycle_;
}

// Fills scratch_.roots with the live nodes in increasing identifier order.
// Identifiers handed out one after another are dense: a table indexed by
// identifier then orders them in one pass. Sparse ones are radix-sorted.
void WaitForGraph::orderRoots() const {
  SearchScratch& s = scratch_;
  s.roots.clear();
  if (nodeCount() == 0) {
    return;
  }
  TxnId lowest = ~TxnId{0};
  TxnId highest = 0;
  for (const Node& node : nodes_) {
    if (node.live) {
      lowest = std::min(lowest, node.id);
      highest = std::max(highest, node.id);
    }
  }
  const TxnId span = highest - lowest;
  // How many table slots per node the dense table may take at most.
  constexpr TxnId kDenseSlotsPerNode = 4;
  if (span / kDenseSlotsPerNode < nodeCount()) {
    s.table.assign(static_cast<std::size_t>(span) + 1, 0);
    for (std::size_t slot = 0; slot < nodes_.size(); ++slot) {
      if (nodes_[slot].live) {
        s.table[static_cast<std::size_t>(nodes_[slot].id - lowest)] = static_cast<Slot>(slot + 1);
      }
    }
    for (const Slot entry : s.table) {
      if (entry != 0) {
        s.roots.push_back(entry - 1);
      }
    }
    return;
  }
  s.sorted.clear();
  for (std::size_t slot = 0; slot < nodes_.size(); ++slot) {
    if (nodes_[slot].live) {
      s.sorted.emplace_back(nodes_[slot].id, static_cast<Slot>(slot));
    }
  }
  radixSort(s.sorted, s.sortSpare, lowest, span);
  for (const auto& [id, slot] : s.sorted) {
    s.roots.push_back(slot);
  }
}

std::vector<TxnId> WaitForGraph::fullSearch() const {
  orderRoots();
  SearchScratch& s = scratch_;
  s.begin(nodes_.size());
  const auto enter = [&](Slot node) {
    s.marks[node] = {s.epoch, static_cast<Slot>(s.path.size())};
    s.path.push_back({node, nodes_[node].firstArc});
  };
  for (const Slot root : s.roots) {
    if (s.marks[root].stamp == s.epoch) {
      continue;
    }
    s.path.clear();
    enter(root);
    while (!s.path.empty()) {
      SearchScratch::Frame& top = s.path.back();
      if (top.nextArc == kNone) {
        s.marks[top.node].depth = kNone;
        s.path.pop_back();
        continue;
      }
      const Slot holder = arcs_[top.nextArc].holder;
      top.nextArc = arcs_[top.nextArc].nextOut;
      const SearchScratch::Mark mark = s.marks[holder];
      if (mark.stamp != s.epoch) {
        enter(holder);
      } else if (mark.depth != kNone) {
        // The nodes entered after the holder, down to the top, then the
        // holder itself; a node waiting for itself gives itself twice.
        std::vector<TxnId> found;
        const std::size_t first = std::size_t{mark.depth} + 1;
        found.reserve(s.path.size() - first + 2);
        if (first == s.path.size()) {
          found.push_back(nodes_[holder].id);
        }
        for (std::size_t depth = first; depth < s.path.size(); ++depth) {
          found.push_back(nodes_[s.path[depth].node].id);
        }
        found.push_back(nodes_[holder].id);
        return found;
      }
    }
  }
  return {};
}

std::vector<TxnId> detectCycle(const DeadlockDetector& detector) {
  return detector.graph_->cycle();
}

bool hasDeadlock(const DeadlockDetector& detector) { return detector.graph_->hasCycle(); }

TxnId findDeadlockVictim(const DeadlockDetector& detector) {
  const std::vector<TxnId>& cycle = detector.graph_->cycle();
  return cycle.empty() ? 0 : *std::max_element(cycle.begin(), cycle.end());
}

}  // namespace core::deadlock

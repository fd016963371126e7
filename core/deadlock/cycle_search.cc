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
#include <limits>
#include <utility>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/deadlock/internal/wait_for_graph.h"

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

// How far a search has got.
enum class Progress : std::uint8_t { kCycle, kFinished, kLong };

}  // namespace

void WaitForGraph::beginSearch() const {
  // Each search takes two new mark values; below them, nothing is entered.
  if (epoch_ >= std::numeric_limits<std::uint32_t>::max() - 2) {
    for (NodeHot& node : hot_) {
      node.mark = 0;
    }
    epoch_ = 0;
  }
  epoch_ += 2;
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
      std::find(cycle_.begin(), cycle_.end(), ids_[node]) == cycle_.end();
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
  beginSearch();
  s.stack.clear();
  hot_[from].mark = epoch_;
  s.stack.push_back(from);
  while (!s.stack.empty()) {
    const Slot node = s.stack.back();
    s.stack.pop_back();
    for (Slot arc = hot_[node].firstArc; arc != kNone; arc = hops_[arc].nextOut) {
      const Slot holder = hops_[arc].holder;
      if (holder == target) {
        return true;
      }
      if (!entered(holder)) {
        hot_[holder].mark = epoch_;
        s.stack.push_back(holder);
      }
    }
  }
  return false;
}

bool WaitForGraph::pendingArcClosesACycle() const {
  // Forgotten only once answered: a search that fails to allocate leaves
  // them pending.
  bool closes = false;
  for (std::size_t i = 0; i < pendingCount_ && !closes; ++i) {
    closes = reaches(pending_[i].holder, pending_[i].waiter);
  }
  pendingCount_ = 0;
  return closes;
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
    fullSearch(cycle_);
    cycleKnown_ = true;
    knowledge_ = cycle_.empty() ? Knowledge::kAcyclicBesidesPending : Knowledge::kCyclic;
    pendingCount_ = 0;
  }
  return cycle_;
}

bool WaitForGraph::acyclicByPeeling() const {
  SearchScratch& s = scratch_;
  std::vector<std::uint8_t>& few = s.fewWaiters;
  std::vector<SearchScratch::UnsetSlot>& many = s.manyWaiters;
  constexpr std::uint8_t kMany = SearchScratch::kManyWaiters;
  // One pass in memory order counts the arcs into each node.
  few.assign(nodes_.size(), 0);
  many.resize(nodes_.size());
  for (const Hop& hop : hops_) {
    const Slot holder = hop.holder;
    if (holder == kNone) {
      continue;
    }
    std::uint8_t& count = few[holder];
    if (count != kMany) [[likely]] {
      if (++count == kMany) {
        many[holder].value = kMany;
      }
    } else {
      ++many[holder].value;
    }
  }
  // Whether the last arc into `holder` not yet peeled has now been peeled.
  const auto peelArcInto = [&](Slot holder) {
    std::uint8_t& count = few[holder];
    if (count != kMany) [[likely]] {
      return --count == 0;
    }
    return --many[holder].value == 0;
  };
  // The queue of nodes to peel, each node once, written without branches:
  // whether a node joins it is as likely as not, which a branch would
  // mispredict half the time.
  std::vector<SearchScratch::UnsetSlot>& peeled = s.peeled;
  peeled.resize(nodeCount());
  std::size_t known = 0;
  for (std::size_t slot = 0; slot < nodes_.size() && known < peeled.size(); ++slot) {
    peeled[known].value = static_cast<Slot>(slot);
    known += static_cast<std::size_t>(live_[slot] != 0) & static_cast<std::size_t>(few[slot] == 0);
  }
  // The nodes to peel are known ahead of their turn, so each node's records
  // are fetched in stages, each stage reading what the one before fetched:
  // the node; then the holders' counts, or for a node whose arcs must be
  // read from its list, its first arc, its next arc, its holders' counts.
  // Misses that would come one after another overlap. Further ahead still,
  // the node is fetched into the second-level cache alone: at a million
  // nodes nearly every node of the queue is a miss to memory, and fetched
  // into the first level from the start those misses fill its few miss
  // buffers, so that every later fetch waits for one of them; from the
  // second level, the first stage's fetch is short.
  constexpr std::size_t kStage = 8;
  constexpr std::size_t kSecondLevelStage = 8 * kStage;
  const auto nodeAt = [&](std::size_t at) -> const NodeHot& { return hot_[peeled[at].value]; };
  for (std::size_t at = 0; at < known; ++at) {
    if (at + kSecondLevelStage < known) {
      __builtin_prefetch(&nodeAt(at + kSecondLevelStage), 0, 1);
    }
    if (at + 4 * kStage < known) {
      __builtin_prefetch(&nodeAt(at + 4 * kStage));
    }
    if (at + 3 * kStage < known) {
      const NodeHot& node = nodeAt(at + 3 * kStage);
      if (node.holders[0] != kListed) {
        for (const Slot holder : node.holders) {
          if (holder != kNone) {
            __builtin_prefetch(&few[holder]);
          }
        }
      } else {
        __builtin_prefetch(&hops_[node.firstArc]);
      }
    }
    if (at + 2 * kStage < known) {
      const NodeHot& node = nodeAt(at + 2 * kStage);
      if (node.holders[0] == kListed && hops_[node.firstArc].nextOut != kNone) {
        __builtin_prefetch(&hops_[hops_[node.firstArc].nextOut]);
      }
    }
    if (at + kStage < known) {
      const NodeHot& node = nodeAt(at + kStage);
      if (node.holders[0] == kListed) {
        for (Slot arc = node.firstArc; arc != kNone; arc = hops_[arc].nextOut) {
          __builtin_prefetch(&few[hops_[arc].holder]);
        }
      }
    }
    // Each node joins once, when its last arc in is peeled: the slot past
    // the queue's end exists until every node has joined, and then no arc
    // is left to peel.
    const auto peel = [&](Slot holder) {
      const bool last = peelArcInto(holder);
      peeled[known].value = holder;
      known += static_cast<std::size_t>(last);
    };
    const NodeHot& node = nodeAt(at);
    if (node.holders[0] != kListed) {
      for (const Slot holder : node.holders) {
        if (holder != kNone) {
          peel(holder);
        }
      }
    } else {
      for (Slot arc = node.firstArc; arc != kNone; arc = hops_[arc].nextOut) {
        peel(hops_[arc].holder);
      }
    }
  }
  return known == nodeCount();
}

void WaitForGraph::refreshBounds() const {
  if (!boundsStale_) {
    return;
  }
  lowest_ = ~TxnId{0};
  highest_ = 0;
  for (std::size_t slot = 0; slot < ids_.size(); ++slot) {
    if (live_[slot] != 0) {
      lowest_ = std::min(lowest_, ids_[slot]);
      highest_ = std::max(highest_, ids_[slot]);
    }
  }
  boundsStale_ = false;
}

// Puts the nodes in increasing identifier order. Identifiers handed out one
// after another are dense: then scratch_.table, indexed by identifier, holds
// each node's slot + 1 (0 for no node) and the answer is true. Sparse ones
// are radix-sorted into scratch_.roots, and the answer is false.
bool WaitForGraph::orderRoots() const {
  SearchScratch& s = scratch_;
  s.roots.clear();
  s.table.clear();
  refreshBounds();
  const TxnId span = highest_ - lowest_;
  if (denseIdentifiers()) {
    s.table.assign(static_cast<std::size_t>(span) + 1, 0);
    for (std::size_t slot = 0; slot < ids_.size(); ++slot) {
      if (live_[slot] != 0) {
        s.table[static_cast<std::size_t>(ids_[slot] - lowest_)] = static_cast<Slot>(slot + 1);
      }
    }
    return true;
  }
  s.sorted.clear();
  for (std::size_t slot = 0; slot < ids_.size(); ++slot) {
    if (live_[slot] != 0) {
      s.sorted.emplace_back(ids_[slot], static_cast<Slot>(slot));
    }
  }
  radixSort(s.sorted, s.sortSpare, lowest_, span);
  s.roots.reserve(s.sorted.size());
  for (const auto& [id, slot] : s.sorted) {
    s.roots.push_back(slot);
  }
  return false;
}

// The depth-first search, in the order that its answer is defined by. On a
// large graph stored in an order unrelated to the search's, its steps go to
// memory one miss waiting for the one before; so once the search has made
// more than kFarSteps steps to holders stored far from their waiters (and
// a share of the graph), the graph is first peeled, whose misses overlap,
// and an acyclic graph needs no more. Otherwise the search goes on where it
// stopped: the answer is the search's either way.
void WaitForGraph::fullSearch(std::vector<TxnId>& cycle) const {
  cycle.clear();
  if (nodeCount() == 0) {
    return;
  }
  SearchScratch& s = scratch_;
  std::vector<SearchScratch::Frame>& path = s.path;
  beginSearch();
  path.clear();
  // Far steps left before the graph is peeled; kNoPeel once it has been.
  constexpr std::size_t kNoPeel = std::numeric_limits<std::size_t>::max();
  std::size_t allowance = kFarSteps + nodeCount() / kFarStepsShare;
  Slot closedAt = kNone;
  const auto enter = [&](Slot node) {
    hot_[node].mark = epoch_ + 1;
    path.push_back({node, hot_[node].firstArc});
  };
  // Goes on with the search from the root at the bottom of the path, until
  // the path is empty (kFinished), an arc closes a cycle at closedAt
  // (kCycle), or no far step is left (kLong, the path left as it is, to go
  // on from).
  const auto descend = [&] {
    while (!path.empty()) {
      SearchScratch::Frame& top = path.back();
      if (top.nextArc == kNone) {
        hot_[top.node].mark = epoch_;
        path.pop_back();
        continue;
      }
      const Hop hop = hops_[top.nextArc];
      top.nextArc = hop.nextOut;
      if (!entered(hop.holder)) {
        // A holder stored far from its waiter is a step that misses the
        // caches on a large graph.
        const bool far =
            (hop.holder > top.node ? hop.holder - top.node : top.node - hop.holder) > kNearSlots;
        enter(hop.holder);
        if (far && --allowance == 0) {
          return Progress::kLong;
        }
      } else if (onPath(hop.holder)) {
        closedAt = hop.holder;
        return Progress::kCycle;
      }
    }
    return Progress::kFinished;
  };
  // Whether the search from `root` closes a cycle (which is then on the
  // path), or peeling found the graph acyclic (`acyclic`).
  bool acyclic = false;
  const auto closesACycleFrom = [&](Slot root) {
    enter(root);
    Progress progress = descend();
    if (progress == Progress::kLong) {
      if (acyclicByPeeling()) {
        acyclic = true;
        return false;
      }
      allowance = kNoPeel;
      progress = descend();
    }
    return progress == Progress::kCycle;
  };
  // The first root is the lowest identifier; the others are put in order
  // only when the search gets to them.
  refreshBounds();
  const std::size_t firstAllowance = allowance;
  if (closesACycleFrom(nodeSlots_.find(lowest_))) {
    readCycleClosedAt(closedAt, cycle);
    return;
  }
  if (acyclic) {
    return;
  }
  // Between roots the path is empty, so nothing is on it: a root whose
  // holders have all been entered closes no cycle and enters nothing, and
  // is finished without a search (the wait chain's every root).
  const auto holdersAllEntered = [&](Slot root) {
    for (Slot arc = hot_[root].firstArc; arc != kNone; arc = hops_[arc].nextOut) {
      if (!entered(hops_[arc].holder)) {
        return false;
      }
    }
    return true;
  };
  const auto searchFrom = [&](Slot root) {
    if (entered(root)) {
      return false;
    }
    if (holdersAllEntered(root)) {
      hot_[root].mark = epoch_;
      return false;
    }
    if (closesACycleFrom(root)) {
      readCycleClosedAt(closedAt, cycle);
      return true;
    }
    return acyclic;
  };
  // A first search that made many far steps shows a graph stored out of
  // the search's order, which is likely to be peeled soon. Until then,
  // dense identifiers are found one by one through the index, at most one
  // look-up per far step left: a search that then peels an acyclic graph
  // has no need of the other roots in order, which costs a pass over every
  // node.
  const TxnId span = highest_ - lowest_;
  TxnId next = 1;  // the next root's identifier - lowest_
  const bool farFirst = allowance != kNoPeel && firstAllowance - allowance >= kFarFirstSteps;
  if (farFirst && denseIdentifiers()) {
    for (std::size_t lookUps = allowance; next <= span && allowance != kNoPeel && lookUps != 0;
         ++next, --lookUps) {
      const Slot root = nodeSlots_.find(lowest_ + next);
      if (root != kNone && searchFrom(root)) {
        return;
      }
    }
    if (next > span) {
      return;
    }
  }
  // The rest in order: a dense table's entry is a slot + 1, and 0 (no
  // node) gives kNone.
  const bool dense = orderRoots();
  const std::size_t roots = dense ? s.table.size() : s.roots.size();
  for (auto at = dense ? static_cast<std::size_t>(next) : 0; at < roots; ++at) {
    const Slot root = dense ? s.table[at] - 1 : s.roots[at];
    if (root != kNone && searchFrom(root)) {
      return;
    }
  }
}

// The cycle that the arc from the top of the path to `holder` (on the path)
// closes: the nodes entered after the holder, down to the top, then the
// holder itself; a node waiting for itself gives itself twice. Into
// `found`, empty, whose room reserveSearch may have made ahead.
void WaitForGraph::readCycleClosedAt(Slot holder, std::vector<TxnId>& found) const {
  const std::vector<SearchScratch::Frame>& path = scratch_.path;
  std::size_t first = path.size();
  while (path[first - 1].node != holder) {
    --first;
  }
  found.reserve(path.size() - first + 2);
  if (first == path.size()) {
    found.push_back(ids_[holder]);
  }
  for (std::size_t depth = first; depth < path.size(); ++depth) {
    found.push_back(ids_[path[depth].node]);
  }
  found.push_back(ids_[holder]);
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

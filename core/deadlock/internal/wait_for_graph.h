// The detector's representation (internal to core/deadlock): the wait-for
// graph in contiguous arrays indexed by dense slot numbers, what the
// detector knows of its cycles, and the scratch space of its searches.
//
// Three kinds of record, each in an array with a free list:
//  - a node per known transaction, found by identifier through `nodeSlots_`;
//  - an arc per distinct (waiter, holder) pair, found through `arcSlots_`,
//    with the number of times it was added; a node's arcs out, in the order
//    first added, are what the search follows (a repeated wait never
//    changes a search: the second time, its holder is already entered);
//  - a wait per addWait call, the element of `edges` and of the waiter's
//    array in `waitingFor`, linked in the order added (all waits, and the
//    waits of each waiter) and to the other waits of its arc.
// Lists are doubly linked where a removal takes an element out of the
// middle, so removing a transaction touches only its own arcs and waits.
//
// Invariants (checked by brokenInvariant):
//  - the waits of a waiter are, in order, the waits of all waits whose arc
//    has that waiter; an arc's count is the number of its waits, at least 1;
//  - a node's arcs out list each holder once, in the order of the holder's
//    first wait among the node's waits;
//  - a node's `holders` in its hot record, unless the first is kListed, are
//    the holders of all its arcs out, in order, kNone after the last;
//  - when knowledge_ is kAcyclicBesidesPending, the graph without the
//    pending arcs has no cycle; when kCyclic, it has one;
//  - when cycleKnown_, cycle_ is what the full search answers now.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/deadlock/internal/flat_index.h"
#include "core/deadlock/internal/large_array.h"

namespace core::deadlock {

using Slot = std::uint32_t;
inline constexpr Slot kNone = std::numeric_limits<Slot>::max();

// A node's `holders` when its arcs out must be read from its list. Never a
// slot: there are at most kNone - 1 slots, numbered from 0.
inline constexpr Slot kListed = kNone - 1;

// The parts of a node and an arc that the searches read are arrays of their
// own (`hot_`, `hops_`), so a search touches 16 bytes per node and 8 per
// edge instead of whole records.
//
// `holders` repeats a node's arcs out while it has at most two and none has
// been removed: their holders in order, kNone where there is none. Peeling
// a large graph then reads one record per such node instead of also
// following its list to two arcs stored anywhere. Otherwise the first is
// kListed and the list is read. A removal only writes kListed, or clears
// the copy when no arc is left, so it reads nothing more than before.
struct NodeHot {
  Slot firstArc = kNone;   // arcs out, in the order first added
  std::uint32_t mark = 0;  // what the current search knows of the node
  std::array<Slot, 2> holders{kNone, kNone};
};

struct Node {
  Slot lastArc = kNone;     // arcs out, in the order first added, from hot_
  Slot firstArcIn = kNone;  // arcs in, in no particular order
  Slot firstWait = kNone;   // its waits as a waiter, in the order added
  Slot lastWait = kNone;
  Slot waitCount = 0;
  bool hasKey = false;  // a key of waitingFor: it has waited (maybe for nobody now)
};

struct Hop {
  Slot holder = kNone;
  Slot nextOut = kNone;  // the waiter's next arc out
};

struct Arc {
  Slot waiter = kNone;  // kNone: a free slot
  Slot prevOut = kNone;
  Slot nextIn = kNone;
  Slot prevIn = kNone;
  Slot firstWait = kNone;  // its waits, through Wait::nextOfArc
  Slot count = 0;
};

struct Wait {
  Slot arc = kNone;   // kNone: a free slot
  Slot prev = kNone;  // all waits, in the order added
  Slot next = kNone;
  Slot prevOfWaiter = kNone;  // the waiter's waits, in the order added
  Slot nextOfWaiter = kNone;
  Slot nextOfArc = kNone;
};

// Working space of the searches, kept so that repeated searches reuse it.
// A copy of a graph starts with none.
struct SearchScratch {
  struct Frame {
    Slot node = kNone;
    Slot nextArc = kNone;  // the next arc out to follow
  };

  SearchScratch() = default;
  SearchScratch(const SearchScratch& /*unused*/) {}
  SearchScratch& operator=(const SearchScratch& /*unused*/) { return *this; }
  SearchScratch(SearchScratch&&) = default;
  SearchScratch& operator=(SearchScratch&&) = default;
  ~SearchScratch() = default;

  std::vector<Frame> path;
  std::vector<Slot> stack;
  std::vector<Slot> roots;  // sparse identifiers: node slots in increasing order
  std::vector<Slot> table;  // dense ones: by identifier - lowest, node slot + 1, or 0
  std::vector<std::pair<TxnId, Slot>> sorted;
  std::vector<std::pair<TxnId, Slot>> sortSpare;
  // A slot number that an array's growth leaves unwritten: peeling sets
  // each one before it reads it, and a large graph's arrays would cost a
  // pass over memory, and a page fault per 4 KiB on a first search, just
  // to be cleared.
  struct UnsetSlot {
    // NOLINTNEXTLINE(modernize-use-equals-default): "= default" would clear it.
    UnsetSlot() {}
    Slot value;
  };
  // Peeling's counts of the arcs into each node not yet peeled, by node
  // slot: up to kManyWaiters - 1 in a byte, so that the counts of a million
  // nodes take 1 MB and mostly stay in the caches; a node with more keeps
  // kManyWaiters there and its count in manyWaiters, set only for it.
  static constexpr std::uint8_t kManyWaiters = 255;
  std::vector<std::uint8_t> fewWaiters;
  std::vector<UnsetSlot> manyWaiters;
  std::vector<UnsetSlot> peeled;  // node slots in the order peeled
  // What reserveSearch last made room for, in these arrays and in cycle_
  // (which only a copy of the graph, whose scratch starts empty, shrinks).
  std::size_t roomForNodes = 0;
  std::size_t roomForSlots = 0;
};

class WaitForGraph {
 public:
  void addWait(TxnId waiter, TxnId holder);
  void removeTxn(TxnId txn);
  // Room for any one addWait and for the removals before it.
  void reserveForAnyWait();

  // The answer of the full search, computed only when it may have changed
  // and a cycle may exist.
  const std::vector<TxnId>& cycle() const;
  bool hasCycle() const;

  // A description of the first broken invariant, or "" when all hold.
  std::string brokenInvariant() const;

  // Read access for the views.
  [[nodiscard]] Slot nodeOf(TxnId txn) const { return nodeSlots_.find(txn); }
  [[nodiscard]] const Node& node(Slot slot) const { return nodes_[slot]; }
  [[nodiscard]] bool isLive(Slot slot) const { return live_[slot] != 0; }
  [[nodiscard]] TxnId idOf(Slot node) const { return ids_[node]; }
  [[nodiscard]] std::size_t nodeSlots() const { return nodes_.size(); }
  [[nodiscard]] std::size_t nodeCount() const { return nodeSlots_.size(); }
  [[nodiscard]] std::size_t keyCount() const { return keyCount_; }
  [[nodiscard]] const Wait& wait(Slot slot) const { return waits_[slot]; }
  [[nodiscard]] Slot firstWait() const { return firstWait_; }
  [[nodiscard]] std::size_t waitCount() const { return waitCount_; }
  [[nodiscard]] WaitEdge edgeOf(Slot wait) const {
    const Slot arc = waits_[wait].arc;
    return {ids_[arcs_[arc].waiter], ids_[hops_[arc].holder]};
  }
  [[nodiscard]] TxnId holderOf(Slot wait) const { return ids_[hops_[waits_[wait].arc].holder]; }

 private:
  enum class Knowledge : std::uint8_t {
    kAcyclicBesidesPending,  // no cycle but maybe through a pending arc
    kCyclic,
    kUnknown,
  };
  // The arcs added since the graph was last known acyclic; each may close
  // a cycle, and only through itself. More than this many: kUnknown.
  static constexpr std::size_t kMaxPending = 8;
  // How many slots per node the dense table of roots may take at most.
  static constexpr std::size_t kDenseSlotsPerNode = 4;
  // A search that makes more steps than kFarSteps and 1/kFarStepsShare of
  // the nodes to holders stored more than kNearSlots slots away from their
  // waiters has the graph peeled first.
  static constexpr std::size_t kFarSteps = 4096;
  static constexpr std::size_t kFarStepsShare = 256;
  static constexpr Slot kNearSlots = 16;
  // A first root whose search makes this many far steps has the next roots
  // found one by one (fullSearch).
  static constexpr std::size_t kFarFirstSteps = 64;
  struct PendingArc {
    Slot waiter = kNone;
    Slot holder = kNone;
  };

  static std::uint64_t arcKey(Slot waiter, Slot holder) {
    return (std::uint64_t{waiter} << 32U) | holder;
  }

  // Room for an addWait that makes newNodes nodes and newArcs arcs, so that
  // the change itself allocates nothing; throws std::length_error past the
  // bound on slots, and std::bad_alloc, before any change.
  void reserveForWait(std::size_t newNodes, std::size_t newArcs);
  // Room in the free lists for every slot, so that a removal allocates
  // nothing once it begins to change the graph.
  void reserveFreeLists();
  // REQUIRES: txn is no node; room reserved.
  Slot newNode(TxnId txn);
  Slot newArc(Slot waiter, Slot holder);
  void newWait(Slot arc);
  void freeNode(Slot slot);
  void freeArc(Slot slot);
  void unlinkWait(Slot slot);
  void unlinkWaitOfWaiter(Slot slot);
  void unlinkOut(Slot slot);
  void unlinkIn(Slot slot);
  void noteNewArc(Slot waiter, Slot holder);
  void noteRemoval(Slot node);

  // Whether `from` reaches `target` along arcs (from == target included).
  bool reaches(Slot from, Slot target) const;
  // Starts a search: every mark reads "not entered".
  void beginSearch() const;
  [[nodiscard]] bool entered(Slot node) const { return hot_[node].mark >= epoch_; }
  [[nodiscard]] bool onPath(Slot node) const { return hot_[node].mark == epoch_ + 1; }
  // Whether a pending arc closes a cycle; forgets the pending arcs.
  bool pendingArcClosesACycle() const;
  // The depth-first search from every node in increasing identifier order;
  // its answer goes into `cycle`.
  void fullSearch(std::vector<TxnId>& cycle) const;
  void readCycleClosedAt(Slot holder, std::vector<TxnId>& found) const;
  // Room in the search's working space and in cycle_ for any search over
  // up to `nodes` nodes in up to `slots` node slots, so that it allocates
  // nothing.
  void reserveSearch(std::size_t nodes, std::size_t slots) const;
  bool orderRoots() const;
  // Whether the identifiers are dense enough for a table of roots indexed
  // by identifier. REQUIRES: bounds fresh.
  [[nodiscard]] bool denseIdentifiers() const {
    return (highest_ - lowest_) / kDenseSlotsPerNode < nodeCount();
  }
  void refreshBounds() const;
  // Whether the graph is acyclic, found by peeling the nodes that nobody
  // left waits for. Touches neither the marks nor the path.
  bool acyclicByPeeling() const;

  bool acyclicWithout(const std::vector<PendingArc>& left) const;

  std::vector<Node> nodes_;
  std::vector<TxnId> ids_;          // by node slot
  std::vector<std::uint8_t> live_;  // by node slot: 1 for a node, 0 for a free slot
  // By node slot; the searches write the marks: epoch_ + 1 while on the
  // current search's path, epoch_ once entered, lower when not entered yet.
  mutable LargeArray<NodeHot> hot_;
  mutable std::uint32_t epoch_ = 0;
  std::vector<Arc> arcs_;
  LargeArray<Hop> hops_;  // by arc slot; a free slot's holder is kNone
  std::vector<Wait> waits_;
  std::vector<Slot> freeNodes_;
  std::vector<Slot> freeArcs_;
  std::vector<Slot> freeWaits_;
  FlatIndex nodeSlots_;  // identifier -> node slot
  FlatIndex arcSlots_;   // arcKey(waiter slot, holder slot) -> arc slot
  Slot firstWait_ = kNone;
  Slot lastWait_ = kNone;
  std::size_t waitCount_ = 0;
  std::size_t keyCount_ = 0;
  // The least and greatest identifier of the nodes, unless boundsStale_.
  mutable TxnId lowest_ = 0;
  mutable TxnId highest_ = 0;
  mutable bool boundsStale_ = false;

  mutable Knowledge knowledge_ = Knowledge::kAcyclicBesidesPending;
  mutable std::array<PendingArc, kMaxPending> pending_{};
  mutable std::size_t pendingCount_ = 0;
  mutable bool cycleKnown_ = true;
  mutable std::vector<TxnId> cycle_;
  mutable SearchScratch scratch_;
};

}  // namespace core::deadlock

// The wait-for graph: recording and forgetting waits.
#include "core/deadlock/internal/wait_for_graph.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/deadlock/deadlock.h"

namespace core::deadlock {
namespace {

// Makes room for `size` elements in all, growing geometrically so that a
// run of calls stays amortised constant time.
template <typename Array>
void reserveFor(Array& items, std::size_t size) {
  if (items.capacity() < size) {
    items.reserve(std::max(size, 2 * items.capacity()));
  }
}

// How many records `more` new ones take from the end of `records` (the
// rest come from the free list), within the bound on slots.
template <typename Record>
std::size_t fromTheEnd(const std::vector<Record>& records, const std::vector<Slot>& freeSlots,
                       std::size_t more) {
  const std::size_t fresh = more > freeSlots.size() ? more - freeSlots.size() : 0;
  if (records.size() + fresh > kNone - 1) {
    throw std::length_error("wait-for graph: too many nodes or edges");
  }
  return records.size() + fresh;
}

// Takes a slot from the free list, or a new one at the end of `records`.
// REQUIRES: room reserved (reserveForWait), so that nothing allocates.
template <typename Record>
Slot takeSlot(std::vector<Record>& records, std::vector<Slot>& freeSlots) {
  if (!freeSlots.empty()) {
    const Slot slot = freeSlots.back();
    freeSlots.pop_back();
    records[slot] = Record{};
    return slot;
  }
  records.emplace_back();
  return static_cast<Slot>(records.size() - 1);
}

// The same, with `hot`, the array of the parts that the searches read,
// kept as long as `records`.
template <typename Record, typename HotArray>
Slot takeSlot(std::vector<Record>& records, HotArray& hot, std::vector<Slot>& freeSlots,
              typename HotArray::value_type fresh) {
  const Slot slot = takeSlot(records, freeSlots);
  if (slot == hot.size()) {
    hot.push_back(fresh);
  } else {
    hot[slot] = fresh;
  }
  return slot;
}

}  // namespace

Slot WaitForGraph::newNode(TxnId txn) {
  const Slot slot = takeSlot(nodes_, hot_, freeNodes_, NodeHot{});
  if (ids_.size() < nodes_.size()) {
    ids_.resize(nodes_.size());
    live_.resize(nodes_.size());
  }
  ids_[slot] = txn;
  live_[slot] = 1;
  if (nodeSlots_.size() == 0) {
    lowest_ = highest_ = txn;
    boundsStale_ = false;
  } else {
    lowest_ = std::min(lowest_, txn);
    highest_ = std::max(highest_, txn);
  }
  nodeSlots_.insert(txn, slot);
  return slot;
}

Slot WaitForGraph::newArc(Slot waiter, Slot holder) {
  const Slot slot = takeSlot(arcs_, hops_, freeArcs_, Hop{holder, kNone});
  Arc& arc = arcs_[slot];
  arc.waiter = waiter;
  Node& from = nodes_[waiter];
  arc.prevOut = from.lastArc;
  (from.lastArc == kNone ? hot_[waiter].firstArc : hops_[from.lastArc].nextOut) = slot;
  std::array<Slot, 2>& holders = hot_[waiter].holders;
  if (holders[0] == kNone) {
    holders[0] = holder;
  } else if (holders[0] != kListed && holders[1] == kNone) {
    holders[1] = holder;
  } else {
    holders[0] = kListed;
  }
  from.lastArc = slot;
  Node& to = nodes_[holder];
  arc.nextIn = to.firstArcIn;
  if (to.firstArcIn != kNone) {
    arcs_[to.firstArcIn].prevIn = slot;
  }
  to.firstArcIn = slot;
  arcSlots_.insert(arcKey(waiter, holder), slot);
  return slot;
}

void WaitForGraph::newWait(Slot arcSlot) {
  const Slot slot = takeSlot(waits_, freeWaits_);
  Arc& arc = arcs_[arcSlot];
  Node& waiter = nodes_[arc.waiter];
  Wait& wait = waits_[slot];
  wait.arc = arcSlot;
  wait.prev = lastWait_;
  (lastWait_ == kNone ? firstWait_ : waits_[lastWait_].next) = slot;
  lastWait_ = slot;
  wait.prevOfWaiter = waiter.lastWait;
  (waiter.lastWait == kNone ? waiter.firstWait : waits_[waiter.lastWait].nextOfWaiter) = slot;
  waiter.lastWait = slot;
  ++waiter.waitCount;
  wait.nextOfArc = arc.firstWait;
  arc.firstWait = slot;
  ++arc.count;
  ++waitCount_;
}

void WaitForGraph::reserveForWait(std::size_t newNodes, std::size_t newArcs) {
  const std::size_t nodes = fromTheEnd(nodes_, freeNodes_, newNodes);
  const std::size_t arcs = fromTheEnd(arcs_, freeArcs_, newArcs);
  const std::size_t waits = fromTheEnd(waits_, freeWaits_, 1);
  reserveFor(nodes_, nodes);
  reserveFor(hot_, nodes);
  reserveFor(ids_, nodes);
  reserveFor(live_, nodes);
  reserveFor(arcs_, arcs);
  reserveFor(hops_, arcs);
  reserveFor(waits_, waits);
  nodeSlots_.reserve(nodeSlots_.size() + newNodes);
  arcSlots_.reserve(arcSlots_.size() + newArcs);
}

void WaitForGraph::reserveForAnyWait() {
  reserveForWait(2, 1);
  // What the free lists need once that wait has made its records.
  reserveFor(freeNodes_, nodes_.size() + 2);
  reserveFor(freeArcs_, arcs_.size() + 1);
  reserveFor(freeWaits_, waits_.size() + 1);
  // The queries after the wait search a graph of at most two more nodes
  // (removals only take nodes away).
  reserveSearch(nodeCount() + 2, nodes_.size() + 2);
}

void WaitForGraph::reserveSearch(std::size_t nodes, std::size_t slots) const {
  SearchScratch& s = scratch_;
  // A refused retry reserves again and again for the same graph.
  if (nodes <= s.roomForNodes && slots <= s.roomForSlots) {
    return;
  }
  reserveFor(s.path, nodes);
  reserveFor(s.stack, nodes);
  // The roots: a dense table spans fewer than kDenseSlotsPerNode slots
  // per node, and otherwise every node is sorted.
  reserveFor(s.table, nodes * kDenseSlotsPerNode);
  reserveFor(s.roots, nodes);
  reserveFor(s.sorted, nodes);
  reserveFor(s.sortSpare, nodes);
  // Peeling counts by slot and lists every node once.
  reserveFor(s.fewWaiters, slots);
  reserveFor(s.manyWaiters, slots);
  reserveFor(s.peeled, nodes);
  // A cycle names each node of the path once, and its first twice.
  reserveFor(cycle_, nodes + 1);
  s.roomForNodes = nodes;
  s.roomForSlots = slots;
}

void WaitForGraph::reserveFreeLists() {
  reserveFor(freeNodes_, nodes_.size());
  reserveFor(freeArcs_, arcs_.size());
  reserveFor(freeWaits_, waits_.size());
}

void WaitForGraph::addWait(TxnId waiter, TxnId holder) {
  // Everything that may allocate comes first, so that a failure leaves the
  // graph as it was.
  const Slot knownWaiter = nodeSlots_.find(waiter);
  const Slot knownHolder = holder == waiter ? knownWaiter : nodeSlots_.find(holder);
  Slot arc = knownWaiter == kNone || knownHolder == kNone
                 ? kNone
                 : arcSlots_.find(arcKey(knownWaiter, knownHolder));
  const std::size_t newNodes =
      (knownWaiter == kNone ? 1U : 0U) + (knownHolder == kNone && holder != waiter ? 1U : 0U);
  reserveForWait(newNodes, arc == kNone ? 1 : 0);

  const Slot from = knownWaiter != kNone ? knownWaiter : newNode(waiter);
  const Slot to = knownHolder != kNone ? knownHolder : (holder == waiter ? from : newNode(holder));
  if (!nodes_[from].hasKey) {
    nodes_[from].hasKey = true;
    ++keyCount_;
  }
  if (arc == kNone) {
    arc = newArc(from, to);
    noteNewArc(from, to);
  }
  newWait(arc);
}

void WaitForGraph::unlinkWait(Slot slot) {
  const Wait& wait = waits_[slot];
  (wait.prev == kNone ? firstWait_ : waits_[wait.prev].next) = wait.next;
  (wait.next == kNone ? lastWait_ : waits_[wait.next].prev) = wait.prev;
  --waitCount_;
}

void WaitForGraph::unlinkWaitOfWaiter(Slot slot) {
  const Wait& wait = waits_[slot];
  Node& waiter = nodes_[arcs_[wait.arc].waiter];
  (wait.prevOfWaiter == kNone ? waiter.firstWait : waits_[wait.prevOfWaiter].nextOfWaiter) =
      wait.nextOfWaiter;
  (wait.nextOfWaiter == kNone ? waiter.lastWait : waits_[wait.nextOfWaiter].prevOfWaiter) =
      wait.prevOfWaiter;
  --waiter.waitCount;
}

void WaitForGraph::unlinkOut(Slot slot) {
  const Arc& arc = arcs_[slot];
  const Slot next = hops_[slot].nextOut;
  (arc.prevOut == kNone ? hot_[arc.waiter].firstArc : hops_[arc.prevOut].nextOut) = next;
  (next == kNone ? nodes_[arc.waiter].lastArc : arcs_[next].prevOut) = arc.prevOut;
  // Written, not read: which copy is left would take the other arcs' records.
  hot_[arc.waiter].holders =
      arc.prevOut == kNone && next == kNone ? std::array{kNone, kNone} : std::array{kListed, kNone};
}

void WaitForGraph::unlinkIn(Slot slot) {
  const Arc& arc = arcs_[slot];
  if (arc.prevIn == kNone) {
    nodes_[hops_[slot].holder].firstArcIn = arc.nextIn;
  } else {
    arcs_[arc.prevIn].nextIn = arc.nextIn;
  }
  if (arc.nextIn != kNone) {
    arcs_[arc.nextIn].prevIn = arc.prevIn;
  }
}

void WaitForGraph::freeArc(Slot slot) {
  Arc& arc = arcs_[slot];
  for (Slot wait = arc.firstWait; wait != kNone;) {
    const Slot next = waits_[wait].nextOfArc;
    waits_[wait].arc = kNone;
    freeWaits_.push_back(wait);
    wait = next;
  }
  arcSlots_.erase(arcKey(arc.waiter, hops_[slot].holder));
  hops_[slot].holder = kNone;
  arc.waiter = kNone;
  freeArcs_.push_back(slot);
}

void WaitForGraph::freeNode(Slot slot) {
  Node& node = nodes_[slot];
  const TxnId id = ids_[slot];
  nodeSlots_.erase(id);
  if (node.hasKey) {
    --keyCount_;
  }
  if (id == lowest_ || id == highest_) {
    boundsStale_ = true;
  }
  node = Node{};
  hot_[slot] = NodeHot{};
  live_[slot] = 0;
  freeNodes_.push_back(slot);
}

void WaitForGraph::removeTxn(TxnId txn) {
  // Every identifier that an edge names is a node, so removing any other
  // changes nothing; a commit of a transaction that never waited costs one
  // look-up.
  const Slot gone = nodeSlots_.find(txn);
  if (gone == kNone) {
    return;
  }
  // The one allocation, before any change: room for every slot to be free.
  reserveFreeLists();
  noteRemoval(gone);
  // Its own array goes whole with its key; its waits leave only the list
  // of all waits.
  for (Slot wait = nodes_[gone].firstWait; wait != kNone; wait = waits_[wait].nextOfWaiter) {
    unlinkWait(wait);
  }
  for (Slot arc = hot_[gone].firstArc; arc != kNone;) {
    const Slot next = hops_[arc].nextOut;
    unlinkIn(arc);
    freeArc(arc);
    arc = next;
  }
  // The waits for it leave their waiters' arrays, which keep their keys.
  for (Slot arc = nodes_[gone].firstArcIn; arc != kNone;) {
    const Slot next = arcs_[arc].nextIn;
    for (Slot wait = arcs_[arc].firstWait; wait != kNone; wait = waits_[wait].nextOfArc) {
      unlinkWait(wait);
      unlinkWaitOfWaiter(wait);
    }
    unlinkOut(arc);
    freeArc(arc);
    arc = next;
  }
  freeNode(gone);
}

DeadlockDetector::DeadlockDetector()
    : graph_(std::make_unique<WaitForGraph>()),
      edges(*graph_),
      waitingFor(*graph_),
      knownTxns(*graph_) {}

DeadlockDetector::DeadlockDetector(const DeadlockDetector& other)
    : graph_(std::make_unique<WaitForGraph>(*other.graph_)),
      edges(*graph_),
      waitingFor(*graph_),
      knownTxns(*graph_) {}

// Not noexcept: both moves leave the source a fresh graph, and this one
// allocates its own.
// NOLINTNEXTLINE(performance-noexcept-move-constructor)
DeadlockDetector::DeadlockDetector(DeadlockDetector&& other)
    : graph_(std::make_unique<WaitForGraph>(std::move(*other.graph_))),
      edges(*graph_),
      waitingFor(*graph_),
      knownTxns(*graph_) {
  *other.graph_ = WaitForGraph{};
}

// The views keep pointing at this detector's own graph; only its contents
// change hands.
DeadlockDetector& DeadlockDetector::operator=(const DeadlockDetector& other) {
  if (this != &other) {
    // Copied whole first, so that a failed allocation leaves this as it was.
    WaitForGraph copy(*other.graph_);
    *graph_ = std::move(copy);
  }
  return *this;
}

// NOLINTNEXTLINE(performance-noexcept-move-constructor)
DeadlockDetector& DeadlockDetector::operator=(DeadlockDetector&& other) {
  if (this != &other) {
    *graph_ = std::move(*other.graph_);
    *other.graph_ = WaitForGraph{};
  }
  return *this;
}

DeadlockDetector::~DeadlockDetector() = default;

std::shared_ptr<DeadlockDetector> newDeadlockDetector() {
  return std::make_shared<DeadlockDetector>();
}

void addWait(DeadlockDetector& detector, TxnId waiter, TxnId holder) {
  detector.graph_->addWait(waiter, holder);
}

void removeTxn(DeadlockDetector& detector, TxnId txn) { detector.graph_->removeTxn(txn); }

void reserveWait(DeadlockDetector& detector) { detector.graph_->reserveForAnyWait(); }

}  // namespace core::deadlock

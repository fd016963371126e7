// The read-only views of the detector's record over its representation.
#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/deadlock/deadlock.h"
#include "core/deadlock/internal/wait_for_graph.h"

namespace core::deadlock {
namespace {

// The first live node slot at or after `slot`, or kNone.
Slot liveFrom(const WaitForGraph& graph, std::size_t slot) {
  // Removed nodes leave free slots between live ones. With slots 0 and 2 live and 1 free, starting
  // at 1 gives 2 and starting at 3 gives kNone. The bound is tested first so that isLive is asked
  // only about existing slots.
  while (slot < graph.nodeSlots() && !graph.isLive(static_cast<Slot>(slot))) {
    ++slot;
  }
  return slot < graph.nodeSlots() ? static_cast<Slot>(slot) : kNone;
}

// The node slot of `waiter` when it is a key of waitingFor, else kNone.
Slot keyNode(const WaitForGraph& graph, TxnId waiter) {
  const Slot node = graph.nodeOf(waiter);
  // A transaction that is only waited for is a node without a key, so being known is not enough.
  return node != kNone && graph.node(node).hasKey ? node : kNone;
}

// The first node slot at or after `slot` that is a key of waitingFor.
Slot keyFrom(const WaitForGraph& graph, Slot slot) {
  Slot node = liveFrom(graph, slot);
  while (node != kNone && !graph.node(node).hasKey) {
    node = liveFrom(graph, std::size_t{node} + 1);
  }
  return node;
}

// Compares in order, repeats included. The size test must come first, because std::equal with
// three iterators would read past the end of a shorter `other`.
template <typename Range, typename Other>
bool sameSequence(const Range& range, const Other& other) {
  return range.size() == other.size() && std::equal(range.begin(), range.end(), other.begin());
}

}  // namespace

namespace views {
WaitEdge edgeAt(const WaitForGraph& graph, std::uint32_t wait) { return graph.edgeOf(wait); }
// The last wait's link is kNone, the same value that end() holds, so a walk needs no other stop.
std::uint32_t nextEdge(const WaitForGraph& graph, std::uint32_t wait) {
  return graph.wait(wait).next;
}
TxnId holderAt(const WaitForGraph& graph, std::uint32_t wait) { return graph.holderOf(wait); }
std::uint32_t nextOfWaiter(const WaitForGraph& graph, std::uint32_t wait) {
  return graph.wait(wait).nextOfWaiter;
}
TxnId txnAt(const WaitForGraph& graph, std::uint32_t node) { return graph.idOf(node); }
// Nodes have no links among themselves, so this scans the slots. The order is that of slots, which
// are reused after removals, and not that of identifiers or of arrival.
std::uint32_t nextNode(const WaitForGraph& graph, std::uint32_t node) {
  return liveFrom(graph, std::size_t{node} + 1);
}
}  // namespace views

// An empty record has kNone as its first wait, which makes begin() equal to end().
EdgeList::const_iterator EdgeList::begin() const { return {graph_, graph_->firstWait()}; }
EdgeList::const_iterator EdgeList::end() const { return {graph_, kNone}; }
std::size_t EdgeList::size() const { return graph_->waitCount(); }
EdgeList::operator std::vector<WaitEdge>() const { return {begin(), end()}; }
bool operator==(const EdgeList& a, const EdgeList& b) { return sameSequence(a, b); }
bool operator==(const EdgeList& a, const std::vector<WaitEdge>& b) { return sameSequence(a, b); }

HolderList::const_iterator HolderList::begin() const {
  return {graph_, graph_->node(node_).firstWait};
}
HolderList::const_iterator HolderList::end() const { return {graph_, kNone}; }
// Counts waits and not distinct holders: waits for 2, 4 and 2 give 3, in step with what the
// iterator visits.
std::size_t HolderList::size() const { return graph_->node(node_).waitCount; }
HolderList::operator std::vector<TxnId>() const { return {begin(), end()}; }
bool operator==(const HolderList& a, const HolderList& b) { return sameSequence(a, b); }
bool operator==(const HolderList& a, const std::vector<TxnId>& b) { return sameSequence(a, b); }

WaitingForMap::const_iterator::const_iterator(const WaitForGraph* graph, std::uint32_t node)
    : graph_(graph), node_(node) {}
// The pair is built on each call, and its second part is a view into the graph, not a copy of the
// holders.
WaitingForMap::const_iterator::value_type WaitingForMap::const_iterator::operator*() const {
  return {graph_->idOf(node_), HolderList(*graph_, node_)};
}
WaitingForMap::const_iterator& WaitingForMap::const_iterator::operator++() {
  // Skips live nodes that are only holders as well as free slots.
  node_ = keyFrom(*graph_, node_ + 1);
  return *this;
}

WaitingForMap::const_iterator WaitingForMap::begin() const { return {graph_, keyFrom(*graph_, 0)}; }
WaitingForMap::const_iterator WaitingForMap::end() const { return {graph_, kNone}; }
// Includes keys whose waits are all gone; they stay in the map with an empty list.
std::size_t WaitingForMap::size() const { return graph_->keyCount(); }
bool WaitingForMap::contains(TxnId waiter) const { return keyNode(*graph_, waiter) != kNone; }
// Throws for a transaction that is known only as a holder, just as for an unknown one. The result
// refers to the waiter's slot, so it is good only while that waiter stays in the record; after its
// removal the slot may serve another transaction.
HolderList WaitingForMap::at(TxnId waiter) const {
  const Slot node = keyNode(*graph_, waiter);
  if (node == kNone) {
    throw KeyError(std::to_string(waiter));
  }
  return {*graph_, node};
}
WaitingForMap::operator std::unordered_map<TxnId, std::vector<TxnId>>() const {
  std::unordered_map<TxnId, std::vector<TxnId>> copy;
  for (const auto& [waiter, holders] : *this) {
    // Here the view becomes a vector of its own, so the copy no longer follows the graph.
    copy.emplace(waiter, holders);
  }
  return copy;
}
// Keys are distinct, so equal sizes and each key of `a` found in `b` mean the same key set, in
// whatever slot order. The holders under a key must agree in order. Testing contains first keeps
// at from throwing.
bool operator==(const WaitingForMap& a, const WaitingForMap& b) {
  return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&b](const auto& entry) {
           return b.contains(entry.first) && b.at(entry.first) == entry.second;
         });
}
bool operator==(const WaitingForMap& a, const std::unordered_map<TxnId, std::vector<TxnId>>& b) {
  return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&b](const auto& entry) {
           const auto found = b.find(entry.first);
           return found != b.end() && entry.second == found->second;
         });
}

KnownTxnSet::const_iterator KnownTxnSet::begin() const { return {graph_, liveFrom(*graph_, 0)}; }
KnownTxnSet::const_iterator KnownTxnSet::end() const { return {graph_, kNone}; }
std::size_t KnownTxnSet::size() const { return graph_->nodeCount(); }
// Holders count as known too: after a single wait 1->2 both 1 and 2 are in the set.
bool KnownTxnSet::contains(TxnId txn) const { return graph_->nodeOf(txn) != kNone; }
KnownTxnSet::operator std::unordered_set<TxnId>() const { return {begin(), end()}; }
bool operator==(const KnownTxnSet& a, const KnownTxnSet& b) {
  return a.size() == b.size() &&
         std::all_of(a.begin(), a.end(), [&b](TxnId txn) { return b.contains(txn); });
}
// Equal sizes turn the one-way inclusion into equality: {1, 2} against {1, 2, 3} fails on size
// although each member is found.
bool operator==(const KnownTxnSet& a, const std::unordered_set<TxnId>& b) {
  return a.size() == b.size() &&
         std::all_of(a.begin(), a.end(), [&b](TxnId txn) { return b.contains(txn); });
}

}  // namespace core::deadlock

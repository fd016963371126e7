// The check of every invariant of the record and of its private indexes,
// for tests. It recomputes everything the operations keep in step, from the
// lists themselves, and compares.
#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/deadlock/deadlock.h"
#include "core/deadlock/internal/wait_for_graph.h"

namespace core::deadlock {
namespace {

// Recomputes the graph's bookkeeping and names the first mismatch, with the slot where one
// applies; an empty string means that everything agrees. The checks run from the array sizes, on
// which the later indexing rests, through nodes, arcs and waits to the detector's knowledge of
// cycles. Each list is walked against its back links, and the totals then show that no record was
// left out. The last part judges the regular search by a separate elimination, so that an error in
// one shows as a disagreement.
std::string at(const char* what, std::size_t slot) {
  return std::string(what) + " " + std::to_string(slot);
}

}  // namespace

// Whether the graph without the arcs in `left` has no cycle: Kahn's
// elimination of nodes that no remaining arc leaves.
bool WaitForGraph::acyclicWithout(const std::vector<PendingArc>& left) const {
  // Pending arcs are named by their two ends and not by slot, so the match compares waiter and
  // holder.
  const auto isLeft = [&](Slot arc) {
    return std::any_of(left.begin(), left.end(), [&](const PendingArc& p) {
      return p.waiter == arcs_[arc].waiter && p.holder == hops_[arc].holder;
    });
  };
  // Free arcs are skipped because their waiter is kNone, which is no index into this array.
  std::vector<std::size_t> outDegree(nodes_.size(), 0);
  for (std::size_t arc = 0; arc < arcs_.size(); ++arc) {
    if (arcs_[arc].waiter != kNone && !isLeft(static_cast<Slot>(arc))) {
      ++outDegree[arcs_[arc].waiter];
    }
  }
  std::deque<Slot> sinks;
  std::size_t eliminated = 0;
  for (std::size_t slot = 0; slot < nodes_.size(); ++slot) {
    // A free slot also has degree 0; counting it would spoil the comparison with nodeCount() at
    // the end.
    if ((live_[slot] != 0) && outDegree[slot] == 0) {
      sinks.push_back(static_cast<Slot>(slot));
    }
  }
  while (!sinks.empty()) {
    const Slot node = sinks.front();
    sinks.pop_front();
    ++eliminated;
    for (Slot arc = nodes_[node].firstArcIn; arc != kNone; arc = arcs_[arc].nextIn) {
      // The test for a left arc must come first: such an arc was never counted, so decrementing
      // for it could wrap the unsigned degree or release its waiter too early.
      if (!isLeft(arc) && --outDegree[arcs_[arc].waiter] == 0) {
        sinks.push_back(arcs_[arc].waiter);
      }
    }
  }
  // Nodes on a cycle, or waiting for one, never reach degree 0. With waits 1->2, 2->1 and 3->1
  // nothing is eliminated, 0 of 3; with 2->1 left out, 2 goes first, then 1, then 3, and 3 of 3
  // means no cycle.
  return eliminated == nodeCount();
}

std::string WaitForGraph::brokenInvariant() const {
  if (ids_.size() != nodes_.size() || hot_.size() != nodes_.size() ||
      live_.size() != nodes_.size() || hops_.size() != arcs_.size()) {
    return "array sizes";
  }
  // Nodes and their index.
  std::size_t live = 0;
  std::size_t keys = 0;
  for (std::size_t slot = 0; slot < nodes_.size(); ++slot) {
    const Node& node = nodes_[slot];
    if (live_[slot] == 0) {
      continue;
    }
    ++live;
    keys += node.hasKey ? 1 : 0;
    // This also catches two live slots with one identifier, since the index can give back only one
    // of them.
    if (nodeSlots_.find(ids_[slot]) != slot) {
      return at("node index misses node", slot);
    }
    // The reverse is allowed: a waiter keeps its key when the transactions it waited for are
    // removed.
    if (!node.hasKey && node.firstWait != kNone) {
      return at("waits of a node without a key", slot);
    }
  }
  // With every live node found in the index, equal sizes rule out entries for nodes that are gone.
  // Each slot must be either live or on the free list.
  if (live != nodeSlots_.size() || live + freeNodes_.size() != nodes_.size()) {
    return "node count";
  }
  if (keys != keyCount_) {
    return "key count";
  }
  for (std::size_t slot = 0; slot < nodes_.size(); ++slot) {
    // Removing the lowest or highest identifier marks the bounds stale, and stale bounds promise
    // nothing.
    if ((live_[slot] != 0) && !boundsStale_ && (ids_[slot] < lowest_ || ids_[slot] > highest_)) {
      return at("identifier outside the bounds at node", slot);
    }
  }
  // Arcs: ends, index, lists, counts.
  std::size_t liveArcs = 0;
  for (std::size_t slot = 0; slot < arcs_.size(); ++slot) {
    const Arc& arc = arcs_[slot];
    if (arc.waiter == kNone) {
      continue;
    }
    ++liveArcs;
    const Slot holder = hops_[slot].holder;
    if (live_[arc.waiter] == 0 || live_[holder] == 0) {
      return at("arc names a free node", slot);
    }
    if (arcSlots_.find(arcKey(arc.waiter, holder)) != slot) {
      return at("arc index misses arc", slot);
    }
    Slot waits = 0;
    for (Slot wait = arc.firstWait; wait != kNone; wait = waits_[wait].nextOfArc) {
      if (waits_[wait].arc != slot) {
        return at("wait on the wrong arc's list", wait);
      }
      ++waits;
    }
    // Repeated waits share one arc: 1->2 recorded twice is one arc with count 2. An arc without
    // waits must not exist, as it would still count as an edge in the search.
    if (waits != arc.count || waits == 0) {
      return at("arc count", slot);
    }
  }
  if (liveArcs != arcSlots_.size() || liveArcs + freeArcs_.size() != arcs_.size()) {
    return "arc count";
  }
  std::size_t arcsOut = 0;
  std::size_t arcsIn = 0;
  for (std::size_t slot = 0; slot < nodes_.size(); ++slot) {
    const Node& node = nodes_[slot];
    if (live_[slot] == 0) {
      continue;
    }
    Slot previous = kNone;
    // Comparing each back link with the arc just visited also ends the walk if the forward links
    // loop, because a revisited arc would have a different predecessor.
    for (Slot arc = hot_[slot].firstArc; arc != kNone; previous = arc, arc = hops_[arc].nextOut) {
      if (arcs_[arc].waiter != slot || arcs_[arc].prevOut != previous) {
        return at("arcs out of node", slot);
      }
      ++arcsOut;
    }
    if (node.lastArc != previous) {
      return at("last arc out of node", slot);
    }
    // Up to two holders are copied beside the node, in list order and padded with kNone; kListed
    // in the first place means that only the list counts. Arcs to slots 5 and 8 give {5, 8}, and a
    // third arc turns the first entry into kListed.
    if (const std::array<Slot, 2>& holders = hot_[slot].holders; holders[0] != kListed) {
      std::size_t same = 0;
      Slot arc = hot_[slot].firstArc;
      for (; arc != kNone && same < holders.size() && hops_[arc].holder == holders[same];
           arc = hops_[arc].nextOut) {
        ++same;
      }
      // The copy fails if the list has more arcs, if the copy has more holders, or if a node
      // without arcs has a second entry.
      if (arc != kNone || (same < holders.size() && holders[same] != kNone) ||
          (same == 0 && holders[1] != kNone)) {
        return at("copy of the holders of node", slot);
      }
    }
    previous = kNone;
    for (Slot arc = node.firstArcIn; arc != kNone; previous = arc, arc = arcs_[arc].nextIn) {
      if (hops_[arc].holder != slot || arcs_[arc].prevIn != previous) {
        return at("arcs into node", slot);
      }
      ++arcsIn;
    }
  }
  // Each arc met above belongs to the node whose list held it, so equal totals mean that each live
  // arc is on both of its lists.
  if (arcsOut != liveArcs || arcsIn != liveArcs) {
    return "arcs missing from the node lists";
  }
  // Waits: the list of all, each waiter's list in the same order, and each
  // waiter's arcs in the order of their first waits.
  std::size_t all = 0;
  std::unordered_map<Slot, Slot> expectedNextOfWaiter;  // waiter -> its next wait
  // The last wait met so far for each waiter, which must be the predecessor of that waiter's next
  // one.
  std::unordered_map<Slot, Slot> lastOfWaiter;
  Slot previous = kNone;
  for (Slot wait = firstWait_; wait != kNone; previous = wait, wait = waits_[wait].next) {
    if (waits_[wait].arc == kNone || arcs_[waits_[wait].arc].waiter == kNone) {
      return at("free wait in the list", wait);
    }
    if (waits_[wait].prev != previous) {
      return at("wait list link", wait);
    }
    const Slot waiter = arcs_[waits_[wait].arc].waiter;
    const auto last = lastOfWaiter.find(waiter);
    const Slot expectedPrevious = last == lastOfWaiter.end() ? kNone : last->second;
    // For waits 1->2, 3->2, 1->4 the third must link back to the first, not to the second, and the
    // first must link forward to it.
    if (waits_[wait].prevOfWaiter != expectedPrevious ||
        (expectedPrevious == kNone ? nodes_[waiter].firstWait
                                   : waits_[expectedPrevious].nextOfWaiter) != wait) {
      return at("waiter's waits out of order at wait", wait);
    }
    lastOfWaiter[waiter] = wait;
    ++all;
  }
  if (lastWait_ != previous || all != waitCount_ || all + freeWaits_.size() != waits_.size()) {
    return "wait count";
  }
  for (std::size_t slot = 0; slot < nodes_.size(); ++slot) {
    const Node& node = nodes_[slot];
    if (live_[slot] == 0) {
      continue;
    }
    const auto last = lastOfWaiter.find(static_cast<Slot>(slot));
    const Slot expectedLast = last == lastOfWaiter.end() ? kNone : last->second;
    // The second condition catches a waiter's list that runs on past the last wait found in the
    // list of all.
    if (node.lastWait != expectedLast ||
        (expectedLast != kNone && waits_[expectedLast].nextOfWaiter != kNone)) {
      return at("last wait of node", slot);
    }
    std::size_t count = 0;
    std::vector<Slot> firstSeen;
    std::unordered_set<Slot> seen;
    for (Slot wait = node.firstWait; wait != kNone; wait = waits_[wait].nextOfWaiter) {
      ++count;
      // Only the first wait on an arc fixes its place: waits of 1 for 2, 4 and 2 again expect the
      // arc to 2, then the arc to 4. Removal takes all waits of an arc together, so it cannot
      // reorder the rest.
      if (seen.insert(waits_[wait].arc).second) {
        firstSeen.push_back(waits_[wait].arc);
      }
    }
    if (count != node.waitCount) {
      return at("wait count of node", slot);
    }
    std::vector<Slot> arcsOutOfNode;
    for (Slot arc = hot_[slot].firstArc; arc != kNone; arc = hops_[arc].nextOut) {
      arcsOutOfNode.push_back(arc);
    }
    if (arcsOutOfNode != firstSeen) {
      return at("arcs out of node not in the order of their first waits", slot);
    }
  }
  // What the detector remembers of its cycles.
  if (pendingCount_ > kMaxPending) {
    return "pending count";
  }
  // Only the first pendingCount_ entries are in use, so the count is checked before the range is
  // built from it.
  std::vector<PendingArc> pending(pending_.begin(),
                                  pending_.begin() + static_cast<std::ptrdiff_t>(pendingCount_));
  for (const PendingArc& p : pending) {
    if (p.waiter >= nodes_.size() || live_[p.waiter] == 0 || live_[p.holder] == 0 ||
        arcSlots_.find(arcKey(p.waiter, p.holder)) == kNone) {
      return "pending arc that is no arc";
    }
  }
  const bool acyclic = acyclicWithout({});
  // Only definite claims are tested; any other state of knowledge_ passes, whatever the graph
  // holds.
  if (knowledge_ == Knowledge::kAcyclicBesidesPending && !acyclicWithout(pending)) {
    return "known acyclic besides the pending arcs, but it is not";
  }
  if (knowledge_ == Knowledge::kCyclic && acyclic) {
    return "known cyclic, but it is not";
  }
  std::vector<TxnId> fresh;
  fullSearch(fresh);
  if (fresh.empty() != acyclic) {
    return "the search and the elimination disagree";
  }
  // The remembered cycle must match in order and starting point too, so that a cached answer is
  // the one a new search would give.
  if (cycleKnown_ && cycle_ != fresh) {
    return "remembered cycle differs from a fresh search";
  }
  return {};
}

std::string checkInvariants(const DeadlockDetector& detector) {
  return detector.graph_->brokenInvariant();
}

}  // namespace core::deadlock

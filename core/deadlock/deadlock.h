// Deadlock detection over a wait-for graph of transactions.
//
// A DeadlockDetector records which transaction waits for which: its nodes are
// transaction identifiers and each edge runs from a waiting transaction to the
// transaction it waits for. The queries find a cycle and name the transaction
// to abort to break it: the largest identifier of the cycle found, which is
// the member that began last when identifiers are handed out in increasing
// order.
//
// The record is read through three views, `edges`, `waitingFor` and
// `knownTxns`, and changed only by addWait and removeTxn; its representation
// and indexes are private. A view reads the detector as it is now; it lives
// as long as its detector.
//
// Thread safety: none internally. A detector is not safe for concurrent use;
// every call, the queries and the views included, must be serialised by the
// caller (the MVCC transaction manager calls it only under its own lock).
// The queries remember what they found, so even two concurrent queries race.
//
// Invariants, kept by addWait and removeTxn:
//  - every identifier named by `edges` or `waitingFor` is in `knownTxns`;
//  - for every key w of `waitingFor`, its array lists, in the same order, the
//    holders of the `edges` whose waiter is w (duplicates included); a key
//    whose holders were all removed stays, with an empty array;
//  - `knownTxns` may hold identifiers that no edge names any more.
//
// Answers: a cycle is the one that a depth-first search finds that takes
// its roots in increasing identifier order and each node's holders in the
// order they were added; it is read back along the search path. So every
// answer is a function of the sequence of calls.
//
// Costs: addWait is amortised constant time. removeTxn is proportional to
// the edges from and to the transaction. The detector knows whether its
// graph is acyclic: a query right after an addWait that repeats an edge, or
// with no change since the last one, answers in constant time; after an
// addWait of a new edge w -> h to an acyclic graph, in time proportional to
// what h reaches (a new edge closes a cycle only if h reaches w). The full
// search, linear in nodes plus distinct edges, runs only when a cycle may
// exist (an edge closed one, a removal left a graph that held one, or more
// than eight new edges came without a query), and then once for hasDeadlock
// followed by findDeadlockVictim. The graph and the search live in
// contiguous arrays; the search keeps its path on the heap, so a wait chain
// of any length fits. A large graph stored out of the search's order is
// peeled first (linear too, its memory accesses overlapping), and searched
// on only when it holds a cycle; the answers stay the search's. At most
// 2^32 - 2 nodes, distinct edges and edges; beyond, addWait throws
// std::length_error as if memory were exhausted.
//
// Failure: every operation, the queries and the copy assignment included,
// either completes or throws (std::bad_alloc, std::length_error) and leaves
// the detector exactly as it was: same views, same answers, every
// invariant held. addWait reserves all it needs before it changes anything;
// removeTxn allocates at most once, before its first change (room in its
// free lists, after a copy); a query forgets nothing it knew until its
// search has completed, and after reserveWait it allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace core::deadlock {

// A transaction identifier: 1 upward for real transactions, 0 for none.
// Compared as unsigned numbers.
using TxnId = std::uint64_t;

// One recorded wait: `waiter` waits for `holder`.
struct WaitEdge {
  TxnId waiter = 0;
  TxnId holder = 0;

  bool operator==(const WaitEdge&) const = default;
};

class WaitForGraph;  // the representation, private to the component

// A forward iterator over one of the detector's lists, yielding values.
template <typename Value, Value (*read)(const WaitForGraph&, std::uint32_t),
          std::uint32_t (*advance)(const WaitForGraph&, std::uint32_t)>
class ListIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::forward_iterator_tag;
  using reference = Value;
  using pointer = void;

  ListIterator() = default;
  ListIterator(const WaitForGraph* graph, std::uint32_t at) : graph_(graph), at_(at) {}

  Value operator*() const { return read(*graph_, at_); }
  ListIterator& operator++() {
    at_ = advance(*graph_, at_);
    return *this;
  }
  ListIterator operator++(int) {
    ListIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ListIterator& other) const { return at_ == other.at_; }

 private:
  const WaitForGraph* graph_ = nullptr;
  std::uint32_t at_ = 0;
};

namespace views {
WaitEdge edgeAt(const WaitForGraph& graph, std::uint32_t wait);
std::uint32_t nextEdge(const WaitForGraph& graph, std::uint32_t wait);
TxnId holderAt(const WaitForGraph& graph, std::uint32_t wait);
std::uint32_t nextOfWaiter(const WaitForGraph& graph, std::uint32_t wait);
TxnId txnAt(const WaitForGraph& graph, std::uint32_t node);
std::uint32_t nextNode(const WaitForGraph& graph, std::uint32_t node);
}  // namespace views

// `edges`: every edge in the order added, duplicates included. Kept in step
// with `waitingFor`.
class EdgeList {
 public:
  using value_type = WaitEdge;
  using const_iterator = ListIterator<WaitEdge, views::edgeAt, views::nextEdge>;
  using iterator = const_iterator;

  EdgeList(const EdgeList&) = delete;
  EdgeList& operator=(const EdgeList&) = delete;
  ~EdgeList() = default;

  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  // A copy of the edges.
  operator std::vector<WaitEdge>() const;  // NOLINT(google-explicit-constructor)

  friend bool operator==(const EdgeList& a, const EdgeList& b);
  friend bool operator==(const EdgeList& a, const std::vector<WaitEdge>& b);

 private:
  friend class DeadlockDetector;
  explicit EdgeList(const WaitForGraph& graph) : graph_(&graph) {}
  const WaitForGraph* graph_;
};

// The holders one waiter waits for, in the order added, duplicates included.
// A value that reads its detector as it is now.
class HolderList {
 public:
  using value_type = TxnId;
  using const_iterator = ListIterator<TxnId, views::holderAt, views::nextOfWaiter>;
  using iterator = const_iterator;

  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  operator std::vector<TxnId>() const;  // NOLINT(google-explicit-constructor)

  friend bool operator==(const HolderList& a, const HolderList& b);
  friend bool operator==(const HolderList& a, const std::vector<TxnId>& b);

 private:
  friend class WaitingForMap;
  HolderList(const WaitForGraph& graph, std::uint32_t node) : graph_(&graph), node_(node) {}
  const WaitForGraph* graph_;
  std::uint32_t node_;
};

// `waitingFor`: waiter -> the holders it waits for. A node without a key has
// no outgoing edge; a waiter whose holders were all removed keeps its key.
// Iteration yields (waiter, holders) pairs in no particular order.
class WaitingForMap {
 public:
  class const_iterator {
   public:
    using value_type = std::pair<TxnId, HolderList>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    value_type operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return node_ == other.node_; }

   private:
    friend class WaitingForMap;
    const_iterator(const WaitForGraph* graph, std::uint32_t node);
    const WaitForGraph* graph_ = nullptr;
    std::uint32_t node_ = 0;
  };
  using iterator = const_iterator;

  WaitingForMap(const WaitingForMap&) = delete;
  WaitingForMap& operator=(const WaitingForMap&) = delete;
  ~WaitingForMap() = default;

  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] bool contains(TxnId waiter) const;
  [[nodiscard]] std::size_t count(TxnId waiter) const { return contains(waiter) ? 1 : 0; }
  // The holders of `waiter`. Throws core::KeyError when it is no key.
  [[nodiscard]] HolderList at(TxnId waiter) const;
  operator std::unordered_map<TxnId, std::vector<TxnId>>()  // NOLINT(google-explicit-constructor)
      const;

  friend bool operator==(const WaitingForMap& a, const WaitingForMap& b);
  friend bool operator==(const WaitingForMap& a,
                         const std::unordered_map<TxnId, std::vector<TxnId>>& b);

 private:
  friend class DeadlockDetector;
  explicit WaitingForMap(const WaitForGraph& graph) : graph_(&graph) {}
  const WaitForGraph* graph_;
};

// `knownTxns`: the nodes of the graph, iterated in no particular order.
class KnownTxnSet {
 public:
  using value_type = TxnId;
  using const_iterator = ListIterator<TxnId, views::txnAt, views::nextNode>;
  using iterator = const_iterator;

  KnownTxnSet(const KnownTxnSet&) = delete;
  KnownTxnSet& operator=(const KnownTxnSet&) = delete;
  ~KnownTxnSet() = default;

  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] bool contains(TxnId txn) const;
  [[nodiscard]] std::size_t count(TxnId txn) const { return contains(txn) ? 1 : 0; }
  operator std::unordered_set<TxnId>() const;  // NOLINT(google-explicit-constructor)

  friend bool operator==(const KnownTxnSet& a, const KnownTxnSet& b);
  friend bool operator==(const KnownTxnSet& a, const std::unordered_set<TxnId>& b);

 private:
  friend class DeadlockDetector;
  explicit KnownTxnSet(const WaitForGraph& graph) : graph_(&graph) {}
  const WaitForGraph* graph_;
};

class DeadlockDetector {
  // First, so that the views below are made after it.
  std::unique_ptr<WaitForGraph> graph_;

 public:
  // An empty detector.
  DeadlockDetector();
  DeadlockDetector(const DeadlockDetector& other);
  DeadlockDetector& operator=(const DeadlockDetector& other);
  // Leaves `other` empty.
  DeadlockDetector(DeadlockDetector&& other);
  DeadlockDetector& operator=(DeadlockDetector&& other);
  ~DeadlockDetector();

  const EdgeList edges;
  const WaitingForMap waitingFor;
  const KnownTxnSet knownTxns;

 private:
  friend void addWait(DeadlockDetector& detector, TxnId waiter, TxnId holder);
  friend void removeTxn(DeadlockDetector& detector, TxnId txn);
  friend void reserveWait(DeadlockDetector& detector);
  friend std::vector<TxnId> detectCycle(const DeadlockDetector& detector);
  friend bool hasDeadlock(const DeadlockDetector& detector);
  friend TxnId findDeadlockVictim(const DeadlockDetector& detector);
  friend std::string checkInvariants(const DeadlockDetector& detector);
};

// Returns a new, empty detector.
std::shared_ptr<DeadlockDetector> newDeadlockDetector();

// Records that `waiter` waits for `holder`. Nothing is verified: a repeated
// edge stands twice, and a transaction may wait for itself (a cycle).
void addWait(DeadlockDetector& detector, TxnId waiter, TxnId holder);

// Removes `txn` and every edge from it or to it. Removing an unknown
// identifier changes nothing.
void removeTxn(DeadlockDetector& detector, TxnId txn);

// Makes room for one addWait of any edge and for the queries after it: the
// next addWait, every removeTxn before it, and hasDeadlock,
// findDeadlockVictim and the removal of the victim after it then allocate
// nothing and cannot fail (detectCycle still allocates the array it
// returns). For a caller that must not fail between changes of its own (it
// reserves first, then changes its records, then adds the wait and asks).
// Changes nothing that a view or a query shows; throws as addWait does.
void reserveWait(DeadlockDetector& detector);

// Returns one cycle of the graph in wait order (each member waits for the
// next, the last for the first), or an empty array when there is none. A
// self-wait of t gives {t, t}.
std::vector<TxnId> detectCycle(const DeadlockDetector& detector);

// Returns true iff the graph holds a cycle.
bool hasDeadlock(const DeadlockDetector& detector);

// Returns the largest identifier of the cycle that detectCycle finds, or 0
// when there is no cycle.
TxnId findDeadlockVictim(const DeadlockDetector& detector);

// For tests: a description of the first broken invariant of the record and
// its private indexes (the views, the lists and counts behind them, and what
// the detector remembers of its cycles), or "" when all hold. Linear in the
// size of the graph.
std::string checkInvariants(const DeadlockDetector& detector);

}  // namespace core::deadlock

// The detector's record is read through views and changed only by its
// operations, so no caller can make a record that the search misreads.
#include <gtest/gtest.h>

#include <concepts>
#include <cstddef>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/error.h"
#include "core/deadlock/deadlock.h"

namespace core::deadlock {
namespace {

using WaitingForCopy = std::unordered_map<TxnId, std::vector<TxnId>>;

// What inspection needs compiles: the checks below that writing does not
// compile would otherwise hold for any broken header.
template <typename D>
concept ReadableRecord = requires(const D& d, const std::vector<WaitEdge>& edges,
                                  const WaitingForCopy& map, const std::unordered_set<TxnId>& set) {
  { d.edges == edges } -> std::same_as<bool>;
  { d.edges != edges } -> std::same_as<bool>;
  { d.edges == d.edges } -> std::same_as<bool>;
  { d.edges.size() } -> std::same_as<std::size_t>;
  { *d.edges.begin() } -> std::convertible_to<WaitEdge>;
  std::vector<WaitEdge>(d.edges);
  { d.waitingFor == map } -> std::same_as<bool>;
  { d.waitingFor.contains(TxnId{1}) } -> std::same_as<bool>;
  {
    d.waitingFor.at(TxnId{1}) == std::vector<TxnId> {}
    } -> std::same_as<bool>;
  { d.knownTxns == set } -> std::same_as<bool>;
  { d.knownTxns.contains(TxnId{1}) } -> std::same_as<bool>;
  std::unordered_set<TxnId>(d.knownTxns);
};

template <typename D>
concept EdgesWritable = requires(D& d, const D& other, std::vector<WaitEdge> edges) {
  d.edges = edges;
}
|| requires(D& d, const D& other) { d.edges = other.edges; }
|| requires(D& d) { d.edges.push_back(WaitEdge{}); }
|| requires(D& d) { d.edges.clear(); }
|| requires(D& d) { (*d.edges.begin()).waiter = 1; };

template <typename D>
concept WaitingForWritable = requires(D& d, WaitingForCopy map) {
  d.waitingFor = map;
}
|| requires(D& d) { d.waitingFor[TxnId{1}]; }
|| requires(D& d) { d.waitingFor.at(TxnId{1}).push_back(TxnId{2}); }
|| requires(D& d) { d.waitingFor.erase(TxnId{1}); }
|| requires(D& d) { d.waitingFor.emplace(TxnId{1}, std::vector<TxnId>{}); }
|| requires(D& d) { (*d.waitingFor.at(TxnId{1}).begin()) = 3; };

template <typename D>
concept KnownTxnsWritable = requires(D& d, std::unordered_set<TxnId> set) {
  d.knownTxns = set;
}
|| requires(D& d) { d.knownTxns.insert(TxnId{1}); }
|| requires(D& d) { d.knownTxns.erase(TxnId{1}); }
|| requires(D& d) { d.knownTxns.clear(); }
|| requires(D& d) { (*d.knownTxns.begin()) = 2; };

// The checks tell a writable record from a read-only one: the record with
// public containers that callers once could edit is writable in every field.
struct PublicRecord {
  std::vector<WaitEdge> edges;
  WaitingForCopy waitingFor;
  std::unordered_set<TxnId> knownTxns;
};
static_assert(ReadableRecord<PublicRecord> && EdgesWritable<PublicRecord> &&
              WaitingForWritable<PublicRecord> && KnownTxnsWritable<PublicRecord>);

static_assert(ReadableRecord<DeadlockDetector>);
static_assert(!EdgesWritable<DeadlockDetector>);
static_assert(!WaitingForWritable<DeadlockDetector>);
static_assert(!KnownTxnsWritable<DeadlockDetector>);
// Nor can a record be put together from collections of the caller's.
static_assert(!std::is_aggregate_v<DeadlockDetector>);
static_assert(!std::is_constructible_v<DeadlockDetector, std::vector<WaitEdge>, WaitingForCopy,
                                       std::unordered_set<TxnId>>);
static_assert(!std::is_constructible_v<EdgeList, const std::vector<WaitEdge>&>);
static_assert(!std::is_constructible_v<KnownTxnSet, const std::unordered_set<TxnId>&>);

struct MalformedCase {
  std::string name;  // the record a caller could once write by hand
  std::vector<WaitEdge> waits;
  std::unordered_set<TxnId> knownTxns;
  std::vector<TxnId> cycle;
  TxnId victim = 0;
};

// The waits of each record that once crashed, hung or misled the search,
// made the only way there is: every holder becomes a node, and the answers
// are those of the graph.
TEST(RecordTest, TheWaitsOfOnceMalformedRecordsMakeWellFormedOnes) {
  constexpr TxnId kSparse = TxnId{1} << 40U;
  const std::vector<MalformedCase> cases = {
      {"waitingFor {1:[2], 2:[1]} with no nodes", {{1, 2}, {2, 1}}, {1, 2}, {2, 1}, 2},
      {"sparse identifiers, a holder that is no node",
       {{kSparse, 5}, {kSparse + 7, kSparse}},
       {5, kSparse, kSparse + 7},
       {},
       0},
      {"nodes {1, 3}, waitingFor {1:[3], 3:[2]}", {{1, 3}, {3, 2}}, {1, 2, 3}, {}, 0},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlockDetector detector;
    for (const WaitEdge& wait : c.waits) {
      addWait(detector, wait.waiter, wait.holder);
      EXPECT_EQ(checkInvariants(detector), "");
    }
    EXPECT_EQ(detector.knownTxns, c.knownTxns);
    EXPECT_EQ(detector.edges, c.waits);
    EXPECT_EQ(hasDeadlock(detector), !c.cycle.empty());
    EXPECT_EQ(detectCycle(detector), c.cycle);
    EXPECT_EQ(findDeadlockVictim(detector), c.victim);
    for (const TxnId txn : c.knownTxns) {
      removeTxn(detector, txn);
      EXPECT_EQ(checkInvariants(detector), "");
    }
    EXPECT_TRUE(detector.knownTxns.empty());
    EXPECT_TRUE(detector.edges.empty());
  }
}

// The views answer as the standard containers of the record would, follow
// later changes, and stay with their own detector across copies and moves.
TEST(RecordTest, ViewsReadTheRecordAsItsContainersWould) {
  DeadlockDetector detector;
  addWait(detector, 1, 2);
  addWait(detector, 3, 2);
  addWait(detector, 1, 4);
  addWait(detector, 1, 2);

  EXPECT_TRUE(detector.waitingFor.contains(1));
  EXPECT_FALSE(detector.waitingFor.contains(2));
  EXPECT_EQ(detector.waitingFor.count(3), 1U);
  EXPECT_EQ(detector.waitingFor.at(1), (std::vector<TxnId>{2, 4, 2}));
  EXPECT_EQ(detector.waitingFor.at(1).size(), 3U);
  try {
    static_cast<void>(detector.waitingFor.at(2));
    ADD_FAILURE() << "no error for a waiter that is no key";
  } catch (const KeyError& error) {
    EXPECT_STREQ(error.what(), "key not found: 2");
  }
  EXPECT_EQ(WaitingForCopy(detector.waitingFor), (WaitingForCopy{{1, {2, 4, 2}}, {3, {2}}}));
  EXPECT_EQ(std::unordered_set<TxnId>(detector.knownTxns), (std::unordered_set<TxnId>{1, 2, 3, 4}));
  std::vector<WaitEdge> walked;
  for (const WaitEdge& edge : detector.edges) {
    walked.push_back(edge);
  }
  EXPECT_EQ(walked, (std::vector<WaitEdge>{{1, 2}, {3, 2}, {1, 4}, {1, 2}}));

  DeadlockDetector copy = detector;
  removeTxn(detector, 2);
  EXPECT_EQ(detector.waitingFor, (WaitingForCopy{{1, {4}}, {3, {}}}));
  EXPECT_EQ(detector.waitingFor.at(3).size(), 0U);
  EXPECT_EQ(detector.knownTxns, (std::unordered_set<TxnId>{1, 3, 4}));
  EXPECT_EQ(copy.edges.size(), 4U);
  EXPECT_FALSE(copy.edges == detector.edges);

  DeadlockDetector moved = std::move(copy);
  EXPECT_EQ(moved.edges.size(), 4U);
  EXPECT_TRUE(copy.edges.empty());  // NOLINT(bugprone-use-after-move): left empty
  EXPECT_TRUE(copy.knownTxns.empty());
  copy = moved;
  EXPECT_TRUE(copy.edges == moved.edges);
  EXPECT_TRUE(copy.waitingFor == moved.waitingFor);
  EXPECT_TRUE(copy.knownTxns == moved.knownTxns);
  EXPECT_EQ(checkInvariants(copy), "");
}

}  // namespace
}  // namespace core::deadlock

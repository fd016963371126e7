// Cluster membership: peer wiring, lookup and replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/raft/raft.h"
#include "core/raft/testing/test_cluster.h"

namespace core::raft {
namespace {

using testkit::makeCluster;

// Takes a copy, so the member's own list keeps its order. Sorting is needed because a new node
// collects its peers in map order, which these tests do not rely on.
std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::ranges::sort(ids);
  return ids;
}

TEST(ClusterTest, NewClusterIsEmptyAndItsFirstNodeHasNoPeers) {
  const auto cluster = newRaftCluster();
  EXPECT_TRUE(cluster->nodes.empty());
  addNode(*cluster, "n1");
  ASSERT_EQ(cluster->nodes.size(), 1U);
  EXPECT_TRUE(cluster->nodes.at("n1")->peers.empty());
  EXPECT_TRUE(cluster->messages.empty());
}

TEST(ClusterTest, EveryMemberKnowsTheOthersAsPeers) {
  const auto cluster = makeCluster(3);
  const std::vector<NodeId> all = {"n1", "n2", "n3"};
  for (const NodeId& id : all) {
    SCOPED_TRACE(id);
    const auto& node = cluster->nodes.at(id);
    EXPECT_EQ(node->id, id);
    EXPECT_EQ(node->state, rsFollower);
    EXPECT_EQ(node->currentTerm, 0U);
    // Needs no sorting: the full list is already ascending and the filter keeps its order.
    std::vector<NodeId> others;
    std::ranges::copy_if(all, std::back_inserter(others), [&](const NodeId& o) { return o != id; });
    EXPECT_EQ(sorted(node->peers), others);
  }
  // Earlier members learn of later ones in the order they were added.
  EXPECT_EQ(cluster->nodes.at("n1")->peers, (std::vector<NodeId>{"n2", "n3"}));
  // It got n1 when it was added itself, and n3 when that one joined.
  EXPECT_EQ(cluster->nodes.at("n2")->peers, (std::vector<NodeId>{"n1", "n3"}));
  EXPECT_TRUE(cluster->messages.empty());
}

TEST(ClusterTest, LookupOfAnUnknownMemberRaisesKeyError) {
  const auto cluster = makeCluster(3);
  EXPECT_FALSE(cluster->nodes.contains("n4"));
  try {
    static_cast<void>(cluster->nodes.at("n4"));
    FAIL() << "expected KeyError";
  } catch (const core::KeyError& error) {
    EXPECT_STREQ(error.what(), "key not found: n4");
    EXPECT_STREQ(error.typeName(), "KeyError");
  }
  // The const overload of at() has to throw as well, here for an empty identifier.
  const auto& constNodes = cluster->nodes;
  EXPECT_THROW(static_cast<void>(constNodes.at("")), core::KeyError);
}

TEST(ClusterTest, AddingARegisteredIdReplacesItsNodeWithAFreshFollower) {
  const auto cluster = makeCluster(2);
  // Copies the shared pointer, so the node outlives its replacement in the map.
  const auto old = cluster->nodes.at("n2");
  // Makes the old node differ from a new follower, so that the checks below can tell them apart.
  becomeCandidate(*old);
  addNode(*cluster, "n2");
  const auto& fresh = cluster->nodes.at("n2");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->state, rsFollower);
  EXPECT_EQ(fresh->currentTerm, 0U);
  // The loop in addNode runs while the old n2 is still registered. It therefore meets n1 and n2,
  // gives both to the new node as peers, and appends n2 to the lists of both.
  EXPECT_EQ(sorted(fresh->peers), (std::vector<NodeId>{"n1", "n2"}));
  EXPECT_EQ(cluster->nodes.at("n1")->peers, (std::vector<NodeId>{"n2", "n2"}));
  EXPECT_EQ(cluster->nodes.size(), 2U);
  // A holder of the replaced node keeps it alive and unchanged.
  EXPECT_EQ(old->state, rsCandidate);
  EXPECT_EQ(old->peers, (std::vector<NodeId>{"n1", "n2"}));
}

}  // namespace
}  // namespace core::raft

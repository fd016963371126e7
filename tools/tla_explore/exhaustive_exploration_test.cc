// The exhaustive search on the Raft component: any number of workers visits
// the same states and reaches the same verdict, a violation comes back as a
// shortest trace that replays, and a memory budget ends the search with
// what it covered.
#include <gtest/gtest.h>

#include <memory>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/raft/raft_component.h"
#include "tools/tla_explore/registry.h"
#include "tools/tla_explore/schedule.h"

namespace explore {
namespace {

// Small enough for a debug build, large enough for elections to race.
const Options kSmall{.settings = {{"max-term", 2}, {"max-commands", 0}, {"max-messages", 2}},
                     .search = true};

TEST(ExhaustiveSearchTest, EveryWorkerCountVisitsTheSameStates) {
  const raft::RaftComponent component;
  const Report one = exploreExhaustive(component, kSmall, Resources{.jobs = 1});
  EXPECT_FALSE(one.failure.has_value()) << one.failure->violation.detail;
  EXPECT_GT(one.states, 1000U);
  for (const std::size_t jobs : {2U, 5U}) {
    const Report many = exploreExhaustive(component, kSmall, Resources{.jobs = jobs});
    EXPECT_EQ(many.states, one.states) << jobs << " workers";
    EXPECT_EQ(many.steps, one.steps) << jobs << " workers";
    EXPECT_EQ(many.depth, one.depth) << jobs << " workers";
    EXPECT_FALSE(many.failure.has_value());
  }
}

TEST(ExhaustiveSearchTest, EveryWorkerCountReportsTheSameShortestViolation) {
  const std::unique_ptr<Component> faulty =
      findPlantedFault("raft", "vote-cleared-by-append")->make();
  const Report one = exploreExhaustive(*faulty, kSmall, Resources{.jobs = 1});
  ASSERT_TRUE(one.failure.has_value());
  const Report many = exploreExhaustive(*faulty, kSmall, Resources{.jobs = 4});
  ASSERT_TRUE(many.failure.has_value());
  EXPECT_EQ(many.failure->violation.invariant, one.failure->violation.invariant);
  EXPECT_EQ(many.failure->foundAfter, one.failure->foundAfter) << "both are shortest";
  EXPECT_EQ(many.depth, one.depth);
  for (const Report* report : {&one, &many}) {
    const Schedule replayed = replay(*faulty, kSmall, report->failure->steps);
    ASSERT_TRUE(replayed.violation.has_value());
    EXPECT_EQ(replayed.violation->invariant, "ElectionSafety");
    EXPECT_EQ(replayed.steps, report->failure->steps);
  }
}

TEST(ExhaustiveSearchTest, AFrontierOnDiskVisitsTheSameStates) {
  const raft::RaftComponent component;
  const Report inMemory = exploreExhaustive(component, kSmall, Resources{.jobs = 2});
  const Report onDisk = exploreExhaustive(
      component, kSmall,
      Resources{.jobs = 2, .spillAbove = 1, .spillDirectory = testing::TempDir()});
  EXPECT_TRUE(onDisk.spilled);
  EXPECT_FALSE(inMemory.spilled);
  EXPECT_EQ(onDisk.states, inMemory.states);
  EXPECT_EQ(onDisk.steps, inMemory.steps);
  EXPECT_EQ(onDisk.depth, inMemory.depth);
}

TEST(ExhaustiveSearchTest, AMemoryBudgetEndsTheSearchWithWhatItCovered) {
  const raft::RaftComponent component;
  const Report report = exploreExhaustive(component, kSmall, Resources{.jobs = 2, .maxMemory = 1});
  EXPECT_TRUE(report.outOfMemory);
  EXPECT_FALSE(report.failure.has_value());
  EXPECT_GE(report.states, 1U);
  EXPECT_GT(report.memory, 1U);
}

TEST(ExhaustiveSearchTest, AComponentWithoutASearchIsRefused) {
  for (const Component* component : registeredComponents()) {
    if (!component->searchable()) {
      EXPECT_THROW(exploreExhaustive(*component, Options{}), std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace explore

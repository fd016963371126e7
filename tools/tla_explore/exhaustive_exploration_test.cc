// The exhaustive search on the Raft component: any number of workers visits
// the same states and reaches the same verdict, a violation comes back as a
// shortest trace that replays, and a memory budget ends the search with
// what it covered.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/frontier.h"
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
  EXPECT_FALSE(inMemory.spilled);
  // Past a share of the budget, from the level after; past its bytes a
  // visited state, at once (a level begun in memory goes on on disk).
  const Resources spilling[] = {
      {.jobs = 2, .spillAbove = 1, .spillDirectory = testing::TempDir()},
      {.jobs = 2, .leastFrontierSpilled = 0, .spillDirectory = testing::TempDir()},
  };
  for (const Resources& resources : spilling) {
    const Report onDisk = exploreExhaustive(component, kSmall, resources);
    EXPECT_TRUE(onDisk.spilled);
    EXPECT_EQ(onDisk.states, inMemory.states);
    EXPECT_EQ(onDisk.steps, inMemory.steps);
    EXPECT_EQ(onDisk.depth, inMemory.depth);
  }
}

TEST(FrontierArenaTest, AnArenaThatBeginsToSpillKeepsEveryEntryInOrder) {
  // Entries of two and a half blocks; the arena begins to spill before
  // its first entry, in its second block, or once sealed.
  const std::string state(1000, 's');
  const std::size_t entries = FrontierArena::kBlockBytes * 5 / 2 / state.size();
  for (const std::size_t spillAt : {std::size_t{0}, entries / 2, entries}) {
    SCOPED_TRACE(spillAt);
    FrontierArena arena;
    for (std::size_t k = 0; k <= entries; ++k) {
      if (k == spillAt) {
        if (k == entries) {
          arena.seal();
        }
        arena.spill(testing::TempDir());
      }
      if (k < entries) {
        arena.add(static_cast<std::uint32_t>(k), k * 7, std::to_string(k) + state);
      }
    }
    arena.seal();
    EXPECT_EQ(arena.bytes(), 0U) << "every block on disk";
    std::size_t next = 0;
    std::string buffer;
    for (std::size_t b = 0; b < arena.blocks(); ++b) {
      const std::string_view block = arena.block(b, buffer);
      std::size_t offset = 0;
      for (std::size_t k = 0; k < arena.countIn(b); ++k, ++next) {
        const auto [entry, after] = FrontierArena::entryAt(block, offset);
        offset = after;
        ASSERT_EQ(entry.parent, next);
        ASSERT_EQ(entry.fingerprint, next * 7);
        ASSERT_EQ(entry.state, std::to_string(next) + state);
      }
    }
    EXPECT_EQ(next, entries);
  }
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

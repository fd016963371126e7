// The checker can fail: each of three rules that keep Raft safe is swapped
// back for the rule it replaced, re-created around the real handlers, and
// the explorer must find the violation quickly and shrink it to a short
// trace that still reproduces.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/raft/raft_component.h"
#include "tools/tla_explore/schedule.h"

namespace explore {
namespace {

std::unique_ptr<Component> planted(std::string_view name) {
  const PlantedFault* fault = findPlantedFault("raft", name);
  return fault ? fault->make() : nullptr;
}

constexpr std::size_t kShortTrace = 30;

void expectCaughtAndShrunk(const Component& component, const Options& options,
                           const Report& report) {
  ASSERT_TRUE(report.failure.has_value()) << summaryLine(component, report, options);
  const Failure& failure = *report.failure;
  EXPECT_LT(failure.steps.size(), kShortTrace) << failure.violation.invariant;
  EXPECT_LE(failure.steps.size(), failure.foundAfter);
  const Schedule replayed = replay(component, options, failure.steps);
  ASSERT_TRUE(replayed.violation.has_value());
  EXPECT_EQ(replayed.violation->invariant, failure.violation.invariant);
  EXPECT_EQ(replayed.steps, failure.steps) << "every step of a shrunk trace applies";
}

struct Case {
  const char* name;
  const char* invariants;  // the invariants that the old rule is expected to break
};

// ctest lists a case by its fault, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PlantedFaultTest : public testing::TestWithParam<Case> {};

// Each old rule is caught within this many seeds (the slowest, the match
// by log length, needs a commit, a stale entry and a later election).
const Budget kSmallBudget{.seeds = 200};
// Restarts play no part in these rules; schedules without them find the
// faults sooner.
const Options kShortSchedules{.stepsPerSchedule = 80, .settings = {{"max-restarts", 0}}};

TEST_P(PlantedFaultTest, RandomSchedulesFindItAndShrinkIt) {
  const std::unique_ptr<Component> component = planted(GetParam().name);
  ASSERT_NE(component, nullptr);
  const Options options = kShortSchedules;
  const Report report = exploreRandom(*component, options, kSmallBudget);
  expectCaughtAndShrunk(*component, options, report);
  if (report.failure) {
    EXPECT_NE(std::string(GetParam().invariants).find(report.failure->violation.invariant),
              std::string::npos)
        << report.failure->violation.invariant << ": " << report.failure->violation.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(
    OldRules, PlantedFaultTest,
    testing::Values(Case{"vote-cleared-by-append", "ElectionSafety"},
                    Case{"any-term-vote-counted", "ElectionSafety"},
                    Case{"length-as-match",
                         "LogMatching LeaderCompleteness ElectableHoldCommitted "
                         "StateMachineSafety CommitWithinLog"}),
    [](const testing::TestParamInfo<Case>& param) {
      std::string name = param.param.name;
      std::erase(name, '-');
      return name;
    });

TEST(PlantedFaultTest, TheMendedRulesPassShortSchedules) {
  const raft::RaftComponent component;
  const Report report = exploreRandom(component, kShortSchedules, Budget{.seeds = 100});
  EXPECT_FALSE(report.failure.has_value()) << report.failure->violation.detail;
  EXPECT_EQ(report.schedules, 100U);
}

TEST(PlantedFaultSearchTest, TheSearchFindsAShortestVoteFault) {
  for (const char* name : {"vote-cleared-by-append", "any-term-vote-counted"}) {
    const std::unique_ptr<Component> component = planted(name);
    const Options options{.settings = {{"max-commands", 0}}, .search = true};
    const Report report = exploreExhaustive(*component, options);
    expectCaughtAndShrunk(*component, options, report);
    if (report.failure) {
      EXPECT_EQ(report.failure->violation.invariant, "ElectionSafety");
    }
  }
}

}  // namespace
}  // namespace explore

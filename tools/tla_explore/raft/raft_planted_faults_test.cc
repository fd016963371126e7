// The checker can fail: each planted fault (the three rules that mends
// replaced, an earlier term's entry committed by counting, a vote forgotten
// on restart, elections that silently stop) is found quickly and shrunk to
// a short trace that still reproduces.
#include <gtest/gtest.h>

#include <algorithm>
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

constexpr std::size_t kShortRaftTrace = 30;

void expectCaughtAndShrunk(const Component& component, const Options& options,
                           const Report& report) {
  ASSERT_TRUE(report.failure.has_value()) << summaryLine(component, report, options);
  const Failure& failure = *report.failure;
  EXPECT_LT(failure.steps.size(), kShortRaftTrace) << failure.violation.invariant;
  EXPECT_LE(failure.steps.size(), failure.foundAfter);
  const Schedule replayed = replay(component, options, failure.steps);
  ASSERT_TRUE(replayed.violation.has_value());
  EXPECT_EQ(replayed.violation->invariant, failure.violation.invariant);
  EXPECT_EQ(replayed.steps, failure.steps) << "every step of a shrunk trace applies";
}

struct RaftFaultCase {
  const char* name;
  const char* invariants;  // the invariants that the fault is expected to break
  Settings settings{};     // beside the short schedules'
  std::uint64_t seeds = 200;
};

// ctest lists a case by its fault, not its bytes.
void PrintTo(const RaftFaultCase& c, std::ostream* out) { *out << c.name; }

class PlantedFaultTest : public testing::TestWithParam<RaftFaultCase> {};

// Each fault is caught within 200 seeds, but for the commit of an earlier
// term's entry, which needs three terms racing over two commands.
//
// Restarts play no part in most of these faults; schedules without them
// find the faults sooner.
const Options kShortSchedules{.stepsPerSchedule = 80, .settings = {{"max-restarts", 0}}};

TEST_P(PlantedFaultTest, RandomSchedulesFindItAndShrinkIt) {
  const std::unique_ptr<Component> component = planted(GetParam().name);
  ASSERT_NE(component, nullptr);
  Options options = kShortSchedules;
  for (const auto& [name, value] : GetParam().settings.values()) {
    options.settings.set(name, value);
  }
  const Report report = exploreRandom(*component, options, Budget{.seeds = GetParam().seeds});
  expectCaughtAndShrunk(*component, options, report);
  if (report.failure) {
    EXPECT_NE(std::string(GetParam().invariants).find(report.failure->violation.invariant),
              std::string::npos)
        << report.failure->violation.invariant << ": " << report.failure->violation.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlantedFaultTest,
    testing::Values(RaftFaultCase{"vote-cleared-by-append", "ElectionSafety"},
                    RaftFaultCase{"any-term-vote-counted", "ElectionSafety"},
                    RaftFaultCase{"length-as-match",
                                  "LogMatching LeaderCompleteness ElectableHoldCommitted "
                                  "StateMachineSafety CommitWithinLog"},
                    RaftFaultCase{"earlier-term-commit", "ElectableHoldCommitted", {}, 400},
                    RaftFaultCase{
                        "vote-forgotten-on-restart", "ElectionSafety", {{"max-restarts", 2}}},
                    RaftFaultCase{"equal-log-refused", "ElectionProgress"},
                    RaftFaultCase{"reply-before-sync",
                                  "ElectionSafety LeaderCompleteness ElectableHoldCommitted "
                                  "StateMachineSafety",
                                  {{"max-restarts", 2}}},
                    RaftFaultCase{"cut-at-bad-checksum",
                                  "ElectionSafety LeaderCompleteness ElectableHoldCommitted "
                                  "StateMachineSafety",
                                  {{"max-corruptions", 1}}},
                    RaftFaultCase{"stale-snapshot-installed",
                                  "ElectableHoldCommitted LeaderCompleteness LogMatching"},
                    RaftFaultCase{"compaction-past-commit", "SnapshotWithinApplied"},
                    RaftFaultCase{"repair-by-truncation",
                                  "ElectableHoldCommitted LeaderCompleteness StateMachineSafety",
                                  {{"max-corruptions", 1}, {"repair", 1}}}),
    [](const testing::TestParamInfo<RaftFaultCase>& param) {
      std::string name = param.param.name;
      std::ranges::replace(name, '-', '_');
      return name;
    });

TEST(PlantedFaultTest, TheMendedRulesPassShortSchedules) {
  const raft::RaftComponent component;
  const Report report = exploreRandom(component, kShortSchedules, Budget{.seeds = 100});
  EXPECT_FALSE(report.failure.has_value()) << report.failure->violation.detail;
  EXPECT_EQ(report.schedules, 100U);
}

// The same schedules with crashes through the real storage: restarts from
// crash images and disks damaged in the middle break nothing.
TEST(PlantedFaultTest, TheRealStorageKeepsEveryInvariantAcrossRestartsAndDamage) {
  const raft::RaftComponent component;
  Options options = kShortSchedules;
  options.settings.set("max-restarts", 3);
  options.settings.set("max-corruptions", 1);
  const Report report = exploreRandom(component, options, Budget{.seeds = 100});
  EXPECT_FALSE(report.failure.has_value()) << report.failure->violation.detail;
  EXPECT_EQ(report.schedules, 100U);
}

// With repair on, a node whose disk is damaged comes back repairing: the
// invariants, ElectionProgress among the nodes that vote included, hold.
TEST(PlantedFaultTest, RepairingNodesKeepEveryInvariantAndTheOthersKeepElecting) {
  const raft::RaftComponent component;
  Options options = kShortSchedules;
  options.settings.set("max-restarts", 2);
  options.settings.set("max-corruptions", 1);
  options.settings.set("repair", 1);
  const Report report = exploreRandom(component, options, Budget{.seeds = 60});
  EXPECT_FALSE(report.failure.has_value()) << report.failure->violation.detail;
  EXPECT_EQ(report.schedules, 60U);
}

TEST(PlantedFaultSearchTest, TheSearchFindsAShortestVoteFault) {
  for (const char* name : {"vote-cleared-by-append", "any-term-vote-counted"}) {
    const std::unique_ptr<Component> component = planted(name);
    const Options options{
        .settings = {{"max-commands", 0}, {"max-snapshots", 0}, {"conflict-hints", 0}},
        .search = true};
    const Report report = exploreExhaustive(*component, options);
    expectCaughtAndShrunk(*component, options, report);
    if (report.failure) {
      EXPECT_EQ(report.failure->violation.invariant, "ElectionSafety");
    }
  }
}

// The smallest bounds that hold the scenario: three terms (a leader of term
// 1 appends, one of term 2 appends elsewhere, the first wins term 3 and
// replicates its old entry), two commands, one message in flight at a time.
TEST(PlantedFaultSearchTest, TheSearchCatchesAnEarlierTermsEntryCommittedByCounting) {
  const std::unique_ptr<Component> component = planted("earlier-term-commit");
  const Options options{.settings = {{"max-term", 3},
                                     {"max-commands", 2},
                                     {"max-messages", 1},
                                     {"max-snapshots", 0},
                                     {"conflict-hints", 0}},
                        .search = true};
  const Report report = exploreExhaustive(*component, options, Resources{.jobs = 4});
  expectCaughtAndShrunk(*component, options, report);
  if (report.failure) {
    EXPECT_EQ(report.failure->violation.invariant, "ElectableHoldCommitted");
    EXPECT_EQ(report.failure->foundAfter, 19U) << "the shortest schedule";
  }
}

}  // namespace
}  // namespace explore

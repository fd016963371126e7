// The explorer catches each planted 2PC fault: the wrong model rules in
// random schedules, and the coordinators that read replies loosely both in
// random schedules and in the search, in the fewest steps. Without the
// near-miss and late answers among the participants', those coordinators
// could not be told from the real one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/schedule.h"

namespace explore {
namespace {

void expectReproduces(const Component& component, const Options& options, const Failure& failure,
                      const std::string& invariant = "StateTable") {
  EXPECT_EQ(failure.violation.invariant, invariant) << failure.violation.detail;
  const Schedule replayed = replay(component, options, failure.steps);
  ASSERT_TRUE(replayed.violation.has_value()) << testing::PrintToString(failure.steps);
  EXPECT_EQ(replayed.violation->invariant, failure.violation.invariant);
  EXPECT_EQ(replayed.steps, failure.steps) << "every step of a shrunk trace applies";
}

TEST(TwoPcPlantedFaultTest, RandomSchedulesCatchEachFaultThatNeedsNoTimeout) {
  const Options options{.stepsPerSchedule = 40, .settings = {{"max-transactions", 5}}};
  for (const char* name : {"unreachable-rolled-back", "refused-commit-accepted", "ok-prefix-agrees",
                           "blank-lines-skipped"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<Component> component = findPlantedFault("2pc", name)->make();
    const Report report = exploreRandom(*component, options, Budget{.seeds = 50});
    ASSERT_TRUE(report.failure.has_value()) << summaryLine(*component, report, options);
    // Begin, add, prepare, commit, and the begins that hand out the
    // identifier the trace names, which shrinking cannot drop.
    EXPECT_LE(report.failure->steps.size(), 10U) << testing::PrintToString(report.failure->steps);
    expectReproduces(*component, options, *report.failure);
  }
}

TEST(TwoPcPlantedFaultTest, TheSearchCatchesEachLooseReaderInThreeSteps) {
  // One transaction and one remote node hold each of them: begin, add the
  // node, and the operation whose answer it misreads. The late answer needs
  // room for one answer past the time-out; the search then also waits out
  // the silent answers of the level where it finds the fault.
  for (const auto& [name, timeouts] :
       {std::pair{"ok-prefix-agrees", 0}, {"blank-lines-skipped", 0}, {"late-ok-taken", 1}}) {
    SCOPED_TRACE(name);
    const Options options{.settings = {{"max-transactions", 1},
                                       {"remote-nodes", 1},
                                       {"max-timeouts", static_cast<std::uint64_t>(timeouts)}},
                          .search = true};
    const std::unique_ptr<Component> component = findPlantedFault("2pc", name)->make();
    const Report report = exploreExhaustive(*component, options);
    ASSERT_TRUE(report.failure.has_value()) << summaryLine(*component, report, options);
    EXPECT_EQ(report.failure->steps.size(), 3U) << testing::PrintToString(report.failure->steps);
    expectReproduces(*component, options, *report.failure);
  }
}

// With a decision log, one transaction over two remote nodes and two
// crashes hold both faults: a decision that goes out before it is forced is
// lost by a power-off while one node has committed (the search finds it:
// random schedules seldom crash at that point); a recovery that presumes
// commit commits a transaction a node already rolled back (random schedules
// find that one at once).
TEST(TwoPcPlantedFaultTest, TheSearchWithADecisionLogCatchesADecisionSentBeforeItIsForced) {
  const Options options{.settings = {{"max-transactions", 1},
                                     {"remote-nodes", 2},
                                     {"decision-log", 1},
                                     {"max-crashes", 2}},
                        .search = true};
  const std::unique_ptr<Component> component =
      findPlantedFault("2pc", "decision-sent-before-forced")->make();
  const Report report = exploreExhaustive(*component, options);
  ASSERT_TRUE(report.failure.has_value()) << summaryLine(*component, report, options);
  EXPECT_EQ(report.failure->steps.size(), 7U) << testing::PrintToString(report.failure->steps);
  expectReproduces(*component, options, *report.failure, "RecoveryFinishes");
}

TEST(TwoPcPlantedFaultTest, RandomSchedulesWithADecisionLogCatchARecoveryThatPresumesCommit) {
  const Options options{.stepsPerSchedule = 30,
                        .settings = {{"max-transactions", 2}, {"decision-log", 1}}};
  const std::unique_ptr<Component> component =
      findPlantedFault("2pc", "recovery-presumes-commit")->make();
  const Report report = exploreRandom(*component, options, Budget{.seeds = 200});
  ASSERT_TRUE(report.failure.has_value()) << summaryLine(*component, report, options);
  EXPECT_LE(report.failure->steps.size(), 8U) << testing::PrintToString(report.failure->steps);
  expectReproduces(*component, options, *report.failure, "AgreedOutcome");
}

}  // namespace
}  // namespace explore

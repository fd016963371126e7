// The checker can fail for MVCC too: a transaction manager that publishes
// writes before commit, or keeps a deadlock victim running, is caught by the
// explorer's random schedules and by its search, and shrunk to a short
// trace that reproduces.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "tools/tla_explore/explorer.h"
#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/schedule.h"

namespace explore {
namespace {

// A dirty read needs a write and a reader beside it, a kept victim a wait
// cycle of two transactions: a handful of steps each. Steps name
// transactions by identifier, so the begins that hand out the identifiers a
// trace names stay in it, and a shrunk trace may keep a few more begins and
// ends than the fault needs.
constexpr std::size_t kShortMvccTrace = 30;

TEST(MvccPlantedFaultTest, RandomSchedulesFindEachFaultAndShrinkIt) {
  for (const char* name : {"publish-at-write", "keep-victim"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<Component> planted = findPlantedFault("mvcc", name)->make();
    const Component& component = *planted;
    const Options options{.stepsPerSchedule = 100};
    const Report report = exploreRandom(component, options, Budget{.seeds = 50});
    ASSERT_TRUE(report.failure.has_value()) << summaryLine(component, report, options);
    const Failure& failure = *report.failure;
    EXPECT_LT(failure.steps.size(), kShortMvccTrace)
        << failure.violation.invariant << ": " << failure.violation.detail << "\n"
        << testing::PrintToString(failure.steps);
    const Schedule replayed = replay(component, options, failure.steps);
    ASSERT_TRUE(replayed.violation.has_value());
    EXPECT_EQ(replayed.violation->invariant, failure.violation.invariant);
    EXPECT_EQ(replayed.steps, failure.steps) << "every step of a shrunk trace applies";
  }
}

TEST(MvccPlantedFaultTest, TheSearchFindsEachFaultInTheFewestSteps) {
  struct Case {
    const char* fault;
    std::size_t steps;  // the fewest that show it
  };
  // A write published at once is what a transaction beginning next would
  // read: begin, write. A kept victim needs the deadlock: two begins, a
  // write of each, and the two crossing writes.
  for (const Case c : {Case{"publish-at-write", 2}, Case{"keep-victim", 6}}) {
    SCOPED_TRACE(c.fault);
    const std::unique_ptr<Component> planted = findPlantedFault("mvcc", c.fault)->make();
    const Options options{.settings = {{"max-transactions", 2}, {"keys", 2}, {"max-operations", 2}},
                          .search = true};
    const Report report = exploreExhaustive(*planted, options);
    ASSERT_TRUE(report.failure.has_value()) << summaryLine(*planted, report, options);
    EXPECT_EQ(report.failure->steps.size(), c.steps)
        << report.failure->violation.invariant << ": " << report.failure->violation.detail << "\n"
        << testing::PrintToString(report.failure->steps);
    const Schedule replayed = replay(*planted, options, report.failure->steps);
    ASSERT_TRUE(replayed.violation.has_value());
    EXPECT_EQ(replayed.violation->invariant, report.failure->violation.invariant);
  }
}

}  // namespace
}  // namespace explore

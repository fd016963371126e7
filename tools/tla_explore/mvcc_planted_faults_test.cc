// The checker can fail for MVCC too: a transaction manager that publishes
// writes before commit, or keeps a deadlock victim running, is caught by the
// explorer's random schedules and shrunk to a short trace that reproduces.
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
constexpr std::size_t kShortTrace = 30;

TEST(MvccPlantedFaultTest, RandomSchedulesFindEachFaultAndShrinkIt) {
  for (const char* name : {"publish-at-write", "keep-victim"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<Component> planted = findPlantedFault("mvcc", name)->make();
    const Component& component = *planted;
    const Options options{.stepsPerSchedule = 100};
    const Report report = exploreRandom(component, options, Budget{.seeds = 50});
    ASSERT_TRUE(report.failure.has_value()) << summaryLine(component, report, options);
    const Failure& failure = *report.failure;
    EXPECT_LT(failure.steps.size(), kShortTrace)
        << failure.violation.invariant << ": " << failure.violation.detail << "\n"
        << testing::PrintToString(failure.steps);
    const Schedule replayed = replay(component, options, failure.steps);
    ASSERT_TRUE(replayed.violation.has_value());
    EXPECT_EQ(replayed.violation->invariant, failure.violation.invariant);
    EXPECT_EQ(replayed.steps, failure.steps) << "every step of a shrunk trace applies";
  }
}

}  // namespace
}  // namespace explore

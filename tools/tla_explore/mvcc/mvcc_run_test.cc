// Random schedules against the real manager, and faults planted around it
// that the invariants must catch.
#include "tools/tla_explore/mvcc/mvcc_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/tla_explore/mvcc/mvcc_component.h"
#include "tools/tla_explore/mvcc/run_test_support.h"

namespace explore::mvcc {
namespace {

// Each parameter of the random test below runs 100 seeds of 200 steps, 20,000 steps in all. Its
// closing thresholds are totals over those steps, so a smaller constant here can leave them
// unreached.
constexpr std::size_t kSteps = 200;
constexpr std::uint64_t kSeeds = 100;

TEST(MvccRunTest, TheComponentIsNamedMvccAndStartsFreshRuns) {
  const std::unique_ptr<Component> component = makeMvccComponent();
  EXPECT_EQ(component->name(), "mvcc");
  const std::unique_ptr<explore::Run> run = component->start(Options{});
  // Every step but begin names a transaction that has already begun, so a run without transactions
  // can offer nothing else.
  EXPECT_EQ(run->enabledSteps(), std::vector<std::string>{"begin"});
  EXPECT_TRUE(component->searchable());
}

// The default random schedules, with and without reclamation.
class MvccRandomSchedulesTest : public testing::TestWithParam<bool> {};

TEST_P(MvccRandomSchedulesTest, MeetNoViolationAndReachTheInterestingCases) {
  std::size_t victims = 0;
  std::size_t commitsWithWrites = 0;
  std::size_t mostRunning = 0;
  std::size_t longestCycle = 0;
  std::uint64_t compactions = 0;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    // A fresh run per seed keeps each schedule a function of its seed alone, so the seed printed
    // on a failure is enough to repeat it.
    MvccRun run(pfNone, GetParam());
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i < kSteps; ++i) {
      const std::string step = run.chooseStep(random);
      // Taken before the step and held by value: a victim has left the running set by the time
      // apply returns.
      const std::vector<TxnId> before = run.model().running();
      ASSERT_TRUE(run.apply(step)) << "seed " << seed << ": " << step;
      const std::optional<Violation> violation = run.check();
      ASSERT_EQ(violation, std::nullopt) << "seed " << seed << " after " << step;
      mostRunning = std::max(mostRunning, run.model().running().size());
      if (step.starts_with("write")) {
        for (const TxnId id : before) {
          // A transaction that ran before a write and is aborted after it was a deadlock victim,
          // possibly the writer itself. Looking only at write steps keeps explicit rollbacks out
          // of the count.
          victims += run.model().txn(id).state == mtAborted ? 1 : 0;
        }
      }
    }
    for (const auto& [key, versions] : run.model().committed()) {
      // The model keeps every published version, so this adds up key versions rather than commits:
      // a transaction that commits writes of k1 and k2 counts twice.
      commitsWithWrites += versions.size();
    }
    longestCycle = std::max(longestCycle, run.longestCycle());
    compactions += run.endTableCompactions();
  }
  // The schedules must reach what the invariants are about.
  EXPECT_EQ(mostRunning, kMaxRunning);
  // These bounds guard against a test that passes because nothing happened: without deadlocks,
  // published versions or compactions, the checks above would hold trivially.
  EXPECT_GT(victims, 20U);
  EXPECT_GT(commitsWithWrites, 200U);
  EXPECT_GE(longestCycle, 3U) << "a wait cycle of three transactions or more";
  EXPECT_GT(compactions, kSeeds) << "end-table compactions";
}

// testing::Bool() yields false and true, passed on as the reclaim argument, so the whole set of
// seeds runs once each way under the names Off and On.
INSTANTIATE_TEST_SUITE_P(Reclamation, MvccRandomSchedulesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "On" : "Off";
                         });

TEST(MvccRunTest, TheSameSeedChoosesTheSameSchedule) {
  MvccRun first;
  MvccRun second;
  // Each call seeds its own generator with 7, so any difference between the two lists would come
  // from the run itself. The state keys are compared as well because equal steps alone would not
  // show equal results.
  EXPECT_EQ(runSeeded(first, 7, kSteps).steps, runSeeded(second, 7, kSteps).steps);
  EXPECT_EQ(first.stateKey(), second.stateKey());
}

struct PlantedCase {
  PlantedFault fault;
  std::vector<std::string> invariants;  // the ones allowed to catch it
};

TEST(MvccRunTest, APlantedFaultIsCaughtWithinAFewSeedsAndReplaysFromItsSteps) {
  // Publishing at write time can show up first in a read, a write outcome or a committed value,
  // depending on the schedule, so several invariants are accepted. A kept victim must be caught by
  // the deadlock check alone.
  const std::vector<PlantedCase> cases = {
      {pfPublishAtWrite,
       {"NoCommittedWriteLost", "SnapshotReads", "ReadMatchesModel", "WriteMatchesModel"}},
      {pfKeepVictim, {"DeadlockResolution"}},
  };
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    std::optional<SeededSchedule> caught;
    // The search ends at the first seed that meets a violation, and each seed gets a new run, so
    // no effect of the fault carries over from one schedule to the next.
    for (std::uint64_t seed = 1; seed <= 20 && !caught; ++seed) {
      MvccRun run(c.fault);
      SeededSchedule schedule = runSeeded(run, seed, kSteps);
      if (schedule.violation) {
        caught = std::move(schedule);
      }
    }
    // Fatal, because the lines below dereference caught.
    ASSERT_TRUE(caught.has_value()) << "not caught in 20 seeds";
    EXPECT_NE(std::ranges::find(c.invariants, caught->violation->invariant), c.invariants.end())
        << caught->violation->invariant << ": " << caught->violation->detail;

    // The recorded lines alone reproduce it; a correct manager passes them.
    MvccRun replay(c.fault);
    MvccRun sound;
    std::optional<Violation> replayed;
    // runSeeded stops at the first violation, so the last recorded step is the one that shows it.
    // The result of replay.check() is overwritten at each step, and the one left after the loop is
    // compared.
    for (const std::string& step : caught->steps) {
      ASSERT_TRUE(replay.apply(step));
      replayed = replay.check();
      ASSERT_TRUE(sound.apply(step));
      ASSERT_EQ(sound.check(), std::nullopt) << step;
    }
    ASSERT_TRUE(replayed.has_value());
    EXPECT_EQ(replayed->invariant, caught->violation->invariant);
    EXPECT_EQ(replayed->detail, caught->violation->detail);
  }
}

// The only transaction rolls back, so the model has no committed version of k1 and predicts
// absent, while the fault still shows the accepted value dirty to a new reader.
TEST(MvccRunTest, PublishingAtWriteTimeShowsARolledBackWrite) {
  MvccRun run(pfPublishAtWrite);
  for (const char* line : {"begin", "write t1 k1 dirty", "rollback t1"}) {
    ASSERT_TRUE(run.apply(line));
  }
  const std::optional<Violation> violation = run.check();
  ASSERT_TRUE(violation.has_value());
  EXPECT_EQ(violation->invariant, "NoCommittedWriteLost");
  EXPECT_EQ(violation->detail,
            "a transaction beginning now reads k1 as dirty, the newest committed value is absent");
}

}  // namespace
}  // namespace explore::mvcc
